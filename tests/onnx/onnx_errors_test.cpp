// What the importer says about models it cannot import: one line for a file
// that is no usable model, one line per offending input, node or option
// otherwise, all found in one pass, and never a crash or a word on stderr.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <onnx/defs/schema.h>

#include "onnx_models.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

namespace fs = std::filesystem;
using namespace onnx_models;
using tessal_onnx::ImportError;
using tessal_onnx::ImportOptions;
using Kind = ImportError::Kind;


// Copies the characters of a string view into a byte vector, one byte per character, so that plain
// text can be handed to the importer as if it were a model file; an empty view gives an empty
// vector.
std::vector<std::byte> text_bytes(std::string_view text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

// A small valid model: y = x * w + b.
Model small_model() {
  // MatMul of x [3, 4] by w [4, 5] gives m [3, 5], and Add broadcasts the constant b [5] over its
  // three rows to give y [3, 5]. Many cases below change one piece of this model, so that the one
  // change is all that goes wrong.
  return Model{.inputs = {value("x", {3, 4})},
               .initializers = {floats("w", {4, 5}), floats("b", {5})},
               .nodes = {node("MatMul", {"x", "w"}, {"m"}), node("Add", {"m", "b"}, {"y"})},
               .outputs = {value("y", {3, 5})}};
}

// Copies the small model and replaces only its opset, so the opset cases differ from an importable
// model in nothing else.
Model with_opset(std::int64_t opset) {
  Model model = small_model();
  model.opset = opset;
  return model;
}

// One expected refusal: the serialized model, the kind of error it must give, and the lines that
// problem_lines must return for that error.
struct Case {
  std::string name;
  std::vector<std::byte> bytes;
  Kind kind;
  std::vector<std::string> lines;  // exact, or a prefix of the single line when `prefix_only`
  // Options passed to import_model; a case sets them only when it exercises --dim or
  // --squeeze-batch.
  ImportOptions options = {};
  // Set for messages that end in the ONNX library's own reason, whose wording the test does not
  // pin down; only the leading text is compared.
  bool prefix_only = false;
};

// Failures that stop the import before any node is examined, each of them reported as a single
// line.
std::vector<Case> model_level_cases() {
  const std::vector<std::byte> valid = small_model().bytes();
  // The first half of the valid bytes, rounded down: for a 101-byte model this keeps 50 bytes, and
  // the expected message reports that count. The cast makes the iterator offset signed.
  const std::vector<std::byte> half(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2));
  const tessal_onnx::OpsetRange opsets = tessal_onnx::supported_opsets();
  // The "first to last" range text that both opset messages end with.
  const std::string known = std::to_string(opsets.first) + " to " + std::to_string(opsets.last);

  // Add reads "nowhere", which no input, initializer or node produces, so the ONNX checker rejects
  // the model.
  Model undefined_input = small_model();
  undefined_input.nodes[1] = node("Add", {"m", "nowhere"}, {"y"});
  // w becomes [5, 5] while x stays [3, 4], so MatMul's inner dimensions, 4 against 5, disagree and
  // shape inference fails.
  Model mismatched = small_model();
  mismatched.initializers[0] = floats("w", {5, 5});

  // The opset cases go one past the last known opset and down to 12; the expected text implies
  // that 12 lies below opsets.first. The checker and shape inference cases set prefix_only, with
  // default options, because their messages continue with the library's reason.
  return {
      {"no_data", {}, Kind::Format, {"not an ONNX model: no data"}},
      {"json_text", text_bytes(R"({"tensors": [], "ops": [], "outputs": []})"), Kind::Format, {"not an ONNX model"}},
      {"plain_text", text_bytes("hello, model\n"), Kind::Format, {"not an ONNX model"}},
      {"truncated",
       half,
       Kind::Format,
       {"truncated ONNX model: the data ends inside a field (" + std::to_string(half.size()) + " bytes)"}},
      {"opset_newer_than_known",
       with_opset(opsets.last + 1).bytes(),
       Kind::Opset,
       {"opset " + std::to_string(opsets.last + 1) + " is newer than this importer knows; it reads opsets " + known}},
      {"opset_older_than_read",
       with_opset(12).bytes(),
       Kind::Opset,
       {"opset 12 is older than this importer reads; it reads opsets " + known}},
      {"checker", undefined_input.bytes(), Kind::Checker, {"model fails the ONNX checker: "}, {}, true},
      {"shape_inference", mismatched.bytes(), Kind::ShapeInference, {"ONNX shape inference fails: "}, {}, true},
  };
}

