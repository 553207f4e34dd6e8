#pragma once

// GELU written out with Erf, as exporters emit it before opset 20:
//   x * 0.5 * (1 + Erf(x / sqrt(2)))
// with the division also written as a product with 1 / sqrt(2), the 0.5
// applied first, last or to the bracket, and either operand order of every
// Add and Mul. Each match becomes one GeluErf operation, the exact GELU it
// spells out. The tanh approximation written out,
//   x * 0.5 * (1 + Tanh(0.7978846 * (x + 0.044715 * (x * (x * x)))))
// with the same groupings of the bracket, x and 0.5, becomes one Gelu when
// its two constants are Gelu's own, as f32, exactly.

#include <cstddef>
#include <string>
#include <vector>

#include "model_index.hpp"

namespace tessal_onnx::detail {

struct GeluMatch {
  std::string input;               // x
  std::size_t output_node = 0;     // the node that produces the GELU's value
  std::vector<std::size_t> nodes;  // every node of the pattern, in node order
  bool tanh = false;               // the tanh approximation (Gelu), else exact (GeluErf)
};

// Every match, in node order of their Erf and Tanh nodes. The inner values of a match
// are read by nothing outside it.
[[nodiscard]] std::vector<GeluMatch> find_gelu_patterns(const ModelIndex& index);

}  // namespace tessal_onnx::detail
