#pragma once

// The --report and --trace files: the run described for the report library,
// rendered before any output is written so that a report that cannot be made
// leaves no file behind.

#include <cstdint>
#include <optional>
#include <string>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessalc/command_line.hpp"
#include "tessalc/output_files.hpp"
#include "tessalc/pipeline.hpp"

namespace tessalc {

// What the report says about a run besides its results.
struct RunDescription {
  std::string title;  // the encoder's configuration, or the graph or schedule file
  std::string command_line;
  std::optional<std::uint64_t> layers;  // known for the encoder
  tessal_compiler::CompilerOptions options;  // the windows the schedule was planned in
};

// The texts of the requested --report and --trace; empty when not requested.
struct RenderedReports {
  std::string report;
  std::string trace;
};

// Renders what `paths` asks for, of a successful run or, with `failure`, of a
// failed one. Fails when the schedule's peak SRAM cannot be attributed in the
// windows of `run.options`.
[[nodiscard]] Checked<RenderedReports> render_reports(const PipelineResult& result, const StageFailure* failure,
                                                      const RunDescription& run, const OutputPaths& paths);

// Stages the rendered files in `outputs`, which must not outlive `reports`.
[[nodiscard]] Checked<void> stage_reports(OutputSet& outputs, const RenderedReports& reports, const OutputPaths& paths);

}  // namespace tessalc
