/*
 * Builds and checks the compiler's dataflow graph. Tensors and operations are appended to two
 * vectors, and each one's id is its position there. Graph::op infers an operation's output shape
 * from its inputs, or takes a shape the caller gives, then appends the output tensor with the new
 * operation as its producer. validate checks ids, sizes, producer links and outputs. check_shapes
 * enforces the size and rank limits and re-derives every operation's shape, reporting failures by
 * position and name.
 */
#include "tessal_compiler/graph.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "tessal_compiler/limits.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

namespace {

namespace debug_text = tessal_support::debug_text;

// The name and the text are joined with nothing between them, so callers start `what` with ": ".
// For example, "fc1" and ": unknown input" give "fc1: unknown input".
[[nodiscard]] CompileError builder_error(std::string_view name, std::string_view what) {
  std::string message(name);
  message += what;
  return CompileError::graph(std::move(message));
}

// A refused shape rule in the builders' words: brief where the kind alone
// says what is wrong, the rule's own detail otherwise.
[[nodiscard]] std::string builder_words(const ShapeFailure& failure,
                                        std::span<const std::reference_wrapper<const Shape>> inputs) {
  // Each reason has a case; the return after the switch is reached only for a value that none of
  // the cases names.
  switch (failure.reason) {
    case ShapeFailure::Reason::MatMulOperands:
      // Uses the shapes of the first two operands, which are the two sides of the matmul being
      // described.
      return "incompatible matmul " + shape_text(inputs[0]) + " x " + shape_text(inputs[1]);
    case ShapeFailure::Reason::ShapesDiffer: return "binary shapes differ";
    case ShapeFailure::Reason::Permutation: return "invalid transpose permutation";
    case ShapeFailure::Reason::Axis: return "softmax axis out of range";
    case ShapeFailure::Reason::OperandCount:
    case ShapeFailure::Reason::ElementCount:
    case ShapeFailure::Reason::Epsilon: return failure.detail;
  }
  return failure.detail;
}

// Product of the extents, or nothing when it does not fit 64 bits. A zero
// extent makes the product 0 whatever the other extents are.
[[nodiscard]] std::optional<std::uint64_t> checked_product(const std::vector<std::uint64_t>& shape) {
  // An empty shape multiplies nothing and gives 1.
  std::uint64_t product = 1;
  bool overflowed = false;
  for (const std::uint64_t extent : shape) {
    if (extent == 0) return 0;
    // After an overflow the product is no longer multiplied, but the loop keeps scanning so that a
    // later zero still returns 0. For example, {2^40, 2^40, 0} gives 0, not nothing.
    if (!overflowed && __builtin_mul_overflow(product, extent, &product)) overflowed = true;
  }
  if (overflowed) return std::nullopt;
  return product;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, TensorId id) { return debug_text::print(out, id); }
std::ostream& operator<<(std::ostream& out, OpId id) { return debug_text::print(out, id); }
std::ostream& operator<<(std::ostream& out, DType dtype) { return debug_text::print(out, dtype); }
std::ostream& operator<<(std::ostream& out, DType::Value dtype) { return debug_text::print(out, dtype); }
std::ostream& operator<<(std::ostream& out, TensorKind kind) { return debug_text::print(out, kind); }
std::ostream& operator<<(std::ostream& out, const Tensor& tensor) { return debug_text::print(out, tensor); }
std::ostream& operator<<(std::ostream& out, const Op& op) { return debug_text::print(out, op); }
std::ostream& operator<<(std::ostream& out, const Graph& graph) { return debug_text::print(out, graph); }

std::uint64_t Tensor::elements() const {
  // Saturates instead of wrapping: a product beyond 64 bits reads as the largest value.
  return checked_product(shape).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint64_t> Tensor::byte_size() const {
  const std::optional<std::uint64_t> count = checked_product(shape);
  if (!count) return std::nullopt;
  std::uint64_t bytes = 0;
  // The second multiplication, by the element size, can overflow even when the element count fits;
  // either overflow gives nothing.
  if (__builtin_mul_overflow(*count, dtype.size(), &bytes)) return std::nullopt;
  return bytes;
}

TensorId Graph::input(std::string_view name, std::vector<std::uint64_t> shape) {
  // Inputs and weights have no producer operation.
  return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, std::vector<std::uint64_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

TensorId Graph::tensor(std::string_view name, std::vector<std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // The id is the tensor's position in `tensors`, which validate requires.
  const TensorId id{tensors.size()};
  // Every tensor built here is F32.
  tensors.push_back(Tensor{
      .id = id,
      .name = std::string(name),
      .dtype = DType::F32,
      .shape = std::move(shape),
      .kind = kind,
      .producer = producer,
  });
  return id;
}

std::expected<TensorId, CompileError> Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs) {
  // These references point into `tensors`, so they must be used before anything is appended there;
  // the append in the second overload comes after their last use.
  std::vector<std::reference_wrapper<const Shape>> shapes;
  shapes.reserve(inputs.size());
  for (const TensorId input : inputs) {
    // Checked before the shapes are taken, so that an unknown id is reported rather than read.
    if (input.index >= tensors.size()) return std::unexpected(builder_error(name, ": unknown input"));
    shapes.emplace_back(tensors[input.index].shape);
  }
  auto shape = infer(kind, shapes);
  if (!shape) return std::unexpected(builder_error(name, ": " + builder_words(shape.error(), shapes)));
  // The second overload checks the inputs again before it stores the inferred shape.
  return op(name, std::move(kind), std::move(inputs), std::move(*shape));
}

// Takes the caller's shape without inference; check_shapes is where such a shape is compared with
// the inferred one.
std::expected<TensorId, CompileError> Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                                                std::vector<std::uint64_t> shape) {
  for (const TensorId input : inputs) {
    if (input.index >= tensors.size()) return std::unexpected(builder_error(name, ": unknown input"));
  }
  // Copied first: `name` may view a string inside this graph, which appending can move.
  std::string op_name(name);
  const OpId id{ops.size()};
  // The output tensor is created with the operation's future id before the operation is pushed,
  // which gives the producer link that validate checks.
  const TensorId output = tensor(op_name, std::move(shape), TensorKind::Intermediate, id);
  ops.push_back(Op{
      .id = id,
      .name = std::move(op_name),
      .kind = std::move(kind),
      .inputs = std::move(inputs),
      .output = output,
  });
  return output;
}

std::expected<TensorId, CompileError> Graph::binary(std::string_view name, OpKind kind, TensorId left,
                                                    TensorId right) {
  // Accepts any kind and two operands; whether the kind fits two operands is left to shape
  // inference.
  return op(name, std::move(kind), {left, right});
}

std::expected<TensorId, CompileError> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return op(name, OpKind{OpKind::Add{}}, {left, right});
}

