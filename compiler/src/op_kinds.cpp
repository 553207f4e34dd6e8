/*
 * Checks each operation kind's operand shapes, derives its output shape, and evaluates the kind on
 * the host over float buffers. infer checks the operand count first, then dispatches through
 * std::visit to a per-kind rule overload that receives the operand shapes as separate arguments.
 * evaluate_kind runs infer, then checks that each input and the output hold exactly as many values
 * as their shapes, and only then dispatches to the per-kind evaluate overload. Those overloads can
 * therefore index shapes and buffers without checks of their own. Failures come back as a
 * ShapeFailure from infer and as a graph CompileError from evaluate_kind, with their text built by
 * the helpers near the top.
 */
#include "tessal_compiler/op_kinds.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "host_kernels.hpp"
#include "tessal_compiler/limits.hpp"
#include "tessal_compiler/reference.hpp"
#include "tessal_support/debug_text.hpp"

// The shape rule and the host evaluation of every kind, as overloads on the
// kind's record: std::visit over OpKind finds no overload for a kind that
// lacks one and does not compile.

namespace tessal_compiler {

namespace {

using Reason = ShapeFailure::Reason;

// Wraps the reason and detail so that each rule can return the refusal directly as an Inferred.
[[nodiscard]] std::unexpected<ShapeFailure> refuse(Reason reason, std::string detail) {
  return std::unexpected(ShapeFailure{reason, std::move(detail)});
}

// Product of the extents, or nothing when it does not fit 64 bits. A zero
// extent makes the product 0 whatever the other extents are.
[[nodiscard]] std::optional<std::uint64_t> checked_elements(const Shape& shape) {
  std::uint64_t product = 1;
  bool overflowed = false;
  for (const std::uint64_t extent : shape) {
    if (extent == 0) return 0;
    // Once the product has overflowed, multiplying stops, but the loop keeps scanning so that a
    // later zero extent still wins: [2^40, 2^40, 0] gives 0, not nothing.
    if (!overflowed && __builtin_mul_overflow(product, extent, &product)) overflowed = true;
  }
  if (overflowed) return std::nullopt;
  return product;
}

// A list from an operation's payload, shown whole only when it could be a shape:
// a hostile file must not turn one message into megabytes.
[[nodiscard]] std::string payload_text(const std::vector<std::uint64_t>& values) {
  // A list no longer than the maximum rank prints in full; a longer one prints only its size, such
  // as "of 1000 entries".
  if (values.size() <= max_tensor_rank) return shape_text(values);
  return "of " + std::to_string(values.size()) + " entries";
}

// "has 5 elements, its shape [2, 3] holds 6".
[[nodiscard]] std::string element_count_text(std::size_t count, const Shape& shape) {
  const std::optional<std::uint64_t> holds = checked_elements(shape);
  return "has " + std::to_string(count) + " elements, its shape " + shape_text(shape) + " holds " +
         (holds ? std::to_string(*holds) : std::string("more than 2^64"));
}

[[nodiscard]] std::string float_text(float value) {
  char text[32];
  // to_chars writes the shortest text that reads back as the same float, which fits well within 32
  // characters. It writes no terminator, so the string is built from the written range.
  const auto written = std::to_chars(text, text + sizeof text, value);
  return {text, written.ptr};
}

// ---- Shape rules: each kind's operands already counted ----

using Inferred = std::expected<Shape, ShapeFailure>;

// Batched when the rank is above 2: the leading extents of both operands agree.
Inferred rule(const OpKind::MatMul&, const Shape& left, const Shape& right) {
  // Example: [4, 2, 3] x [4, 3, 5] passes every check and gives [4, 2, 5].
  const std::string operands = shape_text(left) + " x " + shape_text(right);
  if (left.size() < 2 || right.size() < 2) {
    return refuse(Reason::MatMulOperands, "needs operands of rank 2 or more, found " + operands);
  }
  if (left.size() != right.size()) return refuse(Reason::MatMulOperands, "operand ranks differ: " + operands);
  const std::size_t rank = left.size();
  // The ranks are already equal, so left's leading extents are compared with the same number of
  // leading extents of right.
  if (!std::equal(left.begin(), left.end() - 2, right.begin())) {
    return refuse(Reason::MatMulOperands, "batch extents differ: " + operands);
  }
  if (left[rank - 1] != right[rank - 2]) return refuse(Reason::MatMulOperands, "inner extents differ: " + operands);
  // Keeps left's batch and row extents and drops its inner extent; right's column extent is
  // appended next.
  Shape shape(left.begin(), left.end() - 1);
  shape.push_back(right[rank - 1]);
  return shape;
}

Inferred same_shapes(const Shape& left, const Shape& right) {
  // No broadcasting: Add and Mul take only identical shapes, so [2, 3] and [1, 3] are refused.
  if (left != right) {
    return refuse(Reason::ShapesDiffer, "input shapes differ: " + shape_text(left) + " and " + shape_text(right));
  }
  return left;
}
Inferred rule(const OpKind::Add&, const Shape& left, const Shape& right) { return same_shapes(left, right); }
Inferred rule(const OpKind::Mul&, const Shape& left, const Shape& right) { return same_shapes(left, right); }

Inferred rule(const OpKind::Reshape& reshape, const Shape& input) {
  // Counts that overflow compare as unequal to any that fit, and equal to each other.
  if (checked_elements(input) != checked_elements(reshape.shape)) {
    return refuse(Reason::ElementCount, "reshape of " + shape_text(input) + " to " + payload_text(reshape.shape) +
                                            " changes the element count");
  }
  // Example: [2, 3] to [3, 2] passes and [2, 3] to [4, 2] is refused. [0, 5] to [0] passes because
  // both counts are 0.
  return reshape.shape;
}

Inferred rule(const OpKind::Transpose& transpose, const Shape& input) {
  const std::vector<std::uint64_t>& permutation = transpose.permutation;
  // Every entry below the rank, none repeated and as many as the rank: a permutation.
  bool valid = permutation.size() == input.size();
  // When the sizes differ, `valid` is already false, so `seen` stays empty and the loop below
  // never indexes it.
  std::vector<bool> seen(valid ? input.size() : 0, false);
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    // The bound is tested before `seen` is indexed. For rank 2, [1, 1] fails on its second entry
    // and [0, 2] on its bound.
    valid = permutation[i] < input.size() && !seen[permutation[i]];
    if (valid) seen[permutation[i]] = true;
  }
  if (!valid) {
    return refuse(Reason::Permutation,
                  "invalid transpose permutation " + payload_text(permutation) + " for input " + shape_text(input));
  }
  Shape shape;
  shape.reserve(input.size());
  // Output axis a takes input axis permutation[a]: [2, 0, 1] on [2, 3, 4] gives [4, 2, 3].
  for (const std::uint64_t axis : permutation) shape.push_back(input[axis]);
  return shape;
}

Inferred rule(const OpKind::LayerNorm& layer_norm, const Shape& input) {
  // isfinite rejects NaN and both infinities; zero and negative values are rejected by the second
  // test.
  if (!std::isfinite(layer_norm.epsilon) || layer_norm.epsilon <= 0.0F) {
    return refuse(Reason::Epsilon, "epsilon " + float_text(layer_norm.epsilon) + " must be finite and positive");
  }
  return input;
}

Inferred rule(const OpKind::Softmax& softmax, const Shape& input) {
  // A rank-0 input has no axis, so every axis is refused for it.
  if (softmax.axis >= input.size()) {
    return refuse(Reason::Axis,
                  "softmax axis " + std::to_string(softmax.axis) + " out of range for input " + shape_text(input));
  }
  return input;
}

Inferred rule(const OpKind::Gelu&, const Shape& input) { return input; }
Inferred rule(const OpKind::GeluErf&, const Shape& input) { return input; }

Inferred rule(const OpKind::Relu&, const Shape& input) { return input; }

// Of these overloads, only Reshape's returns a shape, because only its payload names its output
// shape.
const Shape* stated(const OpKind::MatMul&) { return nullptr; }
const Shape* stated(const OpKind::Add&) { return nullptr; }
const Shape* stated(const OpKind::Mul&) { return nullptr; }
const Shape* stated(const OpKind::Reshape& reshape) { return &reshape.shape; }
const Shape* stated(const OpKind::Transpose&) { return nullptr; }
const Shape* stated(const OpKind::LayerNorm&) { return nullptr; }
const Shape* stated(const OpKind::Softmax&) { return nullptr; }
const Shape* stated(const OpKind::Gelu&) { return nullptr; }
const Shape* stated(const OpKind::Relu&) { return nullptr; }
const Shape* stated(const OpKind::GeluErf&) { return nullptr; }

// Calls the rule of `kind` with its operands spread out as arguments.
template <class Kind, std::size_t... Index>
Inferred apply_rule(const Kind& kind, OperandShapes inputs, std::index_sequence<Index...>) {
  // Indexes inputs without a bound check; infer compares inputs.size() with operand_count before
  // calling this.
  return rule(kind, inputs[Index].get()...);
}

// ---- Host evaluation: operands and output checked against the rule ----

struct Evaluation {
  std::span<const OperandValue> inputs;
  // Refers to the shape inferred inside evaluate_kind, so an Evaluation must not outlive that
  // call.
  const Shape& output_shape;
  std::span<float> output;

