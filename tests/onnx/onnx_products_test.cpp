// Matrix products and layer norms as exporters write them: a rank-3
// activation by a matrix, Gemm with its transposes and scales, packed
// projections taken apart by Slice or Split, layer norm spelled out, Dropout
// in inference form; opsets past the ONNX library's; and a model cut at named
// tensors.

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "onnx_models.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

namespace tc = tessal_compiler;
using namespace onnx_models;
using tessal_onnx::DerivedWeight;
using tessal_onnx::NodeFate;

// An operation as a line: its name, its kind, and the names of its inputs.
std::vector<std::string> op_lines(const tc::Graph& graph) {
  // Builds one line per op in graph order, as "name = kind(input[shape], ...) [output shape]", for
  // example "y/flattened = reshape(x[2, 3, 4]) [6, 4]"; the expected lists must therefore follow
  // the order in which the importer emits ops.
  std::vector<std::string> lines;
  for (const tc::Op& op : graph.ops) {
    std::ostringstream line;
    line << op.name << " = " << tc::operation_name(op.kind) << "(";
    for (std::size_t i = 0; i < op.inputs.size(); ++i) {
      // Op inputs are ids, so their index is looked up in graph.tensors to get the name and shape
      // printed for each input.
      const tc::Tensor& input = graph.tensors[op.inputs[i].index];
      // The separator is written only before the second and later inputs, so a single input prints
      // as "relu(x[2, 4])".
      line << (i == 0 ? "" : ", ") << input.name << tc::shape_text(input.shape);
    }
    // The output's shape goes after the closing parenthesis, so one line shows the shape before
    // and after each op.
    line << ") " << tc::shape_text(graph.tensors[op.output.index].shape);
    lines.push_back(line.str());
  }
  return lines;
}

// Each node of the record as "op_type fate ops".
std::vector<std::string> fate_lines(const tessal_onnx::ImportRecord& record) {
  // Prints each node as its op_type, its fate and the indices of the ops it became. For example,
  // "Gemm Imported 0 1" is a Gemm that became ops 0 and 1, and "Identity PassedThrough" is a node
  // that became no op.
  std::vector<std::string> lines;
  for (const tessal_onnx::NodeRecord& node : record.nodes) {
    std::ostringstream line;
    line << node.op_type << ' ' << node.fate;
    // These are indices into graph.ops, so nodes folded into one group list the same indices. In
    // the packed projection, both MatMul and Add list 0 1 2 3.
    for (const tc::OpId op : node.ops) line << ' ' << op.index;
    lines.push_back(line.str());
  }
  return lines;
}

// One model that must import, with its expected op lines, node fates and derived weights; each
// list is compared whole and in order.
struct Case {
  std::string name;
  Model model;
  std::vector<std::string> ops;
  std::vector<std::string> fates;
  std::vector<DerivedWeight> derived;
};

// A training_mode input of true.
onnx::TensorProto training_mode() {
  // A BOOL tensor named "training" holding 1, read as Dropout's third input so that the Dropout is
  // in training mode and must be refused.
  onnx::TensorProto tensor;
  tensor.set_name("training");
  tensor.set_data_type(onnx::TensorProto_DataType_BOOL);
  tensor.add_int32_data(1);
  return tensor;
}

onnx::AttributeProto floats_attribute(const std::string& name, float v) { return float_attribute(name, v); }

