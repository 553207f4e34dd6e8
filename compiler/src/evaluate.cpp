#include "tessal_compiler/evaluate.hpp"

namespace tessal_compiler {

std::expected<TensorValues, CompileError> evaluate(const Graph& graph, std::span<const std::span<const float>> values,
                                                   const EvaluateOptions& options) {
  (void)graph;
  (void)values;
  (void)options;
  return std::unexpected(CompileError::graph("host evaluation is not implemented yet"));
}

}  // namespace tessal_compiler