std::expected<TensorId, CompileError> Graph::mul(std::string_view name, TensorId left, TensorId right) {
  return op(name, OpKind{OpKind::Mul{}}, {left, right});
}

std::expected<TensorId, CompileError> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  return op(name, OpKind{OpKind::MatMul{}}, {left, right});
}

std::expected<TensorId, CompileError> Graph::transpose(std::string_view name, TensorId input,
                                                       std::vector<std::uint64_t> permutation) {
  return op(name, OpKind{OpKind::Transpose{std::move(permutation)}}, {input});
}

std::expected<TensorId, CompileError> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  return op(name, OpKind{OpKind::LayerNorm{epsilon}}, {input});
}

std::expected<TensorId, CompileError> Graph::softmax(std::string_view name, TensorId input, std::uint64_t axis) {
  return op(name, OpKind{OpKind::Softmax{axis}}, {input});
}

std::expected<TensorId, CompileError> Graph::gelu(std::string_view name, TensorId input) {
  return op(name, OpKind{OpKind::Gelu{}}, {input});
}

std::expected<TensorId, CompileError> Graph::relu(std::string_view name, TensorId input) {
  return op(name, OpKind{OpKind::Relu{}}, {input});
}

std::expected<TensorId, CompileError> Graph::gelu_erf(std::string_view name, TensorId input) {
  return op(name, OpKind{OpKind::GeluErf{}}, {input});
}

std::expected<void, CompileError> Graph::mark_output(TensorId id) {
  if (id.index >= tensors.size()) {
    return std::unexpected(CompileError::graph("mark_output: unknown tensor " + std::to_string(id.index)));
  }
  // Overwrites any earlier kind, including Input or Weight. Marking a tensor twice lists it twice
  // in `outputs`.
  tensors[id.index].kind = TensorKind::Output;
  outputs.push_back(id);
  return {};
}

std::expected<void, CompileError> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& tensor = tensors[i];
    // A zero extent, and a byte size beyond 64 bits, both leave no usable storage size.
    const std::optional<std::uint64_t> bytes = tensor.byte_size();
    // The id must match the position, and the shape must have at least one extent.
    if (tensor.id.index != i || tensor.shape.empty() || !bytes || *bytes == 0) {
      return std::unexpected(CompileError::graph("invalid tensor " + tensor.name));
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    bool valid = op.id.index == i && op.output.index < tensors.size();
    for (const TensorId input : op.inputs) valid = valid && input.index < tensors.size();
    // Because of the `&&`, the output tensor is only indexed once the checks above found its index
    // in range.
    valid = valid && tensors[op.output.index].producer == std::optional<OpId>(op.id);
    if (!valid) return std::unexpected(CompileError::graph("invalid op " + op.name));
  }
  // A graph must name at least one output.
  if (outputs.empty()) return std::unexpected(CompileError::graph("graph has no outputs"));
  for (const TensorId output : outputs) {
    if (output.index >= tensors.size()) {
      return std::unexpected(CompileError::graph("graph output names unknown tensor " + std::to_string(output.index)));
    }
  }
  return {};
}

