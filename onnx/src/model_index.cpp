/*
 * Builds name-keyed tables of constant tensors, value types, producing nodes and readers in one
 * pass over a graph. The query methods answer from these tables without rescanning. Initializers
 * enter the constant table before Constant nodes. The constant, type and producer tables keep the
 * first entry for a name, so a later duplicate never replaces an earlier one.
 */
#include "model_index.hpp"

#include "constants.hpp"

namespace tessal_onnx::detail {

ModelIndex::ModelIndex(const onnx::GraphProto& graph) : graph_(graph) {
  std::size_t order = 0;
  for (const onnx::TensorProto& initializer : graph.initializer()) {
    constants_.try_emplace(initializer.name(), Constant{&initializer, order++});
  }
  // Types come from inputs, then value_info, then outputs; the first one found for a name wins.
  for (const onnx::ValueInfoProto& value : graph.input()) types_.try_emplace(value.name(), &value.type());
  for (const onnx::ValueInfoProto& value : graph.value_info()) types_.try_emplace(value.name(), &value.type());
  for (const onnx::ValueInfoProto& value : graph.output()) {
    types_.try_emplace(value.name(), &value.type());
    graph_outputs_.insert(value.name());
  }
  for (std::size_t position = 0; position < static_cast<std::size_t>(graph.node_size()); ++position) {
    const onnx::NodeProto& node = graph.node(static_cast<int>(position));
    for (const std::string& input : node.input()) {
      if (input.empty()) continue;
      // Counts every reading, including repeats by one node: Mul(a, a) counts a twice, so
      // sole_consumer returns nothing for a.
      if (++reading_counts_[input] == 1) first_readers_[input] = position;
    }
    for (const std::string& output : node.output()) {
      if (!output.empty()) producers_.try_emplace(output, position);
    }
    const bool default_domain = node.domain().empty() || node.domain() == "ai.onnx";
    if (default_domain && node.op_type() == "Constant" && node.output_size() == 1) {
      const std::size_t made = made_constants_.size();
      // made holds the deque's size beforehand; if constant_node_value appended a tensor the size
      // grew and in_model is false, otherwise the tensor lives in the model.
      if (const onnx::TensorProto* value = constant_node_value(node, made_constants_)) {
        constants_.try_emplace(node.output(0), Constant{value, order++, made_constants_.size() == made});
      }
    }
  }
}

const Constant* ModelIndex::constant(const std::string& name) const {
  const auto found = constants_.find(name);
  return found == constants_.end() ? nullptr : &found->second;
}

const onnx::TypeProto* ModelIndex::type(const std::string& name) const {
  const auto found = types_.find(name);
  return found == types_.end() ? nullptr : found->second;
}

std::optional<std::size_t> ModelIndex::producer(const std::string& name) const {
  const auto found = producers_.find(name);
  if (found == producers_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::size_t> ModelIndex::sole_consumer(const std::string& name) const {
  const auto count = reading_counts_.find(name);
  if (count == reading_counts_.end() || count->second != 1 || graph_outputs_.contains(name)) return std::nullopt;
  // at cannot throw here, because every name with a count got a first reader when its count
  // reached 1.
  return first_readers_.at(name);
}

bool ModelIndex::used(const std::string& name) const {
  return reading_counts_.contains(name) || graph_outputs_.contains(name);
}

std::optional<float> ModelIndex::scalar(const std::string& name) const {
  const Constant* found = constant(name);
  if (found == nullptr) return std::nullopt;
  for (const std::int64_t extent : found->tensor->dims()) {
    // Every extent must be 1, so shapes [] and [1, 1] pass and [2] fails; the value count is
    // checked again below.
    if (extent != 1) return std::nullopt;
  }
  const std::optional<std::vector<float>> values = float_values(*found->tensor);
  if (!values || values->size() != 1) return std::nullopt;
  return values->front();
}

}  // namespace tessal_onnx::detail
