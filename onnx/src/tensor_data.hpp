#pragma once

// The data stored in a model's tensors, checked before anything reads it.
// ONNX's checker and shape inference trust a tensor's data to match its shape
// and copy it by the shape's size: raw data a few bytes short of that is read
// past its end. Data kept in another file would be looked up on the file
// system, so a model that has any is refused instead.

#include <expected>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import_error.hpp"

namespace tessal_onnx::detail {

// Every tensor of the model (initializers, sparse initializers, tensor
// attributes of any node, and those of the graphs inside attributes, functions
// and training information) must hold its data in the model, exactly as much
// as its shape and element type call for: raw data of elements x element size
// bytes, or as many typed values as elements. The first tensor that does not
// is named in a one-line Format error.
[[nodiscard]] std::expected<void, ImportError> check_tensor_data(const onnx::ModelProto& model);

}  // namespace tessal_onnx::detail
