/*
 * Evaluates at import the nodes of an ONNX graph whose operands are all constant, and rewrites
 * each of them in place as a Constant node. Passes walk the nodes in order; a Round keeps the
 * constants known so far (initializers, Constant nodes, values folded earlier in the pass) and
 * calls one fold function per operator, which gives either a Value or a Problem. Every Problem of
 * a pass is reported at once as a Graph ImportError. Between passes shape inference runs again so
 * that Shape nodes can see more shapes; the positions of folded nodes are returned, and
 * record_folds marks them in the ImportRecord.
 */
#include "folding.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "attributes.hpp"
#include "broadcast.hpp"
#include "constants.hpp"
#include "model_reader.hpp"

namespace tessal_onnx::detail {

namespace {

// A constant's value. Float and double elements are held as double (a float32
// result is rounded back to float after every operation, which gives what
// float32 arithmetic gives); int32, int64 and bool elements as int64.
struct Value {
  // An ONNX data type code; it decides which of `reals` and `integers` holds the elements, the
  // other staying empty.
  std::int32_t type = onnx::TensorProto_DataType_UNDEFINED;
  Extents shape;
  std::vector<double> reals;
  std::vector<std::int64_t> integers;

  [[nodiscard]] bool real() const {
    return type == onnx::TensorProto_DataType_FLOAT || type == onnx::TensorProto_DataType_DOUBLE;
  }
  [[nodiscard]] std::size_t size() const { return real() ? reals.size() : integers.size(); }
};

// The types read_value accepts and Cast may produce; any other type leaves its node unfolded or,
// for Cast, gives a Problem.
[[nodiscard]] bool foldable_type(std::int32_t type) {
  switch (type) {
    case onnx::TensorProto_DataType_FLOAT:
    case onnx::TensorProto_DataType_DOUBLE:
    case onnx::TensorProto_DataType_INT32:
    case onnx::TensorProto_DataType_INT64:
    case onnx::TensorProto_DataType_BOOL: return true;
    default: return false;
  }
}

// Names used in the problem messages; other codes appear by number.
[[nodiscard]] std::string type_name(std::int32_t type) {
  switch (type) {
    case onnx::TensorProto_DataType_FLOAT: return "float32";
    case onnx::TensorProto_DataType_DOUBLE: return "float64";
    case onnx::TensorProto_DataType_INT32: return "int32";
    case onnx::TensorProto_DataType_INT64: return "int64";
    case onnx::TensorProto_DataType_BOOL: return "bool";
    default: return "type " + std::to_string(type);
  }
}

[[nodiscard]] std::string extents_text(const Extents& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Unlike raw_values in constants.cpp, this multiplies count by sizeof(T), which cannot overflow
// because read_value first limits count to max_computed_elements.
template <class T>
[[nodiscard]] std::optional<std::vector<T>> little_endian(const std::string& raw, std::uint64_t count) {
  static_assert(std::endian::native == std::endian::little);
  if (raw.size() != count * sizeof(T)) return std::nullopt;
  std::vector<T> values(static_cast<std::size_t>(count));
  if (count != 0) std::memcpy(values.data(), raw.data(), raw.size());
  return values;
}

// raw_data takes precedence; otherwise the typed field must hold exactly `count` entries.
template <class T, class Field>
[[nodiscard]] std::optional<std::vector<T>> stored(const onnx::TensorProto& tensor, const Field& field,
                                                   std::uint64_t count) {
  if (tensor.has_raw_data()) return little_endian<T>(tensor.raw_data(), count);
  if (static_cast<std::uint64_t>(field.size()) != count) return std::nullopt;
  return std::vector<T>(field.begin(), field.end());
}

// The constant's value, or nothing for a type that is not folded, data kept
// outside the model, or data that does not match the shape.
[[nodiscard]] std::optional<Value> read_value(const onnx::TensorProto& tensor) {
  // Types other than the five folded ones and data held outside the model give nothing, which
  // leaves the constant unknown, not an error.
  if (!foldable_type(tensor.data_type()) || tensor.data_location() == onnx::TensorProto_DataLocation_EXTERNAL) {
    return std::nullopt;
  }
  Value value{.type = tensor.data_type(), .shape = {tensor.dims().begin(), tensor.dims().end()}, .reals = {},
              .integers = {}};
  // broadcast.hpp's element_count rejects counts above max_computed_elements, so a large weight is
  // never read here and the nodes that consume it stay unfolded.
  const std::optional<std::uint64_t> count = element_count(value.shape);
  if (!count) return std::nullopt;
  // Copies the read elements into the double or int64 vector and reports whether the read
  // succeeded.
  const auto widen = [](const auto& values, auto& into) {
    if (values) into.assign(values->begin(), values->end());
    return values.has_value();
  };
  bool read = false;
  switch (tensor.data_type()) {
    case onnx::TensorProto_DataType_FLOAT: read = widen(stored<float>(tensor, tensor.float_data(), *count), value.reals); break;
    case onnx::TensorProto_DataType_DOUBLE: read = widen(stored<double>(tensor, tensor.double_data(), *count), value.reals); break;
    case onnx::TensorProto_DataType_INT64:
      read = widen(stored<std::int64_t>(tensor, tensor.int64_data(), *count), value.integers);
      break;
    case onnx::TensorProto_DataType_INT32:
      read = widen(stored<std::int32_t>(tensor, tensor.int32_data(), *count), value.integers);
      break;
    default:  // bool: one byte each when raw, else int32_data
      if (tensor.has_raw_data()) {
        read = widen(little_endian<std::uint8_t>(tensor.raw_data(), *count), value.integers);
      } else {
        read = widen(stored<std::int32_t>(tensor, tensor.int32_data(), *count), value.integers);
      }
      // Any nonzero byte or int32 becomes 1, so later comparisons and Where see only 0 and 1.
      for (std::int64_t& element : value.integers) element = element != 0 ? 1 : 0;
      break;
  }
  if (!read) return std::nullopt;
  return value;
}

// Writes the typed repeated field, never raw_data; float32 elements are rounded to float, and
// int32 and bool elements both go into int32_data.
[[nodiscard]] onnx::TensorProto write_value(const Value& value, const std::string& name) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(value.type);
  for (const std::int64_t extent : value.shape) tensor.add_dims(extent);
  switch (value.type) {
    case onnx::TensorProto_DataType_FLOAT:
      for (const double element : value.reals) tensor.add_float_data(static_cast<float>(element));
      break;
    case onnx::TensorProto_DataType_DOUBLE:
      for (const double element : value.reals) tensor.add_double_data(element);
      break;
    case onnx::TensorProto_DataType_INT64:
      for (const std::int64_t element : value.integers) tensor.add_int64_data(element);
      break;
    default:  // int32 and bool
      for (const std::int64_t element : value.integers) tensor.add_int32_data(static_cast<std::int32_t>(element));
      break;
  }
  return tensor;
}

// A real element as the value's type holds it.
[[nodiscard]] double rounded(std::int32_t type, double element) {
  // Passing through float keeps a float32 result equal to what float32 arithmetic gives; float64
  // values pass unchanged.
  return type == onnx::TensorProto_DataType_FLOAT ? static_cast<double>(static_cast<float>(element)) : element;
}

// An integer element as the value's type holds it (int32 wraps as it would in int32 arithmetic).
[[nodiscard]] std::int64_t narrowed(std::int32_t type, std::int64_t element) {
  // Through uint32 the value wraps modulo 2^32: 2147483648 becomes -2147483648.
  if (type == onnx::TensorProto_DataType_INT32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(element));
  if (type == onnx::TensorProto_DataType_BOOL) return element != 0 ? 1 : 0;
  return element;
}

// A value of `shape` made of the elements of `source` at `indices`.
[[nodiscard]] Value gathered(const Value& source, Extents shape, const std::vector<std::size_t>& indices) {
  Value result{.type = source.type, .shape = std::move(shape), .reals = {}, .integers = {}};
  if (source.real()) {
    result.reals.reserve(indices.size());
    for (const std::size_t index : indices) result.reals.push_back(source.reals[index]);
  } else {
    result.integers.reserve(indices.size());
    for (const std::size_t index : indices) result.integers.push_back(source.integers[index]);
  }
  return result;
}

struct Problem {
  std::string message;
};

using Folded = std::variant<Value, Problem>;

// The message states the shape that exceeded the cap, so the user sees which fold was too large.
[[nodiscard]] Folded too_large(const Extents& shape) {
  return Problem{"folding gives a tensor of shape " + extents_text(shape) + ", larger than " +
                 std::to_string(max_computed_elements) + " elements"};
}

// ---- the folds, one per operator; operands are the node's inputs, absent
// optional ones as nullptr ----

using Operands = std::vector<const Value*>;

// A non-null int32 or int64 tensor of rank 0 or 1, as shape-like operands (axes, bounds, shapes)
// must be.
[[nodiscard]] bool integral_list(const Value* value) {
  return value != nullptr && !value->real() && value->type != onnx::TensorProto_DataType_BOOL &&
         value->shape.size() <= 1;
}

// Folds Shape from the input's extents alone; start and end count from the back when negative and
// are clamped to [0, rank]. With shape [2, 3, 5, 7] and start -2 the result is [5, 7] of shape
// [2]; start at or past end gives an empty list.
[[nodiscard]] Folded fold_shape(const onnx::NodeProto& node, const Extents& shape) {
  const auto rank = static_cast<std::int64_t>(shape.size());
  const auto clamp = [rank](std::int64_t bound) { return std::clamp(bound < 0 ? bound + rank : bound, std::int64_t{0}, rank); };
  const std::int64_t start = clamp(int_attribute(node, "start", 0));
  const std::int64_t end = clamp(int_attribute(node, "end", rank));
  Value result{.type = onnx::TensorProto_DataType_INT64, .shape = {}, .reals = {}, .integers = {}};
  for (std::int64_t axis = start; axis < end; ++axis) result.integers.push_back(shape[static_cast<std::size_t>(axis)]);
  result.shape = {static_cast<std::int64_t>(result.integers.size())};
  return result;
}

// The result shape is data's axes before `axis`, then indices' shape, then data's axes after it.
// For each outer block and each index, `inner` consecutive elements are copied: data [2, 3] on
// axis 1 with indices [0, -1] reads 0, 2, 3, 5.
[[nodiscard]] Folded fold_gather(const onnx::NodeProto& node, const Operands& in) {
  const Value& data = *in[0];
  const Value& indices = *in[1];
  if (indices.real() || indices.type == onnx::TensorProto_DataType_BOOL) {
    return Problem{"Gather indices are " + type_name(indices.type) + "; they must be int32 or int64"};
  }
  const std::optional<std::size_t> axis = resolve_axis(int_attribute(node, "axis", 0), data.shape.size());
  if (!axis) return Problem{"Gather axis is out of range for a rank-" + std::to_string(data.shape.size()) + " tensor"};
  // resolve_axis fails for a rank-0 tensor, so data has at least one axis here.
  const std::int64_t extent = data.shape[*axis];
  Extents shape(data.shape.begin(), data.shape.begin() + static_cast<std::ptrdiff_t>(*axis));
  shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
  shape.insert(shape.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(*axis) + 1, data.shape.end());
  // The shape is checked before `picked` is built, since `picked` holds exactly that many indices.
  if (!element_count(shape)) return too_large(shape);
  std::size_t outer = 1;
  for (std::size_t a = 0; a < *axis; ++a) outer *= static_cast<std::size_t>(data.shape[a]);
  const std::size_t inner = strides(data.shape)[*axis];
  std::vector<std::size_t> picked;
  for (std::size_t o = 0; o < outer; ++o) {
    for (const std::int64_t index : indices.integers) {
      // Each index is checked during the walk, so the first one out of range names itself in the
      // message.
      if (index < -extent || index >= extent) {
        return Problem{"Gather index " + std::to_string(index) + " is out of range for axis " + std::to_string(*axis) +
                       " of extent " + std::to_string(extent)};
      }
      const auto row = static_cast<std::size_t>(index < 0 ? index + extent : index);
      const std::size_t base = (o * static_cast<std::size_t>(extent) + row) * inner;
      for (std::size_t i = 0; i < inner; ++i) picked.push_back(base + i);
    }
  }
  return gathered(data, std::move(shape), picked);
}

// Inputs are data, starts, ends and the optional axes and steps; axes default to 0, 1, ... for as
// many starts as there are, and steps default to 1. Axes not named keep first 0, step 1 and their
// full extent.
[[nodiscard]] Folded fold_slice(const Operands& in) {
  const Value& data = *in[0];
  for (std::size_t i = 1; i < in.size(); ++i) {
    if (in[i] != nullptr && !integral_list(in[i])) return Problem{"Slice bounds must be 1-D int32 or int64 tensors"};
  }
  // starts and ends are two of the three required inputs, so fold has already made sure they are
  // not null.
  const std::vector<std::int64_t>& starts = in[1]->integers;
  const std::vector<std::int64_t>& ends = in[2]->integers;
  const std::size_t rank = data.shape.size();
  std::vector<std::int64_t> axes;
  if (in.size() > 3 && in[3] != nullptr) {
    axes = in[3]->integers;
  } else {
    for (std::size_t axis = 0; axis < starts.size(); ++axis) axes.push_back(static_cast<std::int64_t>(axis));
  }
  std::vector<std::int64_t> steps(starts.size(), 1);
  if (in.size() > 4 && in[4] != nullptr) steps = in[4]->integers;
  // Each slice is given by one start, end, axis and step at the same index, so the four lists must
  // be the same length.
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
    return Problem{"Slice has " + std::to_string(starts.size()) + " starts, " + std::to_string(ends.size()) + " ends, " +
                   std::to_string(axes.size()) + " axes and " + std::to_string(steps.size()) +
                   " steps; they must be as many"};
  }
  std::vector<std::int64_t> first(rank, 0);
  std::vector<std::int64_t> step(rank, 1);
  Extents shape = data.shape;
  std::vector<bool> seen(rank, false);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::optional<std::size_t> axis = resolve_axis(axes[i], rank);
    if (!axis) return Problem{"Slice axis " + std::to_string(axes[i]) + " is out of range for a rank-" + std::to_string(rank) + " tensor"};
    if (seen[*axis]) return Problem{"Slice names axis " + std::to_string(*axis) + " twice"};
    seen[*axis] = true;
    if (steps[i] == 0) return Problem{"Slice step is 0"};
    const std::int64_t extent = data.shape[*axis];
    // Bounds as ONNX clamps them: [0, extent] going forward, [-1, extent - 1] going back.
    const bool forward = steps[i] > 0;
    const auto clamp = [&](std::int64_t bound) {
      // With extent 5, step -1, start -1 and end -6, begin is 4 and end is -1, giving span 5 and
      // the elements 4, 3, 2, 1, 0.
      if (bound < 0) bound = bound < -extent ? -1 : bound + extent;  // avoids overflow on INT64_MIN
      return forward ? std::clamp(bound, std::int64_t{0}, extent) : std::clamp(bound, std::int64_t{-1}, extent - 1);
    };
    const std::int64_t begin = clamp(starts[i]);
    const std::int64_t end = clamp(ends[i]);
    const std::int64_t span = forward ? end - begin : begin - end;
    // Negating INT64_MIN would overflow; INT64_MAX gives the same count, since a span never
    // exceeds the extent.
    const std::int64_t stride = forward ? steps[i] : (steps[i] == INT64_MIN ? INT64_MAX : -steps[i]);
    first[*axis] = begin;
    step[*axis] = steps[i];
    // The count is ceil(span / stride): span 5 with stride 2 gives 3 elements, for instance 0, 2
    // and 4.
    shape[*axis] = span <= 0 ? 0 : (span - 1) / stride + 1;
  }
  const std::optional<std::uint64_t> count = element_count(shape);
  if (!count) return too_large(shape);
  const std::vector<std::size_t> data_strides = strides(data.shape);
  std::vector<std::size_t> picked;
  picked.reserve(static_cast<std::size_t>(*count));
  std::vector<std::int64_t> position(rank, 0);
  for (std::uint64_t element = 0; element < *count; ++element) {
    std::size_t source = 0;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      // For a negative step the offset decreases from `first`, but never below 0 within the
      // result's extent, so the cast to size_t is exact.
      source += static_cast<std::size_t>(first[axis] + position[axis] * step[axis]) * data_strides[axis];
    }
    picked.push_back(source);
    for (std::size_t axis = rank; axis > 0; --axis) {
      if (++position[axis - 1] < shape[axis - 1]) break;
      position[axis - 1] = 0;
    }
  }
  return gathered(data, std::move(shape), picked);
}

