#pragma once

// The model up to named tensors: they become the graph's outputs, and only
// the nodes they depend on stay, with the graph inputs those nodes read.

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import_error.hpp"

namespace tessal_onnx::detail {

// Runs after shape inference, which gives the named tensors their types.
// Returns a problem for every name that is no tensor of the graph.
[[nodiscard]] std::vector<ImportProblem> cut_to_outputs(onnx::ModelProto& model, const std::vector<std::string>& outputs);

}  // namespace tessal_onnx::detail
