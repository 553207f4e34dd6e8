/*
 * Finds layer norms written out as separate ONNX nodes and collapses each into one
 * LayerNormalization node. Matcher starts from a ReduceMean and walks forward one reader at a
 * time: the subtraction, the square, the second ReduceMean, the epsilon Add, the Sqrt, then the
 * division. It gives up on the first node that does not fit or whose output is read elsewhere.
 * rewrite_layer_norms first collects every match over the unchanged graph. It then turns each
 * group's last node into the LayerNormalization in place, keeping its output name, retires the
 * rest, and returns the record sorted by node position.
 */
#include "layer_norm_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

namespace tessal_onnx::detail {

namespace {

// One recognized group: the positions of the nodes to retire in the order they were matched, the
// position of the division node that becomes the LayerNormalization, the name of x, and the
// epsilon taken from the Add.
struct Match {
  std::vector<std::size_t> retired;
  std::size_t last = 0;
  std::string input;
  float epsilon = 0.0F;
};

class Matcher {
 public:
  explicit Matcher(const onnx::GraphProto& graph) : graph_(graph), lookup_(graph) {}

  // Returns the group that starts at the ReduceMean at mean_position, or nothing. Most steps take
  // the single reader of the previous value, so outside nodes can only see the group through its
  // final output.
  [[nodiscard]] std::optional<Match> match(std::size_t mean_position) const {
    const onnx::NodeProto& mean = node(mean_position);
    if (mean.input_size() < 1 || mean.output_size() != 1) return std::nullopt;
    const std::string& x = mean.input(0);
    const std::optional<std::vector<std::int64_t>> shape = lookup_.shape(x);
    // x must be a non-constant value of known, non-zero rank; the rank lets reduces_last check the
    // axis, e.g. rank 3 accepts axes {-1} or {2}.
    if (lookup_.constant(x) != nullptr || !shape || shape->empty() || !reduces_last(mean, shape->size())) {
      return std::nullopt;
    }
    Match found;
    found.input = x;
    found.retired.push_back(mean_position);

    // d = x - mean
    const std::optional<std::size_t> sub_position = only_reader(mean.output(0));
    if (!sub_position) return std::nullopt;
    const onnx::NodeProto& sub = node(*sub_position);
    if (!is(sub, "Sub", 2) || sub.input(0) != x || sub.input(1) != mean.output(0)) return std::nullopt;
    found.retired.push_back(*sub_position);
    const std::string& d = sub.output(0);

    // Read by the square and by the division, and by nothing else.
    const std::vector<std::size_t>& readers = lookup_.consumers(d);
    // d must have exactly two node readers and not be a graph output; one must be the square, and
    // the other is taken to be the division checked further down.
    if (readers.size() != 2 || lookup_.graph_output(d)) return std::nullopt;
    std::optional<std::size_t> square_position;
    for (const std::size_t reader : readers) {
      const onnx::NodeProto& candidate = node(reader);
      // Pow counts only when its exponent is a constant scalar exactly equal to 2.0.
      const bool pow = is(candidate, "Pow", 2) && candidate.input(0) == d && near(candidate.input(1), 2.0F);
      const bool self_mul = is(candidate, "Mul", 2) && candidate.input(0) == d && candidate.input(1) == d;
      if (pow || self_mul) square_position = reader;
    }
    if (!square_position) return std::nullopt;
    // With exactly two readers, the division is whichever one is not the square.
    const std::size_t divide_position = readers[0] == *square_position ? readers[1] : readers[0];
    found.retired.push_back(*square_position);

    // variance = ReduceMean(d ^ 2); + epsilon; Sqrt
    const std::optional<std::size_t> variance_position = only_reader(node(*square_position).output(0));
    if (!variance_position) return std::nullopt;
    const onnx::NodeProto& variance = node(*variance_position);
    // Passing 0 lets the variance ReduceMean have any number of inputs, so its axes may come as an
    // attribute or as an input; reduces_last then checks them.
    if (!is(variance, "ReduceMean", 0) || variance.output_size() != 1 || !reduces_last(variance, shape->size())) {
      return std::nullopt;
    }
    found.retired.push_back(*variance_position);
    const std::optional<std::size_t> add_position = only_reader(variance.output(0));
    if (!add_position) return std::nullopt;
    const onnx::NodeProto& add = node(*add_position);
    if (!is(add, "Add", 2)) return std::nullopt;
    // The Add may list epsilon first or second; the operand that is not the variance is taken as
    // epsilon, e.g. Add(1e-5, v) gives 1e-5.
    const std::string& epsilon_name = add.input(0) == variance.output(0) ? add.input(1) : add.input(0);
    const std::optional<float> epsilon = lookup_.scalar(epsilon_name);
    // Epsilon must be a constant scalar that is finite and positive; zero, negative, NaN or
    // infinite values stop the match.
    if (!epsilon || !std::isfinite(*epsilon) || *epsilon <= 0.0F) return std::nullopt;
    found.epsilon = *epsilon;
    found.retired.push_back(*add_position);
    const std::optional<std::size_t> sqrt_position = only_reader(add.output(0));
    if (!sqrt_position || !is(node(*sqrt_position), "Sqrt", 1)) return std::nullopt;
    found.retired.push_back(*sqrt_position);
    const std::string& deviation = node(*sqrt_position).output(0);

    // d / deviation, or d * Reciprocal(deviation)
    const onnx::NodeProto& divide = node(divide_position);
    if (is(divide, "Div", 2)) {
      // The Sqrt output must go only to this Div, and only as its denominator.
      if (divide.input(0) != d || divide.input(1) != deviation || only_reader(deviation) != divide_position) {
        return std::nullopt;
      }
    } else if (is(divide, "Mul", 2)) {
      const std::optional<std::size_t> reciprocal_position = only_reader(deviation);
      // In the Mul form the Sqrt output must feed a single Reciprocal, whose result is multiplied
      // by d in either operand order.
      if (!reciprocal_position || !is(node(*reciprocal_position), "Reciprocal", 1)) return std::nullopt;
      const std::string& inverse = node(*reciprocal_position).output(0);
      const bool operands = (divide.input(0) == d && divide.input(1) == inverse) ||
                            (divide.input(1) == d && divide.input(0) == inverse);
      if (!operands || only_reader(inverse) != divide_position) return std::nullopt;
      found.retired.push_back(*reciprocal_position);
    } else {
      return std::nullopt;
    }
    // The division is not retired; its node is rewritten and keeps its output name, so downstream
    // readers stay connected.
    found.last = divide_position;
    return found;
  }

