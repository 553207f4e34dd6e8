#include "gil.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tessal_python {
namespace {

// The gate's state. Never destroyed: a daemon thread may still reach the gate
// while the process runs its static destructors at exit.
struct Gate {
  std::mutex mutex;
  std::condition_variable left;
  bool closed = false;
  std::size_t inside = 0;  // threads between enter_gil_gate() and leave_gil_gate()
};

Gate& gate() {
  static Gate* const instance = new Gate;
  return *instance;
}

// How long the closing waits for a thread that is inside a Python callback.
constexpr std::chrono::seconds closing_wait{5};

[[noreturn]] void wait_for_the_end() {
  // Only a daemon thread can still be running now, and the process ends
  // without waiting for it: waiting here is how it leaves.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void close_gil_gate() noexcept {
  Gate& state = gate();
  std::unique_lock lock(state.mutex);
  state.closed = true;
  if (state.inside == 0) return;
  // The threads on their way in need the GIL to get through.
  PyThreadState* const held = PyEval_SaveThread();
  state.left.wait_for(lock, closing_wait, [&] { return state.inside == 0; });
  lock.unlock();
  PyEval_RestoreThread(held);
}

bool enter_gil_gate() noexcept {
  Gate& state = gate();
  const std::lock_guard lock(state.mutex);
  if (state.closed || interpreter_finalizing()) return false;
  ++state.inside;
  return true;
}

void leave_gil_gate() noexcept {
  Gate& state = gate();
  {
    const std::lock_guard lock(state.mutex);
    --state.inside;
  }
  state.left.notify_all();
}

void take_back_gil(PyThreadState* state) {
  if (!enter_gil_gate()) wait_for_the_end();
  PyEval_RestoreThread(state);
  leave_gil_gate();
}

}  // namespace tessal_python
