#pragma once

// The model-level steps of an import, each giving one clear problem: reading
// the bytes, the operator set, the ONNX checker and shape inference.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import.hpp"

namespace tessal_onnx::detail {

// Parses the bytes, telling a truncated model from bytes that are no ONNX model.
[[nodiscard]] std::expected<onnx::ModelProto, ImportError> parse_model(std::span<const std::byte> bytes);

// The default domain's opset, which must lie in `supported`.
[[nodiscard]] std::expected<std::int64_t, ImportError> default_opset(const onnx::ModelProto& model,
                                                                     OpsetRange supported);

[[nodiscard]] std::expected<void, ImportError> run_checker(const onnx::ModelProto& model);

// Gives every symbolic dimension named in `options` its extent, in the graph's
// inputs, outputs and value infos. Returns a problem for every option that
// names no dimension of the graph, or gives an extent of 0.
[[nodiscard]] std::vector<ImportProblem> fix_dimensions(onnx::ModelProto& model, const ImportOptions& options);

// Adds the shapes ONNX infers to the graph's value infos; `through_folding`
// between rounds of constant folding.
[[nodiscard]] std::expected<void, ImportError> infer_shapes(onnx::ModelProto& model, bool through_folding = false);

}  // namespace tessal_onnx::detail
