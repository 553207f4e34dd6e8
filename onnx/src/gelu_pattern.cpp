/*
 * Finds Gelu subgraphs in an ONNX graph, both the exact form x * 0.5 * (1 + erf(x / sqrt(2))) and
 * the tanh approximation. find_gelu_patterns walks the nodes in order and hands each Erf or Tanh
 * to a Matcher. The Matcher walks back through producers to the scaling of x and forward through
 * sole consumers to the 1 + and the two products, collecting every node position it passes. Each
 * intermediate value must be read only by the next node of the chain, while x itself may have any
 * number of readers. The Matcher only reads the ModelIndex it holds by reference.
 */
#include "gelu_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tessal_onnx::detail {

namespace {

// These two are compared with near, within a relative 1e-4, so rounded exports of sqrt(2) still
// match; the tanh constants below must match exactly.
constexpr float sqrt2 = 1.41421356F;
constexpr float inverse_sqrt2 = 0.70710678F;
// The tanh approximation's constants, as the host reference's gelu has them.
constexpr float tanh_scale = 0.7978846F;
constexpr float tanh_cubic = 0.044715F;

// Each match attempt starts at one centre node (Erf or Tanh) and either returns the full GeluMatch
// or nothing; no state is kept between attempts.
class Matcher {
 public:
  explicit Matcher(const ModelIndex& index) : index_(index) {}

  // Only the divisor of a Div is checked against sqrt(2), since division does not commute, while a
  // Mul may hold 1/sqrt(2) on either side.
  [[nodiscard]] std::optional<GeluMatch> match(std::size_t erf_position) const {
    const onnx::NodeProto& erf = node(erf_position);
    if (erf.input_size() != 1 || erf.output_size() != 1) return std::nullopt;

    // x / sqrt(2) or x * (1 / sqrt(2)).
    const std::optional<std::size_t> scaling_position = index_.producer(erf.input(0));
    if (!scaling_position || index_.sole_consumer(erf.input(0)) != erf_position) return std::nullopt;
    const onnx::NodeProto& scaling = node(*scaling_position);
    std::optional<std::string> x;
    if (is(scaling, "Div") && near(scaling.input(1), sqrt2)) {
      x = scaling.input(0);
    } else if (is(scaling, "Mul")) {
      x = other_than_scalar(scaling, inverse_sqrt2);
    }
    // A constant x is rejected, so only a Gelu applied to a computed value is matched.
    if (!x || index_.constant(*x) != nullptr) return std::nullopt;
    return match_bracket(erf, *x, {*scaling_position, erf_position}, false);
  }

  // 0.7978846 * (x + 0.044715 * (x * (x * x))) into the Tanh, each product in
  // either operand order, its constants exactly Gelu's.
  [[nodiscard]] std::optional<GeluMatch> match_tanh(std::size_t tanh_position) const {
    const onnx::NodeProto& tanh = node(tanh_position);
    if (tanh.input_size() != 1 || tanh.output_size() != 1) return std::nullopt;
    // nodes starts with the Tanh; after inside appends the 0.7978846 Mul, nodes.back() is that
    // Mul, which must be the sum's only reader.
    std::vector<std::size_t> nodes{tanh_position};
    const std::optional<std::string> inner = inside(tanh.input(0), tanh_position, "Mul", tanh_scale, nodes);
    if (!inner) return std::nullopt;
    const std::optional<std::size_t> sum_position = index_.producer(*inner);
    if (!sum_position || index_.sole_consumer(*inner) != nodes.back()) return std::nullopt;
    const onnx::NodeProto& add = node(*sum_position);
    if (!is(add, "Add")) return std::nullopt;
    nodes.push_back(*sum_position);
    // One operand is x, the other 0.044715 * x^3 (tried both ways round).
    for (const int side : {0, 1}) {
      const std::string& x = add.input(side);
      const std::string& term = add.input(1 - side);
      // Each side works on its own copy, so positions appended by a failed attempt on side 0 do
      // not leak into side 1.
      std::vector<std::size_t> tried = nodes;
      const std::optional<std::string> cube = inside(term, *sum_position, "Mul", tanh_cubic, tried);
      // tried.back() is now the 0.044715 Mul, which must be the cube's only reader.
      if (!cube || !is_cube_of(*cube, x, tried.back(), tried) || index_.constant(x) != nullptr) continue;
      return match_bracket(tanh, x, std::move(tried), true);
    }
    return std::nullopt;
  }

