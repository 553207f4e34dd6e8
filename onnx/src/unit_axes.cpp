/*
 * Rewrites Transpose, Unsqueeze and Squeeze nodes that only add, drop or move axes of extent 1
 * into Reshape nodes that read their target extents from a new int64 initializer.
 * reshape_unit_axes works in rounds: a Round indexes the graph's constants, known types and taken
 * names, decides an Outcome for every node, and stops the import with every Problem found in that
 * round. Otherwise the rewrites are applied and shape inference runs again, because a rewrite can
 * make further shapes known; rounds repeat until none rewrites a node. record_reshapes then writes
 * each rewritten node's earlier op type into an ImportRecord by node position.
 */
#include "unit_axes.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "attributes.hpp"
#include "constants.hpp"
#include "model_reader.hpp"

namespace tessal_onnx::detail {

namespace {

using Extents = std::vector<std::int64_t>;

// Wrapped in a struct so the Outcome variant can tell a problem from the other alternatives.
struct Problem {
  std::string message;
};

// What a node becomes: nothing (left as it is), a Reshape to these extents, or a problem.
using Outcome = std::variant<std::monostate, Extents, Problem>;

// Formats as "[1, 4]", or "[]" for rank 0.
[[nodiscard]] std::string extents_text(const Extents& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Whether `permutation` is one of the axes of a rank-`rank` tensor.
[[nodiscard]] bool is_permutation(const std::vector<std::int64_t>& permutation, std::size_t rank) {
  // False when the size differs from the rank, or when any axis is out of range or repeated.
  if (permutation.size() != rank) return false;
  std::vector<bool> seen(rank, false);
  for (const std::int64_t axis : permutation) {
    if (axis < 0 || static_cast<std::size_t>(axis) >= rank || seen[static_cast<std::size_t>(axis)]) return false;
    seen[static_cast<std::size_t>(axis)] = true;
  }
  return true;
}

// A Transpose that keeps the axes longer than 1 in their order gives the
// same elements in the same order: a Reshape to the permuted extents.
[[nodiscard]] Outcome transpose(const onnx::NodeProto& node, const Extents& input) {
  // If perm appears more than once, the last one wins; without it, the axes are reversed.
  std::vector<std::int64_t> permutation;
  bool given = false;
  for (const onnx::AttributeProto& attribute : node.attribute()) {
    if (attribute.name() != "perm") continue;
    permutation.assign(attribute.ints().begin(), attribute.ints().end());
    given = true;
  }
  if (!given) {
    for (std::size_t axis = input.size(); axis > 0; --axis) permutation.push_back(static_cast<std::int64_t>(axis - 1));
  }
  // An invalid permutation leaves the node unchanged.
  if (!is_permutation(permutation, input.size())) return std::monostate{};  // the translation reports it
  Extents output;
  std::optional<std::int64_t> last_moved;
  // Axes of extent 1 may move freely; the others must keep rising order. Example: input [1,4,1,8]
  // with perm {1,0,3,2} gives [4,1,8,1], moving axes 1 then 3, so it becomes a Reshape. Perm
  // {3,2,1,0} puts 8 before 4, so the node is left alone.
  for (const std::int64_t axis : permutation) {
    const std::int64_t extent = input[static_cast<std::size_t>(axis)];
    output.push_back(extent);
    if (extent == 1) continue;
    if (last_moved && *last_moved > axis) return std::monostate{};
    last_moved = axis;
  }
  return output;
}

[[nodiscard]] std::optional<Extents> axes_of(const onnx::NodeProto& node,
                                             const std::unordered_map<std::string, const onnx::TensorProto*>& constants,
                                             bool& present) {
  // `present` is true only when the second input is named. An absent axes input gives empty
  // extents; a named one that is not a known constant gives nothing, so the node stays.
  present = node.input_size() > 1 && !node.input(1).empty();
  if (!present) return Extents{};
  const auto found = constants.find(node.input(1));
  if (found == constants.end()) return std::nullopt;
  return int64_values(*found->second);
}

[[nodiscard]] Outcome unsqueeze(const Extents& input, const Extents& axes) {
  // Axes resolve against the result's rank. Example: input [4,8] with axes {0,-1} has rank 4,
  // inserts at 0 and 3, and gives [1,4,8,1].
  const std::size_t rank = input.size() + axes.size();
  std::vector<bool> inserted(rank, false);
  for (const std::int64_t axis : axes) {
    const std::optional<std::size_t> resolved = resolve_axis(axis, rank);
    if (!resolved) {
      return Problem{"Unsqueeze axis " + std::to_string(axis) + " is out of range for a rank-" + std::to_string(rank) +
                     " result"};
    }
    // Refusing repeats keeps the count of inserted axes equal to axes.size(), so `next` never runs
    // past the input.
    if (inserted[*resolved]) return Problem{"Unsqueeze names axis " + std::to_string(*resolved) + " twice"};
    inserted[*resolved] = true;
  }
  Extents output;
  std::size_t next = 0;
  for (std::size_t axis = 0; axis < rank; ++axis) output.push_back(inserted[axis] ? 1 : input[next++]);
  return output;
}

// Named axes must have extent 1. Without axes, every extent-1 axis is dropped; for example,
// [1,4,1] gives [4].
[[nodiscard]] Outcome squeeze(const Extents& input, const Extents& axes, bool named) {
  std::vector<bool> dropped(input.size(), false);
  for (const std::int64_t axis : axes) {
    const std::optional<std::size_t> resolved = resolve_axis(axis, input.size());
    if (!resolved) {
      return Problem{"Squeeze axis " + std::to_string(axis) + " is out of range for a rank-" +
                     std::to_string(input.size()) + " tensor"};
    }
    if (dropped[*resolved]) return Problem{"Squeeze names axis " + std::to_string(*resolved) + " twice"};
    if (input[*resolved] != 1) {
      return Problem{"Squeeze of axis " + std::to_string(*resolved) + " of extent " + std::to_string(input[*resolved]) +
                     " in " + extents_text(input)};
    }
    dropped[*resolved] = true;
  }
  if (!named) {
    for (std::size_t axis = 0; axis < input.size(); ++axis) dropped[axis] = input[axis] == 1;
  }
  Extents output;
  for (std::size_t axis = 0; axis < input.size(); ++axis) {
    if (!dropped[axis]) output.push_back(input[axis]);
  }
  return output;
}

class Round {
 public:
  // try_emplace keeps the first entry for a name, so initializers win over Constant nodes, and
  // graph inputs win over value_info and outputs. made_ is a deque, which keeps its elements in
  // place as it grows at an end.
  explicit Round(onnx::GraphProto& graph) : graph_(graph) {
    for (const onnx::TensorProto& initializer : graph.initializer()) {
      constants_.try_emplace(initializer.name(), &initializer);
      names_.insert(initializer.name());
    }
    for (const onnx::ValueInfoProto& value : graph.input()) {
      types_.try_emplace(value.name(), &value.type());
      names_.insert(value.name());
    }
    for (const onnx::ValueInfoProto& value : graph.value_info()) types_.try_emplace(value.name(), &value.type());
    for (const onnx::ValueInfoProto& value : graph.output()) types_.try_emplace(value.name(), &value.type());
    for (const onnx::NodeProto& node : graph.node()) {
      for (const std::string& output : node.output()) names_.insert(output);
      const bool default_domain = node.domain().empty() || node.domain() == "ai.onnx";
      if (default_domain && node.op_type() == "Constant" && node.output_size() == 1) {
        if (const onnx::TensorProto* value = constant_node_value(node, made_)) constants_.try_emplace(node.output(0), value);
      }
    }
  }

  [[nodiscard]] Outcome outcome(const onnx::NodeProto& node) const {
    // Only nodes in the default domain with one output and at least one input are candidates.
    if (!node.domain().empty() && node.domain() != "ai.onnx") return std::monostate{};
    const std::string& type = node.op_type();
    if ((type != "Transpose" && type != "Unsqueeze" && type != "Squeeze") || node.input_size() < 1 ||
        node.output_size() != 1) {
      return std::monostate{};
    }
    // Constants are folded, or read as weights by the translation.
    if (constants_.contains(node.input(0))) return std::monostate{};
    const std::optional<Extents> input = known_shape(node.input(0));
    if (!input) return std::monostate{};
    if (type == "Transpose") return transpose(node, *input);
    bool named = false;
    const std::optional<Extents> axes = axes_of(node, constants_, named);
    if (!axes) return std::monostate{};
    if (type == "Unsqueeze") {
      // An Unsqueeze without an axes input is reported, not left alone.
      if (!named) return Problem{"Unsqueeze has no axes"};
      return unsqueeze(*input, *axes);
    }
    return squeeze(*input, *axes, named);
  }

  // Makes the node a Reshape to `shape`, read from a new initializer.
  void rewrite(onnx::NodeProto& node, const Extents& shape) {
    // The name gets primes appended until it is free. It is recorded at once, so two rewrites in
    // one round cannot clash.
    std::string name = node.output(0) + "/shape";
    while (names_.contains(name)) name += "'";
    names_.insert(name);
    onnx::TensorProto& target = *graph_.add_initializer();
    target.set_name(name);
    target.set_data_type(onnx::TensorProto_DataType_INT64);
    // A 1-D tensor holding one extent per axis of the target.
    target.add_dims(static_cast<std::int64_t>(shape.size()));
    for (const std::int64_t extent : shape) target.add_int64_data(extent);
    // The data name is copied first, because clear_input destroys the string that node.input(0)
    // refers to.
    const std::string data = node.input(0);
    node.clear_input();
    node.add_input(data);
    node.add_input(name);
    // The perm attribute and any domain are cleared so the node is a plain default-domain Reshape.
    node.clear_attribute();
    node.clear_domain();
    node.set_op_type("Reshape");
  }

 private:
  // Only fully static, positive extents count; a symbolic, missing or zero dimension gives
  // nothing.
  [[nodiscard]] std::optional<Extents> known_shape(const std::string& name) const {
    const auto type = types_.find(name);
    if (type == types_.end() || !type->second->has_tensor_type() || !type->second->tensor_type().has_shape()) {
      return std::nullopt;
    }
    Extents shape;
    for (const onnx::TensorShapeProto_Dimension& dimension : type->second->tensor_type().shape().dim()) {
      // Empty tensors are refused by the translation; leave them to it.
      if (!dimension.has_dim_value() || dimension.dim_value() <= 0) return std::nullopt;
      shape.push_back(dimension.dim_value());
    }
    return shape;
  }

  onnx::GraphProto& graph_;
  std::deque<onnx::TensorProto> made_;
  std::unordered_map<std::string, const onnx::TensorProto*> constants_;
  std::unordered_map<std::string, const onnx::TypeProto*> types_;
  std::unordered_set<std::string> names_;
};

}  // namespace

std::expected<std::vector<ReshapedNode>, ImportError> reshape_unit_axes(onnx::ModelProto& model) {
  std::vector<ReshapedNode> reshaped;
  onnx::GraphProto& graph = *model.mutable_graph();
  while (true) {
    // Outcomes are decided before any initializer is added: the round's
    // pointers into the graph's initializers stay valid while it reads them.
    std::vector<std::pair<std::size_t, Extents>> rewrites;
    std::vector<ImportProblem> problems;
    {
      // The reading round lives only in this scope, before any initializer is added.
      const Round round(graph);
      for (std::size_t position = 0; position < static_cast<std::size_t>(graph.node_size()); ++position) {
        const onnx::NodeProto& node = graph.node(static_cast<int>(position));
        Outcome outcome = round.outcome(node);
        if (const Problem* problem = std::get_if<Problem>(&outcome)) {
          problems.push_back(ImportProblem{
              .node = position, .node_name = node.name(), .op_type = node.op_type(), .message = problem->message});
        } else if (Extents* shape = std::get_if<Extents>(&outcome)) {
          rewrites.emplace_back(position, std::move(*shape));
        }
      }
    }
    // Any problem ends the import, carrying every problem found in this round.
    if (!problems.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems)});
    if (rewrites.empty()) break;
    // A fresh round for writing, so names_ includes the initializers added in earlier rounds.
    Round round(graph);
    for (const auto& [position, shape] : rewrites) {
      onnx::NodeProto& node = *graph.mutable_node(static_cast<int>(position));
      // The op type is recorded before the rewrite, so it is the node's earlier type.
      reshaped.push_back(ReshapedNode{position, node.op_type()});
      round.rewrite(node, shape);
    }
    // Inference is run again so the next round can read shapes the rewrites may have made known;
    // its failure is returned.
    if (auto inferred = infer_shapes(model, true); !inferred) return std::unexpected(std::move(inferred.error()));
  }
  // Later rounds can append lower positions. Each node is rewritten at most once, since it is then
  // a Reshape, so positions are unique.
  std::sort(reshaped.begin(), reshaped.end(), [](const ReshapedNode& a, const ReshapedNode& b) { return a.node < b.node; });
  return reshaped;
}

void record_reshapes(const std::vector<ReshapedNode>& reshaped, ImportRecord& record) {
  for (const ReshapedNode& node : reshaped) {
    // Positions past the record's nodes are skipped.
    if (node.node < record.nodes.size()) record.nodes[node.node].op_type = node.op_type;
  }
}

}  // namespace tessal_onnx::detail
