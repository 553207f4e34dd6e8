// Single-operation models and small compositions: what each supported ONNX
// operation becomes, the order of the tensors, and the import record.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "onnx_models.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

namespace tc = tessal_compiler;
using namespace onnx_models;
using tessal_onnx::ImportOptions;

// A float approximation of the square root of 2, used as the divisor, and through its reciprocal
// as a multiplier, in the exact GELU patterns.
constexpr float sqrt2 = 1.41421356F;

// One import scenario: the ONNX model, a function that builds the graph it must import as (run
// fresh for each comparison), and the options, empty unless a case sets them.
struct Case {
  std::string name;
  Model model;
  std::function<tc::Graph()> expected;
  ImportOptions options = {};
};

// Unwraps a builder result inside an expected-graph function.
tc::TensorId must(const std::expected<tc::TensorId, tc::CompileError>& made) {
  EXPECT_TRUE(made.has_value()) << made.error();
  return made.value_or(tc::TensorId{});
}

// Takes the graph by value and returns the marked copy, so marked(marked(g, y), y) marks the same
// tensor twice.
tc::Graph marked(tc::Graph graph, tc::TensorId output) {
  EXPECT_TRUE(graph.mark_output(output).has_value());
  return graph;
}

// The extents the model states, when it states all of them.
std::optional<std::vector<std::uint64_t>> stated_shape(const onnx::ValueInfoProto& value) {
  // A symbolic dimension ends the scan with nullopt, and the caller then skips that output; stated
  // extents are cast to unsigned as they are.
  std::vector<std::uint64_t> shape;
  for (const auto& dim : value.type().tensor_type().shape().dim()) {
    if (!dim.has_dim_value()) return std::nullopt;
    shape.push_back(static_cast<std::uint64_t>(dim.dim_value()));
  }
  return shape;
}

// x * 0.5 * (1 + erf(x / sqrt(2))) in the orderings exporters write, on x [3, 8]:
// the exact GELU. The tanh approximation written out with Gelu's constants is Gelu.
std::vector<Case> gelu_cases() {
  // The erf pattern must import as gelu_erf and the tanh pattern as gelu, each on x [3, 8].
  const auto expected = [] {
    tc::Graph g;
    const auto x = g.input("x", {3, 8});
    return marked(g, must(g.gelu_erf("y", x)));
  };
  const auto expected_tanh = [] {
    tc::Graph g;
    const auto x = g.input("x", {3, 8});
    return marked(g, must(g.gelu("y", x)));
  };
  // Every GELU model has x and y of [3, 8]; only the node list and the initializers vary.
  const auto model = [](std::vector<onnx::NodeProto> nodes, std::vector<onnx::TensorProto> initializers) {
    return Model{.inputs = {value("x", {3, 8})},
                 .initializers = std::move(initializers),
                 .nodes = std::move(nodes),
                 .outputs = {value("y", {3, 8})}};
  };
  // One shared set of scalars; a pattern reads only the ones it names, and inverse_sqrt2 lets a
  // pattern multiply where another divides.
  const std::vector<onnx::TensorProto> scalars{scalar("sqrt2", sqrt2), scalar("inverse_sqrt2", 1.0F / sqrt2),
                                               scalar("one", 1.0F), scalar("half", 0.5F),
                                               scalar("scale", 0.7978846F), scalar("cubic", 0.044715F)};
  // The five orderings differ in operand order, in multiplying by 1/sqrt2 instead of dividing by
  // sqrt2, in where the half is applied, and in taking constants from Constant nodes rather than
  // initializers; each must be recognised as the same GELU.
  return {
      {"gelu_x_times_bracket_then_half",
       model({node("Div", {"x", "sqrt2"}, {"d"}), node("Erf", {"d"}, {"e"}), node("Add", {"e", "one"}, {"a"}),
              node("Mul", {"x", "a"}, {"m"}), node("Mul", {"m", "half"}, {"y"})},
             scalars),
       expected},
      {"gelu_half_times_bracket_then_x",
       model({node("Mul", {"inverse_sqrt2", "x"}, {"d"}), node("Erf", {"d"}, {"e"}), node("Add", {"one", "e"}, {"a"}),
              node("Mul", {"a", "half"}, {"m"}), node("Mul", {"x", "m"}, {"y"})},
             scalars),
       expected},
      {"gelu_half_x_first_from_constant_nodes",
       model({constant("c_half", 0.5F), node("Mul", {"x", "c_half"}, {"h"}), constant("c_sqrt2", sqrt2),
              node("Div", {"x", "c_sqrt2"}, {"d"}), node("Erf", {"d"}, {"e"}), constant("c_one", 1.0F),
              node("Add", {"e", "c_one"}, {"a"}), node("Mul", {"h", "a"}, {"y"})},
             {}),
       expected},
      {"gelu_tanh_as_the_reference_computes_it",
       model({node("Mul", {"x", "half"}, {"h"}), node("Mul", {"x", "x"}, {"s"}), node("Mul", {"x", "s"}, {"c"}),
              node("Mul", {"cubic", "c"}, {"t"}), node("Add", {"x", "t"}, {"i"}), node("Mul", {"scale", "i"}, {"u"}),
              node("Tanh", {"u"}, {"v"}), node("Add", {"one", "v"}, {"a"}), node("Mul", {"h", "a"}, {"y"})},
             scalars),
       expected_tanh},
      {"gelu_tanh_operands_swapped_half_last",
       model({node("Mul", {"x", "x"}, {"s"}), node("Mul", {"s", "x"}, {"c"}), node("Mul", {"c", "cubic"}, {"t"}),
              node("Add", {"t", "x"}, {"i"}), node("Mul", {"i", "scale"}, {"u"}), node("Tanh", {"u"}, {"v"}),
              node("Add", {"v", "one"}, {"a"}), node("Mul", {"x", "a"}, {"m"}), node("Mul", {"m", "half"}, {"y"})},
             scalars),
       expected_tanh},
  };
}