 private:
  // `value`, read only by `consumer`, made by a `type` node of `value` and
  // the exact scalar `constant`: that node's other operand, its position
  // appended to `nodes`.
  [[nodiscard]] std::optional<std::string> inside(const std::string& value, std::size_t consumer,
                                                  std::string_view type, float constant,
                                                  std::vector<std::size_t>& nodes) const {
    // The constant is looked for on input(1) first; when both operands equal it, input(0) is
    // returned as the other.
    const std::optional<std::size_t> position = index_.producer(value);
    if (!position || index_.sole_consumer(value) != consumer) return std::nullopt;
    const onnx::NodeProto& made = node(*position);
    if (!is(made, type)) return std::nullopt;
    std::optional<std::string> other;
    if (exactly(made.input(1), constant)) {
      other = made.input(0);
    } else if (exactly(made.input(0), constant)) {
      other = made.input(1);
    }
    if (other) nodes.push_back(*position);
    return other;
  }

  // `cube` is x * (x * x), in either operand order, read only by `consumer`.
  [[nodiscard]] bool is_cube_of(const std::string& cube, const std::string& x, std::size_t consumer,
                                std::vector<std::size_t>& nodes) const {
    // Nothing is appended unless the whole cube matches, so on false `nodes` is unchanged; the
    // inner product must name x as both of its operands.
    const std::optional<std::size_t> outer = index_.producer(cube);
    if (!outer || index_.sole_consumer(cube) != consumer || !is(node(*outer), "Mul")) return false;
    const onnx::NodeProto& product = node(*outer);
    const std::string* square = nullptr;
    if (product.input(0) == x) {
      square = &product.input(1);
    } else if (product.input(1) == x) {
      square = &product.input(0);
    }
    if (square == nullptr) return false;
    const std::optional<std::size_t> inner = index_.producer(*square);
    if (!inner || index_.sole_consumer(*square) != *outer || !is(node(*inner), "Mul")) return false;
    if (node(*inner).input(0) != x || node(*inner).input(1) != x) return false;
    nodes.push_back(*outer);
    nodes.push_back(*inner);
    return true;
  }

  // 1 + f(x), times x and 0.5 in one of three groupings.
  [[nodiscard]] std::optional<GeluMatch> match_bracket(const onnx::NodeProto& center, const std::string& x_name,
                                                       std::vector<std::size_t> nodes, bool tanh) const {
    const std::optional<std::string> x = x_name;

    // 1 + erf(...) or 1 + tanh(...)
    const std::optional<std::size_t> shift_position = index_.sole_consumer(center.output(0));
    if (!shift_position) return std::nullopt;
    const onnx::NodeProto& shift = node(*shift_position);
    // The Add must take the centre's output together with a scalar near 1, in either order.
    if (!is(shift, "Add") || other_than_scalar(shift, 1.0F) != center.output(0)) return std::nullopt;

    // The bracket times x and 0.5, in one of three groupings.
    const std::optional<std::size_t> first_position = index_.sole_consumer(shift.output(0));
    if (!first_position) return std::nullopt;
    const onnx::NodeProto& first = node(*first_position);
    if (!is(first, "Mul")) return std::nullopt;
    const std::string& other = operand_other_than(first, shift.output(0));

    nodes.push_back(*shift_position);
    nodes.push_back(*first_position);
    std::size_t output_node = *first_position;
    // If the first Mul's other operand is x, a second Mul must supply 0.5; if it is 0.5, the
    // second must supply x; otherwise that operand must itself be x * 0.5, read only by the first
    // Mul.
    if (other == *x || near(other, 0.5F)) {
      // (x * bracket) * 0.5 or (0.5 * bracket) * x
      const std::optional<std::size_t> second_position = index_.sole_consumer(first.output(0));
      if (!second_position) return std::nullopt;
      const onnx::NodeProto& second = node(*second_position);
      if (!is(second, "Mul")) return std::nullopt;
      const std::string& last = operand_other_than(second, first.output(0));
      // For example, other == x demands last near 0.5, while other == 0.5 demands last to be
      // exactly the name x.
      if (other == *x ? !near(last, 0.5F) : last != *x) return std::nullopt;
      nodes.push_back(*second_position);
      // output_node is the last Mul of the chain, whose output is the Gelu's; in the (x * 0.5) *
      // bracket grouping it stays the first Mul.
      output_node = *second_position;
    } else {
      // (x * 0.5) * bracket
      const std::optional<std::size_t> half_position = index_.producer(other);
      if (!half_position || index_.sole_consumer(other) != *first_position) return std::nullopt;
      const onnx::NodeProto& half = node(*half_position);
      if (!is(half, "Mul") || other_than_scalar(half, 0.5F) != *x) return std::nullopt;
      nodes.push_back(*half_position);
    }
    // Positions were gathered in walk order, which runs both backwards and forwards; sorting
    // leaves them ascending.
    std::sort(nodes.begin(), nodes.end());
    return GeluMatch{*x, output_node, std::move(nodes), tanh};
  }

