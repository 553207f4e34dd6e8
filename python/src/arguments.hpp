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

// Argument types of the bindings: each takes any object, so that pybind11
// hands it on to the checks below (whose errors name the argument in one
// line), and each shows in signatures and the stub as the Python type it wants.
[[nodiscard]] inline bool any_object(PyObject*) { return true; }

#define TESSAL_PYTHON_ARGUMENT(Type)                        \
  class Type : public py::object {                          \
   public:                                                  \
    PYBIND11_OBJECT_DEFAULT(Type, py::object, any_object)   \
  };

TESSAL_PYTHON_ARGUMENT(Int)
TESSAL_PYTHON_ARGUMENT(OptionalInt)
TESSAL_PYTHON_ARGUMENT(Float)
TESSAL_PYTHON_ARGUMENT(Ints)
TESSAL_PYTHON_ARGUMENT(OptionalInts)
TESSAL_PYTHON_ARGUMENT(TensorRef)
TESSAL_PYTHON_ARGUMENT(TensorRefs)
TESSAL_PYTHON_ARGUMENT(OptionalOpRef)
TESSAL_PYTHON_ARGUMENT(JsonText)
TESSAL_PYTHON_ARGUMENT(Observer)
TESSAL_PYTHON_ARGUMENT(Text)
TESSAL_PYTHON_ARGUMENT(OpKindRef)
TESSAL_PYTHON_ARGUMENT(TensorKindRef)

#undef TESSAL_PYTHON_ARGUMENT

// "0xe0000": how an address or a window bound shows as a default.
[[nodiscard]] std::string hex_text(std::uint64_t value);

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

// A str; a float (anything with __float__ or __index__); an OpKind, kept by
// the caller's object. Anything else is a TypeError naming the argument.
[[nodiscard]] std::string to_text(py::handle value, std::string_view name);
[[nodiscard]] float to_float(py::handle value, std::string_view name);
[[nodiscard]] const tessal_compiler::OpKind& to_op_kind(py::handle value, std::string_view name);

// A TensorId, or a plain integer taken as the tensor's index. An OpId is refused.
[[nodiscard]] tessal_compiler::TensorId to_tensor_id(py::handle value, std::string_view name);
[[nodiscard]] std::vector<tessal_compiler::TensorId> to_tensor_ids(py::handle value, std::string_view name);
[[nodiscard]] tessal_compiler::OpId to_op_id(py::handle value, std::string_view name);

// The compiler options from their keyword arguments, each checked as above.
[[nodiscard]] tessal_compiler::CompilerOptions to_compiler_options(py::handle tile_count, py::handle exchange_base,
                                                                   py::handle exchange_limit, py::handle data_base,
                                                                   py::handle data_limit);

}  // namespace tessal_python

namespace pybind11::detail {

#define TESSAL_PYTHON_ARGUMENT_NAME(Type, text)                 \
  template <>                                                   \
  struct handle_type_name<tessal_python::Type> {                \
    static constexpr auto name = const_name(text);              \
  };

TESSAL_PYTHON_ARGUMENT_NAME(Int, "int")
TESSAL_PYTHON_ARGUMENT_NAME(OptionalInt, "int | None")
TESSAL_PYTHON_ARGUMENT_NAME(Float, "float")
TESSAL_PYTHON_ARGUMENT_NAME(Ints, "Sequence[int]")
TESSAL_PYTHON_ARGUMENT_NAME(OptionalInts, "Sequence[int] | None")
TESSAL_PYTHON_ARGUMENT_NAME(TensorRef, "TensorId | int")
TESSAL_PYTHON_ARGUMENT_NAME(TensorRefs, "Sequence[TensorId | int]")
TESSAL_PYTHON_ARGUMENT_NAME(OptionalOpRef, "OpId | int | None")
TESSAL_PYTHON_ARGUMENT_NAME(JsonText, "str | bytes")
TESSAL_PYTHON_ARGUMENT_NAME(Observer, "object | None")
TESSAL_PYTHON_ARGUMENT_NAME(Text, "str")
TESSAL_PYTHON_ARGUMENT_NAME(OpKindRef, "OpKind")
TESSAL_PYTHON_ARGUMENT_NAME(TensorKindRef, "TensorKind")

#undef TESSAL_PYTHON_ARGUMENT_NAME

}  // namespace pybind11::detail
