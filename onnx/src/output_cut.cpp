/*
 * Trims a model, after shape inference, down to the part that computes a chosen set of tensors.
 * cut_to_outputs first checks each requested name against the tensors the graph produces or types.
 * If any name is unknown, it returns problems and leaves the graph untouched. Otherwise it walks
 * back from the requested tensors through their producers. It keeps those nodes in their original
 * order, plus the graph inputs they read, and makes the requested tensors the graph's only
 * outputs.
 */
#include "output_cut.hpp"

#include <unordered_map>
#include <unordered_set>

#include "problem.hpp"

namespace tessal_onnx::detail {

std::vector<ImportProblem> cut_to_outputs(onnx::ModelProto& model, const std::vector<std::string>& outputs) {
  std::vector<ImportProblem> problems;
  // An empty list keeps the model whole.
  if (outputs.empty()) return problems;
  onnx::GraphProto& graph = *model.mutable_graph();
  std::unordered_map<std::string, const onnx::ValueInfoProto*> values;
  // For each name, the first type found wins, in the order inputs, outputs, value_info.
  for (const onnx::ValueInfoProto& value : graph.input()) values.try_emplace(value.name(), &value);
  for (const onnx::ValueInfoProto& value : graph.output()) values.try_emplace(value.name(), &value);
  for (const onnx::ValueInfoProto& value : graph.value_info()) values.try_emplace(value.name(), &value);
  std::unordered_map<std::string, int> producers;
  for (int position = 0; position < graph.node_size(); ++position) {
    for (const std::string& output : graph.node(position).output()) {
      if (!output.empty()) producers.try_emplace(output, position);
    }
  }

  std::vector<onnx::ValueInfoProto> kept_outputs;
  std::unordered_set<std::string> named;
  for (const std::string& name : outputs) {
    // A name given twice is checked and output once.
    if (!named.insert(name).second) continue;
    const bool produced = producers.contains(name);
    const auto value = values.find(name);
    if (!produced && value == values.end()) {
      problems.push_back(model_problem("--output-tensor " + name + ": the model has no tensor named '" + name + "'"));
    } else if (value == values.end()) {
      onnx::ValueInfoProto untyped;
      untyped.set_name(name);
      kept_outputs.push_back(std::move(untyped));
    } else {
      kept_outputs.push_back(*value->second);
    }
  }
  if (!problems.empty()) return problems;

  // The named tensors' ancestors, walked back from them.
  std::vector<bool> kept(static_cast<std::size_t>(graph.node_size()), false);
  std::unordered_set<std::string> read;
  std::vector<std::string> pending(named.begin(), named.end());
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (!read.insert(name).second) continue;
    const auto producer = producers.find(name);
    // Example: with nodes 0: x→a, 1: a→y, 2: a→z and y requested, y keeps node 1 and a keeps node
    // 0; x has no producer. Node 2 is dropped, and input x stays because it was read. The kept
    // check stops a node with several outputs from having its inputs queued twice.
    if (producer == producers.end() || kept[static_cast<std::size_t>(producer->second)]) continue;
    kept[static_cast<std::size_t>(producer->second)] = true;
    for (const std::string& input : graph.node(producer->second).input()) {
      if (!input.empty()) pending.push_back(input);
    }
  }
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  for (int position = 0; position < graph.node_size(); ++position) {
    if (kept[static_cast<std::size_t>(position)]) *nodes.Add() = std::move(*graph.mutable_node(position));
  }
  graph.mutable_node()->Swap(&nodes);
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
  for (onnx::ValueInfoProto& input : *graph.mutable_input()) {
    // Initializers are not trimmed. A requested tensor that is itself a graph input counts as read
    // and stays an input.
    if (read.contains(input.name())) *inputs.Add() = std::move(input);
  }
  graph.mutable_input()->Swap(&inputs);
  graph.clear_output();
  for (onnx::ValueInfoProto& output : kept_outputs) *graph.add_output() = std::move(output);
  return problems;
}

}  // namespace tessal_onnx::detail
