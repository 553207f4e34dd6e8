#pragma once

// Rewrites of groups of nodes before translation: the spelled-out layer norm
// and the matrix products exporters write (Gemm, packed projections taken
// apart by Slice or Split). A group becomes one node that the translation
// imports, keeping the output of the group's last node; the group's other
// nodes are retired (a Constant with no output, which imports as nothing)
// and recorded as folded into that node's operations.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import_record.hpp"

namespace tessal_onnx::detail {

// The domain of the nodes that only rewrites make.
inline constexpr std::string_view rewrite_domain = "tessal.import";

struct RewrittenNode {
  std::size_t node = 0;  // position in the graph
  std::string op_type;   // as the model wrote it
  // Retired, its work done by the operations of the node at `into`.
  std::optional<std::size_t> into;
};

// What the rewrites did, for the record.
struct Rewrites {
  std::vector<RewrittenNode> nodes;
  std::vector<DerivedWeight> weights;
};

// Turns the node into a Constant with no output, which imports as nothing.
void retire(onnx::NodeProto& node);

// Gives the rewritten nodes of `record` back their own op types, the retired
// ones the fate Folded and the operations of the node that does their work,
// and lists the derived weights.
void record_rewrites(const Rewrites& rewrites, ImportRecord& record);

// Lookups over a graph's nodes by value name, for one rewrite pass.
class GraphLookup {
 public:
  explicit GraphLookup(const onnx::GraphProto& graph);
  GraphLookup(const GraphLookup&) = delete;
  GraphLookup& operator=(const GraphLookup&) = delete;

  // A constant's tensor: an initializer or a Constant node's value.
  [[nodiscard]] const onnx::TensorProto* constant(const std::string& name) const;
  [[nodiscard]] std::optional<std::size_t> producer(const std::string& name) const;
  // The positions of the nodes reading the value, once per reading node.
  [[nodiscard]] const std::vector<std::size_t>& consumers(const std::string& name) const;
  [[nodiscard]] bool graph_output(const std::string& name) const { return outputs_.contains(name); }
  // The extents the model or shape inference states, when all are known.
  [[nodiscard]] std::optional<std::vector<std::int64_t>> shape(const std::string& name) const;
  // The value of a one-element float constant.
  [[nodiscard]] std::optional<float> scalar(const std::string& name) const;
  // The values of an int64 constant.
  [[nodiscard]] std::optional<std::vector<std::int64_t>> ints(const std::string& name) const;

 private:
  std::deque<onnx::TensorProto> made_;
  std::unordered_map<std::string, const onnx::TensorProto*> constants_;
  std::unordered_map<std::string, std::size_t> producers_;
  std::unordered_map<std::string, std::vector<std::size_t>> consumers_;
  std::unordered_map<std::string, const onnx::TypeProto*> types_;
  std::unordered_map<std::string, bool> outputs_;
  std::vector<std::size_t> none_;
};

[[nodiscard]] bool in_default_domain(const onnx::NodeProto& node);

}  // namespace tessal_onnx::detail
