// Constant folding at import: the value each foldable operator gives, the
// shape arithmetic of a dynamic-axes export importing as its static twin, the
// record of folded nodes, and a clear problem for each malformed fold.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "folding.hpp"
#include "onnx_models.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

namespace tc = tessal_compiler;
using namespace onnx_models;
using tessal_onnx::ImportOptions;

// Short names for the four ONNX element types the folding cases build and expect, taken from the
// generated protobuf enum.
constexpr std::int32_t f32 = onnx::TensorProto_DataType_FLOAT;
constexpr std::int32_t i64 = onnx::TensorProto_DataType_INT64;
constexpr std::int32_t i32 = onnx::TensorProto_DataType_INT32;
constexpr std::int32_t boolean = onnx::TensorProto_DataType_BOOL;

// A tensor of any folded type; its values given as doubles.
onnx::TensorProto tensor(const std::string& name, std::int32_t type, std::vector<std::int64_t> dims,
                         std::vector<double> values) {
  // Each value goes to the storage field of its type: float_data for f32, int64_data for i64, and
  // int32_data for both i32 and bool. A type other than these four gets its dims but no values.
  onnx::TensorProto made;
  made.set_name(name);
  made.set_data_type(type);
  // An empty dims list makes a rank-0 scalar, as the Range, Gather-index and Div cases need.
  for (const std::int64_t extent : dims) made.add_dims(extent);
  for (const double v : values) {
    if (type == f32) made.add_float_data(static_cast<float>(v));
    if (type == i64) made.add_int64_data(static_cast<std::int64_t>(v));
    // Booleans travel as int32 0 or 1, so a condition of {1, 0} stores exactly those two integers.
    if (type == i32 || type == boolean) made.add_int32_data(static_cast<std::int32_t>(v));
  }
  return made;
}

// What a folded Constant node holds.
struct Held {
  // Zero is what folded_value returns for an unfolded or missing node, and no case expects type 0,
  // so such a result never matches.
  std::int32_t type = 0;
  std::vector<std::int64_t> dims;
  // Every element is widened to double so one vector can hold float, int64, int32 and bool
  // results; the integers the cases use fit exactly.
  std::vector<double> values;

  // The defaulted comparison lets EXPECT_EQ check type, dims and values together, and the
  // operator<< below lets gtest print both sides when they differ.
  friend bool operator==(const Held&, const Held&) = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held) {
  out << "type " << held.type << " dims [";
  for (const std::int64_t d : held.dims) out << d << ' ';
  out << "] values [";
  for (const double v : held.values) out << v << ' ';
  return out << ']';
}

// Appends the float, int64 and int32 fields in turn, so a tensor that fills a single field yields
// that field's values in order. Raw byte data is not read.
Held held(const onnx::TensorProto& t) {
  Held result{t.data_type(), {t.dims().begin(), t.dims().end()}, {}};
  for (const float v : t.float_data()) result.values.push_back(v);
  for (const std::int64_t v : t.int64_data()) result.values.push_back(static_cast<double>(v));
  for (const std::int32_t v : t.int32_data()) result.values.push_back(v);
  return result;
}

// The value the node producing `name` holds after folding; a type of 0 when it was not folded.
Held folded_value(const onnx::ModelProto& model, const std::string& name) {
  for (const onnx::NodeProto& n : model.graph().node()) {
    // Only a node whose sole output is the wanted name counts; nodes with several outputs are
    // passed over.
    if (n.output_size() != 1 || n.output(0) != name) continue;
    // A producer that is not a Constant with exactly one attribute counts as unfolded, and the
    // search stops there without looking further.
    if (n.op_type() != "Constant" || n.attribute_size() != 1) return {};
    return held(n.attribute(0).t());
  }
  // No producing node at all also yields type 0.
  return {};
}

// One folding scenario: its initializers and nodes go into a model whose input x is [2, 3, 4], and
// expected is what the node producing v must hold afterwards.
struct ValueCase {
  std::string name;
  std::vector<onnx::TensorProto> initializers;
  std::vector<onnx::NodeProto> nodes;  // the last one produces "v"
  Held expected;
};