// Every part must share the first part's type, rank and every extent but the axis's; the result's
// axis extent is their sum.
[[nodiscard]] Folded fold_concat(const onnx::NodeProto& node, const Operands& in) {
  if (in.empty()) return Problem{"Concat has no inputs"};
  const Value& first = *in[0];
  const std::optional<std::size_t> axis = resolve_axis(int_attribute(node, "axis", 0), first.shape.size());
  if (!axis) return Problem{"Concat axis is out of range for a rank-" + std::to_string(first.shape.size()) + " tensor"};
  Extents shape = first.shape;
  shape[*axis] = 0;
  for (const Value* part : in) {
    if (part->type != first.type) return Problem{"Concat joins " + type_name(first.type) + " and " + type_name(part->type)};
    bool fits = part->shape.size() == first.shape.size();
    // The axis itself is skipped, so only it may differ between parts.
    for (std::size_t a = 0; fits && a < shape.size(); ++a) fits = a == *axis || part->shape[a] == first.shape[a];
    if (!fits) return Problem{"Concat joins " + extents_text(first.shape) + " and " + extents_text(part->shape)};
    shape[*axis] += part->shape[*axis];
  }
  if (!element_count(shape)) return too_large(shape);
  std::size_t outer = 1;
  for (std::size_t a = 0; a < *axis; ++a) outer *= static_cast<std::size_t>(shape[a]);
  Value result{.type = first.type, .shape = std::move(shape), .reals = {}, .integers = {}};
  // For each outer index every part adds one contiguous block of size()/outer elements: parts [2,
  // 3] and [2, 1] on axis 1 give rows a0 a1 a2 b0 and a3 a4 a5 b1.
  for (std::size_t o = 0; o < outer; ++o) {
    for (const Value* part : in) {
      // max guards a division by zero; when outer is 0 the loop body never runs.
      const std::size_t block = part->size() / std::max<std::size_t>(outer, 1);
      const auto from = static_cast<std::ptrdiff_t>(o * block);
      const auto to = static_cast<std::ptrdiff_t>((o + 1) * block);
      if (part->real()) {
        result.reals.insert(result.reals.end(), part->reals.begin() + from, part->reals.begin() + to);
      } else {
        result.integers.insert(result.integers.end(), part->integers.begin() + from, part->integers.begin() + to);
      }
    }
  }
  return result;
}

