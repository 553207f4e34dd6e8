#pragma once

// One run of the compiler as the report and the trace show it: what was
// compiled and how, how long each stage took, and what came out (or how it
// failed). It is a view: the records it points to must outlive the call that
// reads it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/memory_diagnosis.hpp"
#include "tessal_compiler/pipeline.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_support/description.hpp"

namespace tessal_report {

// How long each stage took, and the failed stage with its error and, when a
// tile's memory ran out, the diagnosis: the compiler's own records.
using StageTime = tessal_compiler::StageTime;
using RunFailure = tessal_compiler::StageFailure;

struct CompileRun {
  std::string title;    // what was compiled: a configuration or a file name
  std::string command;  // the command line that ran it, shown as given
  const tessal_compiler::Graph* graph = nullptr;  // none when a schedule was lowered as it stands
  std::optional<std::uint64_t> layers;            // when known
  tessal_compiler::CompilerOptions options;       // the windows the schedule was planned in
  std::vector<StageTime> stages;                  // in the order they ran
  const tessal_compiler::Schedule* schedule = nullptr;  // none when compilation failed
  std::span<const tessal_compiler::LoweredExchangePhase> lowered_exchanges;
  std::optional<RunFailure> failure;
};

// What the run was, for its debug text: the records it points to are left out.
constexpr auto describe(std::type_identity<CompileRun>) {
  namespace d = tessal_support::description;
  return d::record("CompileRun", d::field("title", &CompileRun::title), d::field("command", &CompileRun::command),
                   d::field("layers", &CompileRun::layers), d::field("options", &CompileRun::options),
                   d::field("stages", &CompileRun::stages), d::field("failure", &CompileRun::failure));
}

std::ostream& operator<<(std::ostream& out, const CompileRun& run);

}  // namespace tessal_report
