/*
 * Turns a pipeline result, successful or failed, into the texts of the --report HTML page and the
 * --trace file, then stages them. render_reports builds one tessal_report::CompileRun view that
 * points into the result and renders into strings, so a report that cannot be made is known before
 * any file is touched. stage_reports only hands those strings to an OutputSet, whose writers refer
 * to them until the set is committed.
 */
#include "tessalc/reports.hpp"

#include <sstream>

#include "tessal_report/tessal_report.hpp"
#include "tessalc/output_files.hpp"

namespace tessalc {

namespace tc = tessal_compiler;
namespace tr = tessal_report;

Checked<RenderedReports> render_reports(const PipelineResult& result, const StageFailure* failure,
                                        const RunDescription& run, const OutputPaths& paths) {
  RenderedReports rendered;
  // With neither file requested, empty texts are returned without building a view.
  if (paths.report.empty() && paths.trace.empty()) return rendered;

  tr::CompileRun view;
  view.title = run.title;
  view.command = run.command_line;
  view.graph = result.graph ? &*result.graph : nullptr;
  view.layers = run.layers;
  view.options = run.options;
  view.stages = result.timings;
  // A failed run carries its failure. Only a successful run supplies the schedule and the lowered
  // exchanges.
  if (failure != nullptr) {
    view.failure = *failure;
  } else {
    view.schedule = &result.schedule;
    view.lowered_exchanges = result.lowered_exchanges;
  }

  if (!paths.report.empty()) {
    std::ostringstream page;
    if (auto written = tr::write_html_report(page, view); !written) {
      return std::unexpected(UsageError{"--report: cannot attribute peak_sram in the windows " +
                                        hex_text(run.options.exchange_base) + ".." +
                                        hex_text(run.options.exchange_limit) + " and " +
                                        hex_text(run.options.data_base) + ".." + hex_text(run.options.data_limit) +
                                        ": " + written.error().message});
    }
    rendered.report = std::move(page).str();
  }
  if (!paths.trace.empty()) {
    std::ostringstream trace;
    tr::write_trace(trace, view);
    rendered.trace = std::move(trace).str();
  }
  return rendered;
}

Checked<void> stage_reports(OutputSet& outputs, const RenderedReports& reports, const OutputPaths& paths) {
  for (const auto& [path, text] : {std::pair{&paths.report, &reports.report}, std::pair{&paths.trace, &reports.trace}}) {
    if (path->empty()) continue;
    // The writer captures a pointer to the text, not a copy, so reports must outlive the commit of
    // outputs.
    const auto staged = outputs.add_file(*path, [text](std::ostream& out) { out << *text; });
    if (!staged) return std::unexpected(UsageError{staged.error()});
  }
  return {};
}

}  // namespace tessalc
