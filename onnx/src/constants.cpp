/*
 * Reads the elements of small float32, int64 and bool TensorProtos, either from little-endian
 * raw_data or from the typed repeated field, and only when the data is in the model and its count
 * matches the stored shape. constant_shape gives the stored extents as unsigned numbers.
 * constant_node_value gives a Constant node's output as a TensorProto, taking its `value`
 * attribute in place or building one in the caller's deque from a scalar or list attribute, so
 * every constant can be read through the same functions.
 */
#include "constants.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace tessal_onnx::detail {

namespace {

// Element count of the stored shape, or nothing when it is negative or overflows.
[[nodiscard]] std::optional<std::uint64_t> element_count(const onnx::TensorProto& tensor) {
  // Unlike the element_count of broadcast.cpp, this one puts no upper bound on the count.
  std::uint64_t count = 1;
  for (const std::int64_t extent : tensor.dims()) {
    if (extent < 0) return std::nullopt;
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(extent), &count)) return std::nullopt;
  }
  return count;
}

// Little-endian raw data of `count` elements of T.
template <class T>
[[nodiscard]] std::optional<std::vector<T>> raw_values(const std::string& raw, std::uint64_t count) {
  // raw_data is copied byte for byte, which yields the right values only on a little-endian host;
  // on any other host the build fails here.
  static_assert(std::endian::native == std::endian::little);
  // Dividing instead of multiplying keeps count * sizeof(T) from overflowing; with 3 floats, 12
  // bytes pass while 13 fail on the remainder.
  if (raw.size() / sizeof(T) != count || raw.size() % sizeof(T) != 0) return std::nullopt;
  std::vector<T> values(static_cast<std::size_t>(count));
  // An empty tensor skips memcpy, whose pointers might then be null.
  if (count != 0) std::memcpy(values.data(), raw.data(), raw.size());
  return values;
}

template <class T, class Field>
[[nodiscard]] std::optional<std::vector<T>> values_of(const onnx::TensorProto& tensor, const Field& field) {
  // External data lives in a separate file, which these readers do not open.
  if (tensor.data_location() == onnx::TensorProto_DataLocation_EXTERNAL) return std::nullopt;
  const std::optional<std::uint64_t> count = element_count(tensor);
  if (!count) return std::nullopt;
  // When raw_data is present it is read and the typed field is ignored.
  if (tensor.has_raw_data()) return raw_values<T>(tensor.raw_data(), *count);
  // Without raw_data the typed field must hold exactly one entry per element.
  if (static_cast<std::uint64_t>(field.size()) != *count) return std::nullopt;
  return std::vector<T>(field.begin(), field.end());
}

}  // namespace

std::vector<std::uint64_t> constant_shape(const onnx::TensorProto& tensor) {
  std::vector<std::uint64_t> shape;
  shape.reserve(static_cast<std::size_t>(tensor.dims_size()));
  // A negative stored extent is recorded as 0 instead of wrapping to a huge unsigned extent.
  for (const std::int64_t extent : tensor.dims()) shape.push_back(extent < 0 ? 0 : static_cast<std::uint64_t>(extent));
  return shape;
}

std::optional<std::vector<float>> float_values(const onnx::TensorProto& tensor) {
  if (tensor.data_type() != onnx::TensorProto_DataType_FLOAT) return std::nullopt;
  return values_of<float>(tensor, tensor.float_data());
}

std::optional<std::vector<std::int64_t>> int64_values(const onnx::TensorProto& tensor) {
  if (tensor.data_type() != onnx::TensorProto_DataType_INT64) return std::nullopt;
  return values_of<std::int64_t>(tensor, tensor.int64_data());
}

std::optional<std::vector<std::uint8_t>> bool_values(const onnx::TensorProto& tensor) {
  if (tensor.data_type() != onnx::TensorProto_DataType_BOOL) return std::nullopt;
  // Bool elements sit in int32_data when not raw and take one byte each in raw_data, which matches
  // sizeof(std::uint8_t).
  return values_of<std::uint8_t>(tensor, tensor.int32_data());
}

// Attributes are scanned in order and the first recognised one decides. Tensors built here go into
// `made`; a deque keeps earlier elements in place when it grows, so pointers returned for earlier
// nodes stay valid.
const onnx::TensorProto* constant_node_value(const onnx::NodeProto& node, std::deque<onnx::TensorProto>& made) {
  for (const onnx::AttributeProto& attribute : node.attribute()) {
    const std::string& name = attribute.name();
    if (name == "value") return &attribute.t();
    onnx::TensorProto tensor;
    if (name == "value_float") {
      tensor.set_data_type(onnx::TensorProto_DataType_FLOAT);
      // No dims are added, so a value_float or value_int becomes a scalar.
      tensor.add_float_data(attribute.f());
    } else if (name == "value_floats") {
      tensor.set_data_type(onnx::TensorProto_DataType_FLOAT);
      // A list becomes a 1-D tensor with one element per entry.
      tensor.add_dims(attribute.floats_size());
      tensor.mutable_float_data()->CopyFrom(attribute.floats());
    } else if (name == "value_int") {
      tensor.set_data_type(onnx::TensorProto_DataType_INT64);
      tensor.add_int64_data(attribute.i());
    } else if (name == "value_ints") {
      tensor.set_data_type(onnx::TensorProto_DataType_INT64);
      tensor.add_dims(attribute.ints_size());
      tensor.mutable_int64_data()->CopyFrom(attribute.ints());
    } else {
      // Any other attribute, such as a sparse or string value, is skipped; if none is recognised
      // the result is null.
      continue;
    }
    // The built tensor takes the node's output name, as an initializer would carry.
    if (node.output_size() > 0) tensor.set_name(node.output(0));
    return &made.emplace_back(std::move(tensor));
  }
  return nullptr;
}

}  // namespace tessal_onnx::detail
