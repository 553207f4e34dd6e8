#include "tessal_compiler/graph.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "tessal_compiler/limits.hpp"
#include "tessal_exchange/debug_text.hpp"

namespace tessal_compiler {

namespace {

namespace debug_text = tessal_exchange::debug_text;

[[nodiscard]] CompileError builder_error(std::string_view name, std::string_view what) {
  std::string message(name);
  message += what;
  return CompileError::graph(std::move(message));
}

[[nodiscard]] std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  text += ']';
  return text;
}

// Product of the extents, or nothing when it does not fit 64 bits. A zero
// extent makes the product 0 whatever the other extents are.
[[nodiscard]] std::optional<std::uint64_t> checked_product(const std::vector<std::uint64_t>& shape) {
  std::uint64_t product = 1;
  bool overflowed = false;
  for (const std::uint64_t extent : shape) {
    if (extent == 0) return 0;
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
std::ostream& operator<<(std::ostream& out, const OpKind& kind) { return debug_text::print(out, kind); }
std::ostream& operator<<(std::ostream& out, const Op& op) { return debug_text::print(out, op); }
std::ostream& operator<<(std::ostream& out, const Graph& graph) { return debug_text::print(out, graph); }

std::uint64_t Tensor::elements() const {
  return checked_product(shape).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint64_t> Tensor::byte_size() const {
  const std::optional<std::uint64_t> count = checked_product(shape);
  if (!count) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(*count, dtype.size(), &bytes)) return std::nullopt;
  return bytes;
}

std::string_view operation_name(const OpKind& kind) { return operation_names[kind.value.index()]; }

TensorId Graph::input(std::string_view name, std::vector<std::uint64_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, std::vector<std::uint64_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

TensorId Graph::tensor(std::string_view name, std::vector<std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  const TensorId id{tensors.size()};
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

std::expected<TensorId, CompileError> Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                                                std::vector<std::uint64_t> shape) {
  for (const TensorId input : inputs) {
    if (input.index >= tensors.size()) return std::unexpected(builder_error(name, ": unknown input"));
  }
  // Copied first: `name` may view a string inside this graph, which appending can move.
  std::string op_name(name);
  const OpId id{ops.size()};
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
  if (left.index >= tensors.size() || right.index >= tensors.size()) {
    return std::unexpected(builder_error(name, ": unknown input"));
  }
  // Copied before op() appends to `tensors`, which may reallocate it.
  std::vector<std::uint64_t> shape = tensors[left.index].shape;
  if (shape != tensors[right.index].shape) return std::unexpected(builder_error(name, ": binary shapes differ"));
  return op(name, std::move(kind), {left, right}, std::move(shape));
}

std::expected<TensorId, CompileError> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return binary(name, OpKind{OpKind::Add{}}, left, right);
}

std::expected<TensorId, CompileError> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  if (left.index >= tensors.size() || right.index >= tensors.size()) {
    return std::unexpected(builder_error(name, ": unknown input"));
  }
  const std::vector<std::uint64_t>& left_shape = tensors[left.index].shape;
  const std::vector<std::uint64_t>& right_shape = tensors[right.index].shape;
  if (left_shape.size() != 2 || right_shape.size() != 2 || left_shape[1] != right_shape[0]) {
    return std::unexpected(CompileError::graph(std::string(name) + ": incompatible matmul " +
                                               shape_text(left_shape) + " x " + shape_text(right_shape)));
  }
  std::vector<std::uint64_t> shape{left_shape[0], right_shape[1]};
  return op(name, OpKind{OpKind::MatMul{}}, {left, right}, std::move(shape));
}

std::expected<TensorId, CompileError> Graph::transpose(std::string_view name, TensorId input,
                                                       std::vector<std::uint64_t> permutation) {
  if (input.index >= tensors.size()) return std::unexpected(builder_error(name, ": unknown input"));
  const std::vector<std::uint64_t>& input_shape = tensors[input.index].shape;
  const std::size_t rank = input_shape.size();
  // Every entry below the rank, none repeated and as many as the rank: a permutation.
  bool valid = permutation.size() == rank;
  std::vector<bool> seen(rank, false);
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    const std::uint64_t axis = permutation[i];
    if (axis >= rank || seen[axis]) {
      valid = false;
    } else {
      seen[axis] = true;
    }
  }
  if (!valid) return std::unexpected(builder_error(name, ": invalid transpose permutation"));
  std::vector<std::uint64_t> shape;
  shape.reserve(rank);
  for (const std::uint64_t axis : permutation) shape.push_back(input_shape[axis]);
  return op(name, OpKind{OpKind::Transpose{std::move(permutation)}}, {input}, std::move(shape));
}

std::expected<TensorId, CompileError> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  if (input.index >= tensors.size()) return std::unexpected(builder_error(name, ": unknown input"));
  std::vector<std::uint64_t> shape = tensors[input.index].shape;
  return op(name, OpKind{OpKind::LayerNorm{epsilon}}, {input}, std::move(shape));
}