// Axes are resolved against the result's rank, input rank plus the number of axes: data [3] with
// axes [0, -1] gives [1, 3, 1]. The elements are unchanged, since axes of extent 1 do not alter
// row-major order.
[[nodiscard]] Folded fold_unsqueeze(const Operands& in) {
  if (in.size() < 2 || in[1] == nullptr || !integral_list(in[1])) return Problem{"Unsqueeze axes must be a 1-D int64 tensor"};
  const Value& data = *in[0];
  const std::size_t rank = data.shape.size() + in[1]->integers.size();
  std::vector<bool> inserted(rank, false);
  for (const std::int64_t axis : in[1]->integers) {
    const std::optional<std::size_t> resolved = resolve_axis(axis, rank);
    if (!resolved) return Problem{"Unsqueeze axis " + std::to_string(axis) + " is out of range for a rank-" + std::to_string(rank) + " result"};
    if (inserted[*resolved]) return Problem{"Unsqueeze names axis " + std::to_string(*resolved) + " twice"};
    inserted[*resolved] = true;
  }
  Value result = data;
  result.shape.clear();
  std::size_t next = 0;
  for (std::size_t axis = 0; axis < rank; ++axis) result.shape.push_back(inserted[axis] ? 1 : data.shape[next++]);
  return result;
}

