#include "gil.hpp"

#include <chrono>
#include <thread>

namespace tessal_python {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void take_back_gil(PyThreadState* state) {
  // Only a daemon thread can still be running now, and the process ends
  // without waiting for it: waiting here is how it leaves.
  while (interpreter_finalizing()) std::this_thread::sleep_for(std::chrono::hours(1));
  PyEval_RestoreThread(state);
}

}  // namespace tessal_python