std::vector<Case> single_operation_cases() {
  std::vector<Case> cases{
      {"matmul_of_two_inputs",
       {.inputs = {value("x", {3, 4}), value("w", {4, 5})},
        .nodes = {node("MatMul", {"x", "w"}, {"y"})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 4});
         const auto w = g.input("w", {4, 5});
         return marked(g, must(g.matmul("y", x, w)));
       }},
      {"matmul_by_an_initializer",
       {.inputs = {value("x", {3, 4})},
        .initializers = {floats("w", {4, 5})},
        .nodes = {node("MatMul", {"x", "w"}, {"y"})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 4});
         const auto w = g.weight("w", {4, 5});
         return marked(g, must(g.matmul("y", x, w)));
       }},
      {"matmul_with_equal_batch_dimensions",
       {.inputs = {value("x", {2, 3, 4}), value("w", {2, 4, 5})},
        .nodes = {node("MatMul", {"x", "w"}, {"y"})},
        .outputs = {value("y", {2, 3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {2, 3, 4});
         const auto w = g.input("w", {2, 4, 5});
         // Batched MatMul is built through the generic op call, with the output shape [2, 3, 5]
         // given explicitly.
         return marked(g, must(g.op("y", tc::OpKind{tc::OpKind::MatMul{}}, {x, w}, {2, 3, 5})));
       }},
      {"add_of_equal_shapes",
       {.inputs = {value("a", {2, 3}), value("b", {2, 3})},
        .nodes = {node("Add", {"a", "b"}, {"y"})},
        .outputs = {value("y", {2, 3})}},
       [] {
         tc::Graph g;
         const auto a = g.input("a", {2, 3});
         const auto b = g.input("b", {2, 3});
         return marked(g, must(g.add("y", a, b)));
       }},
      {"mul_of_equal_shapes",
       {.inputs = {value("a", {2, 3}), value("b", {2, 3})},
        .nodes = {node("Mul", {"a", "b"}, {"y"})},
        .outputs = {value("y", {2, 3})}},
       [] {
         tc::Graph g;
         const auto a = g.input("a", {2, 3});
         const auto b = g.input("b", {2, 3});
         return marked(g, must(g.binary("y", tc::OpKind{tc::OpKind::Mul{}}, a, b)));
       }},
      {"add_of_a_bias_widened_to_the_full_shape",
       {.inputs = {value("x", {3, 5})},
        .initializers = {floats("b", {5})},
        .nodes = {node("Add", {"x", "b"}, {"y"})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 5});
         // The bias [5] is widened to x's full [3, 5], and the weight is named b@3x5, the
         // constant's name followed by its new extents.
         const auto b = g.weight("b@3x5", {3, 5});
         return marked(g, must(g.add("y", x, b)));
       }},
      {"mul_by_a_scalar_constant_node_keeps_operand_order",
       {.inputs = {value("x", {3, 5})},
        .nodes = {constant("c", 2.0F), node("Mul", {"c", "x"}, {"y"})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 5});
         const auto c = g.weight("c@3x5", {3, 5});
         // The constant stays the first operand, as in the ONNX Mul, rather than being moved after
         // the activation.
         return marked(g, must(g.binary("y", tc::OpKind{tc::OpKind::Mul{}}, c, x)));
       }},
      {"div_by_a_scalar_multiplies_by_its_reciprocal",
       {.inputs = {value("x", {2, 4, 4})},
        .initializers = {scalar("scale", 8.0F)},
        .nodes = {node("Div", {"x", "scale"}, {"y"})},
        .outputs = {value("y", {2, 4, 4})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {2, 4, 4});
         // Dividing by a scalar becomes a Mul by its reciprocal, widened to x's shape and named
         // 1/scale@2x4x4.
         const auto s = g.weight("1/scale@2x4x4", {2, 4, 4});
         return marked(g, must(g.binary("y", tc::OpKind{tc::OpKind::Mul{}}, x, s)));
       }},
      {"reshape_resolves_zero_and_minus_one",
       {.inputs = {value("x", {2, 3, 4})},
        .initializers = {int64s("shape", {0, -1})},
        .nodes = {node("Reshape", {"x", "shape"}, {"y"})},
        .outputs = {value("y", {2, 12})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {2, 3, 4});
         // Target {0, -1} on [2, 3, 4]: 0 copies extent 2 from the input, and -1 takes the rest,
         // 24 / 2 = 12.
         return marked(g, must(g.op("y", tc::OpKind{tc::OpKind::Reshape{{2, 12}}}, {x}, {2, 12})));
       }},
      {"reshape_to_a_shape_from_a_constant_node",
       {.inputs = {value("x", {2, 3, 4})},
        .nodes = {node("Constant", {}, {"shape"}, {tensor_attribute("value", int64s("shape", {4, 0, -1}))}),
                  node("Reshape", {"x", "shape"}, {"y"})},
        .outputs = {value("y", {4, 3, 2})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {2, 3, 4});
         // Target {4, 0, -1}: 4 is kept, 0 copies the input's extent at that position, 3, and -1
         // becomes 24 / (4 * 3) = 2.
         return marked(g, must(g.op("y", tc::OpKind{tc::OpKind::Reshape{{4, 3, 2}}}, {x}, {4, 3, 2})));
       }},
      {"transpose_with_a_permutation",
       {.inputs = {value("x", {2, 3, 4})},
        .nodes = {node("Transpose", {"x"}, {"y"}, {ints_attribute("perm", {0, 2, 1})})},
        .outputs = {value("y", {2, 4, 3})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {2, 3, 4});
         return marked(g, must(g.transpose("y", x, {0, 2, 1})));
       }},
      {"transpose_without_a_permutation_reverses_the_axes",
       {.inputs = {value("x", {2, 3, 4})},
        .nodes = {node("Transpose", {"x"}, {"y"})},
        .outputs = {value("y", {4, 3, 2})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {2, 3, 4});
         // With no perm the axes are reversed, so rank 3 gives {2, 1, 0}.
         return marked(g, must(g.transpose("y", x, {2, 1, 0})));
       }},
      {"softmax_negative_axis_resolved",
       {.inputs = {value("x", {2, 3, 4})},
        .nodes = {node("Softmax", {"x"}, {"y"}, {int_attribute("axis", -2)})},
        .outputs = {value("y", {2, 3, 4})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {2, 3, 4});
         // Axis -2 of rank 3 resolves to 3 - 2 = 1.
         return marked(g, must(g.softmax("y", x, 1)));
       }},
      {"softmax_default_axis_is_the_last",
       {.inputs = {value("x", {2, 3, 4})}, .nodes = {node("Softmax", {"x"}, {"y"})}, .outputs = {value("y", {2, 3, 4})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {2, 3, 4});
         // Without an axis attribute the last axis, 2, is expected.
         return marked(g, must(g.softmax("y", x, 2)));
       }},
      {"layer_norm_with_a_scale_of_ones_and_no_bias_is_the_operation_alone",
       {.inputs = {value("x", {3, 5})},
        .initializers = {floats("ones", {5}, {1, 1, 1, 1, 1})},
        .nodes = {node("LayerNormalization", {"x", "ones"}, {"y"})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 5});
         // A scale of all ones adds no Mul, and without an epsilon attribute the expected epsilon
         // is 1e-5.
         return marked(g, must(g.layer_norm("y", x, 1e-5F)));
       }},
      {"layer_norm_with_a_zero_bias_is_the_operation_alone",
       {.inputs = {value("x", {3, 5})},
        .initializers = {floats("ones", {5}, {1, 1, 1, 1, 1}), floats("zeros", {5}, {0, 0, 0, 0, 0})},
        .nodes = {node("LayerNormalization", {"x", "ones", "zeros"}, {"y"}, {float_attribute("epsilon", 1e-3F)})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 5});
         // A zero bias adds no Add either, and the stated epsilon 1e-3 is carried through.
         return marked(g, must(g.layer_norm("y", x, 1e-3F)));
       }},
      {"layer_norm_scale_and_bias_follow_as_mul_and_add",
       {.inputs = {value("x", {3, 5})},
        .initializers = {floats("scale", {5}), floats("bias", {5})},
        .nodes = {node("LayerNormalization", {"x", "scale", "bias"}, {"y"}, {int_attribute("axis", 1)})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 5});
         const auto scale = g.weight("scale@3x5", {3, 5});
         const auto bias = g.weight("bias@3x5", {3, 5});
         // The normalization takes y's name with /normalized, the Mul takes /scaled, and the final
         // Add takes y itself, so the graph output keeps the model's name.
         const auto normalized = must(g.layer_norm("y/normalized", x, 1e-5F));
         const auto scaled = must(g.binary("y/scaled", tc::OpKind{tc::OpKind::Mul{}}, normalized, scale));
         return marked(g, must(g.add("y", scaled, bias)));
       }},
      {"layer_norm_scale_only_names_the_mul_after_the_result",
       {.inputs = {value("x", {3, 5})},
        .initializers = {floats("scale", {5})},
        .nodes = {node("LayerNormalization", {"x", "scale"}, {"y"})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 5});
         const auto scale = g.weight("scale@3x5", {3, 5});
         const auto normalized = must(g.layer_norm("y/normalized", x, 1e-5F));
         // With no bias the Mul is the last step and so takes y's name.
         return marked(g, must(g.binary("y", tc::OpKind{tc::OpKind::Mul{}}, normalized, scale)));
       }},
      {"identity_passes_its_input_through_and_an_output_keeps_the_models_name",
       {.inputs = {value("a", {2, 3}), value("b", {2, 3})},
        .nodes = {node("Identity", {"a"}, {"a2"}), node("Add", {"a2", "b"}, {"y"}), node("Identity", {"y"}, {"out"})},
        .outputs = {value("out", {2, 3})}},
       [] {
         tc::Graph g;
         const auto a = g.input("a", {2, 3});
         const auto b = g.input("b", {2, 3});
         // Both Identity nodes vanish; the Add takes the name out, the declared graph output,
         // rather than y.
         return marked(g, must(g.add("out", a, b)));
       }},
      {"a_value_that_is_an_output_under_two_names_keeps_its_own",
       {.inputs = {value("a", {2, 3}), value("b", {2, 3})},
        .nodes = {node("Add", {"a", "b"}, {"y"}), node("Identity", {"y"}, {"out"})},
        .outputs = {value("y", {2, 3}), value("out", {2, 3})}},
       [] {
         tc::Graph g;
         const auto a = g.input("a", {2, 3});
         const auto b = g.input("b", {2, 3});
         const auto y = must(g.add("y", a, b));
         // y is marked twice, once for each declared output, rather than a second tensor being
         // made for out.
         return marked(marked(g, y), y);
       }},
      {"an_input_with_an_initializer_of_its_name_is_a_weight",
       {.inputs = {value("x", {3, 4}), value("w", {4, 5})},
        .initializers = {floats("w", {4, 5})},
        .nodes = {node("MatMul", {"x", "w"}, {"y"})},
        .outputs = {value("y", {3, 5})}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 4});
         // An initializer named like an input turns that input into a weight, so x is the graph's
         // only input.
         const auto w = g.weight("w", {4, 5});
         return marked(g, must(g.matmul("y", x, w)));
       }},
      {"shapes_left_to_shape_inference",
       {.inputs = {value("x", {3, 4})},
        .initializers = {floats("w", {4, 6})},
        .nodes = {node("MatMul", {"x", "w"}, {"m"}), node("Transpose", {"m"}, {"y"})},
        .outputs = {unshaped("y", 2)}},
       [] {
         tc::Graph g;
         const auto x = g.input("x", {3, 4});
         const auto w = g.weight("w", {4, 6});
         const auto m = must(g.matmul("m", x, w));
         // The model states no shape for y, so its [6, 3] comes from the transpose, and the
         // output-shape check in the test skips it.
         return marked(g, must(g.transpose("y", m, {1, 0})));
       }},
  };
  // The GELU cases join the list so the same test covers them.
  for (Case& gelu : gelu_cases()) cases.push_back(std::move(gelu));
  return cases;
}