// A constant transposed: exporters leave a weight's transpose to run when
// they are told not to fold (torch.onnx.export's do_constant_folding=False).
[[nodiscard]] Folded fold_transpose(const onnx::NodeProto& node, const Value& data) {
  const std::size_t rank = data.shape.size();
  std::vector<std::size_t> permutation;
  if (const onnx::AttributeProto* perm = attribute(node, "perm")) {
    const Problem not_a_permutation{"Transpose's perm " + extents_text({perm->ints().begin(), perm->ints().end()}) +
                                    " is no permutation of the axes of a rank-" + std::to_string(rank) + " tensor"};
    std::vector<bool> named(rank, false);
    for (const std::int64_t axis : perm->ints()) {
      if (axis < 0 || static_cast<std::uint64_t>(axis) >= rank || named[static_cast<std::size_t>(axis)]) {
        return not_a_permutation;
      }
      named[static_cast<std::size_t>(axis)] = true;
      permutation.push_back(static_cast<std::size_t>(axis));
    }
    if (permutation.size() != rank) return not_a_permutation;
  } else {
    // Without perm the axes are reversed.
    for (std::size_t axis = rank; axis > 0; --axis) permutation.push_back(axis - 1);
  }
  Extents shape;
  for (const std::size_t axis : permutation) shape.push_back(data.shape[axis]);
  // The source stride of each result axis.
  const std::vector<std::size_t> source_strides = strides(data.shape);
  std::vector<std::size_t> step;
  // Each result axis steps by the source stride of the axis it comes from: [2, 3] reversed gives
  // shape [3, 2], steps [1, 3] and source elements 0, 3, 1, 4, 2, 5.
  for (const std::size_t axis : permutation) step.push_back(source_strides[axis]);
  const std::vector<std::size_t> picked = strided_indices(shape, step);
  return gathered(data, std::move(shape), picked);
}

// With axes, each named axis must have extent 1 and naming one twice only drops it once; without
// axes every axis of extent 1 is dropped. Only the shape changes.
[[nodiscard]] Folded fold_squeeze(const Operands& in) {
  const Value& data = *in[0];
  std::vector<bool> dropped(data.shape.size(), false);
  if (in.size() > 1 && in[1] != nullptr) {
    if (!integral_list(in[1])) return Problem{"Squeeze axes must be a 1-D int64 tensor"};
    for (const std::int64_t axis : in[1]->integers) {
      const std::optional<std::size_t> resolved = resolve_axis(axis, data.shape.size());
      if (!resolved) return Problem{"Squeeze axis " + std::to_string(axis) + " is out of range for a rank-" + std::to_string(data.shape.size()) + " tensor"};
      if (data.shape[*resolved] != 1) {
        return Problem{"Squeeze of axis " + std::to_string(*resolved) + " of extent " + std::to_string(data.shape[*resolved])};
      }
      dropped[*resolved] = true;
    }
  } else {
    for (std::size_t axis = 0; axis < data.shape.size(); ++axis) dropped[axis] = data.shape[axis] == 1;
  }
  Value result = data;
  result.shape.clear();
  for (std::size_t axis = 0; axis < data.shape.size(); ++axis) {
    if (!dropped[axis]) result.shape.push_back(data.shape[axis]);
  }
  return result;
}

