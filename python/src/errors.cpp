/*
 * Raises the package's Python exception classes from tessal._errors for compiler failures and
 * input failures. raise_compile_error builds either an ExchangeError, with the exchange kind and
 * its payload from exchange_value, or a CompileError, with the kind name and an optional memory
 * diagnosis. raise_input_error builds an InputError with the failing path. Both set the built
 * instance as the pending Python error and throw py::error_already_set, so pybind11 hands that
 * same object to the caller.
 */
#include "errors.hpp"

#include <pybind11/pybind11.h>

#include <string>

#include "records.hpp"

namespace tessal_python {

namespace py = pybind11;
namespace tc = tessal_compiler;

namespace {

std::string kind_name(tc::CompileError::Kind kind) { return debug_text(kind); }

// Exchange failures with a payload carry it as `value`; Schedule carries its text.
py::object exchange_value(const tessal_exchange::ExchangeError& error) {
  using Kind = tessal_exchange::ExchangeError::Kind;
  switch (error.kind) {
    case Kind::Tile:
    case Kind::Count:
    // Tile, count and address failures carry their number, and every other kind gets None as its
    // value.
    case Kind::Address: return py::int_(error.value);
    case Kind::DuplicateTile:
    case Kind::ReceiverSet:
    case Kind::Schedule:
    case Kind::HostPacket: break;
  }
  return py::none();
}

}  // namespace

void raise_compile_error(const tc::CompileError& error, std::optional<std::string_view> stage,
                         const tc::MemoryDiagnosis* diagnosis) {
  const py::module_ errors = py::module_::import("tessal._errors");
  // Without a stage, the exception's stage attribute is None.
  const py::object stage_name = stage ? py::object(py::str(std::string(*stage))) : py::object(py::none());
  py::object exception;
  if (error.kind == tc::CompileError::Kind::Exchange) {
    // Exchange errors keep their own kind and message text, and an empty message becomes None.
    exception = errors.attr("ExchangeError")(
        debug_text(error.exchange), py::arg("exchange_kind") = debug_text(error.exchange.kind),
        py::arg("value") = exchange_value(error.exchange),
        py::arg("text") = error.exchange.message.empty() ? py::object(py::none()) : py::str(error.exchange.message),
        py::arg("stage") = stage_name, py::arg("debug") = debug_text(error));
  } else {
    // The diagnosis is cast to its Python type only when one is given; otherwise it is None.
    exception = errors.attr("CompileError")(
        error.message, py::arg("kind") = kind_name(error.kind), py::arg("stage") = stage_name,
        py::arg("debug") = debug_text(error),
        py::arg("diagnosis") = diagnosis != nullptr ? py::cast(*diagnosis) : py::object(py::none()));
  }
  // Raising with the instance's own class as the type keeps every keyword attribute set above on
  // the exception the caller catches.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

void raise_input_error(const std::string& path, const std::string& message) {
  const py::object exception =
      py::module_::import("tessal._errors").attr("InputError")(message, py::arg("path") = path);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

}  // namespace tessal_python
