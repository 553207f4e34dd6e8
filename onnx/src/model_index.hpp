#pragma once

// Lookups over one ONNX graph, built once per import: constants, value types,
// producers and consumers by value name.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <onnx/onnx_pb.h>

namespace tessal_onnx::detail {

struct Constant {
  const onnx::TensorProto* tensor = nullptr;
  std::size_t order = 0;  // initializers first in model order, then Constant nodes in node order
  bool in_model = true;   // false for a tensor the index made from a value_float(s) or value_int(s) attribute
};

class ModelIndex {
 public:
  explicit ModelIndex(const onnx::GraphProto& graph);
  ModelIndex(const ModelIndex&) = delete;
  ModelIndex& operator=(const ModelIndex&) = delete;

  [[nodiscard]] const onnx::GraphProto& graph() const { return graph_; }
  [[nodiscard]] const Constant* constant(const std::string& name) const;
  // The value's type as the model or shape inference states it.
  [[nodiscard]] const onnx::TypeProto* type(const std::string& name) const;
  [[nodiscard]] std::optional<std::size_t> producer(const std::string& name) const;
  // The one node that reads the value, when exactly one reading exists and the
  // value is no graph output.
  [[nodiscard]] std::optional<std::size_t> sole_consumer(const std::string& name) const;
  // Read by some node or a graph output.
  [[nodiscard]] bool used(const std::string& name) const;
  // The single float value of a one-element float constant.
  [[nodiscard]] std::optional<float> scalar(const std::string& name) const;

 private:
  const onnx::GraphProto& graph_;
  std::deque<onnx::TensorProto> made_constants_;  // Constant nodes given by value_float(s) or value_int(s)
  std::unordered_map<std::string, Constant> constants_;
  std::unordered_map<std::string, const onnx::TypeProto*> types_;
  std::unordered_map<std::string, std::size_t> producers_;
  std::unordered_map<std::string, std::size_t> reading_counts_;
  std::unordered_map<std::string, std::size_t> first_readers_;
  std::unordered_set<std::string> graph_outputs_;
};

}  // namespace tessal_onnx::detail