 private:
  [[nodiscard]] const onnx::NodeProto& node(std::size_t position) const {
    // Positions come from counting graph nodes, so they fit the int that protobuf indexes with.
    return graph_.node(static_cast<int>(position));
  }

  // A node of the type with `inputs` inputs (any number for 0) and one output.
  [[nodiscard]] static bool is(const onnx::NodeProto& node, std::string_view op_type, int inputs) {
    // Also requires the default domain and exactly one output.
    return in_default_domain(node) && node.op_type() == op_type && (inputs == 0 || node.input_size() == inputs) &&
           node.output_size() == 1;
  }

  [[nodiscard]] bool near(const std::string& name, float value) const {
    const std::optional<float> scalar = lookup_.scalar(name);
    // Exact float comparison, with no tolerance.
    return scalar && *scalar == value;
  }

  // The one node reading the value, which is no graph output.
  [[nodiscard]] std::optional<std::size_t> only_reader(const std::string& name) const {
    const std::vector<std::size_t>& readers = lookup_.consumers(name);
    if (readers.size() != 1 || lookup_.graph_output(name)) return std::nullopt;
    return readers.front();
  }

  // A ReduceMean over the last axis of a rank-`rank` tensor that keeps it.
  [[nodiscard]] bool reduces_last(const onnx::NodeProto& mean, std::size_t rank) const {
    std::optional<std::vector<std::int64_t>> axes;
    for (const onnx::AttributeProto& attribute : mean.attribute()) {
      // keepdims must be absent or 1, and noop_with_empty_axes absent or 0; any other value
      // refuses the node.
      if (attribute.name() == "keepdims" && attribute.i() != 1) return false;
      if (attribute.name() == "axes") axes = std::vector<std::int64_t>(attribute.ints().begin(), attribute.ints().end());
      if (attribute.name() == "noop_with_empty_axes" && attribute.i() != 0) return false;
    }
    // Axes given both as an attribute and as an input refuse the node; an empty second input name
    // means there is no axes input.
    if (mean.input_size() > 1 && !mean.input(1).empty()) {
      if (axes) return false;
      axes = lookup_.ints(mean.input(1));
    }
    const auto signed_rank = static_cast<std::int64_t>(rank);
    // Exactly one axis, naming the last: for rank 4, {-1} or {3} pass, while {-1, 3} or {2} fail.
    // No axes at all also fails.
    return axes && axes->size() == 1 && (axes->front() == -1 || axes->front() == signed_rank - 1);
  }

