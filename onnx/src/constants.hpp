#pragma once

// Values of constant tensors: initializers and the outputs of Constant nodes.
// The importer reads only small ones (shapes, scalars, layer-norm scales);
// weights are never copied.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <onnx/onnx_pb.h>

namespace tessal_onnx::detail {

// The extents as stored, outermost first; empty for a scalar.
[[nodiscard]] std::vector<std::uint64_t> constant_shape(const onnx::TensorProto& tensor);

// The values of a float32 tensor stored in the model, or nothing for another
// type, data kept outside the model, or data that does not match the shape.
[[nodiscard]] std::optional<std::vector<float>> float_values(const onnx::TensorProto& tensor);

// The values of an int64 tensor, on the same terms.
[[nodiscard]] std::optional<std::vector<std::int64_t>> int64_values(const onnx::TensorProto& tensor);

// The values of a bool tensor, 0 or 1, on the same terms.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> bool_values(const onnx::TensorProto& tensor);

// The tensor a Constant node produces: its `value` attribute in place, or a
// tensor made in `made` from a value_float(s) or value_int(s) attribute; null
// for a sparse or string value.
[[nodiscard]] const onnx::TensorProto* constant_node_value(const onnx::NodeProto& node,
                                                          std::deque<onnx::TensorProto>& made);

}  // namespace tessal_onnx::detail
