#pragma once

// What an operation can compute, defined once: each kind's record and its
// description (below), its row (KindRow: lower-case name, operand count, the
// ONNX node types that import as it), and in op_kinds.cpp its shape rule and its
// host evaluation. Builders, the shape check, the host evaluation, the JSON
// format, Python and the ONNX importer all read these. A kind added to OpKind
// without a row, a rule or an evaluation does not compile.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_support/description.hpp"

namespace tessal_compiler {

struct OpKind {
  struct MatMul {
    friend bool operator==(const MatMul&, const MatMul&) = default;
  };
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Mul {
    friend bool operator==(const Mul&, const Mul&) = default;
  };
  struct Reshape {
    std::vector<std::uint64_t> shape;
    friend bool operator==(const Reshape&, const Reshape&) = default;
  };
  struct Transpose {
    std::vector<std::uint64_t> permutation;
    friend bool operator==(const Transpose&, const Transpose&) = default;
  };
  struct LayerNorm {
    float epsilon = 0.0F;
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct Softmax {
    std::uint64_t axis = 0;
    friend bool operator==(const Softmax&, const Softmax&) = default;
  };
  // GELU by the tanh approximation, with the host reference's constants.
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
  };
  struct Relu {
    friend bool operator==(const Relu&, const Relu&) = default;
  };

  // GELU exactly, by the error function: x * (1 + erf(x / sqrt(2))) / 2.
  struct GeluErf {
    friend bool operator==(const GeluErf&, const GeluErf&) = default;
  };

  // Alternatives in the fixed variant order: index() is the variant's number.
  std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu, Relu, GeluErf> value;

