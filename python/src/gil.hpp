#pragma once

// Work done without the GIL, safe when the interpreter finalises meanwhile.
//
// A daemon thread that asks for the GIL once the interpreter has begun
// finalising is ended by Python where it stands: the thread exits through a
// forced unwind of its C++ frames, which releases Python objects without the
// GIL (pybind11's own argument holders among them) and terminates the process
// when it leaves a destructor. No thread of ours is allowed to ask that late.
// Every request for the GIL passes a gate, and at exit (an atexit callback,
// which runs before finalising begins) the gate closes: the calls already on
// their way in are let through and waited for, and a thread that comes to the
// gate afterwards waits, touching nothing of Python's, for the process to end.
// The GIL is never taken back by a destructor (as py::gil_scoped_release
// would).

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessal_python {

// Whether the interpreter has begun finalising; may be asked without the GIL.
[[nodiscard]] bool interpreter_finalizing() noexcept;

// Closes the gate: called once, at exit, with the GIL held. Returns when every
// thread that had passed the gate has left it again (or after a few seconds,
// for a thread held up inside a Python callback).
void close_gil_gate() noexcept;

// Passes the gate on the way to the GIL; false once the gate is closed, when
// the GIL must not be asked for. Every true is matched by a leave_gil_gate()
// once the thread holds the GIL and has done what it came for.
[[nodiscard]] bool enter_gil_gate() noexcept;
void leave_gil_gate() noexcept;

// Takes back the GIL given up as `state`. Once the gate is closed it never
// returns: the thread waits for the process to end.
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
