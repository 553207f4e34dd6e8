#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_support/description.hpp"

namespace tessal_onnx {

// A weight made from a constant whose shape or values differ from what the
// operation reads: Tessal's binary operations do not broadcast, so a smaller
// constant operand becomes a weight of the full shape, and a constant divisor
// becomes a weight of its reciprocals that the operation multiplies by.
struct Widening {
  std::string constant;                      // initializer, or output of a Constant node
  std::vector<std::uint64_t> constant_shape;  // as the model stores it; empty for a scalar
  tessal_compiler::TensorId weight;
  std::vector<std::uint64_t> shape;  // the weight's shape
  bool reciprocal = false;           // the weight holds 1 / value

  friend bool operator==(const Widening&, const Widening&) = default;
};

constexpr auto describe(std::type_identity<Widening>) {
  namespace d = tessal_support::description;
  return d::record("Widening", d::field("constant", &Widening::constant),
                   d::field("constant_shape", &Widening::constant_shape), d::field("weight", &Widening::weight),
                   d::field("shape", &Widening::shape), d::field("reciprocal", &Widening::reciprocal));
}

std::ostream& operator<<(std::ostream& out, const Widening& widening);

// A constant computed at import from a constant of the model: a Gemm's B
// transposed or scaled by alpha, its C scaled by beta, or some columns of a
// packed product's weight or bias.
struct DerivedWeight {
  std::string name;      // the constant it became, which the weights read by name
  std::string constant;  // the model's constant it is computed from
  std::string how;       // "transposed", "times 0.5", "columns 32 to 64", joined by ", "
  std::vector<std::uint64_t> shape;

  friend bool operator==(const DerivedWeight&, const DerivedWeight&) = default;
};

constexpr auto describe(std::type_identity<DerivedWeight>) {
  namespace d = tessal_support::description;
  return d::record("DerivedWeight", d::field("name", &DerivedWeight::name),
                   d::field("constant", &DerivedWeight::constant), d::field("how", &DerivedWeight::how),
                   d::field("shape", &DerivedWeight::shape));
}

std::ostream& operator<<(std::ostream& out, const DerivedWeight& derived);

// What became of a node of the model.
enum class NodeFate : std::uint8_t {
  Imported,       // became the operations in `ops`
  Folded,         // part of the operation in `ops` (GELU written out), a Constant whose value is used, or
                  // computed at import from constant operands
  PassedThrough,  // Identity, or Dropout in inference form: its output is its input
};

constexpr auto describe(std::type_identity<NodeFate>) {
  return tessal_support::description::enumeration<NodeFate>("NodeFate", "node fate",
                                                             {"Imported", "Folded", "PassedThrough"});
}

std::ostream& operator<<(std::ostream& out, NodeFate fate);

struct NodeRecord {
  std::string name;  // as in the model; may be empty
  std::string op_type;
  NodeFate fate = NodeFate::Imported;
  std::vector<tessal_compiler::OpId> ops;

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

constexpr auto describe(std::type_identity<NodeRecord>) {
  namespace d = tessal_support::description;
  return d::record("NodeRecord", d::field("name", &NodeRecord::name), d::field("op_type", &NodeRecord::op_type),
                   d::field("fate", &NodeRecord::fate), d::field("ops", &NodeRecord::ops));
}

std::ostream& operator<<(std::ostream& out, const NodeRecord& node);

// What an import did, beside the graph it produced.
struct ImportRecord {
  std::string graph_name;
  std::string producer;  // the model's producer name and version
  std::int64_t ir_version = 0;
  std::int64_t opset = 0;  // of the default ONNX domain
  std::map<std::string, std::uint64_t> dimensions;  // symbolic dimensions as fixed by the caller
  bool squeeze_batch = false;
  std::vector<NodeRecord> nodes;     // one per node of the model, in node order
  std::vector<Widening> widenings;   // in tensor order of their weights
  std::vector<DerivedWeight> derived_weights;  // in node order of the nodes that read them

  friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

constexpr auto describe(std::type_identity<ImportRecord>) {
  namespace d = tessal_support::description;
  return d::record("ImportRecord", d::field("graph_name", &ImportRecord::graph_name),
                   d::field("producer", &ImportRecord::producer), d::field("ir_version", &ImportRecord::ir_version),
                   d::field("opset", &ImportRecord::opset), d::field("dimensions", &ImportRecord::dimensions),
                   d::field("squeeze_batch", &ImportRecord::squeeze_batch), d::field("nodes", &ImportRecord::nodes),
                   d::field("widenings", &ImportRecord::widenings),
                   d::field("derived_weights", &ImportRecord::derived_weights));
}

std::ostream& operator<<(std::ostream& out, const ImportRecord& record);

}  // namespace tessal_onnx