// The spelled-out layer norm of x [2, 4, 8] into "n", before a scale and a bias.
std::vector<onnx::NodeProto> spelled_layer_norm(bool pow, bool reciprocal, bool axes_as_input) {
  // Both forms reduce over the last axis. With axes_as_input the axes come from the "axes" tensor
  // as a second input, which the callers supply as an initializer; otherwise they come from an
  // axes attribute of -1.
  const auto mean = [&](const std::string& in, const std::string& out) {
    return axes_as_input ? node("ReduceMean", {in, "axes"}, {out})
                         : node("ReduceMean", {in}, {out}, {ints_attribute("axes", {-1})});
  };
  // "d" (x minus its mean) is read twice: once by the squaring step and once by the normalizing
  // step. The refusal test adds a third reader outside the group.
  std::vector<onnx::NodeProto> nodes{mean("x", "m"), node("Sub", {"x", "m"}, {"d"})};
  // The square is written either as Pow by the constant 2 or as Mul of d by itself; both spellings
  // must fold the same way.
  if (pow) {
    nodes.push_back(constant("two", 2.0F));
    nodes.push_back(node("Pow", {"d", "two"}, {"sq"}));
  } else {
    nodes.push_back(node("Mul", {"d", "d"}, {"sq"}));
  }
  nodes.push_back(mean("sq", "v"));
  // This epsilon, 1e-6, is the one the imported layer_norm op must carry, as
  // TheLayerNormsEpsilonIsTheOneAdded checks.
  nodes.push_back(constant("eps", 1e-6F));
  nodes.push_back(node("Add", {"v", "eps"}, {"ve"}));
  nodes.push_back(node("Sqrt", {"ve"}, {"s"}));
  // Dividing by s is written either as Mul by Reciprocal(s) or as Div; either way the result is
  // named "n".
  if (reciprocal) {
    nodes.push_back(node("Reciprocal", {"s"}, {"r"}));
    nodes.push_back(node("Mul", {"d", "r"}, {"n"}));
  } else {
    nodes.push_back(node("Div", {"d", "s"}, {"n"}));
  }
  // "gamma" and "beta" must be supplied by the caller's initializers with shape [8]; they import
  // as a separate mul and add after the layer norm.
  nodes.push_back(node("Mul", {"n", "gamma"}, {"scaled"}));
  nodes.push_back(node("Add", {"scaled", "beta"}, {"y"}));
  return nodes;
}

