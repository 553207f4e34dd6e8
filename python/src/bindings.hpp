#pragma once

#include <pybind11/pybind11.h>

#include "enums.hpp"

#include <string>

#include "tessal_compiler/schedule.hpp"
#include "tessal_exchange/topology.hpp"

namespace tessal_python {

namespace py = pybind11;

// "<tessal.Schedule 64 tiles, 12 phases, 300 allocations>".
[[nodiscard]] std::string schedule_summary(const tessal_compiler::Schedule& schedule);

// The board every compile and lowering of the package targets, built once.
[[nodiscard]] const tessal_exchange::Topology& board();

void bind_graph(py::module_& module);      // ids, tensors, operations, Graph, encoder_graph
void bind_schedule(py::module_& module);   // the schedule and the lowered records
void bind_result(py::module_& module);     // compile, CompileResult and its arrays
void bind_reference(py::module_& module);  // EncoderConfig, EncoderWeights, encoder_reference
void bind_evaluate(py::module_& module);   // evaluate, encoder_weights
void bind_json(py::module_& module);       // JSON text of graphs and schedules, result documents
void bind_onnx(py::module_& module);       // the ONNX importer, when it is built
void bind_memory(py::module_& module);     // memory attribution and diagnosis
void bind_report(py::module_& module);     // the HTML compile report and the trace of a result

}  // namespace tessal_python
