#pragma once

// What tessal.compile returns, shared by the files that bind its methods.

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/pipeline.hpp"
#include "tessal_compiler/schedule.hpp"

namespace tessal_python {

namespace py = pybind11;

struct CompileResult {
  std::optional<tessal_compiler::Graph> graph;  // none when a schedule was lowered as it stands
  std::optional<tessal_compiler::CompilerOptions> options;
  tessal_compiler::PipelineResult pipeline;
  std::vector<tessal_compiler::StageTime> stage_times;  // in the order the stages ran
  py::object allocations;              // the structured array, once asked for
};

// The windows the result's schedule was planned in: the compilation's, else
// the defaults, each replaced when given (a schedule lowered as it stands
// does not say). A given value must fit 32 bits.
[[nodiscard]] tessal_compiler::CompilerOptions planned_windows(const CompileResult& result, py::handle exchange_base,
                                                               py::handle exchange_limit, py::handle data_base,
                                                               py::handle data_limit);

}  // namespace tessal_python
