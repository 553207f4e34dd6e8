/*
 * Turns a model's float constants into the float spans that weights read. weight_values sizes the
 * stored shape and the wanted shape with element_count and finds the stored data with
 * stored_values. It then either returns that data in place, copies it unchanged, or expands it
 * with broadcast_strides and broadcast and optionally inverts it. Every copy is kept in
 * WeightStorage::computed, so the returned span outlives the call. The equality and stream
 * operators compare and summarise WeightValues by their contents.
 */
#include "weight_values.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <ostream>

#include "constants.hpp"
#include "tessal_onnx/weight_values.hpp"

namespace tessal_onnx {

// Equal when both hold the same number of tensors and each pair of spans holds the same floats in
// order, wherever the data lives.
bool operator==(const WeightValues& a, const WeightValues& b) {
  return std::ranges::equal(a.by_tensor, b.by_tensor,
                            [](std::span<const float> x, std::span<const float> y) { return std::ranges::equal(x, y); });
}

std::ostream& operator<<(std::ostream& out, const WeightValues& weights) {
  std::size_t count = 0;
  std::size_t elements = 0;
  for (const std::span<const float> values : weights.by_tensor) {
    // An empty span counts towards the tensors but not towards the weights or the elements.
    if (values.empty()) continue;
    ++count;
    elements += values.size();
  }
  return out << "WeightValues(tensors: " << weights.by_tensor.size() << ", weights: " << count
             << ", elements: " << elements << ')';
}

namespace detail {

namespace {

// The span over raw_data reinterprets its bytes directly, so any other byte order would read wrong
// values.
static_assert(std::endian::native == std::endian::little, "raw tensor data is read in place as little-endian floats");

// A shape of no axes gives 1, a scalar. A product past 2^64 - 1 gives nothing, so the tensor is
// refused rather than read into a wrapped size.
[[nodiscard]] std::optional<std::uint64_t> element_count(const std::vector<std::uint64_t>& shape) {
  std::uint64_t count = 1;
  for (const std::uint64_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  }
  return count;
}

// The stored data of a float tensor of `count` elements, in place; nothing
// when it is kept elsewhere or does not hold exactly that many values.
[[nodiscard]] std::optional<std::span<const float>> stored_values(const onnx::TensorProto& tensor,
                                                                  std::uint64_t count) {
  if (tensor.data_type() != onnx::TensorProto_DataType_FLOAT ||
      tensor.data_location() == onnx::TensorProto_DataLocation_EXTERNAL) {
    return std::nullopt;
  }
  if (tensor.has_raw_data()) {
    const std::string& raw = tensor.raw_data();
    // raw_data is counted in bytes: 12 bytes for a count of 3 passes, while 10 or 16 bytes do not.
    if (raw.size() % sizeof(float) != 0 || raw.size() / sizeof(float) != count) return std::nullopt;
    return std::span(reinterpret_cast<const float*>(raw.data()), raw.size() / sizeof(float));
  }
  // Without raw_data, the values come from the repeated float_data field, which must hold exactly
  // count entries.
  if (static_cast<std::uint64_t>(tensor.float_data_size()) != count) return std::nullopt;
  return std::span(tensor.float_data().data(), static_cast<std::size_t>(count));
}

[[nodiscard]] bool float_aligned(std::span<const float> values) {
  return reinterpret_cast<std::uintptr_t>(values.data()) % alignof(float) == 0;
}

// Element strides of `stored` broadcast to `shape`: 0 along an axis it
// repeats. Nothing when it does not broadcast.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> broadcast_strides(std::vector<std::uint64_t> stored,
                                                                          const std::vector<std::uint64_t>& shape) {
  while (stored.size() > shape.size() && stored.front() == 1) stored.erase(stored.begin());
  // After the leading 1s are dropped, a stored rank still above the weight's means a leading
  // extent other than 1, which has nowhere to go.
  if (stored.size() > shape.size()) return std::nullopt;
  stored.insert(stored.begin(), shape.size() - stored.size(), 1);
  // Axes the weight repeats keep stride 0, and the others get the stored tensor's row-major
  // stride, built from the last axis outward. For stored [1,1,3,1] read as [2,3,4], one leading 1
  // is dropped. Axis 2 (1 against 4) then gets 0, axis 1 (3) gets 1, and axis 0 (1 against 2) gets
  // 0, giving [0,1,0].
  std::vector<std::uint64_t> strides(shape.size(), 0);
  std::uint64_t stride = 1;
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    if (stored[axis] == shape[axis]) {
      strides[axis] = stride;
      stride *= stored[axis];
    } else if (stored[axis] != 1) {
      return std::nullopt;
    }
  }
  return strides;
}

// `source` broadcast to `shape` in row-major order; the last axis is copied
// (or repeated) as a run.
[[nodiscard]] std::vector<float> broadcast(std::span<const float> source, const std::vector<std::uint64_t>& shape,
                                           const std::vector<std::uint64_t>& strides, std::uint64_t count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  // A rank 0 shape has one element, and the stored data, whose extents are all 1 and all dropped,
  // holds that single value.
  if (shape.empty()) {
    values.assign(source.begin(), source.end());
    return values;
  }
  const std::size_t last = shape.size() - 1;
  const std::uint64_t run = shape[last];
  std::vector<std::uint64_t> index(shape.size(), 0);
  std::uint64_t offset = 0;  // of index[0..last) in the source
  // Each pass writes one row of `run` floats. With an extent of 0 anywhere, count is 0 and nothing
  // is written.
  for (std::uint64_t written = 0; written < count; written += run) {
    float* row = values.data() + written;
    // A repeated last axis fills the row with one source value. Otherwise the last stride is 1 and
    // the row is a contiguous run of the source.
    if (strides[last] == 0) {
      std::fill(row, row + run, source[static_cast<std::size_t>(offset)]);
    } else {
      std::copy_n(source.data() + offset, run, row);
    }
    // The odometer over every axis but the last.
    for (std::size_t axis = last; axis-- > 0;) {
      offset += strides[axis];
      if (++index[axis] < shape[axis]) break;
      // Wrapping an axis undoes its shape[axis] steps and carries into the axis before it. With
      // strides [0,1,0] and shape [2,3,4], rows 0 to 2 read source offsets 0, 1 and 2, then axis 1
      // wraps back to 0, and rows 3 to 5 read 0, 1 and 2 again.
      offset -= strides[axis] * shape[axis];
      index[axis] = 0;
    }
  }
  return values;
}

}  // namespace