TEST(OnnxImport, EachSupportedOperationBecomesItsTessalOperation) {
  for (const Case& test : single_operation_cases()) {
    SCOPED_TRACE(test.name);
    const auto imported = tessal_onnx::import_model(test.model.bytes(), test.options);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ(imported->graph, test.expected());
    // The graph's outputs have the shapes the model states for them.
    ASSERT_EQ(imported->graph.outputs.size(), test.model.outputs.size());
    for (std::size_t i = 0; i < test.model.outputs.size(); ++i) {
      const auto stated = stated_shape(test.model.outputs[i]);
      // Only outputs with every extent stated are compared; symbolic or unshaped ones are skipped.
      if (stated) {
        EXPECT_EQ(imported->graph.tensors[imported->graph.outputs[i].index].shape, *stated);
      }
    }
  }
}

TEST(OnnxImport, TensorsFollowInputsThenInitializerOrderThenNodeOrder) {
  // The bias comes first among the initializers, so its weight precedes w's
  // although the node reading it comes later; a constant read twice in the
  // same form is one weight.
  const Model model{
      .inputs = {value("x", {3, 4}), value("x2", {3, 4})},
      .initializers = {floats("bias", {5}), floats("w", {4, 5})},
      .nodes = {node("MatMul", {"x", "w"}, {"m"}), node("MatMul", {"x2", "w"}, {"m2"}), node("Add", {"m", "bias"}, {"a"}),
                node("Add", {"m2", "bias"}, {"a2"}), node("Add", {"a", "a2"}, {"y"})},
      .outputs = {value("y", {3, 5})}};
  // The bias is widened once to [3, 5] and both Adds read that one weight, which sits before w
  // because bias is the first initializer.
  tc::Graph expected;
  const auto x = expected.input("x", {3, 4});
  const auto x2 = expected.input("x2", {3, 4});
  const auto bias = expected.weight("bias@3x5", {3, 5});
  const auto w = expected.weight("w", {4, 5});
  const auto m = must(expected.matmul("m", x, w));
  const auto m2 = must(expected.matmul("m2", x2, w));
  const auto a = must(expected.add("a", m, bias));
  const auto a2 = must(expected.add("a2", m2, bias));
  expected = marked(expected, must(expected.add("y", a, a2)));

  const auto imported = tessal_onnx::import_model(model.bytes());
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(imported->graph, expected);
}

