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

struct StageTime {
  tessal_compiler::PipelineStage stage = tessal_compiler::PipelineStage::Compile;
  std::chrono::steady_clock::duration duration{};
};

struct CompileResult {
  std::optional<tessal_compiler::Graph> graph;  // none when a schedule was lowered as it stands
  std::optional<tessal_compiler::CompilerOptions> options;
  tessal_compiler::PipelineResult pipeline;
  std::vector<StageTime> stage_times;  // in the order the stages ran
  py::object allocations;              // the structured array, once asked for
};

}  // namespace tessal_python