  const onnx::GraphProto& graph_;
  const GraphLookup lookup_;
};

}  // namespace

Rewrites rewrite_layer_norms(onnx::ModelProto& model) {
  onnx::GraphProto& graph = *model.mutable_graph();
  std::vector<Match> matches;
  {
    // The matcher and its lookup are built over the unchanged graph and are destroyed before the
    // loop below edits nodes.
    const Matcher matcher(graph);
    for (std::size_t position = 0; position < static_cast<std::size_t>(graph.node_size()); ++position) {
      const onnx::NodeProto& node = graph.node(static_cast<int>(position));
      if (!in_default_domain(node) || node.op_type() != "ReduceMean") continue;
      if (std::optional<Match> match = matcher.match(position)) matches.push_back(std::move(*match));
    }
  }
  // A ReduceMean of the first group's square is no start of another: each
  // match starts at its first mean and retires the second, so none overlap.
  Rewrites rewrites;
  for (const Match& match : matches) {
    onnx::NodeProto& last = *graph.mutable_node(static_cast<int>(match.last));
    // The last node is recorded with its original op type and no owner; the retired nodes below
    // are recorded with match.last as the node they were folded into.
    rewrites.nodes.push_back(RewrittenNode{match.last, last.op_type(), std::nullopt});
    // Copied, not referenced, because clear_output below destroys the string.
    const std::string output = last.output(0);
    last.clear_input();
    last.clear_output();
    last.clear_attribute();
    // Clearing the domain puts the node in the default domain, where LayerNormalization is
    // defined.
    last.clear_domain();
    last.set_op_type("LayerNormalization");
    last.add_input(match.input);
    last.add_output(output);
    onnx::AttributeProto& axis = *last.add_attribute();
    axis.set_name("axis");
    axis.set_type(onnx::AttributeProto_AttributeType_INT);
    // Axis -1 matches the last-axis reduction the matcher required.
    axis.set_i(-1);
    onnx::AttributeProto& epsilon = *last.add_attribute();
    epsilon.set_name("epsilon");
    epsilon.set_type(onnx::AttributeProto_AttributeType_FLOAT);
    epsilon.set_f(match.epsilon);
    for (const std::size_t position : match.retired) {
      // The op type is read before retire runs on the node.
      rewrites.nodes.push_back(RewrittenNode{position, graph.node(static_cast<int>(position)).op_type(), match.last});
      retire(*graph.mutable_node(static_cast<int>(position)));
    }
  }
  // Records from different matches interleave by position, so sorting puts them back in node
  // order.
  std::sort(rewrites.nodes.begin(), rewrites.nodes.end(),
            [](const RewrittenNode& a, const RewrittenNode& b) { return a.node < b.node; });
  return rewrites;
}

}  // namespace tessal_onnx::detail