std::expected<TensorId, CompileError> Graph::softmax(std::string_view name, TensorId input, std::uint64_t axis) {
  if (input.index >= tensors.size()) return std::unexpected(builder_error(name, ": unknown input"));
  std::vector<std::uint64_t> shape = tensors[input.index].shape;
  if (axis >= shape.size()) return std::unexpected(builder_error(name, ": softmax axis out of range"));
  return op(name, OpKind{OpKind::Softmax{axis}}, {input}, std::move(shape));
}

std::expected<TensorId, CompileError> Graph::gelu(std::string_view name, TensorId input) {
  if (input.index >= tensors.size()) return std::unexpected(builder_error(name, ": unknown input"));
  std::vector<std::uint64_t> shape = tensors[input.index].shape;
  return op(name, OpKind{OpKind::Gelu{}}, {input}, std::move(shape));
}

std::expected<void, CompileError> Graph::mark_output(TensorId id) {
  if (id.index >= tensors.size()) {
    return std::unexpected(CompileError::graph("mark_output: unknown tensor " + std::to_string(id.index)));
  }
  tensors[id.index].kind = TensorKind::Output;
  outputs.push_back(id);
  return {};
}

std::expected<void, CompileError> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& tensor = tensors[i];
    // A zero extent, and a byte size beyond 64 bits, both leave no usable storage size.
    const std::optional<std::uint64_t> bytes = tensor.byte_size();
    if (tensor.id.index != i || tensor.shape.empty() || !bytes || *bytes == 0) {
      return std::unexpected(CompileError::graph("invalid tensor " + tensor.name));
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    bool valid = op.id.index == i && op.output.index < tensors.size();
    for (const TensorId input : op.inputs) valid = valid && input.index < tensors.size();
    valid = valid && tensors[op.output.index].producer == std::optional<OpId>(op.id);
    if (!valid) return std::unexpected(CompileError::graph("invalid op " + op.name));
  }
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
  if (values.size() <= max_tensor_rank) return shape_text(values);
  return "of " + std::to_string(values.size()) + " entries";
}