std::vector<Case> cases() {
  // w [4, 12] and b [12] hold the q, k and v projections side by side. s0 to s3 are the slice
  // bounds 0, 4, 8 and 12, and "last" is the axis -1, so slice("s0", "s1", …) takes columns 0 to
  // 4.
  const std::vector<onnx::TensorProto> packed_constants{floats("w", {4, 12}), floats("b", {12}), int64s("s0", {0}),
                                                        int64s("s1", {4}),    int64s("s2", {8}),  int64s("s3", {12}),
                                                        int64s("last", {-1})};
  // Every slice reads "p", the packed product plus its bias, along the last axis.
  const auto slice = [](const std::string& from, const std::string& to, const std::string& out) {
    return node("Slice", {"p", from, to, "last"}, {out});
  };
  const auto packed_ops = [](bool split) {
    const std::string a = split ? "q" : "q";
    // Each 4-column part becomes four ops: flatten x [2, 3, 4] to [6, 4], matmul by that part's
    // columns of w, reshape back to [2, 3, 4], and add that part's slice of b broadcast to 2x3x4.
    // This gives q as ops 0–3, k as 4–7 and v as 8–11.
    return std::vector<std::string>{
        a + "/product/flattened = reshape(x[2, 3, 4]) [6, 4]",
        a + "/product/flat_product = matmul(" + a + "/product/flattened[6, 4], w[:, 0:4][4, 4]) [6, 4]",
        a + "/product = reshape(" + a + "/product/flat_product[6, 4]) [2, 3, 4]",
        a + " = add(" + a + "/product[2, 3, 4], b[0:4]@2x3x4[2, 3, 4]) [2, 3, 4]",
        "k/product/flattened = reshape(x[2, 3, 4]) [6, 4]",
        "k/product/flat_product = matmul(k/product/flattened[6, 4], w[:, 4:8][4, 4]) [6, 4]",
        "k/product = reshape(k/product/flat_product[6, 4]) [2, 3, 4]",
        "k = add(k/product[2, 3, 4], b[4:8]@2x3x4[2, 3, 4]) [2, 3, 4]",
        "v/product/flattened = reshape(x[2, 3, 4]) [6, 4]",
        "v/product/flat_product = matmul(v/product/flattened[6, 4], w[:, 8:12][4, 4]) [6, 4]",
        "v/product = reshape(v/product/flat_product[6, 4]) [2, 3, 4]",
        "v = add(v/product[2, 3, 4], b[8:12]@2x3x4[2, 3, 4]) [2, 3, 4]"};
  };
  // One derived weight per part of w and of b, each naming its source initializer and its columns,
  // in q, k, v order with w before b.
  const std::vector<DerivedWeight> packed_derived{
      {"w[:, 0:4]", "w", "columns 0 to 4", {4, 4}},  {"b[0:4]", "b", "columns 0 to 4", {4}},
      {"w[:, 4:8]", "w", "columns 4 to 8", {4, 4}},  {"b[4:8]", "b", "columns 4 to 8", {4}},
      {"w[:, 8:12]", "w", "columns 8 to 12", {4, 4}}, {"b[8:12]", "b", "columns 8 to 12", {4}}};
  const std::vector<onnx::ValueInfoProto> qkv{value("q", {2, 3, 4}), value("k", {2, 3, 4}), value("v", {2, 3, 4})};

  // The rank-3 MatMul flattens x's leading dimensions 2 and 3 into 6 rows, multiplies [6, 4] by
  // [4, 5], and reshapes [6, 5] back to [2, 3, 5]. The scaled Gemm folds transB and alpha 0.5 into
  // the derived weight w^T*0.5 [4, 5], and beta 2 into c*2 broadcast to 3x5. In the split case,
  // the single Split node accounts for all twelve ops.
  std::vector<Case> all{
      {"matmul_of_a_rank_3_activation_by_a_matrix",
       {.inputs = {value("x", {2, 3, 4})},
        .initializers = {floats("w", {4, 5})},
        .nodes = {node("MatMul", {"x", "w"}, {"y"})},
        .outputs = {value("y", {2, 3, 5})}},
       {"y/flattened = reshape(x[2, 3, 4]) [6, 4]", "y/flat_product = matmul(y/flattened[6, 4], w[4, 5]) [6, 5]",
        "y = reshape(y/flat_product[6, 5]) [2, 3, 5]"},
       {"MatMul Imported 0 1 2"},
       {}},
      {"gemm_transposed_and_scaled",
       {.inputs = {value("x", {3, 4})},
        .initializers = {floats("w", {5, 4}), floats("c", {5})},
        .nodes = {node("Gemm", {"x", "w", "c"}, {"y"},
                       {int_attribute("transB", 1), floats_attribute("alpha", 0.5F), floats_attribute("beta", 2.0F)})},
        .outputs = {value("y", {3, 5})}},
       {"y/product = matmul(x[3, 4], w^T*0.5[4, 5]) [3, 5]", "y = add(y/product[3, 5], c*2@3x5[3, 5]) [3, 5]"},
       {"Gemm Imported 0 1"},
       {{"w^T*0.5", "w", "transposed, times 0.5", {4, 5}}, {"c*2", "c", "times 2", {5}}}},
      // Exporters store equal parameters once and hand the copies out through Identity.
      {"gemm_whose_b_and_c_come_through_identity",
       {.inputs = {value("x", {3, 4})},
        .initializers = {floats("w", {5, 4}), floats("c", {5})},
        .nodes = {node("Identity", {"w"}, {"w2"}), node("Identity", {"c"}, {"c2"}),
                  node("Gemm", {"x", "w2", "c2"}, {"y"}, {int_attribute("transB", 1)})},
        .outputs = {value("y", {3, 5})}},
       {"y/product = matmul(x[3, 4], w2^T[4, 5]) [3, 5]", "y = add(y/product[3, 5], c@3x5[3, 5]) [3, 5]"},
       {"Identity PassedThrough", "Identity PassedThrough", "Gemm Imported 0 1"},
       {{"w2^T", "w2", "transposed", {4, 5}}}},
      {"gemm_of_a_transposed_input_without_c",
       {.inputs = {value("x", {4, 3})},
        .initializers = {floats("w", {4, 5})},
        .nodes = {node("Gemm", {"x", "w"}, {"y"}, {int_attribute("transA", 1)})},
        .outputs = {value("y", {3, 5})}},
       {"y/transposed_input = transpose(x[4, 3]) [3, 4]", "y = matmul(y/transposed_input[3, 4], w[4, 5]) [3, 5]"},
       {"Gemm Imported 0 1"},
       {}},
      {"packed_projection_taken_apart_by_slices",
       {.inputs = {value("x", {2, 3, 4})},
        .initializers = packed_constants,
        .nodes = {node("MatMul", {"x", "w"}, {"pm"}), node("Add", {"b", "pm"}, {"p"}), slice("s0", "s1", "q"),
                  slice("s1", "s2", "k"), slice("s2", "s3", "v")},
        .outputs = qkv},
       packed_ops(false),
       {"MatMul Folded 0 1 2 3", "Add Folded 0 1 2 3", "Slice Imported 0 1 2 3", "Slice Imported 4 5 6 7",
        "Slice Imported 8 9 10 11"},
       packed_derived},
      {"packed_projection_taken_apart_by_a_split",
       {.inputs = {value("x", {2, 3, 4})},
        .initializers = {floats("w", {4, 12}), floats("b", {12})},
        .nodes = {node("MatMul", {"x", "w"}, {"pm"}), node("Add", {"pm", "b"}, {"p"}),
                  node("Split", {"p"}, {"q", "k", "v"}, {int_attribute("axis", 2)})},
        .outputs = qkv},
       packed_ops(true),
       {"MatMul Folded 0 1 2 3 4 5 6 7 8 9 10 11", "Add Folded 0 1 2 3 4 5 6 7 8 9 10 11",
        "Split Imported 0 1 2 3 4 5 6 7 8 9 10 11"},
       packed_derived},
      // masked_fill(mask, -inf) as exporters write it, either way round.
      {"mask_of_infinities_becomes_a_sum",
       {.inputs = {value("x", {2, 3})},
        .initializers = {bools("c", {1, 3}, {1, 0, 1}), scalar("fill", -std::numeric_limits<float>::infinity())},
        .nodes = {node("Where", {"c", "fill", "x"}, {"y"})},
        .outputs = {value("y", {2, 3})}},
       {"y = add(x[2, 3], c?-inf:0@2x3[2, 3]) [2, 3]"},
       {"Where Imported 0"},
       {{"c?-inf:0", "c", "-inf where c holds, 0 elsewhere", {1, 3}}}},
      {"mask_with_the_branches_swapped",
       {.inputs = {value("x", {2, 3})},
        .initializers = {bools("c", {2, 3}, {1, 0, 1, 1, 1, 0}), scalar("fill", std::numeric_limits<float>::infinity())},
        .nodes = {node("Where", {"c", "x", "fill"}, {"y"})},
        .outputs = {value("y", {2, 3})}},
       {"y = add(x[2, 3], c?0:inf[2, 3]) [2, 3]"},
       {"Where Imported 0"},
       {{"c?0:inf", "c", "inf where c does not hold, 0 elsewhere", {2, 3}}}},
      {"dropout_in_inference_form",
       {.inputs = {value("x", {2, 4})},
        .nodes = {node("Dropout", {"x"}, {"d"}), node("Relu", {"d"}, {"y"})},
        .outputs = {value("y", {2, 4})}},
       {"y = relu(x[2, 4]) [2, 4]"},
       {"Dropout PassedThrough", "Relu Imported 0"},
       {}},
  };
  // The layer norm's four spellings, before and after ReduceMean took its axes as an input.
  for (const auto& [pow, reciprocal, opset] :
       std::vector<std::tuple<bool, bool, std::int64_t>>{{true, false, 14}, {false, true, 14}, {true, false, 18}}) {
    // The "axes" initializer is present in every run, but it is read only at opset 18, where
    // ReduceMean takes its axes as an input.
    Model model{.opset = opset,
                .inputs = {value("x", {2, 4, 8})},
                .initializers = {floats("gamma", {8}), floats("beta", {8}), int64s("axes", {-1})},
                .nodes = spelled_layer_norm(pow, reciprocal, opset >= 18),
                .outputs = {value("y", {2, 4, 8})}};
    // Everything up to Sqrt, including Reciprocal and the Constants, folds into op 0, the
    // layer_norm; Constants fold to no op. The final Mul or Div, whose output "n" is the
    // normalized value, is also op 0, and gamma's Mul and beta's Add are ops 1 and 2.
    std::vector<std::string> fates{"ReduceMean Folded 0", "Sub Folded 0"};
    if (pow) fates.insert(fates.end(), {"Constant Folded", "Pow Folded 0"});
    if (!pow) fates.push_back("Mul Folded 0");
    fates.insert(fates.end(), {"ReduceMean Folded 0", "Constant Folded", "Add Folded 0", "Sqrt Folded 0"});
    if (reciprocal) fates.insert(fates.end(), {"Reciprocal Folded 0", "Mul Imported 0"});
    if (!reciprocal) fates.push_back("Div Imported 0");
    fates.insert(fates.end(), {"Mul Imported 1", "Add Imported 2"});
    // The case name records the spelling, for example "layer_norm_spelled_out_pow_div_opset_14".
    all.push_back(Case{"layer_norm_spelled_out_" + std::string(pow ? "pow" : "mul") +
                           (reciprocal ? "_reciprocal" : "_div") + "_opset_" + std::to_string(opset),
                       std::move(model),
                       {"n = layer_norm(x[2, 4, 8]) [2, 4, 8]", "scaled = mul(n[2, 4, 8], gamma@2x4x8[2, 4, 8]) [2, 4, 8]",
                        "y = add(scaled[2, 4, 8], beta@2x4x8[2, 4, 8]) [2, 4, 8]"},
                       std::move(fates),
                       {}});
  }
  return all;
}