// A missing `to` reads as 0, which is no folded type and so gives a Problem. Real targets round
// from any source, integer-to-integer casts wrap through narrowed, real-to-bool tests for nonzero,
// and real-to-integer truncates after a range check.
[[nodiscard]] Folded fold_cast(const onnx::NodeProto& node, const Value& data) {
  const auto to = static_cast<std::int32_t>(int_attribute(node, "to", 0));
  if (!foldable_type(to)) return Problem{"Cast to " + type_name(to) + " is not folded"};
  Value result{.type = to, .shape = data.shape, .reals = {}, .integers = {}};
  if (result.real()) {
    if (data.real()) {
      for (const double element : data.reals) result.reals.push_back(rounded(to, element));
    } else {
      for (const std::int64_t element : data.integers) result.reals.push_back(rounded(to, static_cast<double>(element)));
    }
    return result;
  }
  if (!data.real()) {
    for (const std::int64_t element : data.integers) result.integers.push_back(narrowed(to, element));
    return result;
  }
  for (const double element : data.reals) {
    if (to == onnx::TensorProto_DataType_BOOL) {
      result.integers.push_back(element != 0.0 ? 1 : 0);
      continue;
    }
    // Towards zero, as C converts; values the target cannot hold have no defined result.
    const double limit = to == onnx::TensorProto_DataType_INT32 ? 2147483648.0 : 9223372036854775808.0;
    // NaN fails both comparisons and so is reported out of range; 3.9 becomes 3 and -3.9 becomes
    // -3.
    if (!(std::trunc(element) < limit && std::trunc(element) >= -limit)) {
      return Problem{"Cast of " + std::to_string(element) + " to " + type_name(to) + " is out of range"};
    }
    result.integers.push_back(static_cast<std::int64_t>(element));
  }
  return result;
}

// The shape operand lists the result's extents; an empty list gives a scalar. Without a value
// attribute the fill is float32 0; with shape [2, 3] and an int64 value of 7, the result is six
// int64 7s.
[[nodiscard]] Folded fold_constant_of_shape(const onnx::NodeProto& node, const Value& shape_value) {
  if (!integral_list(&shape_value)) return Problem{"ConstantOfShape's shape must be a 1-D int64 tensor"};
  const Extents& shape = shape_value.integers;
  for (const std::int64_t extent : shape) {
    // Negative extents are reported here with their own message; element_count would only say the
    // shape is too large.
    if (extent < 0) return Problem{"ConstantOfShape's shape " + extents_text(shape) + " has a negative extent"};
  }
  const std::optional<std::uint64_t> count = element_count(shape);
  if (!count) return too_large(shape);
  Value fill{.type = onnx::TensorProto_DataType_FLOAT, .shape = {1}, .reals = {0.0}, .integers = {}};
  if (const onnx::AttributeProto* given = attribute(node, "value")) {
    const std::optional<Value> read = read_value(given->t());
    if (!read || read->size() != 1) return Problem{"ConstantOfShape's value must be one element of a folded type"};
    fill = *read;
  }
  // Every index is 0, so the single fill element is repeated count times.
  return gathered(fill, shape, std::vector<std::size_t>(static_cast<std::size_t>(*count), 0));
}

// All three operands must be scalars of one non-bool type. The count is ceil((limit - start) /
// delta), and none when delta points away from limit.
[[nodiscard]] Folded fold_range(const Operands& in) {
  const Value& start = *in[0];
  const Value& limit = *in[1];
  const Value& delta = *in[2];
  if (start.size() != 1 || limit.size() != 1 || delta.size() != 1 || !start.shape.empty() || !limit.shape.empty() ||
      !delta.shape.empty()) {
    return Problem{"Range's start, limit and delta must be scalars"};
  }
  if (start.type != limit.type || start.type != delta.type || start.type == onnx::TensorProto_DataType_BOOL) {
    return Problem{"Range's start, limit and delta must be numbers of one type"};
  }
  Value result{.type = start.type, .shape = {}, .reals = {}, .integers = {}};
  if (start.real()) {
    const double first = start.reals[0];
    const double step = delta.reals[0];
    if (step == 0.0) return Problem{"Range's delta is 0"};
    // With start 0, limit 1 and delta 0.3 this is ceil(3.33) = 4, giving 0, 0.3, 0.6 and 0.9; a
    // negative result means no elements.
    const double steps = std::ceil((limit.reals[0] - first) / step);
    // The negated comparison also catches a NaN count.
    if (!(steps < static_cast<double>(max_computed_elements))) return too_large({static_cast<std::int64_t>(max_computed_elements) + 1});
    const auto count = steps > 0 ? static_cast<std::int64_t>(steps) : 0;
    // Each element is computed from start as first + i * step, so rounding errors do not
    // accumulate from one element to the next.
    for (std::int64_t i = 0; i < count; ++i) result.reals.push_back(rounded(result.type, first + static_cast<double>(i) * step));
  } else {
    const std::int64_t first = start.integers[0];
    const std::int64_t step = delta.integers[0];
    if (step == 0) return Problem{"Range's delta is 0"};
    // Elements: ceil((limit - start) / delta), the distance taken as unsigned so that it cannot overflow.
    const std::int64_t limit_value = limit.integers[0];
    std::uint64_t count = 0;
    if ((limit_value > first && step > 0) || (limit_value < first && step < 0)) {
      const std::uint64_t distance = limit_value > first
                                         ? static_cast<std::uint64_t>(limit_value) - static_cast<std::uint64_t>(first)
                                         : static_cast<std::uint64_t>(first) - static_cast<std::uint64_t>(limit_value);
      const std::uint64_t stride = step > 0 ? static_cast<std::uint64_t>(step) : std::uint64_t{0} - static_cast<std::uint64_t>(step);
      // With start 10, limit 1 and delta -3, the distance is 9 and the stride 3, giving 3
      // elements: 10, 7, 4.
      count = distance / stride + (distance % stride != 0 ? 1 : 0);
    }
    if (count > max_computed_elements) return too_large({static_cast<std::int64_t>(count)});
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(count); ++i) {
      // Computed in unsigned arithmetic so that overflow wraps, then narrowed to int32 where the
      // type asks.
      const std::uint64_t element = static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(step);
      result.integers.push_back(narrowed(result.type, static_cast<std::int64_t>(element)));
    }
  }
  result.shape = {static_cast<std::int64_t>(result.size())};
  return result;
}

