#pragma once

// Translates a checked, shape-inferred ONNX graph into a Tessal graph.

#include <cstdint>
#include <expected>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import.hpp"

namespace tessal_onnx::detail {

// `problems` found before the nodes were read (options naming no dimension)
// are reported together with those of the graph.
[[nodiscard]] std::expected<ImportResult, ImportError> translate_model(const onnx::ModelProto& model,
                                                                       const ImportOptions& options,
                                                                       std::int64_t opset,
                                                                       std::vector<ImportProblem> problems);

}  // namespace tessal_onnx::detail
