#include "tessal_onnx/import_record.hpp"

#include "tessal_exchange/debug_text.hpp"

namespace tessal_onnx {

using tessal_exchange::debug_text::StructWriter;

std::ostream& operator<<(std::ostream& out, const Widening& widening) {
  StructWriter(out, "Widening")
      .field("constant", widening.constant)
      .field("constant_shape", widening.constant_shape)
      .field("weight", widening.weight)
      .field("shape", widening.shape)
      .field("reciprocal", widening.reciprocal);
  return out;
}

std::ostream& operator<<(std::ostream& out, const DerivedWeight& derived) {
  StructWriter(out, "DerivedWeight")
      .field("name", derived.name)
      .field("constant", derived.constant)
      .field("how", derived.how)
      .field("shape", derived.shape);
  return out;
}

std::ostream& operator<<(std::ostream& out, NodeFate fate) {
  switch (fate) {
    case NodeFate::Imported: return out << "Imported";
    case NodeFate::Folded: return out << "Folded";
    case NodeFate::PassedThrough: return out << "PassedThrough";
  }
  return out << "NodeFate(" << static_cast<unsigned>(fate) << ')';
}

std::ostream& operator<<(std::ostream& out, const NodeRecord& node) {
  StructWriter(out, "NodeRecord")
      .field("name", node.name)
      .field("op_type", node.op_type)
      .field("fate", node.fate)
      .field("ops", node.ops);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ImportRecord& record) {
  StructWriter(out, "ImportRecord")
      .field("graph_name", record.graph_name)
      .field("producer", record.producer)
      .field("ir_version", record.ir_version)
      .field("opset", record.opset)
      .field("dimensions", record.dimensions)
      .field("squeeze_batch", record.squeeze_batch)
      .field("nodes", record.nodes)
      .field("widenings", record.widenings)
      .field("derived_weights", record.derived_weights);
  return out;
}

}  // namespace tessal_onnx
