#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "tessal_compiler/graph.hpp"

namespace tessal_onnx {

// The values of an imported graph's weights, row-major in the shape of their
// tensors. Weights that the model stores as they are read are views into the
// parsed model, which `storage` keeps alive; widened constants (broadcast to
// the full shape), reciprocals of divisors, constants whose data is not
// aligned for floats and the values of small Constant attributes are computed
// once and kept beside it. Copies of a WeightValues share that storage.
struct WeightValues {
  // Indexed by tensor id; empty for tensors that are no weights (and for a
  // weight whose data could not be read, which evaluation then reports).
  std::vector<std::span<const float>> by_tensor;
  std::shared_ptr<const void> storage;

  // Equal when the same tensors hold the same values, wherever they are kept.
  friend bool operator==(const WeightValues& a, const WeightValues& b);
};

// WeightValues(tensors: 3, weights: 2, elements: 4160)
std::ostream& operator<<(std::ostream& out, const WeightValues& weights);

}  // namespace tessal_onnx
