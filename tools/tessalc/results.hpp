#pragma once

// What compile and lower write once the pipeline has run: the summary, the
// JSON document and the command files, or, when a stage failed, its error.

#include <string_view>

#include "tessalc/command_line.hpp"
#include "tessalc/pipeline.hpp"

namespace tessalc {

// Writes the requested outputs of a successful run, or the summary under
// `heading` when none was requested. Returns the exit status.
[[nodiscard]] int write_results(const PipelineResult& result, const OutputPaths& paths, std::string_view heading);

// Reports a failed stage: its debug text on standard error, the error
// document in place of the --json document. Returns the exit status.
[[nodiscard]] int report_failure(const StageFailure& failure, const OutputPaths& paths);

}  // namespace tessalc