TEST(OnnxImport, RecordListsEveryNodeAndEveryWidening) {
  const Model model{
      .inputs = {value("x", {3, 8})},
      .initializers = {floats("bias", {8}), scalar("sqrt2", sqrt2), scalar("one", 1.0F), scalar("half", 0.5F),
                       scalar("scale", 4.0F)},
      .nodes = {node("Add", {"x", "bias"}, {"biased"}), node("Div", {"biased", "sqrt2"}, {"d"}),
                node("Erf", {"d"}, {"e"}), node("Add", {"e", "one"}, {"a"}), node("Mul", {"biased", "a"}, {"m"}),
                node("Mul", {"m", "half"}, {"g"}), constant("two", 2.0F), node("Identity", {"g"}, {"g2"}),
                node("Div", {"g2", "scale"}, {"y"})},
      .outputs = {value("y", {3, 8})}};
  const auto imported = tessal_onnx::import_model(model.bytes());
  ASSERT_TRUE(imported.has_value()) << imported.error();

  using tessal_onnx::NodeFate;
  using tessal_onnx::NodeRecord;
  // Nodes appear in model order: the first Add becomes op 0; the five nodes of the GELU pattern
  // all point at op 1 with the Folded fate; the unused Constant two is Folded with no op; Identity
  // passes through; the final Div becomes op 2.
  const tessal_onnx::ImportRecord expected{
      .graph_name = "test",
      .producer = "tests",
      .ir_version = 8,
      .opset = 17,
      .dimensions = {},
      .squeeze_batch = false,
      .nodes = {NodeRecord{"biased", "Add", NodeFate::Imported, {tc::OpId{0}}},
                NodeRecord{"d", "Div", NodeFate::Folded, {tc::OpId{1}}},
                NodeRecord{"e", "Erf", NodeFate::Folded, {tc::OpId{1}}},
                NodeRecord{"a", "Add", NodeFate::Folded, {tc::OpId{1}}},
                NodeRecord{"m", "Mul", NodeFate::Folded, {tc::OpId{1}}},
                NodeRecord{"g", "Mul", NodeFate::Folded, {tc::OpId{1}}},
                NodeRecord{"two", "Constant", NodeFate::Folded, {}},
                NodeRecord{"g2", "Identity", NodeFate::PassedThrough, {}},
                NodeRecord{"y", "Div", NodeFate::Imported, {tc::OpId{2}}}},
      .widenings = {tessal_onnx::Widening{"bias", {8}, tc::TensorId{1}, {3, 8}, false},
                    tessal_onnx::Widening{"scale", {}, tc::TensorId{2}, {3, 8}, true}},
      .derived_weights = {},
  };
  EXPECT_EQ(imported->record, expected);
  EXPECT_EQ(imported->graph.tensors[2].name, "1/scale@3x8");
}

