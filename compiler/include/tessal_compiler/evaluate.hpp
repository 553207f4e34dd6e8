#pragma once

#include <expected>
#include <span>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/graph.hpp"

namespace tessal_compiler {

struct EvaluateOptions {
  bool all_tensors = false;  // keep every tensor's value, not only the graph's outputs
};

// The f32 values of a graph's tensors in row-major order, indexed by tensor id.
// An entry is empty when the tensor was not kept.
using TensorValues = std::vector<std::vector<float>>;

// Evaluates `graph` on the host in strict single precision, each operation by
// the rules of the host reference (rounded after each operation, no fused
// multiply-add, sums in ascending index order), so that each kind gives the
// same bits as the reference's building block on the same data.
//
// `values` is indexed by tensor id and gives every input and weight tensor its
// elements (row-major, as many as its shape holds); entries of other tensors
// are ignored. Fails with CompileError::Graph naming the tensor when a value is
// missing or has the wrong element count, and with the check_shapes message for
// an inconsistent graph.
[[nodiscard]] std::expected<TensorValues, CompileError> evaluate(const Graph& graph,
                                                                 std::span<const std::span<const float>> values,
                                                                 const EvaluateOptions& options = {});

}  // namespace tessal_compiler