// Models that parse and pass ONNX's checks but hold something the importer cannot compile. Every
// problem in a model becomes its own line, and the expected lines list them in the order the model
// gives its inputs and nodes.
std::vector<Case> graph_level_cases() {
  // Serializes a Model written inline with designated initializers, so each case can spell out its
  // whole graph where it is used.
  const auto bytes = [](Model model) { return model.bytes(); };
  // Options for the two cases that depend on --squeeze-batch dropping a leading batch dimension.
  ImportOptions squeeze;
  squeeze.squeeze_batch = true;
  // Names a dimension "seq" that the small model never declares, so the option itself becomes the
  // problem.
  ImportOptions unknown_dimension;
  unknown_dimension.dimensions = {{"seq", 4}};

  // Conv, Sub and Erf are refused while the Add between them is accepted, so three lines are
  // expected: finding one problem does not end the scan.
  Model unsupported{
      .inputs = {value("x", {1, 1, 4, 4})},
      .initializers = {floats("k", {1, 1, 3, 3})},
      .nodes = {node("Conv", {"x", "k"}, {"c"}), node("Add", {"c", "c"}, {"a"}), node("Sub", {"a", "c"}, {"s"}),
                node("Erf", {"s"}, {"y"})},
      .outputs = {value("y", {1, 1, 2, 2})}};
  // Node 2 is the Sub; with its name cleared, the message identifies it by its zero-based
  // position, "node #2", instead of by a quoted name.
  unsupported.nodes[2].clear_name();

  // ONNX's own shape inference reads out of bounds on this Conv (its input has
  // a lower rank than its weight); the import must refuse it all the same.
  Model conv_of_lower_rank{.inputs = {value("x", {1, 4, 4})},
                           .initializers = {floats("k", {1, 1, 3, 3})},
                           .nodes = {node("Conv", {"x", "k"}, {"c"}), node("Add", {"x", "x"}, {"y"})},
                           .outputs = {value("c", {1, 1, 2, 2}), value("y", {1, 4, 4})}};

  // The Fancy node lives in the domain com.example, and the message must spell its operation as
  // the domain and name joined by a dot.
  Model custom_domain{.inputs = {value("x", {3, 4})},
                      .nodes = {node("Fancy", {"x"}, {"y"})},
                      .outputs = {value("y", {3, 4})}};
  custom_domain.nodes[0].set_domain("com.example");
  // The extra opset import is added to the serialized proto itself, so the ONNX checker accepts
  // the custom domain and the refusal has to come from the importer.
  onnx::ModelProto custom_proto = custom_domain.proto();
  onnx::OperatorSetIdProto& custom_opset = *custom_proto.add_opset_import();
  custom_opset.set_domain("com.example");
  custom_opset.set_version(1);

  // The tanh GELU written out, but with sqrt(2/pi) one f32 step off Gelu's:
  // it would compute something else than Gelu, so its Tanh is refused.
  Model tanh_off_by_one_step{
      .inputs = {value("x", {3, 8})},
      .initializers = {scalar("half", 0.5F), scalar("one", 1.0F), scalar("cubic", 0.044715F),
                       scalar("scale", std::nextafter(0.7978846F, 0.0F))},
      .nodes = {node("Mul", {"x", "half"}, {"h"}), node("Mul", {"x", "x"}, {"s"}), node("Mul", {"x", "s"}, {"c"}),
                node("Mul", {"cubic", "c"}, {"t"}), node("Add", {"x", "t"}, {"i"}),
                node("Mul", {"scale", "i"}, {"u"}), node("Tanh", {"u"}, {"v"}), node("Add", {"one", "v"}, {"a"}),
                node("Mul", {"h", "a"}, {"y"})},
      .outputs = {value("y", {3, 8})}};

  // Unsupported operations and non-constant broadcasts carry the --output-tensor hint, while the
  // other problems do not. A dimension that is not fixed, or an int64 input, is reported without
  // naming a node. Erf and Tanh outside the exact GELU patterns get the pattern they failed to
  // match appended. The every-kind case expects its four lines in model order. The last case
  // reports only the Conv among the readers of an unfixed input.
  return {
      {"tanh_gelu_with_other_constants",
       bytes(tanh_off_by_one_step),
       Kind::Graph,
       {"node 'v' (Tanh): unsupported operation Tanh (outside a GELU written as x * 0.5 * (1 + Tanh(0.7978846 * (x + "
        "0.044715 * (x * (x * x)))))); --output-tensor NAME imports the model up to a tensor before it"}},
      {"unsupported_operations_listed_together",
       bytes(unsupported),
       Kind::Graph,
       {"node 'c' (Conv): unsupported operation Conv; --output-tensor NAME imports the model up to a tensor before it", "node #2 (Sub): unsupported operation Sub; --output-tensor NAME imports the model up to a tensor before it",
        "node 'y' (Erf): unsupported operation Erf (outside a GELU written as x * 0.5 * (1 + Erf(x / sqrt(2)))); --output-tensor NAME imports the model up to a tensor before it"}},
      {"unsupported_operation_that_onnx_cannot_infer",
       bytes(conv_of_lower_rank),
       Kind::Graph,
       {"node 'c' (Conv): unsupported operation Conv; --output-tensor NAME imports the model up to a tensor before it"}},
      {"operation_of_another_domain",
       Model::serialized(custom_proto),
       Kind::Graph,
       {"node 'y' (Fancy): unsupported operation com.example.Fancy; --output-tensor NAME imports the model up to a tensor before it"}},
      {"broadcast_of_a_non_constant_operand",
       bytes({.inputs = {value("x", {3, 5}), value("b", {5})},
              .nodes = {node("Add", {"x", "b"}, {"y"})},
              .outputs = {value("y", {3, 5})}}),
       Kind::Graph,
       {"node 'y' (Add): Add broadcasts a non-constant operand; --output-tensor NAME imports the model up to a tensor before it"}},
      {"division_by_a_non_constant_operand",
       bytes({.inputs = {value("x", {3, 5}), value("d", {3, 5})},
              .nodes = {node("Div", {"x", "d"}, {"y"})},
              .outputs = {value("y", {3, 5})}}),
       Kind::Graph,
       {"node 'y' (Div): Div divides by a non-constant operand"}},
      {"dimension_not_fixed",
       bytes({.inputs = {value("x", {"batch", 4})},
              .initializers = {floats("w", {4, 5})},
              .nodes = {node("MatMul", {"x", "w"}, {"y"})},
              .outputs = {value("y", {"batch", 5})}}),
       Kind::Graph,
       {"dimension 'batch' of input 'x' is not fixed; use --dim batch=N"}},
      {"dimension_option_naming_nothing",
       small_model().bytes(),
       Kind::Graph,
       {"--dim seq=4: the model has no dimension named 'seq'"},
       unknown_dimension},
      {"int64_input",
       bytes({.inputs = {value("ids", {3}, onnx::TensorProto_DataType_INT64)},
              .nodes = {node("Identity", {"ids"}, {"y"})},
              .outputs = {value("y", {3}, onnx::TensorProto_DataType_INT64)}}),
       Kind::Graph,
       {"tensor 'ids' is int64; only float32 tensors can be compiled"}},
      {"int64_result",
       bytes({.inputs = {},
              .initializers = {int64s("a", {1, 2}), int64s("b", {3, 4})},
              .nodes = {node("Add", {"a", "b"}, {"y"})},
              .outputs = {value("y", {2}, onnx::TensorProto_DataType_INT64)}}),
       Kind::Graph,
       {"node 'y' (Add): tensor 'y' is int64; only float32 tensors can be compiled"}},
      {"layer_norm_not_over_the_last_axis",
       bytes({.inputs = {value("x", {3, 5})},
              .initializers = {floats("scale", {3, 5})},
              .nodes = {node("LayerNormalization", {"x", "scale"}, {"y"}, {int_attribute("axis", 0)})},
              .outputs = {value("y", {3, 5})}}),
       Kind::Graph,
       {"node 'y' (LayerNormalization): LayerNormalization over axis 0 of a rank-2 tensor; only the last axis can be "
        "imported"}},
      // Shape inference wrote out of bounds for this axis before the import saw it.
      {"layer_norm_axis_before_the_first",
       bytes({.inputs = {value("x", {3, 5})},
              .initializers = {floats("scale", {5})},
              .nodes = {node("LayerNormalization", {"x", "scale"}, {"y", "mean"}, {int_attribute("axis", -1025)})},
              .outputs = {value("y", {3, 5})}}),
       Kind::Graph,
       {"node 'y' (LayerNormalization): LayerNormalization over axis -1025; only the last axis can be imported"}},
      {"layer_norm_mean_used",
       bytes({.inputs = {value("x", {3, 5})},
              .initializers = {floats("ones", {5}, {1, 1, 1, 1, 1})},
              .nodes = {node("LayerNormalization", {"x", "ones"}, {"y", "mean"})},
              .outputs = {value("y", {3, 5}), unshaped("mean", 2)}}),
       Kind::Graph,
       {"node 'y' (LayerNormalization): LayerNormalization's Mean output is used; only its result can be imported"}},
      {"layer_norm_scale_not_constant",
       bytes({.inputs = {value("x", {3, 5}), value("scale", {5})},
              .nodes = {node("LayerNormalization", {"x", "scale"}, {"y"})},
              .outputs = {value("y", {3, 5})}}),
       Kind::Graph,
       {"node 'y' (LayerNormalization): LayerNormalization broadcasts a non-constant operand; --output-tensor NAME imports the model up to a tensor before it"}},
      {"matmul_broadcast_suggests_squeezing",
       bytes({.inputs = {value("x", {1, 3, 4})},
              .initializers = {floats("w", {2, 4, 5})},
              .nodes = {node("MatMul", {"x", "w"}, {"y"})},
              .outputs = {value("y", {2, 3, 5})}}),
       Kind::Graph,
       {"node 'y' (MatMul): MatMul broadcasts [1, 3, 4] x [2, 4, 5]; only operands with equal batch dimensions can be "
        "imported (--squeeze-batch drops a leading batch dimension of 1)"}},
      {"matmul_broadcast_of_a_real_batch",
       bytes({.inputs = {value("x", {2, 2, 3, 4})},
              .initializers = {floats("w", {2, 4, 5})},
              .nodes = {node("MatMul", {"x", "w"}, {"y"})},
              .outputs = {value("y", {2, 2, 3, 5})}}),
       Kind::Graph,
       {"node 'y' (MatMul): MatMul broadcasts [2, 2, 3, 4] x [2, 4, 5]; only operands with equal batch dimensions can "
        "be imported"}},
      {"matmul_of_a_vector",
       bytes({.inputs = {value("x", {4}), value("w", {4, 5})},
              .nodes = {node("MatMul", {"x", "w"}, {"y"})},
              .outputs = {value("y", {5})}}),
       Kind::Graph,
       {"node 'y' (MatMul): MatMul of a rank-1 operand cannot be imported"}},
      {"transpose_moving_a_squeezed_batch",
       bytes({.inputs = {value("x", {1, 3, 4})},
              .nodes = {node("Transpose", {"x"}, {"y"}, {ints_attribute("perm", {2, 0, 1})})},
              .outputs = {value("y", {4, 1, 3})}}),
       Kind::Graph,
       {"node 'y' (Transpose): Transpose moves the batch dimension that --squeeze-batch drops"},
       squeeze},
      {"softmax_over_a_squeezed_batch",
       bytes({.inputs = {value("x", {1, 3, 4})},
              .nodes = {node("Softmax", {"x"}, {"y"}, {int_attribute("axis", 0)})},
              .outputs = {value("y", {1, 3, 4})}}),
       Kind::Graph,
       {"node 'y' (Softmax): Softmax runs over the batch dimension that --squeeze-batch drops"},
       squeeze},
      {"output_that_is_a_constant",
       bytes({.inputs = {value("x", {2})},
              .initializers = {floats("c", {2})},
              .nodes = {node("Add", {"x", "c"}, {"y"})},
              .outputs = {value("y", {2}), value("c", {2})}}),
       Kind::Graph,
       {"output 'c' is a constant; only computed values can be outputs"}},
      {"input_whose_size_overflows",
       bytes({.inputs = {value("x", {std::int64_t{1} << 40, std::int64_t{1} << 40})},
              .nodes = {node("Add", {"x", "x"}, {"y"})},
              .outputs = {value("y", {std::int64_t{1} << 40, std::int64_t{1} << 40})}}),
       Kind::Graph,
       {"dimension 1 of input 'x' is 1099511627776: the size of [1099511627776, 1099511627776] (elements x 4 bytes) "
        "overflows 64 bits"}},
      {"every_kind_of_problem_in_one_pass",
       bytes({.inputs = {value("x", {"batch", 4}), value("ids", {3}, onnx::TensorProto_DataType_INT64),
                         value("z", {3, 5}), value("b", {5})},
              .initializers = {floats("w", {4, 5})},
              .nodes = {node("MatMul", {"x", "w"}, {"m"}), node("Add", {"z", "b"}, {"a"}),
                        node("Sub", {"a", "a"}, {"s"}), node("Add", {"m", "s"}, {"y"})},
              .outputs = {value("y", {3, 5})}}),
       Kind::Graph,
       {"dimension 'batch' of input 'x' is not fixed; use --dim batch=N",
        "tensor 'ids' is int64; only float32 tensors can be compiled",
        "node 'a' (Add): Add broadcasts a non-constant operand; --output-tensor NAME imports the model up to a tensor before it", "node 's' (Sub): unsupported operation Sub; --output-tensor NAME imports the model up to a tensor before it"}},
      // What reads an input without its extents cannot fold or match a
      // pattern; only an operator no model could have imported is reported.
      {"what_reads_an_unfixed_input_waits_for_its_dimensions",
       bytes({.inputs = {value("x", {"batch", 4})},
              .initializers = {int64s("zero", {0}), floats("k", {1, 1, 3, 3})},
              .nodes = {node("Shape", {"x"}, {"shape"}), node("Gather", {"shape", "zero"}, {"b"}),
                        node("ReduceMean", {"x"}, {"mean"}), node("Sub", {"x", "mean"}, {"d"}),
                        node("Conv", {"d", "k"}, {"y"})},
              .outputs = {value("y", {"batch", 4})}}),
       Kind::Graph,
       {"dimension 'batch' of input 'x' is not fixed; use --dim batch=N",
        "node 'y' (Conv): unsupported operation Conv; --output-tensor NAME imports the model up to a tensor before it"}},
  };
}