std::span<const float> weight_values(const onnx::TensorProto& tensor, bool viewable, const WeightRead& read,
                                     WeightStorage& storage) {
  const std::vector<std::uint64_t> stored_shape = constant_shape(tensor);
  const std::optional<std::uint64_t> stored_count = element_count(stored_shape);
  const std::optional<std::uint64_t> count = element_count(read.shape);
  // Either shape overflowing makes the weight unreadable, which the empty span signals.
  if (!stored_count || !count) return {};
  const std::optional<std::span<const float>> stored = stored_values(tensor, *stored_count);
  if (!stored) return {};

  // The same element count without inversion keeps the stored order, even when the shapes differ
  // by unit axes.
  const bool as_stored = !read.reciprocal && *stored_count == *count;
  // The view is returned only when the caller says the tensor lives as long as storage and its
  // pointer is float-aligned; every other case copies.
  if (as_stored && viewable && float_aligned(*stored)) return *stored;

  std::vector<float> values;
  if (as_stored) {
    // Same elements in the same order: a squeezed shape reads the same data.
    values.resize(stored->size());
    // memcpy copies bytes, so the source's alignment does not matter here.
    if (!stored->empty()) std::memcpy(values.data(), stored->data(), stored->size_bytes());
  } else {
    const std::optional<std::vector<std::uint64_t>> strides = broadcast_strides(stored_shape, read.shape);
    if (!strides) return {};
    // broadcast indexes its source as floats, so misaligned data is first copied into an aligned
    // vector.
    if (!float_aligned(*stored)) {
      // Read through a copy whose floats are aligned.
      std::vector<float> aligned(stored->size());
      if (!stored->empty()) std::memcpy(aligned.data(), stored->data(), stored->size_bytes());
      values = broadcast(aligned, read.shape, *strides, *count);
    } else {
      values = broadcast(*stored, read.shape, *strides, *count);
    }
    if (read.reciprocal) {
      for (float& value : values) value = 1.0F / value;
    }
  }
  // std::deque keeps its existing elements in place when one is appended, so spans returned by
  // earlier calls stay valid.
  return storage.computed.emplace_back(std::move(values));
}

}  // namespace detail

}  // namespace tessal_onnx
