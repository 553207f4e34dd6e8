#pragma once

// Axes of extent 1, which move and appear without moving any data: a
// Transpose that keeps the order of the axes longer than 1, and an Unsqueeze
// or Squeeze of an activation, are Reshapes. Exporters write them around the
// batch axis of a batch of one ([1, S, H] to [S, 1, H] and back).
//
// Each such node is rewritten in place into a Reshape to its output shape,
// read from an int64 initializer added for it; the node keeps its name and
// output, and the translation imports it as any Reshape. Rewriting runs in
// rounds with shapes inferred again in between, so that a chain of them finds
// every input's shape.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import_error.hpp"
#include "tessal_onnx/import_record.hpp"

namespace tessal_onnx::detail {

struct ReshapedNode {
  std::size_t node = 0;  // position in the graph
  std::string op_type;   // as the model wrote it
};

// Rewrites every such node whose input's shape is known and returns them in
// node order; a Squeeze of an axis longer than 1, or an Unsqueeze or Squeeze
// naming an axis out of range or twice, is reported, one problem per node.
[[nodiscard]] std::expected<std::vector<ReshapedNode>, ImportError> reshape_unit_axes(onnx::ModelProto& model);

// Gives the rewritten nodes of `record` back their own op types.
void record_reshapes(const std::vector<ReshapedNode>& reshaped, ImportRecord& record);

}  // namespace tessal_onnx::detail
