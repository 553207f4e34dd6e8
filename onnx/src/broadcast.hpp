#pragma once

// ONNX's multidirectional broadcasting, the walks over a tensor's elements
// that constant folding and the rewrites read constants with, and the bound
// on the constants they compute.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessal_onnx::detail {

using Extents = std::vector<std::int64_t>;

// The import computes no constant of more elements than this (folds, masks);
// shape arithmetic and masks stay far below it.
inline constexpr std::uint64_t max_computed_elements = std::uint64_t{1} << 24;

// Elements of a shape, or nothing when an extent is negative or the count
// passes max_computed_elements.
[[nodiscard]] std::optional<std::uint64_t> element_count(const Extents& shape);

// Strides of a row-major shape.
[[nodiscard]] std::vector<std::size_t> strides(const Extents& shape);

// The shape operands of ONNX's multidirectional broadcasting give, or nothing
// when two extents differ and neither is 1.
[[nodiscard]] std::optional<Extents> broadcast_shape(const std::vector<const Extents*>& shapes);

// For every element of `shape` in row-major order, the element of a source
// read with `step[axis]` per step along each axis (0 where it is broadcast).
[[nodiscard]] std::vector<std::size_t> strided_indices(const Extents& shape, const std::vector<std::size_t>& step);

// For every element of `to`, the element of `from` that broadcasts to it.
[[nodiscard]] std::vector<std::size_t> broadcast_indices(const Extents& from, const Extents& to);

}  // namespace tessal_onnx::detail