  friend bool operator==(const OpKind&, const OpKind&) = default;
};

constexpr auto describe(std::type_identity<OpKind::MatMul>) {
  return tessal_support::description::record<OpKind::MatMul>("MatMul");
}
constexpr auto describe(std::type_identity<OpKind::Add>) {
  return tessal_support::description::record<OpKind::Add>("Add");
}
constexpr auto describe(std::type_identity<OpKind::Mul>) {
  return tessal_support::description::record<OpKind::Mul>("Mul");
}
constexpr auto describe(std::type_identity<OpKind::Reshape>) {
  namespace d = tessal_support::description;
  return d::record("Reshape", d::field("shape", &OpKind::Reshape::shape));
}
constexpr auto describe(std::type_identity<OpKind::Transpose>) {
  namespace d = tessal_support::description;
  return d::record("Transpose", d::field("permutation", &OpKind::Transpose::permutation));
}
constexpr auto describe(std::type_identity<OpKind::LayerNorm>) {
  namespace d = tessal_support::description;
  return d::record("LayerNorm", d::field("epsilon", &OpKind::LayerNorm::epsilon));
}
constexpr auto describe(std::type_identity<OpKind::Softmax>) {
  namespace d = tessal_support::description;
  return d::record("Softmax", d::field("axis", &OpKind::Softmax::axis));
}
constexpr auto describe(std::type_identity<OpKind::Gelu>) {
  return tessal_support::description::record<OpKind::Gelu>("Gelu");
}
constexpr auto describe(std::type_identity<OpKind::Relu>) {
  return tessal_support::description::record<OpKind::Relu>("Relu");
}

constexpr auto describe(std::type_identity<OpKind::GeluErf>) {
  return tessal_support::description::record<OpKind::GeluErf>("GeluErf");
}
constexpr auto describe(std::type_identity<OpKind>) {
  return tessal_support::description::variant("OpKind", "operation kind", &OpKind::value);
}

std::ostream& operator<<(std::ostream& out, const OpKind& kind);

// The number of operation kinds.
inline constexpr std::size_t op_kind_count = std::variant_size_v<decltype(OpKind::value)>;

// One row per kind. There is deliberately no general definition: a kind
// without a row fails to compile wherever the rows are read.
//   name        lower-case, as kernel specialization keys and messages use it
//   operands    how many inputs an operation of the kind takes
//   onnx_nodes  the ONNX node types the importer turns into this kind
template <class Kind>
struct KindRow;

template <>
struct KindRow<OpKind::MatMul> {
  static constexpr std::string_view name = "matmul";
  static constexpr std::size_t operands = 2;
  static constexpr std::array<std::string_view, 1> onnx_nodes{"MatMul"};
};
template <>
struct KindRow<OpKind::Add> {
  static constexpr std::string_view name = "add";
  static constexpr std::size_t operands = 2;
  static constexpr std::array<std::string_view, 1> onnx_nodes{"Add"};
};
template <>
struct KindRow<OpKind::Mul> {
  static constexpr std::string_view name = "mul";
  static constexpr std::size_t operands = 2;
  // A division by a constant imports as a multiplication by its reciprocal.
  static constexpr std::array<std::string_view, 2> onnx_nodes{"Mul", "Div"};
};
template <>
struct KindRow<OpKind::Reshape> {
  static constexpr std::string_view name = "reshape";
  static constexpr std::size_t operands = 1;
  static constexpr std::array<std::string_view, 1> onnx_nodes{"Reshape"};
};
template <>
struct KindRow<OpKind::Transpose> {
  static constexpr std::string_view name = "transpose";
  static constexpr std::size_t operands = 1;
  static constexpr std::array<std::string_view, 1> onnx_nodes{"Transpose"};
};
template <>
struct KindRow<OpKind::LayerNorm> {
  static constexpr std::string_view name = "layer_norm";
  static constexpr std::size_t operands = 1;
  static constexpr std::array<std::string_view, 1> onnx_nodes{"LayerNormalization"};
};
template <>
struct KindRow<OpKind::Softmax> {
  static constexpr std::string_view name = "softmax";
  static constexpr std::size_t operands = 1;
  static constexpr std::array<std::string_view, 1> onnx_nodes{"Softmax"};
};
template <>
struct KindRow<OpKind::Gelu> {
  static constexpr std::string_view name = "gelu";
  static constexpr std::size_t operands = 1;
  // A Gelu node with approximate="tanh"; Tanh imports only as part of the
  // GELU it spells out with this kind's constants.
  static constexpr std::array<std::string_view, 2> onnx_nodes{"Gelu", "Tanh"};
};
template <>
struct KindRow<OpKind::GeluErf> {
  static constexpr std::string_view name = "gelu_erf";
  static constexpr std::size_t operands = 1;
  // A Gelu node with approximate="none"; Erf imports only as part of the GELU
  // it spells out.
  static constexpr std::array<std::string_view, 2> onnx_nodes{"Gelu", "Erf"};
};
template <>
struct KindRow<OpKind::Relu> {
  static constexpr std::string_view name = "relu";
  static constexpr std::size_t operands = 1;
  static constexpr std::array<std::string_view, 1> onnx_nodes{"Relu"};
};

namespace detail {

template <class Variant>
struct KindRows;

template <class... Kinds>
struct KindRows<std::variant<Kinds...>> {
  static constexpr std::array<std::string_view, sizeof...(Kinds)> names{KindRow<Kinds>::name...};
  static constexpr std::array<std::size_t, sizeof...(Kinds)> operands{KindRow<Kinds>::operands...};
  static constexpr std::size_t onnx_node_count = (KindRow<Kinds>::onnx_nodes.size() + ...);
  static constexpr std::array<std::string_view, onnx_node_count> onnx_nodes = [] {
    std::array<std::string_view, onnx_node_count> all{};
    std::size_t next = 0;
    ((std::ranges::copy(KindRow<Kinds>::onnx_nodes, all.begin() + static_cast<std::ptrdiff_t>(next)),
      next += KindRow<Kinds>::onnx_nodes.size()),
     ...);
    return all;
  }();
};

using OpKindRows = KindRows<decltype(OpKind::value)>;

}  // namespace detail

// The lower-case names of the operation kinds, in the order of OpKind's
// alternatives, as kernel specialization keys use them.
inline constexpr std::array<std::string_view, op_kind_count> operation_names = detail::OpKindRows::names;

// Every ONNX node type that imports as some kind, kind by kind.
inline constexpr auto onnx_node_types = detail::OpKindRows::onnx_nodes;

// Lower-case name of an operation kind, as used in kernel specialization keys.
[[nodiscard]] std::string_view operation_name(const OpKind& kind);

// How many inputs an operation of the kind takes.
[[nodiscard]] std::size_t operand_count(const OpKind& kind);

using Shape = std::vector<std::uint64_t>;
// An operation's operand shapes, in input order.
using OperandShapes = std::span<const std::reference_wrapper<const Shape>>;

// Why a kind's shape rule refused its operands. `detail` says what disagrees
// in the words of the graph check ("inner extents differ: [2, 3] x [5, 7]");
// the builders word some reasons more briefly (see Graph).
struct ShapeFailure {
  enum class Reason : std::uint8_t {
    OperandCount,    // not as many operands as the kind takes
    MatMulOperands,  // ranks below 2, ranks or batch extents or inner extents that differ
    ShapesDiffer,    // operands of an elementwise kind with different shapes
    ElementCount,    // a reshape that changes the element count
    Permutation,     // not a permutation of the input's axes
    Axis,            // an axis at or past the input's rank
    Epsilon,         // a layer norm epsilon that is not finite and positive
  };
  Reason reason = Reason::OperandCount;
  std::string detail;

  friend bool operator==(const ShapeFailure&, const ShapeFailure&) = default;
};

// The shape of an operation's output from its kind and its operands' shapes,
// at any rank: the one shape rule of every kind.
[[nodiscard]] std::expected<Shape, ShapeFailure> infer(const OpKind& kind, OperandShapes inputs);

// The output shape the kind itself states (a reshape's), or null for kinds
// whose output shape follows from their operands alone.
[[nodiscard]] const Shape* stated_output(const OpKind& kind);

// "[2, 3]": shapes as every message shows them.
[[nodiscard]] std::string shape_text(const Shape& shape);

// One operand of an evaluation: its shape and its elements, row-major.
struct OperandValue {
  const Shape& shape;
  std::span<const float> values;
};

// Evaluates one operation of the kind on the host into `output` (as many
// elements as the inferred shape holds), by the rules of the host reference:
// every value rounded to single precision after each operation, nothing
// fused, every sum in ascending index order. Matmul, layer norm, softmax and
// GELU give the bits of the reference's building blocks. Fails when the
// operands break the kind's shape rule or a value or the output has the
// wrong element count.
[[nodiscard]] std::expected<void, CompileError> evaluate_kind(const OpKind& kind,
                                                              std::span<const OperandValue> inputs,
                                                              std::span<float> output);

}  // namespace tessal_compiler