TEST(OnnxProducts, ExportersProductsAndLayerNormsImportAsTessalOperations) {
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.name);
    // Imported with default options, so no output cut applies; on failure the error is printed
    // before the test stops.
    const auto imported = tessal_onnx::import_model(test.model.bytes());
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ(op_lines(imported->graph), test.ops);
    EXPECT_EQ(fate_lines(imported->record), test.fates);
    // The derived weights are compared in full, so an empty expectation means the import must
    // derive none.
    EXPECT_EQ(imported->record.derived_weights, test.derived);
  }
}

TEST(OnnxProducts, TheLayerNormsEpsilonIsTheOneAdded) {
  // Uses the Pow and Div spelling with axes as an attribute, at the Model's default opset.
  const Model model{.inputs = {value("x", {2, 4, 8})},
                    .initializers = {floats("gamma", {8}), floats("beta", {8})},
                    .nodes = spelled_layer_norm(true, false, false),
                    .outputs = {value("y", {2, 4, 8})}};
  const auto imported = tessal_onnx::import_model(model.bytes());
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // OpKind is compared by value, including LayerNorm's epsilon, so an epsilon other than the 1e-6
  // added in spelled_layer_norm fails here.
  EXPECT_EQ(imported->graph.ops.front().kind, tc::OpKind{tc::OpKind::LayerNorm{1e-6F}});
}