// Expand broadcasts both ways: data [3, 1] expanded to [2, 1, 4] gives [2, 3, 4], since a
// requested 1 keeps data's extent.
[[nodiscard]] Folded fold_expand(const Operands& in) {
  const Value& data = *in[0];
  if (!integral_list(in[1])) return Problem{"Expand's shape must be a 1-D int64 tensor"};
  const Extents& requested = in[1]->integers;
  for (const std::int64_t extent : requested) {
    if (extent < 0) return Problem{"Expand's shape " + extents_text(requested) + " has a negative extent"};
  }
  const std::optional<Extents> shape = broadcast_shape({&data.shape, &requested});
  if (!shape) return Problem{"Expand of " + extents_text(data.shape) + " to " + extents_text(requested) + " does not broadcast"};
  if (!element_count(*shape)) return too_large(*shape);
  return gathered(data, *shape, broadcast_indices(data.shape, *shape));
}

enum class Arithmetic : std::uint8_t { Add, Sub, Mul, Div };

// Operands must already share a non-bool type; no promotion is done. Both are read through
// broadcast indices, so shapes [2, 1] and [3] give a [2, 3] result.
[[nodiscard]] Folded fold_arithmetic(Arithmetic operation, const Value& a, const Value& b) {
  if (a.type != b.type) return Problem{"operands are " + type_name(a.type) + " and " + type_name(b.type)};
  if (a.type == onnx::TensorProto_DataType_BOOL) return Problem{"arithmetic on bool tensors"};
  const std::optional<Extents> shape = broadcast_shape({&a.shape, &b.shape});
  if (!shape) return Problem{"operands of shapes " + extents_text(a.shape) + " and " + extents_text(b.shape) + " do not broadcast"};
  if (!element_count(*shape)) return too_large(*shape);
  const std::vector<std::size_t> left = broadcast_indices(a.shape, *shape);
  const std::vector<std::size_t> right = broadcast_indices(b.shape, *shape);
  Value result{.type = a.type, .shape = *shape, .reals = {}, .integers = {}};
  if (a.real()) {
    for (std::size_t i = 0; i < left.size(); ++i) {
      const double x = a.reals[left[i]];
      const double y = b.reals[right[i]];
      const double z = operation == Arithmetic::Add ? x + y : operation == Arithmetic::Sub ? x - y
                     : operation == Arithmetic::Mul ? x * y : x / y;
      // Each float32 result is rounded back to float before it is stored.
      result.reals.push_back(rounded(a.type, z));
    }
    return result;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Wrapping arithmetic, as fixed-width integers compute it; division truncates towards zero.
    const auto x = static_cast<std::uint64_t>(a.integers[left[i]]);
    const auto y = static_cast<std::uint64_t>(b.integers[right[i]]);
    std::int64_t z = 0;
    switch (operation) {
      // Unsigned addition, subtraction and multiplication wrap instead of overflowing; int32
      // results are then narrowed, so 2147483647 + 1 becomes -2147483648.
      case Arithmetic::Add: z = static_cast<std::int64_t>(x + y); break;
      case Arithmetic::Sub: z = static_cast<std::int64_t>(x - y); break;
      case Arithmetic::Mul: z = static_cast<std::int64_t>(x * y); break;
      case Arithmetic::Div: {
        const std::int64_t dividend = a.integers[left[i]];
        const std::int64_t divisor = b.integers[right[i]];
        if (divisor == 0) return Problem{"integer division by zero"};
        // Division by -1 is a wrapping negation, so INT64_MIN / -1 gives INT64_MIN instead of
        // overflowing.
        z = divisor == -1 ? static_cast<std::int64_t>(std::uint64_t{0} - x) : dividend / divisor;
        break;
      }
    }
    result.integers.push_back(narrowed(a.type, z));
  }
  return result;
}

// The two operands must share a type, bool included; the result is a bool tensor of their
// broadcast shape.
[[nodiscard]] Folded fold_equal(const Value& a, const Value& b) {
  if (a.type != b.type) return Problem{"operands are " + type_name(a.type) + " and " + type_name(b.type)};
  const std::optional<Extents> shape = broadcast_shape({&a.shape, &b.shape});
  if (!shape) return Problem{"operands of shapes " + extents_text(a.shape) + " and " + extents_text(b.shape) + " do not broadcast"};
  if (!element_count(*shape)) return too_large(*shape);
  const std::vector<std::size_t> left = broadcast_indices(a.shape, *shape);
  const std::vector<std::size_t> right = broadcast_indices(b.shape, *shape);
  Value result{.type = onnx::TensorProto_DataType_BOOL, .shape = *shape, .reals = {}, .integers = {}};
  for (std::size_t i = 0; i < left.size(); ++i) {
    const bool same = a.real() ? a.reals[left[i]] == b.reals[right[i]] : a.integers[left[i]] == b.integers[right[i]];
    result.integers.push_back(same ? 1 : 0);
  }
  return result;
}

// The condition must be bool and both branches of one type; the three shapes broadcast together,
// and each element is taken from `a` where the condition is 1 and from `b` otherwise.
[[nodiscard]] Folded fold_where(const Value& condition, const Value& a, const Value& b) {
  if (condition.type != onnx::TensorProto_DataType_BOOL) return Problem{"Where's condition is " + type_name(condition.type) + ", not bool"};
  if (a.type != b.type) return Problem{"Where chooses between " + type_name(a.type) + " and " + type_name(b.type)};
  const std::optional<Extents> shape = broadcast_shape({&condition.shape, &a.shape, &b.shape});
  if (!shape) {
    return Problem{"Where's operands of shapes " + extents_text(condition.shape) + ", " + extents_text(a.shape) +
                   " and " + extents_text(b.shape) + " do not broadcast"};
  }
  if (!element_count(*shape)) return too_large(*shape);
  const std::vector<std::size_t> chosen = broadcast_indices(condition.shape, *shape);
  const std::vector<std::size_t> left = broadcast_indices(a.shape, *shape);
  const std::vector<std::size_t> right = broadcast_indices(b.shape, *shape);
  Value result{.type = a.type, .shape = *shape, .reals = {}, .integers = {}};
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Value& from = condition.integers[chosen[i]] != 0 ? a : b;
    const std::size_t index = condition.integers[chosen[i]] != 0 ? left[i] : right[i];
    if (from.real()) {
      result.reals.push_back(from.reals[index]);
    } else {
      result.integers.push_back(from.integers[index]);
    }
  }
  return result;
}