  [[nodiscard]] bool exactly(const std::string& name, float value) const {
    const std::optional<float> scalar = index_.scalar(name);
    return scalar && *scalar == value;
  }

  [[nodiscard]] const onnx::NodeProto& node(std::size_t position) const {
    return index_.graph().node(static_cast<int>(position));
  }

  // Any node checked this way is binary with a single output, so the input(0) and input(1) reads
  // elsewhere are in range.
  [[nodiscard]] static bool is(const onnx::NodeProto& node, std::string_view op_type) {
    return node.op_type() == op_type && (node.domain().empty() || node.domain() == "ai.onnx") &&
           node.input_size() == 2 && node.output_size() == 1;
  }

  // The tolerance scales with value: for 0.5 it is 5e-5, for sqrt(2) about 1.4e-4, and for a value
  // of 0 only an exact 0 passes.
  [[nodiscard]] bool near(const std::string& name, float value) const {
    const std::optional<float> scalar = index_.scalar(name);
    return scalar && std::fabs(*scalar - value) <= 1e-4F * std::fabs(value);
  }

  // The operand of a binary node that is not the scalar `value`, if one is.
  [[nodiscard]] std::optional<std::string> other_than_scalar(const onnx::NodeProto& node, float value) const {
    // When both operands are near value, input(0) is the one returned.
    if (near(node.input(1), value)) return node.input(0);
    if (near(node.input(0), value)) return node.input(1);
    return std::nullopt;
  }

  // The operand of a binary node that is not `name` (the first when both are).
  [[nodiscard]] static const std::string& operand_other_than(const onnx::NodeProto& node, const std::string& name) {
    return node.input(0) == name ? node.input(1) : node.input(0);
  }

  // Held by reference, so the index must outlive the Matcher.
  const ModelIndex& index_;
};

}  // namespace

// Returns matches in the order of their Erf or Tanh node; each centre node is tried once and no
// check is made here for overlap between matches.
std::vector<GeluMatch> find_gelu_patterns(const ModelIndex& index) {
  const Matcher matcher(index);
  std::vector<GeluMatch> matches;
  const onnx::GraphProto& graph = index.graph();
  for (std::size_t position = 0; position < static_cast<std::size_t>(graph.node_size()); ++position) {
    const onnx::NodeProto& node = graph.node(static_cast<int>(position));
    // Only the default domain is accepted for the centre node; the Matcher then checks only its
    // input and output counts, not its domain again.
    if (!(node.domain().empty() || node.domain() == "ai.onnx")) continue;
    std::optional<GeluMatch> match;
    if (node.op_type() == "Erf") match = matcher.match(position);
    if (node.op_type() == "Tanh") match = matcher.match_tanh(position);
    if (match) matches.push_back(std::move(*match));
  }
  return matches;
}

}  // namespace tessal_onnx::detail