// A packed product that something other than a Slice reads, or a layer norm
// whose centred values are read elsewhere, stays as written, and is refused.
TEST(OnnxProducts, GroupsReadFromOutsideStayAsWrittenAndAreRefused) {
  struct Refusal {
    std::string name;
    Model model;
    std::vector<std::string> lines;
  };
  // The extra Add reads "d", the centred values, from outside the group, and the model's output
  // becomes z, so the layer norm cannot fold.
  std::vector<onnx::NodeProto> leaking = spelled_layer_norm(true, false, false);
  leaking.push_back(node("Add", {"d", "y"}, {"z"}));
  // In mask_too_large, c [4096, 1] and fill [1, 8192] broadcast to 4096 × 8192 = 33554432
  // elements, which is above the 16777216 limit named in the message. In
  // packed_product_read_whole, Relu reads p whole, so the Slice stays as written and is refused on
  // its own.
  const std::vector<Refusal> refusals{
      {"packed_product_read_whole",
       {.inputs = {value("x", {3, 4})},
        .initializers = {floats("w", {4, 8}), int64s("s0", {0}), int64s("s1", {4}), int64s("last", {-1})},
        .nodes = {node("MatMul", {"x", "w"}, {"p"}), node("Slice", {"p", "s0", "s1", "last"}, {"q"}),
                  node("Relu", {"p"}, {"r"})},
        .outputs = {value("q", {3, 4}), value("r", {3, 8})}},
       {"node 'q' (Slice): unsupported operation Slice; --output-tensor NAME imports the model up to a tensor before it"}},
      {"layer_norm_whose_centred_values_are_read_elsewhere",
       {.inputs = {value("x", {2, 4, 8})},
        .initializers = {floats("gamma", {8}), floats("beta", {8})},
        .nodes = leaking,
        .outputs = {value("z", {2, 4, 8})}},
       {"node 'm' (ReduceMean): unsupported operation ReduceMean (outside a layer norm over the last axis written as "
        "(x - ReduceMean(x)) / Sqrt(ReduceMean((x - ReduceMean(x))^2) + epsilon)); --output-tensor NAME imports the "
        "model up to a tensor before it"}},
      {"gemm_of_a_non_constant_b",
       {.inputs = {value("x", {3, 4}), value("w", {4, 5})},
        .nodes = {node("Gemm", {"x", "w"}, {"y"})},
        .outputs = {value("y", {3, 5})}},
       {"node 'y' (Gemm): Gemm multiplies by a non-constant B; only a constant B can be imported (a MatMul of two "
        "activations can)"}},
      // A condition and a fill that broadcast to 2^25 elements, from 12 KiB of data.
      {"mask_too_large",
       {.inputs = {value("x", {4096, 8192})},
        .initializers = {bools("c", {4096, 1}, std::vector<int>(4096, 1)),
                         floats("fill", {1, 8192}, std::vector<float>(8192, -std::numeric_limits<float>::infinity()))},
        .nodes = {node("Where", {"c", "fill", "x"}, {"y"})},
        .outputs = {value("y", {4096, 8192})}},
       {"node 'y' (Where): Where's mask would hold more than 16777216 elements"}},
      {"dropout_in_training_mode",
       {.inputs = {value("x", {2, 4})},
        .initializers = {scalar("ratio", 0.1F), training_mode()},
        .nodes = {node("Dropout", {"x", "ratio", "training"}, {"y"})},
        .outputs = {value("y", {2, 4})}},
       {"node 'y' (Dropout): Dropout in training mode cannot be imported; export the model in eval mode"}},
  };
  for (const Refusal& test : refusals) {
    SCOPED_TRACE(test.name);
    const auto imported = tessal_onnx::import_model(test.model.bytes());
    ASSERT_FALSE(imported.has_value());
    // problem_lines renders each problem as "node 'NAME' (OP_TYPE): message", the same format as
    // problem_line.
    const std::vector<std::string> lines = problem_lines(imported.error());
    // Only the first line matters here: what follows a refused node is not reported again.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), test.lines.front()) << imported.error();
  }
}