// "tensor 3 (name)", or "tensor 3" for an unnamed one.
[[nodiscard]] std::string named(std::string_view what, std::size_t position, const std::string& name) {
  std::string text(what);
  text += ' ';
  text += std::to_string(position);
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

// Checks one operation of a graph whose tensor ids may be out of range.
class OperationCheck {
 public:
  OperationCheck(const Graph& graph, const Op& op, std::size_t position) : graph_(graph), op_(op) {
    prefix_ = "op " + std::to_string(position) + " (" + std::string(operation_name(op.kind));
    if (!op.name.empty()) prefix_ += " " + op.name;
    prefix_ += "): ";
  }

  [[nodiscard]] std::expected<void, CompileError> run() const {
    for (std::size_t index = 0; index < op_.inputs.size(); ++index) {
      if (op_.inputs[index].index >= graph_.tensors.size()) {
        return fail("input " + std::to_string(index) + " names tensor " + std::to_string(op_.inputs[index].index) +
                    ", which does not exist");
      }
    }
    if (op_.output.index >= graph_.tensors.size()) {
      return fail("its output names tensor " + std::to_string(op_.output.index) + ", which does not exist");
    }
    return std::visit([this](const auto& kind) { return check(kind); }, op_.kind.value);
  }

 private:
  using Shape = std::vector<std::uint64_t>;

  [[nodiscard]] std::unexpected<CompileError> fail(const std::string& what) const {
    return std::unexpected(CompileError::graph(prefix_ + what));
  }

  [[nodiscard]] const Shape& input(std::size_t index) const { return graph_.tensors[op_.inputs[index].index].shape; }
  [[nodiscard]] const Shape& output() const { return graph_.tensors[op_.output.index].shape; }

  [[nodiscard]] std::expected<void, CompileError> operands(std::size_t count) const {
    if (op_.inputs.size() == count) return {};
    return fail("takes " + std::to_string(count) + (count == 1 ? " input" : " inputs") + ", found " +
                std::to_string(op_.inputs.size()));
  }

  [[nodiscard]] std::expected<void, CompileError> output_is(const Shape& expected) const {
    if (output() == expected) return {};
    return fail("output shape " + shape_text(output()) + " differs from the expected " + shape_text(expected));
  }

  // Batched when the rank is above 2: the leading extents of both operands agree.
  [[nodiscard]] std::expected<void, CompileError> check(const OpKind::MatMul&) const {
    if (auto counted = operands(2); !counted) return counted;
    const Shape& left = input(0);
    const Shape& right = input(1);
    const std::string operands = shape_text(left) + " x " + shape_text(right);
    if (left.size() < 2 || right.size() < 2) return fail("needs operands of rank 2 or more, found " + operands);
    if (left.size() != right.size()) return fail("operand ranks differ: " + operands);
    const std::size_t rank = left.size();
    if (!std::equal(left.begin(), left.end() - 2, right.begin())) return fail("batch extents differ: " + operands);
    if (left[rank - 1] != right[rank - 2]) return fail("inner extents differ: " + operands);
    Shape expected(left.begin(), left.end() - 1);
    expected.push_back(right[rank - 1]);
    return output_is(expected);
  }

  [[nodiscard]] std::expected<void, CompileError> check_binary() const {
    if (auto counted = operands(2); !counted) return counted;
    if (input(0) != input(1)) {
      return fail("input shapes differ: " + shape_text(input(0)) + " and " + shape_text(input(1)));
    }
    return output_is(input(0));
  }
  [[nodiscard]] std::expected<void, CompileError> check(const OpKind::Add&) const { return check_binary(); }
  [[nodiscard]] std::expected<void, CompileError> check(const OpKind::Mul&) const { return check_binary(); }

  [[nodiscard]] std::expected<void, CompileError> check(const OpKind::Reshape& reshape) const {
    if (auto counted = operands(1); !counted) return counted;
    if (output() != reshape.shape) {
      return fail("output shape " + shape_text(output()) + " differs from the reshape's shape " +
                  payload_text(reshape.shape));
    }
    // Counts that overflow compare as unequal to any that fit, and equal to each other.
    const std::optional<std::uint64_t> from = checked_product(input(0));
    const std::optional<std::uint64_t> to = checked_product(reshape.shape);
    if (from != to) {
      return fail("reshape of " + shape_text(input(0)) + " to " + shape_text(reshape.shape) +
                  " changes the element count");
    }
    return {};
  }

  [[nodiscard]] std::expected<void, CompileError> check(const OpKind::Transpose& transpose) const {
    if (auto counted = operands(1); !counted) return counted;
    const Shape& shape = input(0);
    const std::vector<std::uint64_t>& permutation = transpose.permutation;
    bool valid = permutation.size() == shape.size();
    std::vector<bool> seen(valid ? shape.size() : 0, false);
    for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
      valid = permutation[i] < shape.size() && !seen[permutation[i]];
      if (valid) seen[permutation[i]] = true;
    }
    if (!valid) {
      return fail("invalid transpose permutation " + payload_text(permutation) + " for input " + shape_text(shape));
    }
    Shape expected;
    expected.reserve(shape.size());
    for (const std::uint64_t axis : permutation) expected.push_back(shape[axis]);
    return output_is(expected);
  }

  [[nodiscard]] std::expected<void, CompileError> check_elementwise() const {
    if (auto counted = operands(1); !counted) return counted;
    return output_is(input(0));
  }
  [[nodiscard]] std::expected<void, CompileError> check(const OpKind::LayerNorm&) const { return check_elementwise(); }
  [[nodiscard]] std::expected<void, CompileError> check(const OpKind::Gelu&) const { return check_elementwise(); }

  [[nodiscard]] std::expected<void, CompileError> check(const OpKind::Softmax& softmax) const {
    if (auto counted = operands(1); !counted) return counted;
    if (softmax.axis >= input(0).size()) {
      return fail("softmax axis " + std::to_string(softmax.axis) + " out of range for input " +
                  shape_text(input(0)));
    }
    return output_is(input(0));
  }

  const Graph& graph_;
  const Op& op_;
  std::string prefix_;
};

}  // namespace

std::expected<void, CompileError> Graph::check_shapes() const {
  for (const auto& [count, limit, what] : {std::tuple{tensors.size(), max_graph_tensors, "tensors"},
                                           std::tuple{ops.size(), max_graph_operations, "operations"}}) {
    if (count > limit) {
      return std::unexpected(CompileError::graph("the graph has " + std::to_string(count) + " " + what +
                                                 ", more than the limit of " + std::to_string(limit)));
    }
  }
  for (std::size_t position = 0; position < tensors.size(); ++position) {
    const Tensor& tensor = tensors[position];
    if (tensor.shape.size() > max_tensor_rank) {
      return std::unexpected(CompileError::graph(named("tensor", position, tensor.name) + ": rank " +
                                                 std::to_string(tensor.shape.size()) + " exceeds the limit of " +
                                                 std::to_string(max_tensor_rank)));
    }
  }
  for (std::size_t position = 0; position < ops.size(); ++position) {
    if (auto checked = OperationCheck(*this, ops[position], position).run(); !checked) return checked;
  }
  return {};
}

}  // namespace tessal_compiler
