#pragma once

// Work done without the GIL, safe when the interpreter finalises meanwhile.
//
// A daemon thread that asks for the GIL back while the interpreter finalises
// is ended by Python where it stands: the thread exits through a forced
// unwind of its C++ frames, and an unwind leaving a destructor terminates the
// process. The GIL is therefore never taken back by a destructor (as
// py::gil_scoped_release would), and not at all once finalisation has begun:
// the thread then waits, touching nothing of Python's, for the process to end.

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessal_python {

// Whether the interpreter has begun finalising; may be asked without the GIL.
[[nodiscard]] bool interpreter_finalizing() noexcept;

// Takes back the GIL given up as `state`. Once the interpreter is finalising
// it never returns: the thread waits for the process to end.
void take_back_gil(PyThreadState* state);

// work() run without the GIL; its value, or the exception it threw, once the
// GIL is held again.
template <class Work>
std::invoke_result_t<Work&> without_gil(Work&& work) {
  using Value = std::invoke_result_t<Work&>;
  PyThreadState* const state = PyEval_SaveThread();
  std::exception_ptr failure;
  [[maybe_unused]] std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>> value;
  try {
    if constexpr (std::is_void_v<Value>) {
      work();
    } else {
      value.emplace(work());
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; it must go on unwinding
  } catch (...) {
    failure = std::current_exception();
  }
  take_back_gil(state);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Value>) return std::move(*value);
}

}  // namespace tessal_python