// Nodes fold on constant operands; the input x [2, 3, 4] gives Shape its operand.
std::vector<ValueCase> value_cases() {
  // data is [[1, 2, 3], [4, 5, 6]]. Cast of 4294967297, which is 2^32 + 1, to int32 keeps only the
  // low 32 bits, 1; Cast of -2.75 and 2.75 to int64 drops the fraction, giving -2 and 2.
  const auto data = tensor("data", i64, {2, 3}, {1, 2, 3, 4, 5, 6});
  // ten holds 0 to 9. Range 0 to 10 by 3 has ceil(10 / 3) = 4 elements, and 5 down to 0 by -2 has
  // 3; 5 to 0 by +1 has none, giving shape [0].
  const auto ten = tensor("ten", i64, {10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // s makes the one value of a rank-0 tensor. Transpose by perm {1, 2, 0} sends input element
  // [k][i][j] to output [i][j][k], so the output starts 0, 6, 1, 7.
  const auto s = [](std::int64_t v) { return std::vector<double>{static_cast<double>(v)}; };
  // Shape with start 1 and end -1 keeps axis 1 of [2, 3, 4], giving [3]. Gather of picks {2, 0}
  // along axis 1 takes columns 2 then 0, giving [[3, 1], [6, 4]]. The stepped Slice of ten runs
  // from 1 up to 9 exclusive by 3, giving 1, 4, 7, and the backward Slice starts at 9 and steps by
  // -2 past the start. Add, Mul, Sub compute ((data + row) * row) - data, so the first element is
  // (1 + 10) * 10 - 1 = 109.
  return {
      {"shape_of_an_input", {}, {node("Shape", {"x"}, {"v"})}, {i64, {3}, {2, 3, 4}}},
      {"shape_between_start_and_end",
       {},
       {node("Shape", {"x"}, {"v"}, {int_attribute("start", 1), int_attribute("end", -1)})},
       {i64, {1}, {3}}},
      {"shape_then_gather_of_a_negative_scalar_index",
       {tensor("last", i64, {}, s(-1))},
       {node("Shape", {"x"}, {"s"}), node("Gather", {"s", "last"}, {"v"})},
       {i64, {}, {4}}},
      {"gather_along_axis_1",
       {data, int64s("picks", {2, 0})},
       {node("Gather", {"data", "picks"}, {"v"}, {int_attribute("axis", 1)})},
       {i64, {2, 2}, {3, 1, 6, 4}}},
      {"slice_with_a_step", {ten, int64s("b", {1}), int64s("e", {-1}), int64s("a", {0}), int64s("st", {3})},
       {node("Slice", {"ten", "b", "e", "a", "st"}, {"v"})}, {i64, {3}, {1, 4, 7}}},
      {"slice_backwards_past_the_start",
       {ten, int64s("b", {-1}), int64s("e", {std::numeric_limits<std::int64_t>::min()}), int64s("a", {0}),
        int64s("st", {-2})},
       {node("Slice", {"ten", "b", "e", "a", "st"}, {"v"})},
       {i64, {5}, {9, 7, 5, 3, 1}}},
      {"slice_of_the_last_axis_ends_clamped",
       {data, int64s("b", {1}), int64s("e", {100}), int64s("a", {-1})},
       {node("Slice", {"data", "b", "e", "a"}, {"v"})},
       {i64, {2, 2}, {2, 3, 5, 6}}},
      {"concat_along_axis_1",
       {data, tensor("more", i64, {2, 1}, {7, 8})},
       {node("Concat", {"data", "more"}, {"v"}, {int_attribute("axis", 1)})},
       {i64, {2, 4}, {1, 2, 3, 7, 4, 5, 6, 8}}},
      {"unsqueeze_at_both_ends",
       {int64s("pair", {5, 6}), int64s("axes", {0, -1})},
       {node("Unsqueeze", {"pair", "axes"}, {"v"})},
       {i64, {1, 2, 1}, {5, 6}}},
      {"squeeze_every_unit_axis",
       {tensor("column", i64, {1, 3, 1}, {1, 2, 3})},
       {node("Squeeze", {"column"}, {"v"})},
       {i64, {3}, {1, 2, 3}}},
      {"squeeze_named_axes",
       {tensor("column", i64, {1, 3, 1}, {1, 2, 3}), int64s("axes", {0})},
       {node("Squeeze", {"column", "axes"}, {"v"})},
       {i64, {3, 1}, {1, 2, 3}}},
      {"cast_float_to_int64_truncates",
       {tensor("reals", f32, {3}, {-2.75, 2.75, 0.5})},
       {node("Cast", {"reals"}, {"v"}, {int_attribute("to", i64)})},
       {i64, {3}, {-2, 2, 0}}},
      {"cast_int64_to_float_and_bool",
       {int64s("ints", {0, 3})},
       {node("Cast", {"ints"}, {"reals"}, {int_attribute("to", f32)}),
        node("Cast", {"reals"}, {"v"}, {int_attribute("to", boolean)})},
       {boolean, {2}, {0, 1}}},
      {"cast_to_int32_wraps",
       {int64s("big", {4294967297})},
       {node("Cast", {"big"}, {"v"}, {int_attribute("to", i32)})},
       {i32, {1}, {1}}},
      {"constant_of_shape_of_int64_sevens",
       {int64s("dims", {2, 2})},
       {node("ConstantOfShape", {"dims"}, {"v"}, {tensor_attribute("value", tensor("seven", i64, {1}, {7}))})},
       {i64, {2, 2}, {7, 7, 7, 7}}},
      {"constant_of_shape_defaults_to_float_zero",
       {int64s("dims", {3})},
       {node("ConstantOfShape", {"dims"}, {"v"})},
       {f32, {3}, {0, 0, 0}}},
      {"range_of_integers_stops_before_the_limit",
       {tensor("start", i64, {}, s(0)), tensor("limit", i64, {}, s(10)), tensor("delta", i64, {}, s(3))},
       {node("Range", {"start", "limit", "delta"}, {"v"})},
       {i64, {4}, {0, 3, 6, 9}}},
      {"range_counting_down",
       {tensor("start", i64, {}, s(5)), tensor("limit", i64, {}, s(0)), tensor("delta", i64, {}, s(-2))},
       {node("Range", {"start", "limit", "delta"}, {"v"})},
       {i64, {3}, {5, 3, 1}}},
      {"range_empty_when_the_limit_is_behind",
       {tensor("start", i64, {}, s(5)), tensor("limit", i64, {}, s(0)), tensor("delta", i64, {}, s(1))},
       {node("Range", {"start", "limit", "delta"}, {"v"})},
       {i64, {0}, {}}},
      {"range_of_floats",
       {tensor("start", f32, {}, {0}), tensor("limit", f32, {}, {1}), tensor("delta", f32, {}, {0.25})},
       {node("Range", {"start", "limit", "delta"}, {"v"})},
       {f32, {4}, {0, 0.25, 0.5, 0.75}}},
      {"expand_broadcasts_both_ways",
       {tensor("row", i64, {1, 3}, {1, 2, 3}), int64s("to", {2, 1})},
       {node("Expand", {"row", "to"}, {"v"})},
       {i64, {2, 3}, {1, 2, 3, 1, 2, 3}}},
      {"equal_broadcasts_to_bool",
       {int64s("three", {1, 2, 3}), int64s("two", {2})},
       {node("Equal", {"three", "two"}, {"v"})},
       {boolean, {3}, {0, 1, 0}}},
      {"where_picks_and_broadcasts",
       {tensor("condition", boolean, {2}, {1, 0}), int64s("yes", {1, 2}), int64s("no", {10})},
       {node("Where", {"condition", "yes", "no"}, {"v"})},
       {i64, {2}, {1, 10}}},
      {"add_sub_mul_broadcast",
       {data, int64s("row", {10, 20, 30})},
       {node("Add", {"data", "row"}, {"a"}), node("Mul", {"a", "row"}, {"m"}), node("Sub", {"m", "data"}, {"v"})},
       {i64, {2, 3}, {109, 438, 987, 136, 495, 1074}}},
      {"integer_division_truncates_towards_zero",
       {int64s("n", {7, -7, 7, -7}), int64s("d", {2, 2, -2, -2})},
       {node("Div", {"n", "d"}, {"v"})},
       {i64, {4}, {3, -3, -3, 3}}},
      {"float_division_rounds_to_float",
       {tensor("unit", f32, {}, {1}), tensor("three", f32, {}, {3})},
       {node("Div", {"unit", "three"}, {"v"})},
       {f32, {}, {static_cast<double>(1.0F / 3.0F)}}},
      // A weight's transpose, which exporters leave when told not to fold.
      {"transpose_reverses_the_axes_by_default",
       {tensor("w", f32, {2, 3}, {1, 2, 3, 4, 5, 6})},
       {node("Transpose", {"w"}, {"v"})},
       {f32, {3, 2}, {1, 4, 2, 5, 3, 6}}},
      {"transpose_by_a_permutation",
       {tensor("w", f32, {2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
       {node("Transpose", {"w"}, {"v"}, {ints_attribute("perm", {1, 2, 0})})},
       {f32, {3, 2, 2}, {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}}},
      {"identity_of_a_constant_folds_through",
       {int64s("dims", {4, 5})},
       {node("Identity", {"dims"}, {"same"}), node("Gather", {"same", "one"}, {"v"})},
       {i64, {}, {5}}},
  };
}

// Folds each case on its own and checks both the value left behind for v and the list of folded
// nodes, in node order.
TEST(OnnxFolding, EachOperatorFoldsToItsValue) {
  for (ValueCase& test : value_cases()) {
    SCOPED_TRACE(test.name);
    // Every case gets a scalar int64 named one; only the Identity case reads it, as the Gather
    // index that picks 5 out of [4, 5].
    test.initializers.push_back(tensor("one", i64, {}, {1}));
    // No outputs are declared, so v is free to fold; AGraphOutputStaysComputed shows that an
    // output stays a computed value instead.
    Model model{.opset = 17, .inputs = {value("x", {2, 3, 4})}, .initializers = test.initializers,
                .nodes = test.nodes, .outputs = {}};
    onnx::ModelProto proto = model.proto();
    // fold_constants rewrites proto in place and returns the folded nodes, or an error whose text
    // the assertion prints.
    const auto folded = tessal_onnx::detail::fold_constants(proto);
    ASSERT_TRUE(folded.has_value()) << folded.error();
    EXPECT_EQ(folded_value(proto, "v"), test.expected);
    // Every node but an Identity was folded, and is listed under its own op type.
    std::vector<tessal_onnx::detail::FoldedNode> expected_nodes;
    // The expected list pairs each node's index within the case with its op type and leaves out
    // Identity nodes, which the test expects to pass through rather than appear as folded.
    for (std::size_t i = 0; i < test.nodes.size(); ++i) {
      if (test.nodes[i].op_type() != "Identity") expected_nodes.push_back({i, test.nodes[i].op_type()});
    }
    // Sizes are asserted first so the indexed comparisons below stay in range.
    ASSERT_EQ(folded->size(), expected_nodes.size());
    for (std::size_t i = 0; i < expected_nodes.size(); ++i) {
      EXPECT_EQ((*folded)[i].node, expected_nodes[i].node);
      EXPECT_EQ((*folded)[i].op_type, expected_nodes[i].op_type);
    }
  }
}

TEST(OnnxFolding, NodesReadingActivationsAreLeftAlone) {
  // Shape of a tensor whose extent is unknown, and arithmetic on an
  // activation, are not folded.
  const Model model{.opset = 17,
                    .inputs = {value("x", {"batch", 4})},
                    .initializers = {floats("bias", {4})},
                    .nodes = {node("Shape", {"x"}, {"s"}), node("Add", {"x", "bias"}, {"y"})},
                    .outputs = {value("y", {"batch", 4})}};
  onnx::ModelProto proto = model.proto();
  const auto folded = tessal_onnx::detail::fold_constants(proto);
  // Nothing to fold is not an error: the result holds an empty list.
  ASSERT_TRUE(folded.has_value()) << folded.error();
  EXPECT_TRUE(folded->empty());
  // Both nodes stay at their original positions with their original op types.
  EXPECT_EQ(proto.graph().node(0).op_type(), "Shape");
  EXPECT_EQ(proto.graph().node(1).op_type(), "Add");
}

TEST(OnnxFolding, AGraphOutputStaysComputed) {
  // Folded, the sum would be a constant, which cannot be an output.
  const Model model{.opset = 17,
                    .inputs = {},
                    .initializers = {floats("a", {2, 3}), floats("b", {2, 3})},
                    .nodes = {node("Add", {"a", "b"}, {"y"})},
                    .outputs = {value("y", {2, 3})}};
  // This goes through the whole importer rather than fold_constants alone, so the expected graph
  // shows the Add surviving as an operation on the two weights.
  const auto imported = tessal_onnx::import_model(model.bytes());
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // Builder calls follow the order the importer is expected to create tensors in: weights a and b,
  // then the sum, which is then marked as the output.
  tc::Graph expected;
  const auto a = expected.weight("a", {2, 3});
  const auto b = expected.weight("b", {2, 3});
  const auto y = expected.add("y", a, b);
  ASSERT_TRUE(y.has_value());
  ASSERT_TRUE(expected.mark_output(*y).has_value());
  EXPECT_EQ(imported->graph, expected);
}

// x [batch, sequence, 4] reshaped to [batch, sequence, 2, 2] the way a
// dynamic-axes export computes the target: Shape, Gather, Unsqueeze, Concat,
// with the head width as 4 / 2 in int64 and a Cast of the head count.
Model dynamic_reshape() {
  // With batch 1 and sequence 3, shape is [1, 3, 4], so b = 1, q = 3 and h = 4; width = 4 / 2 = 2;
  // each scalar is unsqueezed to a one-element vector, heads [2.0] casts to [2], and Concat gives
  // the target [1, 3, 2, 2].
  return Model{
      .opset = 17,
      .inputs = {value("x", {"batch", "sequence", 4})},
      .initializers = {tensor("zero", i64, {}, {0}), tensor("one", i64, {}, {1}), tensor("two", i64, {}, {2}),
                       tensor("heads", f32, {1}, {2}), int64s("axis0", {0})},
      .nodes = {node("Shape", {"x"}, {"shape"}), node("Gather", {"shape", "zero"}, {"b"}),
                node("Gather", {"shape", "one"}, {"q"}), node("Gather", {"shape", "two"}, {"h"}),
                node("Div", {"h", "two"}, {"width"}), node("Unsqueeze", {"b", "axis0"}, {"b1"}),
                node("Unsqueeze", {"q", "axis0"}, {"q1"}), node("Unsqueeze", {"width", "axis0"}, {"w1"}),
                node("Cast", {"heads"}, {"heads64"}, {int_attribute("to", i64)}),
                node("Concat", {"b1", "q1", "heads64", "w1"}, {"target"}, {int_attribute("axis", 0)}),
                node("Reshape", {"x", "target"}, {"y"})},
      .outputs = {value("y", {"batch", "sequence", 2, 2})}};
}

TEST(OnnxFolding, DynamicAxesFixedByDimImportAsTheStaticTwin) {
  ImportOptions options;
  // Fixing both named dimensions gives x a fully known shape, which makes every node before the
  // Reshape foldable.
  options.dimensions = {{"batch", 1}, {"sequence", 3}};
  const auto dynamic = tessal_onnx::import_model(dynamic_reshape().bytes(), options);
  ASSERT_TRUE(dynamic.has_value()) << dynamic.error();

  // The same Reshape with its target [1, 3, 2, 2] held as a plain initializer; the dynamic import
  // must match this graph exactly.
  const Model twin{.opset = 17,
                   .inputs = {value("x", {1, 3, 4})},
                   .initializers = {int64s("target", {1, 3, 2, 2})},
                   .nodes = {node("Reshape", {"x", "target"}, {"y"})},
                   .outputs = {value("y", {1, 3, 2, 2})}};
  const auto static_twin = tessal_onnx::import_model(twin.bytes());
  ASSERT_TRUE(static_twin.has_value()) << static_twin.error();
  EXPECT_EQ(dynamic->graph, static_twin->graph);

  using tessal_onnx::NodeFate;
  using tessal_onnx::NodeRecord;
  std::vector<NodeRecord> expected;
  // The record lists all eleven nodes as Folded with no operations, except the last, the Reshape,
  // which becomes operation 0.
  for (const onnx::NodeProto& n : dynamic_reshape().nodes) expected.push_back({n.name(), n.op_type(), NodeFate::Folded, {}});
  expected.back() = NodeRecord{"y", "Reshape", NodeFate::Imported, {tc::OpId{0}}};
  EXPECT_EQ(dynamic->record.nodes, expected);
}

// The shape arithmetic cannot fold without the dimensions, and is not
// refused besides them: what to fix is all the refusal says.
TEST(OnnxFolding, WithoutTheDimensionsOnlyTheDimensionsAreRefused) {
  // With no options, both symbolic extents of x stay unfixed.
  const auto imported = tessal_onnx::import_model(dynamic_reshape().bytes());
  ASSERT_FALSE(imported.has_value());
  // Exactly one problem line for each unfixed dimension, in the order x declares them, and none
  // for the nodes that could not fold because of them.
  EXPECT_EQ(problem_lines(imported.error()),
            (std::vector<std::string>{"dimension 'batch' of input 'x' is not fixed; use --dim batch=N",
                                      "dimension 'sequence' of input 'x' is not fixed; use --dim sequence=N"}));
}

// A node that must fail to fold feeds a Reshape of x; line is the exact text problem_line must
// give for the single expected problem.
struct RefusalCase {
  std::string name;
  std::vector<onnx::TensorProto> initializers;
  onnx::NodeProto folded;  // produces "v", which a Reshape of x reads
  std::string line;
};

TEST(OnnxFolding, MalformedFoldsAreRefusedWithOneLine) {
  // s builds a named int64 scalar, used as a Gather index and as Range's start, limit and delta.
  const auto s = [](const std::string& name, std::int64_t v) { return tensor(name, i64, {}, {static_cast<double>(v)}); };
  // Extents in the messages are those of the operand tensors, not their values: int64s("dims", {2,
  // 3}) is a vector of extent 2, so both index 2 and index -3 (still negative after adding 2) fall
  // outside it, and {6, 1} has axis 0 of extent 2. The huge shape asks for 2^20 * 2^20 = 2^40
  // elements, above the limit quoted in its message.
  const std::vector<RefusalCase> cases{
      {"gather_index_out_of_range",
       {int64s("dims", {2, 3}), s("i", 2)},
       node("Gather", {"dims", "i"}, {"v"}),
       "node 'v' (Gather): Gather index 2 is out of range for axis 0 of extent 2"},
      {"gather_negative_index_out_of_range",
       {int64s("dims", {2, 3}), s("i", -3)},
       node("Gather", {"dims", "i"}, {"v"}),
       "node 'v' (Gather): Gather index -3 is out of range for axis 0 of extent 2"},
      {"range_of_delta_zero",
       {s("a", 0), s("b", 6), s("d", 0)},
       node("Range", {"a", "b", "d"}, {"v"}),
       "node 'v' (Range): Range's delta is 0"},
      {"integer_division_by_zero",
       {int64s("n", {6}), int64s("d", {0})},
       node("Div", {"n", "d"}, {"v"}),
       "node 'v' (Div): integer division by zero"},
      {"slice_of_step_zero",
       {int64s("dims", {2, 3, 4}), int64s("b", {0}), int64s("e", {2}), int64s("a", {0}), int64s("st", {0})},
       node("Slice", {"dims", "b", "e", "a", "st"}, {"v"}),
       "node 'v' (Slice): Slice step is 0"},
      {"squeeze_of_an_axis_longer_than_1",
       {int64s("dims", {6, 1}), int64s("axes", {0})},
       node("Squeeze", {"dims", "axes"}, {"v"}),
       "node 'v' (Squeeze): Squeeze of axis 0 of extent 2"},
      {"expand_that_does_not_broadcast",
       {int64s("dims", {2, 3}), int64s("to", {3})},
       node("Expand", {"dims", "to"}, {"v"}),
       "node 'v' (Expand): Expand of [2] to [3] does not broadcast"},
      {"constant_of_a_negative_shape",
       {int64s("dims", {2, -1})},
       node("ConstantOfShape", {"dims"}, {"v"}, {tensor_attribute("value", tensor("fill", i64, {1}, {1}))}),
       "node 'v' (ConstantOfShape): ConstantOfShape's shape [2, -1] has a negative extent"},
      {"constant_of_a_huge_shape",
       {int64s("dims", {1 << 20, 1 << 20})},
       node("ConstantOfShape", {"dims"}, {"v"}, {tensor_attribute("value", tensor("fill", i64, {1}, {1}))}),
       "node 'v' (ConstantOfShape): folding gives a tensor of shape [1048576, 1048576], larger than 16777216 elements"},
      {"cast_of_nan_to_an_integer",
       {tensor("reals", f32, {1}, {std::numeric_limits<double>::quiet_NaN()})},
       node("Cast", {"reals"}, {"v"}, {int_attribute("to", i64)}),
       "node 'v' (Cast): Cast of nan to int64 is out of range"},
  };
  // Each case is imported as a full model, so the refusal comes through the importer's own error
  // rather than from fold_constants.
  for (const RefusalCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The Reshape's target is v itself, so it can only be resolved by folding v.
    const Model model{.opset = 17,
                      .inputs = {value("x", {2, 3})},
                      .initializers = test.initializers,
                      .nodes = {test.folded, node("Reshape", {"x", "v"}, {"y"})},
                      .outputs = {unshaped("y", 2)}};
    const auto imported = tessal_onnx::import_model(model.bytes());
    ASSERT_FALSE(imported.has_value());
    // A malformed fold is expected to be reported as a Graph error.
    EXPECT_EQ(imported.error().kind, tessal_onnx::ImportError::Kind::Graph);
    // One problem only: the failed fold must not also produce follow-on problems from the Reshape
    // that reads v.
    ASSERT_EQ(imported.error().problems.size(), 1U) << imported.error();
    EXPECT_EQ(tessal_onnx::problem_line(imported.error().problems.front()), test.line);
  }
}

}  // namespace
