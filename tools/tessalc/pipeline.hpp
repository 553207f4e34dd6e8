#pragma once

// What the tool adds to the library's pipeline: the time of every stage,
// and the summary it prints.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "tessal_compiler/tessal_compiler.hpp"

namespace tessalc {

using tessal_compiler::StageFailure;
using tessal_compiler::StageTime;
using tessal_compiler::timed;

struct PipelineResult : tessal_compiler::PipelineResult {
  std::optional<tessal_compiler::Graph> graph;  // none when a schedule file was lowered
  std::vector<StageTime> timings;
};

// Compiles result.graph with `options` for the board and lowers the schedule.
// When compile fails for memory, the failure carries the diagnosis.
[[nodiscard]] std::expected<void, StageFailure> compile_and_lower(PipelineResult& result,
                                                                  const tessal_compiler::CompilerOptions& options);

// Lowers result.schedule as it stands against the board topology.
[[nodiscard]] std::expected<void, StageFailure> lower(PipelineResult& result);

// The short human summary of a successful run.
void write_summary(std::ostream& out, const PipelineResult& result);

// One line per stage of a successful run saying what it decided (what -v
// prints): the tiles used, phases, allocations and peak of compile; the
// launches, slots and cycles of the exchanges; the programs' steps; the
// commands. Without a graph (a lowered schedule) compile's line is left out.
void write_stage_lines(std::ostream& out, const PipelineResult& result);

}  // namespace tessalc
