#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/op_kinds.hpp"
#include "tessal_support/description.hpp"

namespace tessal_compiler {

// Position of a tensor in Graph::tensors.
struct TensorId {
  std::uint64_t index = 0;
  friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

// Position of an operation in Graph::ops.
struct OpId {
  std::uint64_t index = 0;
  friend auto operator<=>(const OpId&, const OpId&) = default;
};

constexpr auto describe(std::type_identity<TensorId>) {
  return tessal_support::description::wrapper("TensorId", &TensorId::index);
}
constexpr auto describe(std::type_identity<OpId>) {
  return tessal_support::description::wrapper("OpId", &OpId::index);
}

std::ostream& operator<<(std::ostream& out, TensorId id);  // TensorId(3)
std::ostream& operator<<(std::ostream& out, OpId id);      // OpId(3)

// Element type; F32 is the only one.
struct DType {
  enum Value : std::uint8_t { F32 };
  Value value = F32;

  constexpr DType(Value value = F32) noexcept : value(value) {}
  // Bytes per element.
  [[nodiscard]] constexpr std::uint64_t size() const noexcept { return 4; }
  friend constexpr bool operator==(DType, DType) = default;
};

constexpr auto describe(std::type_identity<DType::Value>) {
  return tessal_support::description::enumeration<DType::Value>("DType", "dtype", {"F32"});
}
constexpr auto describe(std::type_identity<DType>) {
  return tessal_support::description::wrapper("", &DType::value);
}

std::ostream& operator<<(std::ostream& out, DType dtype);
// The bare enumerator prints its name too, not as a character.
std::ostream& operator<<(std::ostream& out, DType::Value dtype);

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

constexpr auto describe(std::type_identity<TensorKind>) {
  return tessal_support::description::enumeration<TensorKind>("TensorKind", "tensor kind",
                                                               {"Input", "Weight", "Intermediate", "Output"});
}

std::ostream& operator<<(std::ostream& out, TensorKind kind);

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype;
  std::vector<std::uint64_t> shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;

  // Product of the extents (1 for an empty shape); saturates at the largest
  // 64-bit value on overflow, which Graph::validate rules out for a valid graph.
  [[nodiscard]] std::uint64_t elements() const;
  // Elements times the element size, or nothing when that overflows 64 bits.
  [[nodiscard]] std::optional<std::uint64_t> byte_size() const;

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

constexpr auto describe(std::type_identity<Tensor>) {
  namespace d = tessal_support::description;
  return d::record("Tensor", d::field("id", &Tensor::id), d::field("name", &Tensor::name),
                   d::field("dtype", &Tensor::dtype), d::field("shape", &Tensor::shape),
                   d::field("kind", &Tensor::kind), d::field("producer", &Tensor::producer));
}

std::ostream& operator<<(std::ostream& out, const Tensor& tensor);

struct Op {
  OpId id;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output;

  friend bool operator==(const Op&, const Op&) = default;
};

constexpr auto describe(std::type_identity<Op>) {
  namespace d = tessal_support::description;
  return d::record("Op", d::field("id", &Op::id), d::field("name", &Op::name), d::field("kind", &Op::kind),
                   d::field("inputs", &Op::inputs), d::field("output", &Op::output));
}

std::ostream& operator<<(std::ostream& out, const Op& op);

// A dataflow graph of f32 tensors. The builders assign every id and check
// shapes as operations are added; a failed builder call leaves the graph unchanged.
struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  TensorId input(std::string_view name, std::vector<std::uint64_t> shape);
  TensorId weight(std::string_view name, std::vector<std::uint64_t> shape);
  TensorId tensor(std::string_view name, std::vector<std::uint64_t> shape, TensorKind kind,
                  std::optional<OpId> producer);

  // An operation whose output has the shape its kind's rule gives (see infer in
  // op_kinds.hpp); every named builder below is this with its kind.
  [[nodiscard]] std::expected<TensorId, CompileError> op(std::string_view name, OpKind kind,
                                                         std::vector<TensorId> inputs);
  // An operation with the output shape given, unchecked: for readers that
  // rebuild a graph as written and check it whole with check_shapes.
  [[nodiscard]] std::expected<TensorId, CompileError> op(std::string_view name, OpKind kind,
                                                         std::vector<TensorId> inputs,
                                                         std::vector<std::uint64_t> shape);
  [[nodiscard]] std::expected<TensorId, CompileError> binary(std::string_view name, OpKind kind, TensorId left,
                                                             TensorId right);
  [[nodiscard]] std::expected<TensorId, CompileError> add(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] std::expected<TensorId, CompileError> mul(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] std::expected<TensorId, CompileError> matmul(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] std::expected<TensorId, CompileError> transpose(std::string_view name, TensorId input,
                                                                std::vector<std::uint64_t> permutation);
  [[nodiscard]] std::expected<TensorId, CompileError> layer_norm(std::string_view name, TensorId input,
                                                                 float epsilon);
  [[nodiscard]] std::expected<TensorId, CompileError> softmax(std::string_view name, TensorId input,
                                                              std::uint64_t axis);
  // GELU by the tanh approximation (OpKind::Gelu), and exactly, by erf (OpKind::GeluErf).
  [[nodiscard]] std::expected<TensorId, CompileError> gelu(std::string_view name, TensorId input);
  [[nodiscard]] std::expected<TensorId, CompileError> relu(std::string_view name, TensorId input);
  [[nodiscard]] std::expected<TensorId, CompileError> gelu_erf(std::string_view name, TensorId input);
  [[nodiscard]] std::expected<void, CompileError> mark_output(TensorId tensor);

  [[nodiscard]] std::expected<void, CompileError> validate() const;
  // Checks what validate does not: every tensor's rank against max_tensor_rank,
  // then every operation, in list order, against the rule of its kind at any
  // rank: its operand count, its operands' shapes and its output's shape. A
  // graph built with the specialised builders passes; one built through op()
  // passes when its shapes are consistent. The message names the first
  // operation (or tensor) at fault and what disagrees.
  [[nodiscard]] std::expected<void, CompileError> check_shapes() const;

  friend bool operator==(const Graph&, const Graph&) = default;
};

constexpr auto describe(std::type_identity<Graph>) {
  namespace d = tessal_support::description;
  return d::record("Graph", d::field("tensors", &Graph::tensors), d::field("ops", &Graph::ops),
                   d::field("outputs", &Graph::outputs));
}

std::ostream& operator<<(std::ostream& out, const Graph& graph);

}  // namespace tessal_compiler

template <>
struct std::hash<tessal_compiler::TensorId> {
  std::size_t operator()(const tessal_compiler::TensorId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.index);
  }
};

template <>
struct std::hash<tessal_compiler::OpId> {
  std::size_t operator()(const tessal_compiler::OpId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.index);
  }
};