// A layer norm's epsilon, and the divisor of a Div by a constant, become
// values the board computes with: each must leave a finite result.
std::vector<Case> value_cases() {
  // The epsilon of a layer norm and the divisor of a Div by a constant both feed arithmetic, so a
  // value that gives no finite result is refused.
  std::vector<Case> cases;
  // Each tuple holds a case suffix, the epsilon, and the text the message prints for that float:
  // NaN, infinity, a negative value and zero are all refused.
  for (const auto& [name, epsilon, shown] :
       {std::tuple{"nan", std::numeric_limits<float>::quiet_NaN(), "nan"},
        std::tuple{"infinite", std::numeric_limits<float>::infinity(), "inf"},
        std::tuple{"negative", -1e-5F, "-1e-05"}, std::tuple{"zero", 0.0F, "0"}}) {
    // One layer-norm case per tuple, with x [3, 5] normalized over its last axis and a [5] scale,
    // so the epsilon attribute is the only thing that fails.
    cases.push_back({std::string("layer_norm_epsilon_") + name,
                     Model{.inputs = {value("x", {3, 5})},
                           .initializers = {floats("scale", {5})},
                           .nodes = {node("LayerNormalization", {"x", "scale"}, {"y"},
                                          {float_attribute("epsilon", epsilon)})},
                           .outputs = {value("y", {3, 5})}}
                         .bytes(),
                     Kind::Graph,
                     {std::string("node 'y' (LayerNormalization): LayerNormalization epsilon ") + shown +
                      " is not finite and positive"}});
  }
  // 1e-45 is a subnormal float whose reciprocal, about 1e45, exceeds the largest float (about
  // 3.4e38) and becomes infinite; zero gives infinity and NaN gives NaN.
  for (const auto& [name, divisor, shown] :
       {std::tuple{"subnormal", 1e-45F, "1e-45"}, std::tuple{"zero", 0.0F, "0"},
        std::tuple{"nan", std::numeric_limits<float>::quiet_NaN(), "nan"}}) {
    // Only the third of the five divisor values is bad, and the message must name both the
    // constant 'd' and that value.
    cases.push_back({std::string("division_by_") + name,
                     Model{.inputs = {value("x", {3, 5})},
                           .initializers = {floats("d", {5}, {2.0F, 4.0F, divisor, 1.0F, 8.0F})},
                           .nodes = {node("Div", {"x", "d"}, {"y"})},
                           .outputs = {value("y", {3, 5})}}
                         .bytes(),
                     Kind::Graph,
                     {std::string("node 'y' (Div): Div divides by constant 'd' holding ") + shown +
                      ", whose reciprocal is not finite"}});
  }
  // Four epsilon cases followed by three divisor cases.
  return cases;
}

