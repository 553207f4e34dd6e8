// Axes of extent 1 at import: a Transpose that only moves them, and an
// Unsqueeze or Squeeze of an activation, become Reshapes; a Transpose that
// moves longer axes stays one; malformed axes are refused one line per node.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "onnx_models.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

namespace tc = tessal_compiler;
using namespace onnx_models;
using tessal_onnx::NodeFate;
using tessal_onnx::NodeRecord;

// Runs the importer on small in-memory models and compares both the graph it builds and its
// per-node record with a graph built by hand through the same Graph calls. A second test gives one
// Squeeze or Unsqueeze node a bad axes list and checks that exactly one problem comes back, with
// the exact text given. must and reshape let the expected graphs be written as chained calls. must
// turns a failed graph call into a test failure and returns a default id, so the builder keeps
// going. Each Case holds a lambda, so its expected graph is built only when the test compares it.
tc::TensorId must(const std::expected<tc::TensorId, tc::CompileError>& made) {
  EXPECT_TRUE(made.has_value()) << made.error();
  return made.value_or(tc::TensorId{});
}

// The same vector is both the Reshape's target and the result shape, so an expected Reshape can
// only differ from an imported one in its extents or its input.
tc::TensorId reshape(tc::Graph& g, const std::string& name, tc::TensorId from, std::vector<std::uint64_t> shape) {
  return must(g.op(name, tc::OpKind{tc::OpKind::Reshape{shape}}, {from}, shape));
}

// name labels failures through SCOPED_TRACE. expected builds the graph the import must equal.
// nodes holds one record entry per ONNX node: output name, op type, fate and the op ids it became.
struct Case {
  std::string name;
  Model model;
  std::function<tc::Graph()> expected;
  std::vector<NodeRecord> nodes;
};

std::vector<Case> cases() {
  return {
      {"transpose_of_a_batch_of_one_to_sequence_first",
       {.inputs = {value("x", {1, 8, 4})},
        .nodes = {node("Transpose", {"x"}, {"y"}, {ints_attribute("perm", {1, 0, 2})})},
        .outputs = {value("y", {8, 1, 4})}},
       [] {
         // perm {1, 0, 2} on [1, 8, 4] swaps the axis of extent 1 with the 8 and gives [8, 1, 4].
         // The 32 elements keep their order in memory, so the expected graph holds a Reshape
         // rather than a transpose.
         tc::Graph g;
         const auto x = g.input("x", {1, 8, 4});
         EXPECT_TRUE(g.mark_output(reshape(g, "y", x, {8, 1, 4})).has_value());
         return g;
       },
       {{"y", "Transpose", NodeFate::Imported, {tc::OpId{0}}}}},
      {"transpose_of_one_head_between_longer_axes",
       {.inputs = {value("x", {2, 8, 1, 16})},
        .nodes = {node("Transpose", {"x"}, {"y"}, {ints_attribute("perm", {0, 2, 1, 3})})},
        .outputs = {value("y", {2, 1, 8, 16})}},
       [] {
         // perm {0, 2, 1, 3} on [2, 8, 1, 16] moves only the extent-1 axis past the 8, giving [2,
         // 1, 8, 16]. That is again a Reshape, even though longer axes lie on both sides.
         tc::Graph g;
         const auto x = g.input("x", {2, 8, 1, 16});
         EXPECT_TRUE(g.mark_output(reshape(g, "y", x, {2, 1, 8, 16})).has_value());
         return g;
       },
       {{"y", "Transpose", NodeFate::Imported, {tc::OpId{0}}}}},
      {"transpose_that_moves_longer_axes_stays",
       {.inputs = {value("x", {2, 8, 4})},
        .nodes = {node("Transpose", {"x"}, {"y"}, {ints_attribute("perm", {1, 0, 2})})},
        .outputs = {value("y", {8, 2, 4})}},
       [] {
         // Both swapped axes here are longer than 1 (2 and 8), so the element order changes and
         // the expected graph keeps a transpose with the same perm.
         tc::Graph g;
         const auto x = g.input("x", {2, 8, 4});
         EXPECT_TRUE(g.mark_output(must(g.transpose("y", x, {1, 0, 2}))).has_value());
         return g;
       },
       {{"y", "Transpose", NodeFate::Imported, {tc::OpId{0}}}}},
      {"unsqueeze_then_an_operation_that_reads_its_shape",
       {.inputs = {value("x", {8, 4})},
        .initializers = {int64s("axes", {0}), floats("bias", {1, 8, 4})},
        .nodes = {node("Unsqueeze", {"x", "axes"}, {"u"}), node("Add", {"u", "bias"}, {"y"})},
        .outputs = {value("y", {1, 8, 4})}},
       [] {
         // The axes initializer gets no tensor in the expected graph. Unsqueeze at axis 0 turns
         // [8, 4] into [1, 8, 4], the shape Add reads against bias. Ops are numbered in the order
         // they are made: the Reshape is op 0 and the add is op 1.
         tc::Graph g;
         const auto x = g.input("x", {8, 4});
         const auto bias = g.weight("bias", {1, 8, 4});
         const auto u = reshape(g, "u", x, {1, 8, 4});
         EXPECT_TRUE(g.mark_output(must(g.add("y", u, bias))).has_value());
         return g;
       },
       {{"u", "Unsqueeze", NodeFate::Imported, {tc::OpId{0}}}, {"y", "Add", NodeFate::Imported, {tc::OpId{1}}}}},
      {"squeeze_of_named_axes_after_an_unsqueeze",
       {.inputs = {value("x", {8, 4})},
        .initializers = {int64s("axes", {0, -1}), int64s("first", {0})},
        .nodes = {node("Unsqueeze", {"x", "axes"}, {"u"}), node("Squeeze", {"u", "first"}, {"y"})},
        .outputs = {value("y", {8, 4, 1})}},
       [] {
         // In Unsqueeze, -1 counts from the end of the rank-4 result, so axes {0, -1} turn [8, 4]
         // into [1, 8, 4, 1]. Squeeze with {0} then removes only the leading 1, leaving [8, 4, 1].
         tc::Graph g;
         const auto x = g.input("x", {8, 4});
         const auto u = reshape(g, "u", x, {1, 8, 4, 1});
         EXPECT_TRUE(g.mark_output(reshape(g, "y", u, {8, 4, 1})).has_value());
         return g;
       },
       {{"u", "Unsqueeze", NodeFate::Imported, {tc::OpId{0}}}, {"y", "Squeeze", NodeFate::Imported, {tc::OpId{1}}}}},
      {"squeeze_of_every_unit_axis",
       {.inputs = {value("x", {1, 8, 1, 4})},
        .nodes = {node("Squeeze", {"x"}, {"y"})},
        .outputs = {value("y", {8, 4})}},
       [] {
         // Without an axes input, Squeeze drops every axis of extent 1: [1, 8, 1, 4] becomes [8,
         // 4].
         tc::Graph g;
         const auto x = g.input("x", {1, 8, 1, 4});
         EXPECT_TRUE(g.mark_output(reshape(g, "y", x, {8, 4})).has_value());
         return g;
       },
       {{"y", "Squeeze", NodeFate::Imported, {tc::OpId{0}}}}},
  };
}

