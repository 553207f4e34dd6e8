// The translators of single ONNX operators into Tessal operations, and the
// table of the operators the importer takes.

#include "operators.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "attributes.hpp"
#include "constants.hpp"
#include "translation.hpp"

namespace tessal_onnx::detail {

namespace {

namespace tc = tessal_compiler;

// ---- nodes that plan no operation ----

void translate_constant(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  // Always folded. A problem is reported only when the single output is used and the index holds
  // no constant under its name; an unused unreadable Constant is dropped silently.
  t.set_fate(NodeFate::Folded);
  if (node.output_size() == 1 && t.index().constant(node.output(0)) == nullptr && t.index().used(node.output(0))) {
    t.problem(position, "a Constant of a sparse or string value cannot be imported");
  }
}

// Plans no operation: pass_through records the output as its input, so later readers of the output
// get the input's operand.
void translate_identity(Translation& t, std::size_t /*position*/, const onnx::NodeProto& node) {
  t.set_fate(NodeFate::PassedThrough);
  t.pass_through(node.output(0), node.input(0));
}

// Dropout in inference form (no training mode, or a constant false one) is
// its input; its mask cannot be imported.
void translate_dropout(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  // training_mode is optional, and an absent or empty-named input means inference. Only a constant
  // holding exactly one boolean 0 passes; a non-constant, unreadable, multi-element or true flag
  // is refused.
  if (node.input_size() > 2 && !node.input(2).empty()) {
    const Constant* training = t.index().constant(t.resolve(node.input(2)));
    const std::optional<std::vector<std::uint8_t>> flag =
        training == nullptr ? std::nullopt : bool_values(*training->tensor);
    if (!flag || flag->size() != 1 || (*flag)[0] != 0) {
      return t.problem(position, "Dropout in training mode cannot be imported; export the model in eval mode");
    }
  }
  // An unused or unnamed mask output is ignored; the node is refused only when something reads the
  // mask.
  if (node.output_size() > 1 && !node.output(1).empty() && t.index().used(node.output(1))) {
    return t.problem(position, "Dropout's mask is used; only its output can be imported");
  }
  t.set_fate(NodeFate::PassedThrough);
  t.pass_through(node.output(0), node.input(0));
}

// ---- products ----

// A matrix product giving `out`: as it is when both operands have its
// rank; a rank >= 3 operand by a matrix as a product of the operand's
// leading extents flattened, its result restored to them.
[[nodiscard]] OpRef plan_product(Translation& t, std::size_t position, const std::string& name, const Operand& left,
                                 const Operand& right, const Shape& out) {
  // A single MatMul is planned unless the left operand has rank at least 3 and the right is a
  // matrix. The shapes are the planned ones from shape_of, which may already be squeezed.
  const Shape& a = t.shape_of(left);
  const Shape& b = t.shape_of(right);
  if (a.size() < 3 || b.size() != 2) {
    return t.add_op(position, name, tc::OpKind{tc::OpKind::MatMul{}}, {left, right}, out);
  }
  // Example: left [2,3,4] by right [4,5]: rows is 2*3 = 6, the flattened left is [6,4], the
  // product is [6,5], and the final Reshape restores out, here [2,3,5]. Only the last operation
  // carries `name`, so the result is known under it.
  std::uint64_t rows = 1;
  for (std::size_t axis = 0; axis + 1 < a.size(); ++axis) rows *= a[axis];
  const Shape flat{rows, a.back()};
  const OpRef flattened = t.add_op(position, name + "/flattened", tc::OpKind{tc::OpKind::Reshape{flat}}, {left}, flat);
  const Shape flat_out{rows, b.back()};
  const OpRef product =
      t.add_op(position, name + "/flat_product", tc::OpKind{tc::OpKind::MatMul{}}, {flattened, right}, flat_out);
  return t.add_op(position, name, tc::OpKind{tc::OpKind::Reshape{out}}, {product}, out);
}

// One product of the rewritten node: its output `output`, adding its bias where it has one.
[[nodiscard]] bool translate_product(Translation& t, std::size_t position, const onnx::NodeProto& node, int output) {
  // The rewritten node lays out its inputs as X, W0, B0, W1, B1 and so on; output k reads weight
  // 1+2k and bias 2+2k. For example, output 1 reads inputs 3 and 4.
  const std::string& result = node.output(output);
  const std::optional<Shape> shape = t.output_shape(position, result);
  if (!shape) return false;
  std::optional<Operand> x = t.operand(position, node.input(0));
  if (!x) return false;
  const std::optional<Operand> weight = t.operand(position, node.input(1 + 2 * output));
  if (!weight) return false;
  const Shape out = t.squeezed(*shape);
  const std::string& bias_name = node.input(2 + 2 * output);
  // With a bias, the product takes a "/product" suffix so the closing Add can carry the result
  // name.
  const std::string product_name = bias_name.empty() ? result : result + "/product";
  // Only a rank-2 A can be transposed here. The shape checked is the planned one, and the
  // Transpose swaps it from [m,k] to [k,m].
  if (int_attribute(node, "transpose_input", 0) != 0) {
    const Shape& a = t.shape_of(*x);
    if (a.size() != 2) {
      t.problem(position, "Gemm of a rank-" + std::to_string(a.size()) + " A");
      return false;
    }
    x = t.add_op(position, result + "/transposed_input", tc::OpKind{tc::OpKind::Transpose{{1, 0}}}, {*x},
                 Shape{a[1], a[0]});
  }
  OpRef last = plan_product(t, position, product_name, *x, *weight, out);
  if (!bias_name.empty()) {
    // The bias is fitted to the product's squeezed shape; if it cannot be, the product already
    // planned is left without a result.
    const std::optional<Operand> bias = t.elementwise_operand(position, bias_name, out, false, node.op_type());
    if (!bias) return false;
    last = t.add_op(position, result, tc::OpKind{tc::OpKind::Add{}}, {last, *bias}, out);
  }
  t.produce(result, last);
  return true;
}

// MatMul of two operands of equal batch dimensions, or of a rank >= 3 operand by a matrix.
void translate_matmul(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  const std::optional<Shape> shape = t.output_shape(position, node.output(0));
  if (!shape) return;
  const std::optional<Operand> left = t.operand(position, node.input(0));
  if (!left) return;
  const std::optional<Operand> right = t.operand(position, node.input(1));
  if (!right) return;
  const Shape& a = t.shape_of(*left);
  const Shape& b = t.shape_of(*right);
  const Shape out = t.squeezed(*shape);
  // Rank-1 operands are refused outright rather than promoted to a matrix.
  if (a.size() < 2 || b.size() < 2) return t.problem(position, "MatMul of a rank-1 operand cannot be imported");
  const bool by_matrix = a.size() >= 3 && b.size() == 2;
  // Without the matrix case, ranks must match and every extent but the last two must be equal. For
  // example, [2,3,4] x [2,4,5] passes, while [1,3,4] x [2,4,5] is refused.
  if (!by_matrix && (a.size() != b.size() || !std::equal(a.begin(), a.end() - 2, b.begin()))) {
    std::string message = "MatMul broadcasts " + shape_text(a) + " x " + shape_text(b) +
                          "; only operands with equal batch dimensions can be imported";
    // The hint is added only when squeezing is off and one of the ONNX (unsqueezed) shapes has
    // rank at least 3 with a leading 1.
    const auto leading_one = [](const std::optional<Shape>& s) { return s && s->size() >= 3 && s->front() == 1; };
    if (!t.options().squeeze_batch && (leading_one(t.onnx_shape(t.resolve(node.input(0)))) ||
                                       leading_one(t.onnx_shape(t.resolve(node.input(1)))))) {
      message += " (--squeeze-batch drops a leading batch dimension of 1)";
    }
    return t.problem(position, std::move(message));
  }
  // The expected result is the left shape with its last extent replaced by the right's last. For
  // example, [2,3,4] x [2,4,5] gives [2,3,5], which needs 4 == 4 and must equal the inferred out.
  Shape expected(a.begin(), a.end() - 1);
  expected.push_back(b.back());
  if (a.back() != b[b.size() - 2] || expected != out) {
    return t.problem(position, "MatMul of " + shape_text(a) + " x " + shape_text(b) + " cannot give " + shape_text(out));
  }
  // The matrix case goes through plan_product, which flattens the left operand's leading extents.
  if (by_matrix) return t.produce(node.output(0), plan_product(t, position, node.output(0), *left, *right, out));
  t.produce(node.output(0), t.add_op(position, node.output(0), tc::OpKind{tc::OpKind::MatMul{}}, {*left, *right}, out));
}

// ---- elementwise ----

// Add, Mul, and Div by a constant, which multiplies by its reciprocals.
void translate_elementwise(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  // Sub is not handled here. Div is planned as a Mul, with its right operand requested through the
  // `divide` flag, while Add and Mul pass false for both operands.
  const std::optional<Shape> shape = t.output_shape(position, node.output(0));
  if (!shape) return;
  const Shape out = t.squeezed(*shape);
  const bool divide = node.op_type() == "Div";
  const std::optional<Operand> left = t.elementwise_operand(position, node.input(0), out, false, node.op_type());
  if (!left) return;
  const std::optional<Operand> right = t.elementwise_operand(position, node.input(1), out, divide, node.op_type());
  if (!right) return;
  // Every op type but "Add" becomes Mul, so Div relies on the right operand from
  // elementwise_operand already being its reciprocal.
  tc::OpKind kind = node.op_type() == "Add" ? tc::OpKind{tc::OpKind::Add{}} : tc::OpKind{tc::OpKind::Mul{}};
  t.produce(node.output(0), t.add_op(position, node.output(0), std::move(kind), {*left, *right}, out));
}

void translate_relu(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  // Relu keeps its input's shape; the op takes the squeezed output shape.
  const std::optional<Shape> shape = t.output_shape(position, node.output(0));
  if (!shape) return;
  const std::optional<Operand> x = t.operand(position, node.input(0));
  if (!x) return;
  t.produce(node.output(0),
            t.add_op(position, node.output(0), tc::OpKind{tc::OpKind::Relu{}}, {*x}, t.squeezed(*shape)));
}

// approximate="none" (the default) is the exact GELU; "tanh" is the tanh
// approximation, whose constants are those of Gelu.
void translate_gelu_node(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  // The default is "none", and if the attribute appears more than once the last one wins.
  std::string approximate = "none";
  for (const onnx::AttributeProto& attribute : node.attribute()) {
    if (attribute.name() == "approximate") approximate = attribute.s();
  }
  if (approximate == "none") {
    translate_gelu(t, position, node.input(0), tc::OpKind{tc::OpKind::GeluErf{}});
  } else if (approximate == "tanh") {
    translate_gelu(t, position, node.input(0), tc::OpKind{tc::OpKind::Gelu{}});
  } else {
    t.problem(position, "Gelu with approximate=\"" + approximate + "\" is neither \"none\" nor \"tanh\"");
  }
}

// ---- shapes ----

// The requested shape with 0 (copy the input's extent) and -1 (whatever is
// left) resolved; nothing when the request is malformed.
[[nodiscard]] std::optional<Shape> resolve_reshape(const std::vector<std::int64_t>& requested, const Shape& input,
                                                   bool allow_zero) {
  // The input's element count, refused on overflow. Example: input [2,3,4] with request [0,-1]:
  // axis 0 copies 2, so known is 2, and axis 1 becomes 24 / 2 = 12, giving [2,12].
  std::uint64_t elements = 1;
  for (const std::uint64_t extent : input) {
    if (__builtin_mul_overflow(elements, extent, &elements)) return std::nullopt;
  }
  Shape shape;
  std::optional<std::size_t> inferred;
  std::uint64_t known = 1;
  for (std::size_t axis = 0; axis < requested.size(); ++axis) {
    const std::int64_t extent = requested[axis];
    if (extent == -1) {
      // A second -1 is malformed.
      if (inferred) return std::nullopt;
      inferred = axis;
      // A placeholder, filled in once every other extent is known.
      shape.push_back(0);
      continue;
    }
    if (extent < -1) return std::nullopt;
    std::uint64_t value = static_cast<std::uint64_t>(extent);
    // With allowzero set, a 0 stays a literal 0 extent. Then known becomes 0, and any -1 is
    // refused at the check below.
    if (extent == 0 && !allow_zero) {
      // A 0 that copies an axis past the input's rank cannot be resolved.
      if (axis >= input.size()) return std::nullopt;
      value = input[axis];
    }
    if (__builtin_mul_overflow(known, value, &known)) return std::nullopt;
    shape.push_back(value);
  }
  if (inferred) {
    // The inferred extent must divide the element count exactly. For example, 24 elements with
    // known extents multiplying to 5 are refused.
    if (known == 0 || elements % known != 0) return std::nullopt;
    shape[*inferred] = elements / known;
  }
  return shape;
}

// The target comes only from a constant. The resolved request is checked against the ONNX-inferred
// output shape, and the planned Reshape then uses the squeezed form of that shape.
void translate_reshape(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  const std::optional<Shape> shape = t.output_shape(position, node.output(0));
  if (!shape) return;
  const std::optional<Operand> data = t.operand(position, node.input(0));
  if (!data) return;
  const Constant* target = t.index().constant(t.resolve(node.input(1)));
  if (target == nullptr) return t.problem(position, "Reshape takes its shape from a non-constant tensor");
  const std::optional<std::vector<std::int64_t>> requested = int64_values(*target->tensor);
  const std::optional<Shape> input = t.onnx_shape(t.resolve(node.input(0)));
  if (!requested || !input) return t.problem(position, "Reshape's shape cannot be read");
  const std::optional<Shape> resolved = resolve_reshape(*requested, *input, int_attribute(node, "allowzero", 0) != 0);
  if (!resolved || *resolved != *shape) {
    return t.problem(position, "Reshape of " + shape_text(*input) + " to the requested shape does not give " +
                                   shape_text(*shape));
  }
  Shape out = t.squeezed(*shape);
  t.produce(node.output(0), t.add_op(position, node.output(0), tc::OpKind{tc::OpKind::Reshape{out}}, {*data}, out));
}

void translate_transpose(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  const std::optional<Shape> shape = t.output_shape(position, node.output(0));
  if (!shape) return;
  const std::optional<Operand> data = t.operand(position, node.input(0));
  if (!data) return;
  const std::optional<Shape> input = t.onnx_shape(t.resolve(node.input(0)));
  if (!input) return t.problem(position, "shape of tensor '" + node.input(0) + "' is not known");
  std::vector<std::uint64_t> permutation;
  // Negative axes are refused, not wrapped. Without perm, the axes are reversed; for rank 3 that
  // is {2,1,0}.
  if (const onnx::AttributeProto* perm = attribute(node, "perm")) {
    for (const std::int64_t axis : perm->ints()) {
      if (axis < 0) return t.problem(position, "Transpose permutation has a negative axis");
      permutation.push_back(static_cast<std::uint64_t>(axis));
    }
  } else {
    for (std::size_t axis = input->size(); axis > 0; --axis) permutation.push_back(axis - 1);
  }
  // When squeezing applies, both sides must drop the batch axis and it must stay first. It is then
  // removed and every other axis shifts down one, so {0,2,1} becomes {1,0}.
  if (t.squeezes(*input) || t.squeezes(*shape)) {
    if (!t.squeezes(*input) || !t.squeezes(*shape) || permutation.empty() || permutation.front() != 0) {
      return t.problem(position, "Transpose moves the batch dimension that --squeeze-batch drops");
    }
    permutation.erase(permutation.begin());
    for (std::uint64_t& axis : permutation) --axis;
  }
  t.produce(node.output(0), t.add_op(position, node.output(0), tc::OpKind{tc::OpKind::Transpose{permutation}},
                                     {*data}, t.squeezed(*shape)));
}

void translate_softmax(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  const std::optional<Shape> shape = t.output_shape(position, node.output(0));
  if (!shape) return;
  const std::optional<Operand> data = t.operand(position, node.input(0));
  if (!data) return;
  // The axis resolves against the unsqueezed rank. For shape [1,4,8], axis -1 resolves to 2, which
  // becomes 1 in the squeezed [4,8].
  std::optional<std::uint64_t> axis = resolve_axis(int_attribute(node, "axis", -1), shape->size());
  if (!axis) return t.problem(position, "Softmax axis is out of range");
  if (t.squeezes(*shape)) {
    if (*axis == 0) return t.problem(position, "Softmax runs over the batch dimension that --squeeze-batch drops");
    --*axis;
  }
  t.produce(node.output(0),
            t.add_op(position, node.output(0), tc::OpKind{tc::OpKind::Softmax{*axis}}, {*data}, t.squeezed(*shape)));
}

// ---- layer norm ----

// Whether an optional input is a constant whose every value is `value`.
[[nodiscard]] bool constant_filled_with(const Translation& t, const std::string& onnx_name, float value) {
  // A non-constant or non-float input counts as not filled, so it is kept. An empty constant
  // passes, because all_of holds vacuously.
  const Constant* constant = t.index().constant(t.resolve(onnx_name));
  if (constant == nullptr) return false;
  const std::optional<std::vector<float>> values = float_values(*constant->tensor);
  return values && std::all_of(values->begin(), values->end(), [value](float v) { return v == value; });
}

// The problem of a LayerNormalization the importer cannot take, read before
// its shape: a used Mean or InvStdDev output, or an axis below -1.
[[nodiscard]] std::optional<std::string> layer_norm_refusal(const Translation& t, const onnx::NodeProto& node) {
  // Outputs 1 and 2 are Mean and InvStdDev; empty or unused ones are ignored.
  for (int output = 1; output < node.output_size(); ++output) {
    if (!node.output(output).empty() && t.index().used(node.output(output))) {
      return std::string("LayerNormalization's ") + (output == 1 ? "Mean" : "InvStdDev") +
             " output is used; only its result can be imported";
    }
  }
  // No axis below -1 is the last one; such a node never reaches shape inference.
  if (const std::int64_t given = int_attribute(node, "axis", -1); given < -1) {
    return "LayerNormalization over axis " + std::to_string(given) + "; only the last axis can be imported";
  }
  return std::nullopt;
}

// The epsilon of a LayerNormalization over the last axis of `shape`, or the problem with either.
[[nodiscard]] std::expected<float, std::string> layer_norm_epsilon(const onnx::NodeProto& node, const Shape& shape) {
  // The axis resolves against the unsqueezed rank and must be its last.
  const std::optional<std::uint64_t> axis = resolve_axis(int_attribute(node, "axis", -1), shape.size());
  if (!axis || *axis + 1 != shape.size()) {
    return std::unexpected("LayerNormalization over axis " + std::to_string(int_attribute(node, "axis", -1)) +
                           " of a rank-" + std::to_string(shape.size()) + " tensor; only the last axis can be imported");
  }
  const onnx::AttributeProto* given = attribute(node, "epsilon");
  // Without the attribute, epsilon defaults to 1e-5.
  const float epsilon = given == nullptr ? 1e-5F : given->f();
  if (!std::isfinite(epsilon) || epsilon <= 0.0F) {
    return std::unexpected("LayerNormalization epsilon " + float_text(epsilon) + " is not finite and positive");
  }
  return epsilon;
}

// Normalisation, then the scale and the bias as a Mul and an Add of their own.
void translate_layer_norm(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  if (std::optional<std::string> refusal = layer_norm_refusal(t, node)) return t.problem(position, std::move(*refusal));
  const std::string& result = node.output(0);
  const std::optional<Shape> shape = t.output_shape(position, result);
  if (!shape) return;
  const std::optional<Operand> data = t.operand(position, node.input(0));
  if (!data) return;
  const std::expected<float, std::string> epsilon = layer_norm_epsilon(node, *shape);
  if (!epsilon) return t.problem(position, epsilon.error());
  const Shape out = t.squeezed(*shape);

  // A scale that is a constant of all ones, or a bias that is absent, empty-named or all zeros,
  // adds no operation. The scale test does not look at an empty name.
  const bool scaled = node.input_size() > 1 && !constant_filled_with(t, node.input(1), 1.0F);
  const bool biased = node.input_size() > 2 && !node.input(2).empty() && !constant_filled_with(t, node.input(2), 0.0F);
  std::optional<Operand> scale;
  std::optional<Operand> bias;
  if (scaled) {
    scale = t.elementwise_operand(position, node.input(1), out, false, "LayerNormalization");
    if (!scale) return;
  }
  if (biased) {
    bias = t.elementwise_operand(position, node.input(2), out, false, "LayerNormalization");
    if (!bias) return;
  }
  // The last operation carries the node's result name; the others are named after it.
  OpRef last = t.add_op(position, scaled || biased ? result + "/normalized" : result,
                        tc::OpKind{tc::OpKind::LayerNorm{*epsilon}}, {*data}, out);
  // With both a scale and a bias, the chain is result/normalized, then result/scaled, then result.
  // With only one of them, the second operation takes the result name.
  if (scaled) {
    last = t.add_op(position, biased ? result + "/scaled" : result, tc::OpKind{tc::OpKind::Mul{}}, {last, *scale}, out);
  }
  if (biased) last = t.add_op(position, result, tc::OpKind{tc::OpKind::Add{}}, {last, *bias}, out);
  t.produce(result, last);
}

// ---- the table ----

constexpr std::string_view erf_gelu = "a GELU written as x * 0.5 * (1 + Erf(x / sqrt(2)))";
// Each of these strings is the `pattern` of the table entries that name it.
constexpr std::string_view tanh_gelu =
    "a GELU written as x * 0.5 * (1 + Tanh(0.7978846 * (x + 0.044715 * (x * (x * x)))))";
constexpr std::string_view spelled_layer_norm =
    "a layer norm over the last axis written as (x - ReduceMean(x)) / "
    "Sqrt(ReduceMean((x - ReduceMean(x))^2) + epsilon)";

constexpr std::string_view infinity_mask =
    "a mask written as Where(constant condition, constant infinities, x), or with the branches swapped";

// Gemm, Split and Sub import only as the rewrites make them into products or
// a layer norm, and Where as they make it into a sum with a mask; the
// operators inferred between folds only as folded constants.
constexpr auto folded = Inference::BetweenFolds;
// Each entry has a translator, is inferred only between folds, is tied to a pattern, or, as for
// Gemm, Split and Sub, has none of these. Only Constant, Dropout and Identity set handles_poison.
constexpr Operator table[] = {
    {.op_type = "Add", .translate = translate_elementwise},
    {.op_type = "Cast", .inference = folded},
    {.op_type = "Concat", .inference = folded},
    {.op_type = "Constant", .translate = translate_constant, .handles_poison = true},
    {.op_type = "ConstantOfShape", .inference = folded},
    {.op_type = "Div", .translate = translate_elementwise},
    {.op_type = "Dropout", .translate = translate_dropout, .handles_poison = true},
    {.op_type = "Equal", .inference = folded},
    {.op_type = "Erf", .pattern = erf_gelu},
    {.op_type = "Expand", .inference = folded},
    {.op_type = "Gather", .inference = folded},
    {.op_type = "Gelu", .translate = translate_gelu_node, .needs_schema = true},
    {.op_type = "Gemm"},
    {.op_type = "Identity", .translate = translate_identity, .handles_poison = true},
    {.op_type = "LayerNormalization", .translate = translate_layer_norm},
    {.op_type = "MatMul", .translate = translate_matmul},
    {.op_type = "Mul", .translate = translate_elementwise},
    {.op_type = "Pow", .pattern = spelled_layer_norm},
    {.op_type = "Range", .inference = folded},
    {.op_type = "Reciprocal", .pattern = spelled_layer_norm},
    {.op_type = "ReduceMean", .pattern = spelled_layer_norm},
    {.op_type = "Relu", .translate = translate_relu},
    {.op_type = "Reshape", .translate = translate_reshape},
    {.op_type = "Shape", .inference = folded},
    {.op_type = "Slice", .inference = folded},
    {.op_type = "Softmax", .translate = translate_softmax},
    {.op_type = "Split"},
    {.op_type = "Sqrt", .pattern = spelled_layer_norm},
    {.op_type = "Squeeze", .inference = folded},
    {.op_type = "Sub"},
    {.op_type = "Tanh", .pattern = tanh_gelu},
    {.op_type = "Transpose", .translate = translate_transpose},
    {.op_type = "Unsqueeze", .inference = folded},
    {.op_type = "Where", .pattern = infinity_mask},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole program.
std::span<const Operator> operators() { return table; }

const Operator* find_operator(std::string_view op_type) {
  // The map is built once on the first call. Its keys view the table's string literals, and
  // emplace keeps the first entry for a repeated op_type.
  static const std::unordered_map<std::string_view, const Operator*> by_type = [] {
    std::unordered_map<std::string_view, const Operator*> entries;
    for (const Operator& entry : table) entries.emplace(entry.op_type, &entry);
    return entries;
  }();
  const auto found = by_type.find(op_type);
  // An unknown op type gives nullptr.
  return found == by_type.end() ? nullptr : found->second;
}

// The input is a parameter, so the GELU may read a tensor other than the node's own first input. A
// poisoned input poisons the outputs instead of reporting a problem.
void translate_gelu(Translation& t, std::size_t position, const std::string& input, tc::OpKind kind) {
  const onnx::NodeProto& node = t.node(position);
  if (t.poisoned(input)) return t.poison_outputs(position);
  const std::optional<Shape> shape = t.output_shape(position, node.output(0));
  if (!shape) return;
  const std::optional<Operand> x = t.operand(position, input);
  if (!x) return;
  Shape out = t.squeezed(*shape);
  // The shapes must match exactly; no broadcasting is done.
  if (t.shape_of(*x) != out) {
    return t.problem(position, "GELU of " + shape_text(t.shape_of(*x)) + " gives " + shape_text(out));
  }
  t.produce(node.output(0), t.add_op(position, node.output(0), std::move(kind), {*x}, std::move(out)));
}

void translate_products(Translation& t, std::size_t position, const onnx::NodeProto& node) {
  // Stops at the first output that fails; later outputs are left unplanned.
  for (int output = 0; output < node.output_size(); ++output) {
    if (!translate_product(t, position, node, output)) return;
  }
}

}  // namespace tessal_onnx::detail
