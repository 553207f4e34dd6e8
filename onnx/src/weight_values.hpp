#pragma once

// The values of the weights an import makes from the model's constants.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include <onnx/onnx_pb.h>

namespace tessal_onnx::detail {

// What the import result's weight values point into: the parsed model itself,
// and the values computed from its constants.
struct WeightStorage {
  onnx::ModelProto model;
  std::deque<std::vector<float>> computed;
};

// How a weight reads a constant.
struct WeightRead {
  std::vector<std::uint64_t> shape;  // the weight's shape
  bool reciprocal = false;           // the weight holds 1 / value
};

// The values of a weight read from the float constant `tensor`: a view of its
// data when the weight is the constant as stored (`viewable` says whether the
// tensor lives as long as `storage`), otherwise the constant broadcast to the
// weight's shape (aligned to the right, as ONNX broadcasts; extents of 1 that
// the weight's rank has no room for are dropped) and inverted for a divisor,
// kept in `storage`. Empty when the data cannot be read (external data, or
// data that does not match its shape) or does not broadcast to the shape.
[[nodiscard]] std::span<const float> weight_values(const onnx::TensorProto& tensor, bool viewable,
                                                   const WeightRead& read, WeightStorage& storage);

}  // namespace tessal_onnx::detail
