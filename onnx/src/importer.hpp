#pragma once

// Translates a checked, shape-inferred ONNX graph into a Tessal graph.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import.hpp"
#include "weight_values.hpp"

namespace tessal_onnx::detail {

// `problems` found before the nodes were read (options naming no dimension)
// are reported together with those of the graph. The weights' values point
// into `storage`, whose model is the one translated.
[[nodiscard]] std::expected<ImportResult, ImportError> translate_model(std::shared_ptr<WeightStorage> storage,
                                                                       const ImportOptions& options,
                                                                       std::int64_t opset,
                                                                       std::vector<ImportProblem> problems);

}  // namespace tessal_onnx::detail