// Int64 values as little-endian raw data, cut or padded to `size` bytes.
onnx::TensorProto raw_int64s(const std::string& name, std::vector<std::int64_t> values, std::size_t size) {
  // Builds a one-dimensional int64 tensor whose shape counts the given values, while its raw data
  // may be shorter or longer than that shape needs.
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto_DataType_INT64);
  tensor.add_dims(static_cast<std::int64_t>(values.size()));
  // Eight bytes per value; memcpy copies the values in the host's byte order.
  std::string raw(values.size() * sizeof(std::int64_t), '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  // Cuts the data or pads it with zero bytes: {3, 2} at size 15 loses the last byte of the 2, and
  // at 17 gains one zero byte, while the dimension still claims 2 elements, which take 16 bytes.
  raw.resize(size, '\0');
  tensor.set_raw_data(raw);
  return tensor;
}

// A float tensor of the given dims whose values are replaced by `size` zero bytes of raw data; for
// [3, 2], 24 bytes match its 6 float32 elements.
onnx::TensorProto raw_floats(const std::string& name, std::vector<std::int64_t> dims, std::size_t size) {
  onnx::TensorProto tensor = floats(name, std::move(dims));
  // Clearing the typed values leaves the raw bytes as the tensor's only data.
  tensor.clear_float_data();
  tensor.set_raw_data(std::string(size, '\0'));
  return tensor;
}