// ---- one round over the graph ----

class Round {
 public:
  // try_emplace keeps the first entry for a name, so for types the graph's inputs come before
  // value_info and value_info before outputs. Maps hold pointers into the graph, which must
  // outlive the Round.
  explicit Round(const onnx::GraphProto& graph) : graph_(graph) {
    for (const onnx::ValueInfoProto& value : graph.output()) graph_outputs_.insert(value.name());
    for (const onnx::TensorProto& initializer : graph.initializer()) tensors_.try_emplace(initializer.name(), &initializer);
    for (const onnx::ValueInfoProto& value : graph.input()) types_.try_emplace(value.name(), &value.type());
    for (const onnx::ValueInfoProto& value : graph.value_info()) types_.try_emplace(value.name(), &value.type());
    for (const onnx::ValueInfoProto& value : graph.output()) types_.try_emplace(value.name(), &value.type());
  }

  // What the node at `position` folds to: nothing when it is no foldable
  // operator or an operand is not known.
  [[nodiscard]] std::optional<Folded> fold(std::size_t position) {
    const onnx::NodeProto& node = graph_.node(static_cast<int>(position));
    if (!node.domain().empty() && node.domain() != "ai.onnx") return std::nullopt;
    // A graph output stays computed: a constant cannot be one.
    if (node.output_size() == 1 && graph_outputs_.contains(node.output(0))) return std::nullopt;
    const std::string& type = node.op_type();
    if (type == "Constant") {
      if (node.output_size() == 1) {
        // The Constant's tensor is registered under its output without being read; known reads it
        // when a consumer asks. An initializer of the same name keeps precedence.
        if (const onnx::TensorProto* value = constant_node_value(node, made_)) tensors_.try_emplace(node.output(0), value);
      }
      return std::nullopt;
    }
    if (type == "Identity") {
      if (node.input_size() == 1 && node.output_size() == 1) {
        // The value is copied under the Identity's output so that its consumers can fold; the
        // Identity node itself stays as it is.
        if (const Value* value = known(node.input(0))) values_.try_emplace(node.output(0), *value);
      }
      return std::nullopt;
    }
    if (type == "Shape") {
      if (node.input_size() != 1) return std::nullopt;
      const std::optional<Extents> shape = known_shape(node.input(0));
      if (!shape) {
        // Setting this makes fold_constants run shape inference and then another pass.
        waits_on_shapes_ = true;
        return std::nullopt;
      }
      return fold_shape(node, *shape);
    }
    // The fewest inputs each operator needs; inputs after those (Slice's axes and steps, Squeeze's
    // axes) may be absent.
    static const std::unordered_map<std::string_view, std::size_t> required_inputs{
        {"Gather", 2}, {"Slice", 3},     {"Concat", 1}, {"Unsqueeze", 2}, {"Squeeze", 1}, {"Cast", 1},
        {"ConstantOfShape", 1}, {"Range", 3}, {"Expand", 2}, {"Equal", 2}, {"Where", 3}, {"Add", 2},
        {"Sub", 2}, {"Mul", 2}, {"Div", 2}, {"Transpose", 1}};
    const auto required = required_inputs.find(type);
    if (required == required_inputs.end() || node.output_size() != 1) return std::nullopt;
    if (static_cast<std::size_t>(node.input_size()) < required->second) return std::nullopt;
    Operands in;
    for (int i = 0; i < node.input_size(); ++i) {
      // An empty input name marks an omitted optional input.
      if (node.input(i).empty()) {
        in.push_back(nullptr);
        continue;
      }
      const Value* value = known(node.input(i));
      // An input that is not constant leaves the node as it is, with no problem reported.
      if (value == nullptr) return std::nullopt;
      in.push_back(value);
    }
    for (std::size_t i = 0; i < required->second; ++i) {
      // A required input omitted by an empty name also leaves the node unfolded.
      if (in[i] == nullptr) return std::nullopt;
    }
    if (type == "Gather") return fold_gather(node, in);
    if (type == "Slice") return fold_slice(in);
    if (type == "Concat") return fold_concat(node, in);
    if (type == "Unsqueeze") return fold_unsqueeze(in);
    if (type == "Squeeze") return fold_squeeze(in);
    if (type == "Transpose") return fold_transpose(node, *in[0]);
    if (type == "Cast") return fold_cast(node, *in[0]);
    if (type == "ConstantOfShape") return fold_constant_of_shape(node, *in[0]);
    if (type == "Range") return fold_range(in);
    if (type == "Expand") return fold_expand(in);
    if (type == "Equal") return fold_equal(*in[0], *in[1]);
    if (type == "Where") return fold_where(*in[0], *in[1], *in[2]);
    // Only Add, Sub, Mul and Div remain in the table at this point.
    const Arithmetic operation = type == "Add" ? Arithmetic::Add : type == "Sub" ? Arithmetic::Sub
                               : type == "Mul" ? Arithmetic::Mul : Arithmetic::Div;
    return fold_arithmetic(operation, *in[0], *in[1]);
  }

  // insert_or_assign lets a folded value replace any value already known under that name.
  void add(const std::string& name, Value value) { values_.insert_or_assign(name, std::move(value)); }

  // Whether a Shape node read a tensor whose shape was not known.
  [[nodiscard]] bool waits_on_shapes() const { return waits_on_shapes_; }