  [[nodiscard]] std::span<const float> values(std::size_t index) const { return inputs[index].values; }
  [[nodiscard]] const Shape& shape(std::size_t index) const { return inputs[index].shape; }
};

// Product of the extents; the shapes here are known to fit their values.
[[nodiscard]] std::size_t extent_product(std::span<const std::uint64_t> extents) {
  // An empty span gives 1, so a rank-2 MatMul counts as a single batch.
  std::size_t product = 1;
  for (const std::uint64_t extent : extents) product *= static_cast<std::size_t>(extent);
  return product;
}

void evaluate(const OpKind::MatMul&, const Evaluation& e) {
  const Shape& left = e.shape(0);
  const std::size_t rank = left.size();
  // Example: left [4, 2, 3] and right [4, 3, 5] give 4 batches of 2 x 3 times 3 x 5. Batch b reads
  // left at b*6 and right at b*15, and writes the output at b*10.
  const std::size_t batches = extent_product(std::span(left).first(rank - 2));
  const auto rows = static_cast<std::size_t>(left[rank - 2]);
  const auto inner = static_cast<std::size_t>(left[rank - 1]);
  const auto columns = static_cast<std::size_t>(e.shape(1)[rank - 1]);
  for (std::size_t batch = 0; batch < batches; ++batch) {
    detail::matmul_rows(e.values(0).data() + batch * rows * inner, e.values(1).data() + batch * inner * columns,
                        rows, inner, columns, e.output.data() + batch * rows * columns);
  }
}

void evaluate(const OpKind::Add&, const Evaluation& e) {
  // The two-range transform stops at the shorter range. The shapes are equal and the output size
  // has been checked, so all three lengths agree.
  std::ranges::transform(e.values(0), e.values(1), e.output.begin(), [](float a, float b) { return a + b; });
}

void evaluate(const OpKind::Mul&, const Evaluation& e) {
  std::ranges::transform(e.values(0), e.values(1), e.output.begin(), [](float a, float b) { return a * b; });
}

// Both shapes are row-major over the same element count, so a reshape is a plain copy.
void evaluate(const OpKind::Reshape&, const Evaluation& e) { std::ranges::copy(e.values(0), e.output.begin()); }

// The output is walked in order; the input position follows the permuted
// strides, the last output axis innermost.
void evaluate(const OpKind::Transpose& transpose, const Evaluation& e) {
  const Shape& input = e.shape(0);
  const std::size_t rank = input.size();
  // A rank-0 input holds one element, which is copied as is; an empty output has nothing to walk.
  if (rank == 0 || e.output.empty()) {
    std::ranges::copy(e.values(0), e.output.begin());
    return;
  }
  std::vector<std::size_t> input_strides(rank, 1);
  // Row-major strides: [2, 3, 4] gives [12, 4, 1].
  for (std::size_t axis = rank - 1; axis > 0; --axis) {
    input_strides[axis - 1] = input_strides[axis] * static_cast<std::size_t>(input[axis]);
  }
  std::vector<std::size_t> extents(rank);
  std::vector<std::size_t> strides(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    // With permutation [2, 0, 1] on [2, 3, 4], the output extents are [4, 2, 3] and the input
    // strides they follow are [1, 12, 4].
    extents[axis] = static_cast<std::size_t>(input[transpose.permutation[axis]]);
    strides[axis] = input_strides[transpose.permutation[axis]];
  }
  const float* from = e.values(0).data();
  // Each pass of the loop below writes one whole innermost output line, reading the input `step`
  // apart.
  const std::size_t line = extents[rank - 1];
  const std::size_t step = strides[rank - 1];
  std::vector<std::size_t> index(rank, 0);
  std::size_t offset = 0;
  for (float* to = e.output.data(); to != e.output.data() + e.output.size(); to += line) {
    for (std::size_t i = 0; i < line; ++i) to[i] = from[offset + i * step];
    // The next line: carry through the outer axes like an odometer.
    for (std::size_t axis = rank - 1; axis-- > 0;) {
      offset += strides[axis];
      if (++index[axis] < extents[axis]) break;
      offset -= strides[axis] * extents[axis];
      index[axis] = 0;
    }
  }
}

void evaluate(const OpKind::LayerNorm& layer_norm, const Evaluation& e) {
  const Shape& shape = e.shape(0);
  // A rank-0 input is one row of one element; otherwise the rows are the output size divided by
  // the last extent.
  const std::size_t columns = shape.empty() ? 1 : static_cast<std::size_t>(shape.back());
  // A zero last extent means there are no elements, and the return avoids dividing by zero.
  if (columns == 0) return;
  detail::layer_norm_rows(e.values(0).data(), e.output.size() / columns, columns, layer_norm.epsilon,
                          e.output.data());
}

void evaluate(const OpKind::Softmax& softmax, const Evaluation& e) {
  const Shape& shape = e.shape(0);
  const auto axis = static_cast<std::size_t>(softmax.axis);
  // Example: [2, 3, 4] with axis 1 gives outer 2, length 3 and inner 4. When the axis is the last
  // one, inner is 1 and each row is contiguous.
  const std::size_t outer = extent_product(std::span(shape).first(axis));
  const auto length = static_cast<std::size_t>(shape[axis]);
  const std::size_t inner = extent_product(std::span(shape).subspan(axis + 1));
  // The softmax kernels work in place, so the input is copied into the output first.
  std::ranges::copy(e.values(0), e.output.begin());
  if (inner == 1) {
    detail::softmax_rows_in_place(e.output.data(), outer, length);
  } else {
    detail::softmax_strided_in_place(e.output.data(), outer, length, inner);
  }
}

void evaluate(const OpKind::Gelu&, const Evaluation& e) {
  std::ranges::transform(e.values(0), e.output.begin(), [](float x) { return gelu(x); });
}

// max(x, 0), a NaN staying NaN.
void evaluate(const OpKind::Relu&, const Evaluation& e) {
  // -0.0 < 0 is false, so -0.0 also passes through unchanged.
  std::ranges::transform(e.values(0), e.output.begin(), [](float x) { return x < 0.0F ? 0.0F : x; });
}

// x / 2 * (1 + erf(x / sqrt(2))), with the division by sqrt(2) a product with
// its reciprocal rounded to f32: the order and the roundings of PyTorch's
// gelu on the CPU (approximate='none') for one element.
[[nodiscard]] float gelu_erf(float x) {
  constexpr float inverse_sqrt2 = 0.70710678118654752F;
  const float half = x * 0.5F;
  // Half is rounded on its own before the final product; computing x * 0.5 after the bracket would
  // change the rounding.
  const float bracket = 1.0F + std::erf(x * inverse_sqrt2);
  return half * bracket;
}

void evaluate(const OpKind::GeluErf&, const Evaluation& e) {
  std::ranges::transform(e.values(0), e.output.begin(), [](float x) { return gelu_erf(x); });
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const OpKind& kind) {
  return tessal_support::debug_text::print(out, kind);
}

// Both lookups are indexed by the variant's alternative index, so the tables follow the order of
// OpKind's alternatives.
std::string_view operation_name(const OpKind& kind) { return operation_names[kind.value.index()]; }

std::size_t operand_count(const OpKind& kind) { return detail::OpKindRows::operands[kind.value.index()]; }

const Shape* stated_output(const OpKind& kind) {
  return std::visit([](const auto& alternative) { return stated(alternative); }, kind.value);
}

// [2, 3] prints as "[2, 3]" and an empty shape as "[]".
std::string shape_text(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  text += ']';
  return text;
}

std::expected<Shape, ShapeFailure> infer(const OpKind& kind, OperandShapes inputs) {
  const std::size_t count = operand_count(kind);
  // Example: a two-operand kind given one shape reports "takes 2 inputs, found 1". This check must
  // come first because apply_rule indexes the inputs without bounds.
  if (inputs.size() != count) {
    return refuse(Reason::OperandCount, "takes " + std::to_string(count) + (count == 1 ? " input" : " inputs") +
                                            ", found " + std::to_string(inputs.size()));
  }
  return std::visit(
      [&](const auto& alternative) {
        using Kind = std::decay_t<decltype(alternative)>;
        return apply_rule(alternative, inputs, std::make_index_sequence<KindRow<Kind>::operands>{});
      },
      kind.value);
}

std::expected<void, CompileError> evaluate_kind(const OpKind& kind, std::span<const OperandValue> inputs,
                                                std::span<float> output) {
  // References to the inputs' own shapes, so infer sees them without copying; the vector lives
  // until this call returns.
  std::vector<std::reference_wrapper<const Shape>> shapes;
  shapes.reserve(inputs.size());
  for (const OperandValue& input : inputs) shapes.emplace_back(input.shape);
  const auto shape = infer(kind, shapes);
  const std::string name(operation_name(kind));
  if (!shape) return std::unexpected(CompileError::graph(name + ": " + shape.error().detail));
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    // A count that overflows is nullopt, which equals no size, so that input is reported as
    // mismatched.
    if (checked_elements(inputs[index].shape) != inputs[index].values.size()) {
      return std::unexpected(CompileError::graph(name + ": input " + std::to_string(index) + " " +
                                                 element_count_text(inputs[index].values.size(), inputs[index].shape)));
    }
  }
  // The caller must size the output exactly; a larger buffer is refused just like a smaller one.
  if (checked_elements(*shape) != output.size()) {
    return std::unexpected(CompileError::graph(name + ": output " + element_count_text(output.size(), *shape)));
  }
  const Evaluation evaluation{inputs, *shape, output};
  std::visit([&](const auto& alternative) { evaluate(alternative, evaluation); }, kind.value);
  return {};
}

}  // namespace tessal_compiler
