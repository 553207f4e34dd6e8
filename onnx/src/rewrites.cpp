/*
 * Provides the helpers the rewriting passes share: the default-domain test, emptying a node in
 * place, carrying a pass's Rewrites into the import record, and GraphLookup. GraphLookup indexes a
 * graph once in its constructor: constants, each tensor's producer and readers, declared types,
 * and graph outputs. Its queries then answer from those maps alone, so it is built before a pass
 * changes the graph.
 */
#include "rewrites.hpp"

#include <algorithm>

#include "constants.hpp"

namespace tessal_onnx::detail {

// Nodes with an empty domain or "ai.onnx" are standard ONNX operators.
bool in_default_domain(const onnx::NodeProto& node) { return node.domain().empty() || node.domain() == "ai.onnx"; }

// The node keeps its position but computes nothing: it becomes a Constant with no inputs, outputs
// or attributes.
void retire(onnx::NodeProto& node) {
  node.clear_input();
  node.clear_output();
  node.clear_attribute();
  node.clear_domain();
  node.set_op_type("Constant");
}

void record_rewrites(const Rewrites& rewrites, ImportRecord& record) {
  for (const RewrittenNode& node : rewrites.nodes) {
    // Positions outside the record are skipped.
    if (node.node >= record.nodes.size()) continue;
    NodeRecord& entry = record.nodes[node.node];
    // The record keeps the op type the node had before the rewrite.
    entry.op_type = node.op_type;
    if (node.into && *node.into < record.nodes.size()) {
      entry.fate = NodeFate::Folded;
      // A folded node is marked Folded and takes a copy of the ops recorded for the node it was
      // folded into.
      entry.ops = record.nodes[*node.into].ops;
    }
  }
  record.derived_weights.insert(record.derived_weights.end(), rewrites.weights.begin(), rewrites.weights.end());
}

GraphLookup::GraphLookup(const onnx::GraphProto& graph) {
  // For each name, the first entry wins: initializers before Constant nodes, and types from
  // inputs, then value_info, then outputs.
  for (const onnx::TensorProto& initializer : graph.initializer()) constants_.try_emplace(initializer.name(), &initializer);
  for (const onnx::ValueInfoProto& value : graph.input()) types_.try_emplace(value.name(), &value.type());
  for (const onnx::ValueInfoProto& value : graph.value_info()) types_.try_emplace(value.name(), &value.type());
  for (const onnx::ValueInfoProto& value : graph.output()) {
    types_.try_emplace(value.name(), &value.type());
    outputs_.emplace(value.name(), true);
  }
  for (std::size_t position = 0; position < static_cast<std::size_t>(graph.node_size()); ++position) {
    const onnx::NodeProto& node = graph.node(static_cast<int>(position));
    for (const std::string& input : node.input()) {
      if (input.empty()) continue;
      std::vector<std::size_t>& readers = consumers_[input];
      // Positions only rise, so checking the last entry is enough to list a node that reads the
      // same tensor twice only once.
      if (readers.empty() || readers.back() != position) readers.push_back(position);
    }
    for (const std::string& output : node.output()) {
      // The first node to produce a name is kept; empty names mark absent outputs.
      if (!output.empty()) producers_.try_emplace(output, position);
    }
    if (in_default_domain(node) && node.op_type() == "Constant" && node.output_size() == 1) {
      if (const onnx::TensorProto* value = constant_node_value(node, made_)) constants_.try_emplace(node.output(0), value);
    }
    // Exporters pass one stored tensor to a second parameter equal to it
    // through Identity: its output is that constant. Nodes come in order, so
    // a chain of them resolves.
    if (in_default_domain(node) && node.op_type() == "Identity" && node.input_size() == 1 &&
        node.output_size() == 1 && !node.output(0).empty()) {
      // Because nodes are visited in order, an Identity placed before the node it copies is not
      // resolved.
      if (const onnx::TensorProto* value = constant(node.input(0))) constants_.try_emplace(node.output(0), value);
    }
  }
}

const onnx::TensorProto* GraphLookup::constant(const std::string& name) const {
  const auto found = constants_.find(name);
  return found == constants_.end() ? nullptr : found->second;
}

std::optional<std::size_t> GraphLookup::producer(const std::string& name) const {
  const auto found = producers_.find(name);
  if (found == producers_.end()) return std::nullopt;
  return found->second;
}

const std::vector<std::size_t>& GraphLookup::consumers(const std::string& name) const {
  const auto found = consumers_.find(name);
  // An unread tensor gets a reference to an empty list held by the lookup.
  return found == consumers_.end() ? none_ : found->second;
}

std::optional<std::vector<std::int64_t>> GraphLookup::shape(const std::string& name) const {
  // A constant's shape comes from its dims, even when a type is also declared for it.
  if (const onnx::TensorProto* tensor = constant(name)) {
    return std::vector<std::int64_t>(tensor->dims().begin(), tensor->dims().end());
  }
  const auto found = types_.find(name);
  if (found == types_.end() || !found->second->has_tensor_type() || !found->second->tensor_type().has_shape()) {
    return std::nullopt;
  }
  std::vector<std::int64_t> extents;
  for (const onnx::TensorShapeProto_Dimension& dimension : found->second->tensor_type().shape().dim()) {
    // A symbolic, missing or non-positive extent makes the whole shape unknown.
    if (!dimension.has_dim_value() || dimension.dim_value() <= 0) return std::nullopt;
    extents.push_back(dimension.dim_value());
  }
  return extents;
}

std::optional<float> GraphLookup::scalar(const std::string& name) const {
  const onnx::TensorProto* tensor = constant(name);
  if (tensor == nullptr) return std::nullopt;
  const std::optional<std::vector<float>> values = float_values(*tensor);
  // Only a constant holding exactly one value that float_values can read counts as a scalar.
  if (!values || values->size() != 1) return std::nullopt;
  return values->front();
}

std::optional<std::vector<std::int64_t>> GraphLookup::ints(const std::string& name) const {
  const onnx::TensorProto* tensor = constant(name);
  if (tensor == nullptr) return std::nullopt;
  // Returns nullopt when the name is not a constant; otherwise int64_values decides whether the
  // values can be read.
  return int64_values(*tensor);
}

}  // namespace tessal_onnx::detail