// x [2, 3] reshaped by `shape` to [3, 2].
Model reshape_by(onnx::TensorProto shape) {
  // The initializer must be named "shape", because that is the name the Reshape node reads.
  return Model{.inputs = {value("x", {2, 3})},
               .initializers = {std::move(shape)},
               .nodes = {node("Reshape", {"x", "shape"}, {"y"})},
               .outputs = {value("y", {3, 2})}};
}

// x [2, 3] times a weight `w` of [3, 2].
Model matmul_by(onnx::TensorProto weight) {
  // The weight must be named "w", because that is the name the MatMul node reads.
  return Model{.inputs = {value("x", {2, 3})},
               .initializers = {std::move(weight)},
               .nodes = {node("MatMul", {"x", "w"}, {"y"})},
               .outputs = {value("y", {2, 2})}};
}

// ONNX's checker and shape inference copy tensor data by the shape's size, so
// data of another length must be refused before they run (15 bytes for two
// int64s were written past a buffer), wherever the tensor sits.
std::vector<Case> tensor_data_cases() {
  // The same short-data problem, here inside a Constant node's tensor attribute: three int64s need
  // 24 bytes and are given 23.
  Model constant_cut_short{.inputs = {value("x", {2, 3})},
                           .nodes = {node("Constant", {}, {"shape"},
                                          {tensor_attribute("value", raw_int64s("shape", {3, 2, 1}, 23))}),
                                     node("Reshape", {"x", "shape"}, {"y"})},
                           .outputs = {value("y", {3, 2, 1})}};
  // With its name cleared, the attribute's tensor is identified by its attribute and node instead,
  // as the expected message shows.
  Model unnamed_attribute_tensor = constant_cut_short;
  unnamed_attribute_tensor.nodes[0].mutable_attribute(0)->mutable_t()->clear_name();

  // Six floats for [3, 2], less the last one, leaves 5 values.
  onnx::TensorProto too_few_values = floats("w", {3, 2});
  too_few_values.mutable_float_data()->RemoveLast();
  // No typed values and no raw data at all, which counts as 0 values.
  onnx::TensorProto no_values = floats("w", {3, 2});
  no_values.clear_float_data();
  // 2^40 times 2^40 is 2^80 elements, which does not fit in 64 bits; the message blames dimension
  // 1, the factor whose multiplication overflows.
  onnx::TensorProto overflowing = floats("w", {std::int64_t{1} << 40, std::int64_t{1} << 40}, {1.0F});
  // A negative extent in dimension 0, given a single value.
  onnx::TensorProto negative = floats("w", {-3, 2}, {1.0F});
  // A string tensor given raw data is refused whatever bytes that data holds.
  onnx::TensorProto strings;
  strings.set_name("w");
  strings.set_data_type(onnx::TensorProto_DataType_STRING);
  strings.add_dims(1);
  strings.set_raw_data("abcd");
  // Element type 99 is outside the values ONNX defines for TensorProto data types.
  onnx::TensorProto undefined = floats("w", {3, 2});
  undefined.set_data_type(99);

  // A tensor inside the branch of an If, which no import reaches, still counts.
  onnx::GraphProto branch;
  // The then branch holds a Constant of one int64 in only 3 raw bytes. The else branch is a copy
  // of it, yet the expected result is a single line.
  branch.set_name("then");
  *branch.add_node() = node("Constant", {}, {"inner"}, {tensor_attribute("value", raw_int64s("inner", {1}, 3))});
  *branch.add_output() = value("inner", {1}, onnx::TensorProto_DataType_INT64);
  onnx::AttributeProto then_branch;
  then_branch.set_name("then_branch");
  then_branch.set_type(onnx::AttributeProto_AttributeType_GRAPH);
  *then_branch.mutable_g() = branch;
  onnx::AttributeProto else_branch = then_branch;
  else_branch.set_name("else_branch");
  // The If condition c is a scalar bool, declared with an empty list of dims.
  Model nested{.inputs = {value("c", {}, onnx::TensorProto_DataType_BOOL)},
               .nodes = {node("If", {"c"}, {"y"}, {then_branch, else_branch})},
               .outputs = {value("y", {1}, onnx::TensorProto_DataType_INT64)}};

  // A sparse initializer whose values are 2 floats in 7 raw bytes where they need 8; its indices 0
  // and 3 point into a dense dimension of 4.
  onnx::ModelProto sparse = small_model().proto();
  onnx::SparseTensorProto& entry = *sparse.mutable_graph()->add_sparse_initializer();
  *entry.mutable_values() = raw_floats("s", {2}, 7);
  *entry.mutable_indices() = int64s("s_indices", {0, 3});
  entry.add_dims(4);

  // Every case here is a Format error, raised before the checker or shape inference runs; 15 and
  // 17 bytes check both too short and too long.
  return {
      {"int64_raw_data_cut_short", reshape_by(raw_int64s("shape", {3, 2}, 15)).bytes(), Kind::Format,
       {"tensor 'shape' holds 15 bytes of raw data where its 2 int64 elements take 16"}},
      {"int64_raw_data_too_long", reshape_by(raw_int64s("shape", {3, 2}, 17)).bytes(), Kind::Format,
       {"tensor 'shape' holds 17 bytes of raw data where its 2 int64 elements take 16"}},
      {"constant_raw_data_cut_short", constant_cut_short.bytes(), Kind::Format,
       {"tensor 'shape' holds 23 bytes of raw data where its 3 int64 elements take 24"}},
      {"unnamed_tensor_of_an_attribute", unnamed_attribute_tensor.bytes(), Kind::Format,
       {"the tensor of attribute 'value' of node 'shape' holds 23 bytes of raw data where its 3 int64 elements "
        "take 24"}},
      {"float_weight_raw_data_of_the_wrong_length", matmul_by(raw_floats("w", {3, 2}, 10)).bytes(), Kind::Format,
       {"tensor 'w' holds 10 bytes of raw data where its 6 float32 elements take 24"}},
      {"float_weight_missing_a_value", matmul_by(too_few_values).bytes(), Kind::Format,
       {"tensor 'w' holds 5 values where its 6 float32 elements take 6"}},
      {"float_weight_without_data", matmul_by(no_values).bytes(), Kind::Format,
       {"tensor 'w' holds 0 values where its 6 float32 elements take 6"}},
      {"element_count_overflows", matmul_by(overflowing).bytes(), Kind::Format,
       {"tensor 'w' has dimension 1 of 1099511627776, which makes its element count overflow 64 bits"}},
      {"negative_dimension", matmul_by(negative).bytes(), Kind::Format, {"tensor 'w' has dimension 0 of -3"}},
      {"string_tensor_with_raw_data", matmul_by(strings).bytes(), Kind::Format,
       {"tensor 'w' is a string tensor with raw data"}},
      {"undefined_element_type", matmul_by(undefined).bytes(), Kind::Format,
       {"tensor 'w' has element type 99, which ONNX does not define"}},
      {"tensor_in_a_nested_graph", nested.bytes(), Kind::Format,
       {"tensor 'inner' holds 3 bytes of raw data where its 1 int64 element takes 8"}},
      {"sparse_initializer_values", Model::serialized(sparse), Kind::Format,
       {"tensor 's' holds 7 bytes of raw data where its 2 float32 elements take 8"}},
  };
}

