#pragma once

#include <string>
#include <utility>

#include "tessal_onnx/import_error.hpp"

namespace tessal_onnx::detail {

// A problem about the model, an input or an option rather than a node.
[[nodiscard]] inline ImportProblem model_problem(std::string message) {
  return ImportProblem{.node = {}, .node_name = {}, .op_type = {}, .message = std::move(message)};
}

[[nodiscard]] inline ImportError single_problem(ImportError::Kind kind, std::string message) {
  return ImportError{kind, {model_problem(std::move(message))}};
}

}  // namespace tessal_onnx::detail
