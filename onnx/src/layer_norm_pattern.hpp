#pragma once

// Layer norm as exporters spell it out below opset 17: over the last axis,
//   d = x - ReduceMean(x);  y = d / Sqrt(ReduceMean(d ^ 2) + epsilon)
// with the square as Pow(d, 2) or Mul(d, d), and the division as a Div or as
// a Reciprocal and a Mul; ReduceMean takes its axes as an attribute or, from
// opset 18, as a constant input. The group's last node is rewritten into a
// LayerNormalization of x with that epsilon (the scale and bias that follow
// stay the nodes they are); the others are retired into it. A group whose
// intermediate values are read outside it is left as it is.

#include <onnx/onnx_pb.h>

#include "rewrites.hpp"

namespace tessal_onnx::detail {

[[nodiscard]] Rewrites rewrite_layer_norms(onnx::ModelProto& model);

}  // namespace tessal_onnx::detail