// Runs one case through import_model with stderr captured, then checks that nothing was printed,
// that the import failed with the expected kind, and that the problem lines match.
void expect_case(const Case& test) {
  SCOPED_TRACE(test.name);
  // Capturing starts before the import, so anything the library or ONNX prints while importing
  // ends up in `printed`.
  testing::internal::CaptureStderr();
  const auto imported = tessal_onnx::import_model(test.bytes, test.options);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "");
  // An ASSERT in this helper returns from this call only, so a failing case stops its own checks
  // without reading error() from a success, and the loop moves on to the next case.
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().kind, test.kind);
  // The single line must start with the expected text, go on past it with the library's reason,
  // and contain no line break.
  if (test.prefix_only) {
    const std::vector<std::string> got = problem_lines(imported.error());
    ASSERT_EQ(got.size(), 1U);
    EXPECT_TRUE(got[0].starts_with(test.lines[0])) << got[0];
    EXPECT_GT(got[0].size(), test.lines[0].size()) << "the library's reason is missing";
    EXPECT_EQ(got[0].find('\n'), std::string::npos) << got[0];
  } else {
    // Compares the whole list in order, so a missing, extra or reordered problem fails the case.
    EXPECT_EQ(problem_lines(imported.error()), test.lines);
  }
}

// Every case runs even after an earlier one fails, and the trace names the case that failed.
TEST(OnnxErrors, ModelLevelFailuresGiveOneLine) {
  for (const Case& test : model_level_cases()) expect_case(test);
}

