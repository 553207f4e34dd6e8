#pragma once

// Python arguments turned into the libraries' integer types. Every value is
// checked against its C++ type, so a negative or too large number is a
// ValueError that names the argument, and a value that is not an integer a
// TypeError, instead of a wrapped value reaching the compiler.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/graph.hpp"

namespace tessal_python {

namespace py = pybind11;

// Any object with __index__ (int, bool, NumPy integers, TensorId) between 0
// and `max`.
[[nodiscard]] std::uint64_t to_unsigned(py::handle value, std::string_view name, std::uint64_t max);

template <class T>
[[nodiscard]] T to_unsigned(py::handle value, std::string_view name) {
  return static_cast<T>(to_unsigned(value, name, std::numeric_limits<T>::max()));
}

// A sequence of unsigned 64-bit integers (a list, a tuple, a NumPy array);
// entries are named name[i] in errors.
[[nodiscard]] std::vector<std::uint64_t> to_extents(py::handle value, std::string_view name);

// A TensorId, or a plain integer taken as the tensor's index. An OpId is refused.
[[nodiscard]] tessal_compiler::TensorId to_tensor_id(py::handle value, std::string_view name);
[[nodiscard]] std::vector<tessal_compiler::TensorId> to_tensor_ids(py::handle value, std::string_view name);
[[nodiscard]] tessal_compiler::OpId to_op_id(py::handle value, std::string_view name);

// The compiler options from their keyword arguments, each checked as above.
[[nodiscard]] tessal_compiler::CompilerOptions to_compiler_options(py::handle tile_count, py::handle exchange_base,
                                                                   py::handle exchange_limit, py::handle data_base,
                                                                   py::handle data_limit);

}  // namespace tessal_python
