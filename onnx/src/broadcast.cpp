/*
 * Counts, strides and broadcast shapes of row-major extents, and the index walks that the constant
 * folds read their operands with. broadcast_indices turns a source shape into a step per result
 * axis, 0 on every axis that is broadcast, and hands it to strided_indices, which lists for each
 * result element the source element it reads. element_count is the gate that keeps every computed
 * constant under max_computed_elements.
 */
#include "broadcast.hpp"

#include <algorithm>

namespace tessal_onnx::detail {

std::optional<std::uint64_t> element_count(const Extents& shape) {
  std::uint64_t count = 1;
  for (const std::int64_t extent : shape) {
    if (extent < 0) return std::nullopt;
    // __builtin_mul_overflow stores the product in `count` and returns true when it wrapped, so a
    // huge shape fails here instead of giving a small count.
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(extent), &count)) return std::nullopt;
  }
  // The cap also turns away shapes that fit in 64 bits, such as a large weight, so callers never
  // build a value of that size.
  if (count > max_computed_elements) return std::nullopt;
  return count;
}

std::vector<std::size_t> strides(const Extents& shape) {
  std::vector<std::size_t> result(shape.size(), 1);
  // From the last axis inwards, each stride is the next axis's stride times its extent: [2, 3, 4]
  // gives [12, 4, 1].
  for (std::size_t axis = shape.size(); axis > 1; --axis) {
    result[axis - 2] = result[axis - 1] * static_cast<std::size_t>(shape[axis - 1]);
  }
  return result;
}

// Shapes are aligned at their last axis and the result starts as all 1s, so a shorter operand only
// reaches the trailing axes.
std::optional<Extents> broadcast_shape(const std::vector<const Extents*>& shapes) {
  std::size_t rank = 0;
  for (const Extents* shape : shapes) rank = std::max(rank, shape->size());
  Extents result(rank, 1);
  for (const Extents* shape : shapes) {
    const std::size_t offset = rank - shape->size();
    for (std::size_t axis = 0; axis < shape->size(); ++axis) {
      std::int64_t& target = result[offset + axis];
      const std::int64_t extent = (*shape)[axis];
      // A 1 on either side gives way to the other extent: [2, 1, 4] with [3, 1] gives [2, 3, 4]; 3
      // against 4 gives nothing.
      if (extent == target || extent == 1) continue;
      if (target != 1) return std::nullopt;
      target = extent;
    }
  }
  return result;
}

std::vector<std::size_t> strided_indices(const Extents& shape, const std::vector<std::size_t>& step) {
  std::size_t count = 1;
  for (const std::int64_t extent : shape) count *= static_cast<std::size_t>(extent);
  std::vector<std::size_t> indices;
  indices.reserve(count);
  // An odometer over the positions, the source index kept beside it.
  std::vector<std::int64_t> position(shape.size(), 0);
  std::size_t source = 0;
  for (std::size_t element = 0; element < count; ++element) {
    indices.push_back(source);
    // When an axis wraps, its steps are taken back (position[a] now equals its extent) and the
    // carry moves one axis out; shape [2, 3] with steps [0, 1] yields 0, 1, 2, 0, 1, 2.
    for (std::size_t axis = shape.size(); axis > 0; --axis) {
      const std::size_t a = axis - 1;
      source += step[a];
      if (++position[a] < shape[a]) break;
      source -= step[a] * static_cast<std::size_t>(position[a]);
      position[a] = 0;
    }
  }
  return indices;
}

std::vector<std::size_t> broadcast_indices(const Extents& from, const Extents& to) {
  // `from` may have fewer axes than `to`; the leading axes it lacks keep step 0 and so repeat it.
  const std::size_t offset = to.size() - from.size();
  const std::vector<std::size_t> from_strides = strides(from);
  std::vector<std::size_t> step(to.size(), 0);
  for (std::size_t axis = 0; axis < from.size(); ++axis) {
    // An axis of extent 1 in `from` keeps step 0, so its single element is read for the whole
    // extent of `to`.
    if (from[axis] != 1) step[offset + axis] = from_strides[axis];
  }
  return strided_indices(to, step);
}

}  // namespace tessal_onnx::detail