TEST(OnnxImport, SymbolicDimensionsAreFixedByName) {
  const Model model{.inputs = {value("x", {"batch", "sequence", 4})},
                    .initializers = {floats("w", {4, 5})},
                    .nodes = {node("MatMul", {"x", "w"}, {"y"})},
                    .outputs = {value("y", {"batch", "sequence", 5})}};
  // batch is fixed at 1 and then squeezed away, so x [batch, sequence, 4] imports as [3, 4].
  ImportOptions options;
  options.dimensions = {{"batch", 1}, {"sequence", 3}};
  options.squeeze_batch = true;
  const auto imported = tessal_onnx::import_model(model.bytes(), options);
  ASSERT_TRUE(imported.has_value()) << imported.error();

  tc::Graph expected;
  const auto x = expected.input("x", {3, 4});
  const auto w = expected.weight("w", {4, 5});
  EXPECT_EQ(imported->graph, marked(expected, must(expected.matmul("y", x, w))));
  // The record keeps the chosen dimensions and the squeeze flag.
  EXPECT_EQ(imported->record.dimensions, (std::map<std::string, std::uint64_t>{{"batch", 1}, {"sequence", 3}}));
  EXPECT_TRUE(imported->record.squeeze_batch);
}

TEST(OnnxImport, SqueezedBatchShiftsAxesAndPermutations) {
  // [1, 3, 4] activations: per-head style transpose and softmax keep the batch
  // axis first, and a rank-2 weight is left alone.
  const Model model{
      .inputs = {value("x", {1, 3, 4})},
      .initializers = {floats("w", {4, 6}), int64s("heads", {0, 0, 2, 3})},
      .nodes = {node("MatMul", {"x", "w"}, {"m"}), node("Reshape", {"m", "heads"}, {"r"}),
                node("Transpose", {"r"}, {"t"}, {ints_attribute("perm", {0, 2, 1, 3})}),
                node("Softmax", {"t"}, {"y"}, {int_attribute("axis", -1)})},
      .outputs = {value("y", {1, 2, 3, 3})}};
  // With squeeze_batch, the leading 1 of each activation is dropped and the axes referring to them
  // shift down by one.
  ImportOptions options;
  options.squeeze_batch = true;
  const auto imported = tessal_onnx::import_model(model.bytes(), options);
  ASSERT_TRUE(imported.has_value()) << imported.error();

  tc::Graph expected;
  const auto x = expected.input("x", {3, 4});
  // w is rank 2 and is a weight, not an activation, so it keeps [4, 6].
  const auto w = expected.weight("w", {4, 6});
  const auto m = must(expected.matmul("m", x, w));
  // Target {0, 0, 2, 3} on m [1, 3, 6] gives [1, 3, 2, 3]; without its batch axis that is [3, 2,
  // 3].
  const auto r = must(expected.op("r", tc::OpKind{tc::OpKind::Reshape{{3, 2, 3}}}, {m}, {3, 2, 3}));
  // perm {0, 2, 1, 3} loses its batch entry and each remaining axis drops by one, giving {1, 0,
  // 2}.
  const auto t = must(expected.transpose("t", r, {1, 0, 2}));
  // Softmax axis -1 of the rank-3 result is axis 2.
  EXPECT_EQ(imported->graph, marked(expected, must(expected.softmax("y", t, 2))));
}

}  // namespace