// Each graph-level case is checked in full, so a missing or reordered line fails it.
TEST(OnnxErrors, GraphProblemsAreListedTogether) {
  for (const Case& test : graph_level_cases()) expect_case(test);
}

// Runs the four epsilon cases and the three divisor cases.
TEST(OnnxErrors, ValuesWithoutAFiniteResultAreRefused) {
  for (const Case& test : value_cases()) expect_case(test);
}

// Runs every case whose tensor data disagrees with its shape or its element type.
TEST(OnnxErrors, TensorDataOfAnotherLengthThanItsShapeIsRefused) {
  for (const Case& test : tensor_data_cases()) expect_case(test);
}

// The same models with data of the right length, raw or typed, import alike.
TEST(OnnxErrors, RawDataOfTheRightLengthImports) {
  // 16 bytes hold exactly two int64s, so the raw and typed forms of the same shape must produce
  // equal graphs.
  const auto raw = tessal_onnx::import_model(reshape_by(raw_int64s("shape", {3, 2}, 16)).bytes());
  const auto typed = tessal_onnx::import_model(reshape_by(int64s("shape", {3, 2})).bytes());
  ASSERT_TRUE(raw.has_value()) << raw.error();
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(raw->graph, typed->graph);
  // 24 zero bytes are exactly six float32 weights, so a float tensor given only raw data imports.
  const auto weights = tessal_onnx::import_model(matmul_by(raw_floats("w", {3, 2}, 24)).bytes());
  ASSERT_TRUE(weights.has_value()) << weights.error();
}

// External data is refused by the model alone: whether the file it names
// exists makes no difference, and nothing is looked up.
TEST(OnnxErrors, ExternalDataIsRefusedWithoutLookingForTheFile) {
  // 24 zero bytes are exactly what the [3, 2] float weight needs, so reading this file would have
  // let the import succeed.
  const fs::path present = fs::temp_directory_path() / "tessal-onnx-external-weights.bin";
  {
    std::ofstream file(present, std::ios::binary);
    file << std::string(24, '\0');
  }
  // Builds the weight with no inline data and an external_data "location" entry; `marked` decides
  // whether data_location is also set to EXTERNAL.
  const auto external = [](const std::string& location, bool marked) {
    onnx::TensorProto weight = floats("w", {3, 2});
    weight.clear_float_data();
    if (marked) weight.set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
    onnx::StringStringEntryProto& entry = *weight.add_external_data();
    entry.set_key("location");
    entry.set_value(location);
    return matmul_by(std::move(weight)).bytes();
  };
  const std::vector<std::string> refused{
      "tensor 'w' keeps its data in an external file; models with external data cannot be imported"};
  // An existing file with and without the EXTERNAL marker, and a missing file, must all give the
  // same Format line.
  for (const auto& [location, marked] : {std::pair{present.string(), true}, std::pair{present.string(), false},
                                         std::pair{std::string("tessal-no-such-weights.bin"), true}}) {
    SCOPED_TRACE(location);
    const auto imported = tessal_onnx::import_model(external(location, marked));
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().kind, Kind::Format);
    EXPECT_EQ(problem_lines(imported.error()), refused);
  }
  // Removes the temporary weights file once all three imports have run.
  fs::remove(present);
}

// Whether Gelu has a schema depends on the ONNX library this test is built against. The test asks
// the registry at the importer's last supported opset and expects a GeluErf op where a schema
// exists, and otherwise a checker failure that mentions Gelu.
TEST(OnnxErrors, GeluNodeImportsOnlyWhereTheSchemaRegistryKnowsIt) {
  const Model model{.opset = tessal_onnx::supported_opsets().last,
                    .inputs = {value("x", {3, 4})},
                    .nodes = {node("Gelu", {"x"}, {"y"})},
                    .outputs = {value("y", {3, 4})}};
  const auto imported = tessal_onnx::import_model(model.bytes());
  if (onnx::OpSchemaRegistry::Schema("Gelu", static_cast<int>(model.opset), "") != nullptr) {
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ(imported->graph.ops.at(0).kind, tessal_compiler::OpKind{tessal_compiler::OpKind::GeluErf{}});
  } else {
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().kind, Kind::Checker);
    EXPECT_NE(problem_lines(imported.error()).at(0).find("Gelu"), std::string::npos) << imported.error();
  }
}

