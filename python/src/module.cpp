// The compiled half of the tessal package. tessal/__init__.py re-exports it.

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "gil.hpp"

namespace tessal_python {

const tessal_exchange::Topology& board() {
  // Never destroyed: a daemon thread may still be compiling for it while the process exits.
  static const auto* const topology = new tessal_exchange::Topology(tessal_exchange::Topology::m917());
  return *topology;
}

}  // namespace tessal_python

PYBIND11_MODULE(_tessal, module) {
  module.doc() = "Tessal's compiler library: graphs, compilation, results and the reference evaluator.";
  module.attr("__version__") = TESSAL_VERSION;
  tessal_python::bind_graph(module);
  tessal_python::bind_schedule(module);
  tessal_python::bind_result(module);
  tessal_python::bind_reference(module);
  tessal_python::bind_evaluate(module);
  tessal_python::bind_json(module);
#ifdef TESSAL_PYTHON_ONNX
  tessal_python::bind_onnx(module);
#endif
  tessal_python::bind_memory(module);
  tessal_python::bind_report(module);
  // Before the interpreter finalises, no thread of ours may still be asking for the GIL.
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] { tessal_python::close_gil_gate(); }));
}
