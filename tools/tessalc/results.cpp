/*
 * Writes what compile and lower produce, either after a successful run or after a stage failed.
 * Both paths stage every requested file in one OutputSet and commit it once, so the files appear
 * together or not at all. Report texts are rendered through render_reports before their staging.
 * write_results prints the summary instead when no output path is given. report_failure returns
 * the compile-failure status whether or not its files could be written.
 */
#include "tessalc/results.hpp"

#include <iostream>
#include <sstream>
#include <string_view>

#include "tessal_json/json_records.hpp"
#include "tessal_json/printable.hpp"
#include "tessalc/output_files.hpp"

namespace tessalc {

namespace tc = tessal_compiler;

namespace {

// Lines of a text for a person; names from a graph file are escaped line by
// line so that none can break a line or reach the terminal as it is.
void print_lines(std::ostream& out, std::string_view text) {
  // Splits on newlines and escapes each piece. A trailing newline ends the loop without an extra
  // empty line, and text with no newline prints as a single line.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out << tessal_json::printable(text.substr(0, end)) << '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

int write_results(const PipelineResult& result, const OutputPaths& paths, std::string_view heading,
                  const RunDescription& run) {
  // With no output requested, only the heading and the summary go to standard output.
  if (!paths.any()) {
    std::cout << heading;
    write_summary(std::cout, result);
    return exit_success;
  }
  // Rendering comes first, so a report that cannot be made ends the run before anything is staged.
  const auto reports = render_reports(result, nullptr, run, paths);
  if (!reports) return report_usage(reports.error());
  // Every output is staged before any is put in place: all of them or none.
  OutputSet outputs;
  // The view refers into result, so result must stay alive until the set is committed.
  const tessal_json::DocumentView document{result.graph ? &*result.graph : nullptr, &result.schedule,
                                           result.lowered_exchanges, result.tile_programs, result.tile_commands};
  if (!paths.json.empty()) {
    const auto staged =
        outputs.add_file(paths.json, [&](std::ostream& out) { tessal_json::write_document(out, document); });
    if (!staged) return report_usage(UsageError{staged.error()});
  }
  if (!paths.commands.empty()) {
    const auto staged = outputs.add_command_files(paths.commands, result.tile_commands);
    if (!staged) return report_usage(UsageError{staged.error()});
  }
  if (auto staged = stage_reports(outputs, *reports, paths); !staged) return report_usage(staged.error());
  if (auto committed = outputs.commit(); !committed) return report_usage(UsageError{committed.error()});
  return exit_success;
}

int report_failure(const StageFailure& failure, const OutputPaths& paths, const PipelineResult& result,
                   const RunDescription& run) {
  std::ostringstream debug;
  debug << failure.error;
  print_error(std::string(failure.stage) + " failed: " + debug.str());
  // A diagnosis, when the failure has one, is printed after the error line.
  if (failure.diagnosis) print_lines(std::cerr, tc::memory_diagnosis_text(*failure.diagnosis));
  // The error document, the report and the trace, all of them or none.
  OutputSet outputs;
  // The lambda lets staging stop at its first error while report_failure still returns the
  // compile-failure status. That error is printed as one more line.
  const auto stage = [&]() -> Checked<void> {
    if (!paths.json.empty()) {
      const auto staged = outputs.add_file(paths.json, [&](std::ostream& out) {
        // The error document is indented by 2 and ends with a newline.
        out << tessal_json::json_dump(tessal_json::error_document(failure.stage, failure.error,
                                                                  failure.diagnosis ? &*failure.diagnosis : nullptr),
                                      2)
            << '\n';
      });
      if (!staged) return std::unexpected(UsageError{staged.error()});
    }
    const auto reports = render_reports(result, &failure, run, paths);
    if (!reports) return std::unexpected(reports.error());
    if (auto staged = stage_reports(outputs, *reports, paths); !staged) return staged;
    if (auto committed = outputs.commit(); !committed) return std::unexpected(UsageError{committed.error()});
    return {};
  };
  if (auto written = stage(); !written) print_error(written.error().message);
  return exit_compile_failure;
}

}  // namespace tessalc