// Reading errors carry the system's text for the failure; the expected error has kind File and one
// problem whose first three fields are empty.
TEST(OnnxErrors, FilesThatCannotBeRead) {
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "tessal-onnx-no-such-model.onnx";
  const auto absent = tessal_onnx::import_model_file(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), (ImportError{Kind::File,
                                         {{{}, {}, {}, "cannot read " + missing.string() + ": No such file or directory"}}}));

  // The temporary directory itself serves as a path that exists but cannot be read as a file.
  const std::filesystem::path directory = std::filesystem::temp_directory_path();
  const auto folder = tessal_onnx::import_model_file(directory);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), (ImportError{Kind::File, {{{}, {}, {}, "cannot read " + directory.string() + ": is a directory"}}}));
}

// A model file is bounded like every input file: a regular one by its size,
// before anything is read; a pipe, whose size is not known, is read in
// growing pieces.
TEST(OnnxErrors, ModelFilesAreBoundedAndPipesReadWhole) {
  // One byte over 1 GiB, the limit named in the expected message; the file is sparse, so the size
  // check alone must refuse it.
  const fs::path large = fs::temp_directory_path() / "tessal-onnx-large.onnx";
  std::ofstream(large).close();
  fs::resize_file(large, (std::uintmax_t{1} << 30) + 1);  // sparse: nothing is written
  const auto refused = tessal_onnx::import_model_file(large);
  // Removed before the assertions, so a failed check does not leave a 1 GiB file behind.
  fs::remove(large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (ImportError{Kind::File, {{{}, {}, {}, "cannot read " + large.string() + ": it holds more than 1 GiB"}}}));

  // Weights of 2 MiB, so that the pipe is read in more than one piece.
  const Model model{.inputs = {value("x", {3, 512})},
                    .initializers = {floats("w", {512, 1024})},
                    .nodes = {node("MatMul", {"x", "w"}, {"y"})},
                    .outputs = {value("y", {3, 1024})}};
  // 512 x 1024 float32 weights take 2,097,152 bytes, which is 2 MiB.
  const std::vector<std::byte> bytes = model.bytes();
  // The process id keeps the names of pipes from runs in parallel apart.
  const fs::path pipe = fs::temp_directory_path() / ("tessal-onnx-pipe-" + std::to_string(::getpid()) + ".onnx");
  // Creates the FIFO readable and writable by its owner only; the test stops here if that fails.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the write must run on another
  // thread while import_model_file reads; closing `out` gives the reader its end of file.
  std::thread writer([&] {
    std::ofstream out(pipe, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  });
  const auto piped = tessal_onnx::import_model_file(pipe);
  // Joined only after the import has returned, because the writer cannot finish before the reader
  // has taken all the bytes.
  writer.join();
  fs::remove(pipe);
  const auto direct = tessal_onnx::import_model(bytes);
  ASSERT_TRUE(piped.has_value()) << piped.error();
  ASSERT_TRUE(direct.has_value()) << direct.error();
  // The model read from the pipe must equal the one imported from the same bytes directly, so no
  // piece was lost or repeated.
  EXPECT_EQ(*piped, *direct);
}

// Every cut of a model, and many random corruptions, end in a result or one
// error of single-line problems; nothing throws, aborts or prints.
TEST(OnnxErrors, CutAndCorruptedModelsFailCleanly) {
  // Every prefix of this model, and random bit flips in it, must end in a result or in a
  // well-formed error.
  const std::vector<std::byte> valid = small_model().bytes();
  // A success is accepted; a failure must carry at least one problem and no line break in any
  // line. An ASSERT here returns from the lambda only.
  const auto check = [](std::span<const std::byte> bytes) {
    const auto imported = tessal_onnx::import_model(bytes);
    if (imported) return;
    ASSERT_FALSE(imported.error().problems.empty());
    for (const std::string& line : problem_lines(imported.error())) ASSERT_EQ(line.find('\n'), std::string::npos) << line;
  };
  // One capture spans both loops, so any output from any cut or corruption fails the final check.
  testing::internal::CaptureStderr();
  // Sizes from 0 up to one byte short of the whole model, each a prefix of the valid bytes.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    SCOPED_TRACE(size);
    const auto imported = tessal_onnx::import_model(std::span(valid).first(size));
    // A cut model never imports: the checker or the parser notices the loss.
    ASSERT_FALSE(imported.has_value());
    check(std::span(valid).first(size));
  }
  // A fixed seed, so every run tries the same corruptions and a failure can be reproduced.
  std::mt19937 random(20240613);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::byte> corrupted = valid;
    // Between one and three bit flips per round.
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int flip = 0; flip < flips; ++flip) {
      // Flips one random bit of one random byte; a flip may hit a byte already flipped, even the
      // same bit.
      corrupted[random() % corrupted.size()] ^= static_cast<std::byte>(1U << (random() % 8));
    }
    check(corrupted);
  }
  // Neither loop may print anything, whether the import succeeded or failed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