namespace {

// A list from an operation's payload, shown whole only when it could be a shape:
// a hostile file must not turn one message into megabytes.
[[nodiscard]] std::string payload_text(const std::vector<std::uint64_t>& values) {
  // Lists no longer than the largest allowed rank are shown in full; longer ones are shown only by
  // their length.
  if (values.size() <= max_tensor_rank) return shape_text(values);
  return "of " + std::to_string(values.size()) + " entries";
}

// "tensor 3 (name)", or "tensor 3" for an unnamed one.
[[nodiscard]] std::string named(std::string_view what, std::size_t position, const std::string& name) {
  // The position, not the id, is what gets printed.
  std::string text(what);
  text += ' ';
  text += std::to_string(position);
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

// Checks one operation of a graph whose tensor ids may be out of range.
class OperationCheck {
 public:
  // Builds the text every failure starts with, such as "op 4 (<operation name> fc1): ".
  OperationCheck(const Graph& graph, const Op& op, std::size_t position) : graph_(graph), op_(op) {
    prefix_ = "op " + std::to_string(position) + " (" + std::string(operation_name(op.kind));
    if (!op.name.empty()) prefix_ += " " + op.name;
    prefix_ += "): ";
  }

  [[nodiscard]] std::expected<void, CompileError> run() const {
    // Every tensor id is checked before any shape is read, because the graph may be unvalidated.
    for (std::size_t index = 0; index < op_.inputs.size(); ++index) {
      if (op_.inputs[index].index >= graph_.tensors.size()) {
        return fail("input " + std::to_string(index) + " names tensor " + std::to_string(op_.inputs[index].index) +
                    ", which does not exist");
      }
    }
    if (op_.output.index >= graph_.tensors.size()) {
      return fail("its output names tensor " + std::to_string(op_.output.index) + ", which does not exist");
    }
    std::vector<std::reference_wrapper<const Shape>> shapes;
    shapes.reserve(op_.inputs.size());
    for (const TensorId input : op_.inputs) shapes.emplace_back(graph_.tensors[input.index].shape);
    const auto expected = infer(op_.kind, shapes);
    // A wrong operand count is reported before the stated shape is compared, since no other check
    // means anything for that operation.
    if (!expected && expected.error().reason == ShapeFailure::Reason::OperandCount) {
      return fail(expected.error().detail);
    }
    // A kind that states its output shape is held to that statement first.
    if (const Shape* stated = stated_output(op_.kind); stated != nullptr && output() != *stated) {
      return fail("output shape " + shape_text(output()) + " differs from the " +
                  std::string(operation_name(op_.kind)) + "'s shape " + payload_text(*stated));
    }
    // Any remaining inference failure is reported in the rule's own words.
    if (!expected) return fail(expected.error().detail);
    if (output() != *expected) {
      return fail("output shape " + shape_text(output()) + " differs from the expected " + shape_text(*expected));
    }
    return {};
  }

 private:
  [[nodiscard]] std::unexpected<CompileError> fail(const std::string& what) const {
    return std::unexpected(CompileError::graph(prefix_ + what));
  }

  // Only called after the output index has been checked at the top of run.
  [[nodiscard]] const Shape& output() const { return graph_.tensors[op_.output.index].shape; }

  const Graph& graph_;
  const Op& op_;
  std::string prefix_;
};

}  // namespace

std::expected<void, CompileError> Graph::check_shapes() const {
  // The counts are checked before the loops below walk every tensor and operation.
  for (const auto& [count, limit, what] : {std::tuple{tensors.size(), max_graph_tensors, "tensors"},
                                           std::tuple{ops.size(), max_graph_operations, "operations"}}) {
    if (count > limit) {
      return std::unexpected(CompileError::graph("the graph has " + std::to_string(count) + " " + what +
                                                 ", more than the limit of " + std::to_string(limit)));
    }
  }
  for (std::size_t position = 0; position < tensors.size(); ++position) {
    const Tensor& tensor = tensors[position];
    // Every tensor's rank is checked before any operation is, so operation checks only see shapes
    // within the rank limit.
    if (tensor.shape.size() > max_tensor_rank) {
      return std::unexpected(CompileError::graph(named("tensor", position, tensor.name) + ": rank " +
                                                 std::to_string(tensor.shape.size()) + " exceeds the limit of " +
                                                 std::to_string(max_tensor_rank)));
    }
  }
  for (std::size_t position = 0; position < ops.size(); ++position) {
    // Stops at the first operation that fails and returns its error.
    if (auto checked = OperationCheck(*this, ops[position], position).run(); !checked) return checked;
  }
  return {};
}

}  // namespace tessal_compiler
