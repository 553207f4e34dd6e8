/*
 * Lowers a model of a newer default-domain opset to the opset `known` that the rest of the import
 * reads. ReduceMean axes given as a constant input become an axes attribute, and Split loses
 * num_outputs. The default-domain opset entries are set to known, and the IR version is capped.
 * All ReduceMean nodes are checked before any is changed, so a model with a refused ReduceMean
 * comes back unchanged along with its problems.
 */
#include "opset_bridge.hpp"

#include <algorithm>
#include <string>

#include "rewrites.hpp"

namespace tessal_onnx::detail {

namespace {

// The IR version of models of the library's newest opset.
constexpr std::int64_t known_ir_version = 8;

// Ties a message to the node's position, name and op type.
[[nodiscard]] ImportProblem node_problem(std::size_t position, const onnx::NodeProto& node, std::string message) {
  return ImportProblem{
      .node = position, .node_name = node.name(), .op_type = node.op_type(), .message = std::move(message)};
}

}  // namespace

std::vector<ImportProblem> bridge_opset(onnx::ModelProto& model, std::int64_t known) {
  std::vector<ImportProblem> problems;
  onnx::GraphProto& graph = *model.mutable_graph();
  // Node positions paired with the constant axes read for them, collected while the lookup exists
  // and applied afterwards.
  std::vector<std::pair<int, std::vector<std::int64_t>>> axes_given;
  {
    // The lookup lives only in this block, over the graph as it is before any edit.
    const GraphLookup lookup(graph);
    for (int position = 0; position < graph.node_size(); ++position) {
      const onnx::NodeProto& node = graph.node(position);
      if (!in_default_domain(node) || node.op_type() != "ReduceMean") continue;
      const bool empty_is_noop = std::any_of(node.attribute().begin(), node.attribute().end(), [](const auto& a) {
        return a.name() == "noop_with_empty_axes" && a.i() != 0;
      });
      // Without an axes input the node stays as it is, unless noop_with_empty_axes is set: then it
      // reduces nothing and is reported.
      if (node.input_size() < 2 || node.input(1).empty()) {
        if (empty_is_noop) {
          problems.push_back(node_problem(static_cast<std::size_t>(position), node,
                                          "ReduceMean that reduces nothing cannot be imported"));
        }
        continue;
      }
      const std::optional<std::vector<std::int64_t>> axes = lookup.ints(node.input(1));
      // Axes that are not a constant list of ints cannot become an attribute.
      if (!axes) {
        problems.push_back(node_problem(static_cast<std::size_t>(position), node,
                                        "ReduceMean takes its axes from a non-constant tensor; export at opset 17, "
                                        "where they are an attribute"));
        continue;
      }
      axes_given.emplace_back(position, *axes);
    }
  }
  // Any problem returns before the edits, leaving the model untouched.
  if (!problems.empty()) return problems;
  for (auto& [position, axes] : axes_given) {
    onnx::NodeProto& node = *graph.mutable_node(position);
    // Removes the axes input and anything after it, keeping only the data input.
    node.mutable_input()->DeleteSubrange(1, node.input_size() - 1);
    auto& attributes = *node.mutable_attribute();
    attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                    [](const onnx::AttributeProto& a) { return a.name() == "noop_with_empty_axes"; }),
                     attributes.end());
    // The attribute lists the same axes in the same order, e.g. a constant [-1] becomes axes =
    // [-1].
    onnx::AttributeProto& attribute = *node.add_attribute();
    attribute.set_name("axes");
    attribute.set_type(onnx::AttributeProto_AttributeType_INTS);
    for (const std::int64_t axis : axes) attribute.add_ints(axis);
  }
  for (onnx::NodeProto& node : *graph.mutable_node()) {
    if (!in_default_domain(node) || node.op_type() != "Split") continue;
    // Equal parts by the number of outputs is opset 13's default.
    auto& attributes = *node.mutable_attribute();
    attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                    [](const onnx::AttributeProto& a) { return a.name() == "num_outputs"; }),
                     attributes.end());
  }
  for (onnx::OperatorSetIdProto& entry : *model.mutable_opset_import()) {
    // Only default-domain entries change; other domains keep their versions.
    if (entry.domain().empty() || entry.domain() == "ai.onnx") entry.set_version(known);
  }
  // Caps the IR version at 8: IR 9 becomes 8, and IR 7 stays 7.
  model.set_ir_version(std::min<std::int64_t>(model.ir_version(), known_ir_version));
  return problems;
}

}  // namespace tessal_onnx::detail
