/*
 * Converts Python argument objects into the compiler's integer, float, text, id and option types,
 * each error naming the argument. The wrong kind of object raises a TypeError, and a number
 * outside the target type raises a ValueError. to_unsigned is the core check: to_extents,
 * to_tensor_id, to_tensor_ids, to_op_id and to_compiler_options all build on it. item_name names a
 * sequence's entries, such as "shape[2]".
 */
#include "arguments.hpp"

#include <pybind11/pytypes.h>

#include "tessal_compiler/sram_windows.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;

namespace {

// The message shows the value as Python's str of it, e.g. "tile_count must be an integer from 0 to
// 65535, got -1".
[[noreturn]] void out_of_range(py::handle value, std::string_view name, std::uint64_t max) {
  throw py::value_error(std::string(name) + " must be an integer from 0 to " + std::to_string(max) + ", got " +
                        py::str(value).cast<std::string>());
}

// Gives the name of the object's type, such as "list", rather than its value.
std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

std::string item_name(std::string_view name, std::size_t index) {
  std::string text(name);
  text += '[';
  text += std::to_string(index);
  text += ']';
  return text;
}

}  // namespace

std::string hex_text(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // Digits are prepended from the least significant one, so 917504 gives "0xe0000". The do-while
  // writes at least one digit, so 0 gives "0x0".
  do {
    text.insert(text.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + text;
}

std::uint64_t to_unsigned(py::handle value, std::string_view name, std::uint64_t max) {
  // A float is refused rather than truncated, as Python's own integer arguments do.
  if (!PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be an integer, not " + type_name(value));
  }
  // PyNumber_Index returns a new reference, which reinterpret_steal takes over. A null result
  // means __index__ raised, and that pending Python error is propagated as it is.
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  // Reading the value as long long settles its sign first. overflow is -1 below the long long
  // range and +1 above it; when it is 0, the value is in as_signed.
  const long long as_signed = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is also a valid result, so only a pending Python error marks a failure.
  if (as_signed == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && as_signed < 0)) out_of_range(value, name, max);
  std::uint64_t result = 0;
  if (overflow == 0) {
    result = static_cast<std::uint64_t>(as_signed);
  } else {
    // Only values above the long long maximum reach this path, e.g. 2**63. Past 2**64 - 1 the
    // conversion raises OverflowError, which is cleared and reported as out of range instead.
    const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(index.ptr());
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      out_of_range(value, name, max);
    }
    result = as_unsigned;
  }
  // The bound is checked after conversion, so the templated overload's narrowing cast never wraps.
  if (result > max) out_of_range(value, name, max);
  return result;
}

std::vector<std::uint64_t> to_extents(py::handle value, std::string_view name) {
  // str and bytes are iterable but are refused, so "12" is not taken as a sequence of characters.
  if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || !py::isinstance<py::iterable>(value)) {
    throw py::type_error(std::string(name) + " must be a sequence of integers, not " + type_name(value));
  }
  std::vector<std::uint64_t> extents;
  for (const py::handle item : value) {
    // Each entry is converted under its own name over the full 64-bit range; the first bad entry
    // raises and the rest are not read.
    extents.push_back(
        to_unsigned(item, item_name(name, extents.size()), std::numeric_limits<std::uint64_t>::max()));
  }
  return extents;
}

std::string to_text(py::handle value, std::string_view name) {
  if (!py::isinstance<py::str>(value))
    throw py::type_error(std::string(name) + " must be a str, not " + type_name(value));
  return value.cast<std::string>();
}

float to_float(py::handle value, std::string_view name) {
  // Accepts a float, anything with __index__, or an object whose type defines __float__, and
  // PyFloat_AsDouble converts through them.
  if (PyFloat_Check(value.ptr()) == 0 && PyIndex_Check(value.ptr()) == 0 &&
      !py::hasattr(py::type::handle_of(value), "__float__")) {
    throw py::type_error(std::string(name) + " must be a float, not " + type_name(value));
  }
  const double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  // The double is narrowed to float, so the value can lose precision.
  return static_cast<float>(result);
}

const tc::OpKind& to_op_kind(py::handle value, std::string_view name) {
  if (!py::isinstance<tc::OpKind>(value)) {
    throw py::type_error(std::string(name) + " must be an OpKind, not " + type_name(value));
  }
  // The reference points into the object held by `value`, so it stays valid only while the caller
  // keeps that object.
  return value.cast<const tc::OpKind&>();
}

tc::TensorId to_tensor_id(py::handle value, std::string_view name) {
  if (py::isinstance<tc::TensorId>(value)) return value.cast<tc::TensorId>();
  // An OpId is refused before the integer path, so an operation id is never read as a tensor
  // index.
  if (py::isinstance<tc::OpId>(value)) {
    throw py::type_error(std::string(name) + " must be a TensorId or a tensor index, not an OpId");
  }
  // Any other object must be an integer index from 0 to 2^64 - 1.
  return tc::TensorId{to_unsigned<std::uint64_t>(value, name)};
}

std::vector<tc::TensorId> to_tensor_ids(py::handle value, std::string_view name) {
  if (py::isinstance<py::str>(value) || !py::isinstance<py::iterable>(value)) {
    throw py::type_error(std::string(name) + " must be a sequence of tensors, not " + type_name(value));
  }
  std::vector<tc::TensorId> ids;
  for (const py::handle item : value) ids.push_back(to_tensor_id(item, item_name(name, ids.size())));
  return ids;
}

tc::OpId to_op_id(py::handle value, std::string_view name) {
  if (py::isinstance<tc::OpId>(value)) return value.cast<tc::OpId>();
  if (py::isinstance<tc::TensorId>(value)) {
    throw py::type_error(std::string(name) + " must be an OpId or an operation index, not a TensorId");
  }
  return tc::OpId{to_unsigned<std::uint64_t>(value, name)};
}

tc::CompilerOptions to_compiler_options(py::handle tile_count, py::handle exchange_base, py::handle exchange_limit,
                                        py::handle data_base, py::handle data_limit) {
  // Each option is first bounded by its own field type, such as 65535 for tile_count and 2^32 - 1
  // for the addresses. The board limits below are then checked on the converted values.
  const tc::CompilerOptions options{.tile_count = to_unsigned<std::uint16_t>(tile_count, "tile_count"),
                                    .exchange_base = to_unsigned<std::uint32_t>(exchange_base, "exchange_base"),
                                    .exchange_limit = to_unsigned<std::uint32_t>(exchange_limit, "exchange_limit"),
                                    .data_base = to_unsigned<std::uint32_t>(data_base, "data_base"),
                                    .data_limit = to_unsigned<std::uint32_t>(data_limit, "data_limit")};
  // The board's own bounds, which the compiler leaves to its callers.
  if (options.tile_count > tc::board_tile_count) {
    throw py::value_error("tile_count must be at most " + std::to_string(tc::board_tile_count) +
                          ", the board's tiles, got " + std::to_string(options.tile_count));
  }
  if (options.data_limit > tc::tile_sram_end) {
    throw py::value_error("data_limit must be at most " + hex_text(tc::tile_sram_end) +
                          ", the end of a tile's SRAM, got " + hex_text(options.data_limit));
  }
  return options;
}

}  // namespace tessal_python