TEST(OnnxUnitAxes, MovingOrAddingAxesOfExtentOneIsAReshape) {
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.name);
    // The importer is given the serialized bytes, so each model also goes through protobuf
    // serialization and parsing.
    const auto imported = tessal_onnx::import_model(test.model.bytes());
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ(imported->graph, test.expected());
    // The record must match in each entry's name, op type, fate and op ids, and also in the number
    // of entries.
    EXPECT_EQ(imported->record.nodes, test.nodes);
  }
}

TEST(OnnxUnitAxes, MalformedAxesAreRefusedWithOneLine) {
  struct Refusal {
    std::string name;
    onnx::NodeProto node;
    std::vector<onnx::TensorProto> initializers;
    std::string line;
  };
  // The node's input x is [1, 8, 4]. Squeezing axis 1 fails because its extent is 8. Unsqueezing
  // one axis makes the result rank 4, with axes 0 to 3, so 4 is out of range. With two axes the
  // result is rank 5, and -5 + 5 = 0, so {0, -5} names axis 0 twice.
  const std::vector<Refusal> refusals{
      {"squeeze_of_a_longer_axis", node("Squeeze", {"x", "axes"}, {"y"}), {int64s("axes", {1})},
       "node 'y' (Squeeze): Squeeze of axis 1 of extent 8 in [1, 8, 4]"},
      {"unsqueeze_out_of_range", node("Unsqueeze", {"x", "axes"}, {"y"}), {int64s("axes", {4})},
       "node 'y' (Unsqueeze): Unsqueeze axis 4 is out of range for a rank-4 result"},
      {"unsqueeze_of_one_axis_twice", node("Unsqueeze", {"x", "axes"}, {"y"}), {int64s("axes", {0, -5})},
       "node 'y' (Unsqueeze): Unsqueeze names axis 0 twice"},
  };
  for (const Refusal& test : refusals) {
    SCOPED_TRACE(test.name);
    // y is declared with rank 3 but no extents, so the stated output shape does not fix the
    // result's extents. Only the node and its axes initializer vary between refusals.
    const Model model{.inputs = {value("x", {1, 8, 4})},
                      .initializers = test.initializers,
                      .nodes = {test.node},
                      .outputs = {unshaped("y", 3)}};
    const auto imported = tessal_onnx::import_model(model.bytes());
    ASSERT_FALSE(imported.has_value());
    // One problem per refused node, not one per bad axis.
    ASSERT_EQ(imported.error().problems.size(), 1U) << imported.error();
    // The quoted name in the line is the node's name, which node() sets to its first output, y.
    EXPECT_EQ(tessal_onnx::problem_line(imported.error().problems.front()), test.line);
  }
}

}  // namespace