TEST(OnnxProducts, OpsetsPastTheLibrarysImportWithTheirOwnNumber) {
  // Each opset from 18 to 21 must import, report its own number in the record, and give exactly
  // three ops: layer_norm, mul and add.
  for (const std::int64_t opset : {18, 19, 20, 21}) {
    SCOPED_TRACE(opset);
    Model model{.opset = opset,
                .inputs = {value("x", {2, 4, 8})},
                .initializers = {floats("gamma", {8}), floats("beta", {8}), int64s("axes", {-1})},
                .nodes = spelled_layer_norm(false, false, true),
                .outputs = {value("y", {2, 4, 8})}};
    const auto imported = tessal_onnx::import_model(model.bytes());
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ(imported->record.opset, opset);
    EXPECT_EQ(imported->graph.ops.size(), 3U);
  }
  // The supported range runs from 13 to 21, so opset 22 below is the first opset past it.
  EXPECT_EQ(tessal_onnx::supported_opsets(), (tessal_onnx::OpsetRange{13, 21}));

  Model newer{.opset = 22, .inputs = {value("x", {2, 4})}, .nodes = {node("Relu", {"x"}, {"y"})},
              .outputs = {value("y", {2, 4})}};
  const auto refused = tessal_onnx::import_model(newer.bytes());
  ASSERT_FALSE(refused.has_value());
  // An opset out of range is reported through the error's kind, Opset, rather than through
  // per-node problems.
  EXPECT_EQ(refused.error().kind, tessal_onnx::ImportError::Kind::Opset);

  // Here axes is a graph input rather than an initializer, so its values are not known at import
  // time, and the node draws exactly one problem.
  Model computed_axes{.opset = 18,
                      .inputs = {value("x", {2, 4}), value("axes", {1}, onnx::TensorProto_DataType_INT64)},
                      .nodes = {node("ReduceMean", {"x", "axes"}, {"y"})},
                      .outputs = {value("y", {2, 1})}};
  const auto unread = tessal_onnx::import_model(computed_axes.bytes());
  ASSERT_FALSE(unread.has_value());
  ASSERT_EQ(unread.error().problems.size(), 1U);
  EXPECT_EQ(tessal_onnx::problem_line(unread.error().problems.front()),
            "node 'y' (ReduceMean): ReduceMean takes its axes from a non-constant tensor; export at opset 17, where "
            "they are an attribute");
}

