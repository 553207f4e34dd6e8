#pragma once

// The compile report: one self-contained HTML page (inline style and script,
// nothing fetched) that shows a run at a glance: the graph, the options, the
// stage times and the peak SRAM with its parts; SRAM live per tile and phase
// as a heatmap beside each tile's peak; any tile's allocations over time; every
// exchange phase's slots in cycles; and, for a failed run, what failed.
//
// The page carries its data as one JSON block that its script draws. Tiles
// whose allocations are identical share one entry, so that the full board
// stays a page of a few hundred kilobytes.

#include <expected>
#include <ostream>

#include "tessal_compiler/error.hpp"
#include "tessal_report/compile_run.hpp"

namespace tessal_report {

// Writes the page to `out`. Fails, before writing anything, when the
// schedule's peak SRAM cannot be attributed (see attribute_memory).
[[nodiscard]] std::expected<void, tessal_compiler::CompileError> write_html_report(std::ostream& out,
                                                                                 const CompileRun& run);

}  // namespace tessal_report
