#pragma once

// What compile and lower write once the pipeline has run: the summary, the
// JSON document, the command files, the report and the trace, or, when a
// stage failed, its error.

#include <string_view>

#include "tessalc/command_line.hpp"
#include "tessalc/pipeline.hpp"
#include "tessalc/reports.hpp"

namespace tessalc {

// Writes the requested outputs of a successful run, or the summary under
// `heading` when none was requested. Returns the exit status.
[[nodiscard]] int write_results(const PipelineResult& result, const OutputPaths& paths, std::string_view heading,
                                const RunDescription& run);

// Reports a failed stage: its debug text on standard error, the error
// document in place of the --json document, and the failure in the report and
// the trace. `result` holds what ran before the failure (the graph, the stage
// times). Returns the exit status.
[[nodiscard]] int report_failure(const StageFailure& failure, const OutputPaths& paths, const PipelineResult& result,
                                 const RunDescription& run);

}  // namespace tessalc