TEST(OnnxProducts, OutputsCutTheModelAtNamedTensors) {
  // The Erf after "h" cannot be imported; cut before it, the rest can.
  const Model model{.inputs = {value("x", {2, 4}), value("unused_after_cut", {2, 4})},
                    .initializers = {floats("w", {4, 4})},
                    .nodes = {node("MatMul", {"x", "w"}, {"h"}), node("Relu", {"h"}, {"r"}),
                              node("Erf", {"r"}, {"e"}), node("Add", {"e", "unused_after_cut"}, {"y"})},
                    .outputs = {value("y", {2, 4})}};
  // Without a cut, the Erf makes the whole import fail.
  const auto whole = tessal_onnx::import_model(model.bytes());
  ASSERT_FALSE(whole.has_value());

  tessal_onnx::ImportOptions options;
  options.outputs = {"r"};
  // Cutting at "r" keeps only the MatMul and the Relu, which come before the Erf.
  const auto cut = tessal_onnx::import_model(model.bytes(), options);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(op_lines(cut->graph), (std::vector<std::string>{"h = matmul(x[2, 4], w[4, 4]) [2, 4]",
                                                             "r = relu(h[2, 4]) [2, 4]"}));
  std::vector<std::string> inputs;
  for (const tc::Tensor& tensor : cut->graph.tensors) {
    if (tensor.kind == tc::TensorKind::Input) inputs.push_back(tensor.name);
  }
  // unused_after_cut is read only after the cut, so it is not an input of the cut graph; only x
  // remains.
  EXPECT_EQ(inputs, std::vector<std::string>{"x"});
  // The tensor named as the cut ends the graph as an Output tensor.
  EXPECT_EQ(cut->graph.tensors.back().kind, tc::TensorKind::Output);

  // A single unknown name fails the whole import with one problem, even though "r" is valid.
  options.outputs = {"r", "nowhere"};
  const auto unknown = tessal_onnx::import_model(model.bytes(), options);
  ASSERT_FALSE(unknown.has_value());
  ASSERT_EQ(unknown.error().problems.size(), 1U);
  EXPECT_EQ(tessal_onnx::problem_line(unknown.error().problems.front()),
            "--output-tensor nowhere: the model has no tensor named 'nowhere'");
}

}  // namespace