 private:
  // The value of a constant, read once.
  [[nodiscard]] const Value* known(const std::string& name) {
    // A value read once is cached in values_; a tensor that cannot be read returns null on every
    // call and keeps its consumers unfolded.
    if (const auto found = values_.find(name); found != values_.end()) return &found->second;
    const auto tensor = tensors_.find(name);
    if (tensor == tensors_.end()) return nullptr;
    std::optional<Value> value = read_value(*tensor->second);
    if (!value) return nullptr;
    return &values_.emplace(name, std::move(*value)).first->second;
  }

  // The shape of a value: a constant's, or the one ONNX states when every extent is known.
  [[nodiscard]] std::optional<Extents> known_shape(const std::string& name) const {
    // Checked in order: a value known in this pass, an initializer's stored dims, then a declared
    // type whose every extent is a known number; any symbolic extent gives nothing.
    if (const auto value = values_.find(name); value != values_.end()) return value->second.shape;
    if (const auto tensor = tensors_.find(name); tensor != tensors_.end()) {
      Extents shape(tensor->second->dims().begin(), tensor->second->dims().end());
      if (std::any_of(shape.begin(), shape.end(), [](std::int64_t extent) { return extent < 0; })) return std::nullopt;
      return shape;
    }
    const auto type = types_.find(name);
    if (type == types_.end() || !type->second->has_tensor_type() || !type->second->tensor_type().has_shape()) {
      return std::nullopt;
    }
    Extents shape;
    for (const onnx::TensorShapeProto_Dimension& dimension : type->second->tensor_type().shape().dim()) {
      if (!dimension.has_dim_value() || dimension.dim_value() < 0) return std::nullopt;
      shape.push_back(dimension.dim_value());
    }
    return shape;
  }

  const onnx::GraphProto& graph_;
  // Tensors built from Constant attributes; a deque does not move them as it grows, so pointers in
  // tensors_ stay valid.
  std::deque<onnx::TensorProto> made_;
  // Initializers and Constant outputs by name, as pointers into the graph or into made_.
  std::unordered_map<std::string, const onnx::TensorProto*> tensors_;
  std::unordered_map<std::string, const onnx::TypeProto*> types_;
  // Node-based, so pointers that known returns stay valid while later values are added.
  std::unordered_map<std::string, Value> values_;
  std::unordered_set<std::string> graph_outputs_;
  // Set when a Shape node's input shape was not known in this pass.
  bool waits_on_shapes_ = false;
};

// The node becomes a Constant of `value`, keeping its name and output.
void rewrite_as_constant(onnx::NodeProto& node, const Value& value) {
  const std::string output = node.output(0);
  node.clear_input();
  node.clear_attribute();
  node.clear_domain();
  node.set_op_type("Constant");
  onnx::AttributeProto& attribute = *node.add_attribute();
  attribute.set_name("value");
  attribute.set_type(onnx::AttributeProto_AttributeType_TENSOR);
  *attribute.mutable_t() = write_value(value, output);
}

}  // namespace

// Runs passes until one folds nothing; each pass that continues has turned at least one
// non-Constant node into a Constant, and a Constant is never folded again, so the loop ends.
std::expected<std::vector<FoldedNode>, ImportError> fold_constants(onnx::ModelProto& model) {
  std::vector<FoldedNode> folded;
  onnx::GraphProto& graph = *model.mutable_graph();
  bool inferred_through_folding = false;
  while (true) {
    // A fresh Round for each pass, so its maps point into the graph as it stands after the last
    // pass's rewrites and shape inference.
    Round round(graph);
    std::vector<ImportProblem> problems;
    std::size_t folded_now = 0;
    for (std::size_t position = 0; position < static_cast<std::size_t>(graph.node_size()); ++position) {
      std::optional<Folded> result = round.fold(position);
      if (!result) continue;
      onnx::NodeProto& node = *graph.mutable_node(static_cast<int>(position));
      if (const Problem* problem = std::get_if<Problem>(&*result)) {
        // The pass keeps going after a problem so that every failing node of the pass is reported
        // together.
        problems.push_back(ImportProblem{
            .node = position, .node_name = node.name(), .op_type = node.op_type(), .message = problem->message});
        continue;
      }
      Value& value = std::get<Value>(*result);
      // Nodes are neither added nor removed, so the position still identifies the node after the
      // rewrite.
      folded.push_back(FoldedNode{position, node.op_type()});
      rewrite_as_constant(node, value);
      // The value is given to the Round so that later nodes of the same pass can fold on it.
      round.add(node.output(0), std::move(value));
      ++folded_now;
    }
    // Problems from any pass stop the import; nothing folded so far is undone.
    if (!problems.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems)});
    // The import's first inference stops at the operators it cannot import;
    // after a fold, or when a Shape node waits for a shape, it runs again
    // through the folded operators and those exporters put before Shape nodes.
    if (folded_now == 0 && (inferred_through_folding || !round.waits_on_shapes())) break;
    // Shape inference runs again with the folded constants in place, and a failure there becomes
    // the import's error.
    if (auto inferred = infer_shapes(model, true); !inferred) return std::unexpected(std::move(inferred.error()));
    inferred_through_folding = true;
  }
  // Each pass lists positions in order, but a later pass starts again from the first node, so the
  // whole list is sorted; each node appears once since a Constant is never folded again.
  std::sort(folded.begin(), folded.end(), [](const FoldedNode& a, const FoldedNode& b) { return a.node < b.node; });
  return folded;
}

// The folded node now reads as a Constant, so its record gets back the op type it had and is
// marked Folded; positions past the record's nodes are skipped.
void record_folds(const std::vector<FoldedNode>& folded, ImportRecord& record) {
  for (const FoldedNode& node : folded) {
    if (node.node >= record.nodes.size()) continue;
    record.nodes[node.node].op_type = node.op_type;
    record.nodes[node.node].fate = NodeFate::Folded;
  }
}

}  // namespace tessal_onnx::detail
