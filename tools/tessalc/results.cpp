#include "tessalc/results.hpp"

#include <iostream>
#include <sstream>
#include <string_view>

#include "tessalc/json_records.hpp"
#include "tessalc/output_files.hpp"
#include "tessalc/printable.hpp"

namespace tessalc {

namespace tc = tessal_compiler;

namespace {

// Lines of a text for a person; names from a graph file are escaped line by
// line so that none can break a line or reach the terminal as it is.
void print_lines(std::ostream& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out << printable(text.substr(0, end)) << '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

int write_results(const PipelineResult& result, const OutputPaths& paths, std::string_view heading,
                  const RunDescription& run) {
  if (!paths.any()) {
    std::cout << heading;
    write_summary(std::cout, result);
    return exit_success;
  }
  const auto reports = render_reports(result, nullptr, run, paths);
  if (!reports) return report_usage(reports.error());
  if (!paths.json.empty()) {
    const DocumentView document{result.graph ? &*result.graph : nullptr, &result.schedule, result.lowered_exchanges,
                                result.tile_programs, result.tile_commands};
    const auto written = write_output(paths.json, [&](std::ostream& out) { write_document(out, document); });
    if (!written) return report_usage(UsageError{written.error()});
  }
  if (!paths.commands.empty()) {
    const auto written = write_command_files(paths.commands, result.tile_commands);
    if (!written) return report_usage(UsageError{written.error()});
  }
  if (auto written = write_reports(*reports, paths); !written) return report_usage(written.error());
  return exit_success;
}

int report_failure(const StageFailure& failure, const OutputPaths& paths, const PipelineResult& result,
                   const RunDescription& run) {
  std::ostringstream debug;
  debug << failure.error;
  print_error(std::string(failure.stage) + " failed: " + debug.str());
  if (failure.diagnosis) print_lines(std::cerr, tc::memory_diagnosis_text(*failure.diagnosis));
  if (!paths.json.empty()) {
    const auto written = write_output(paths.json, [&](std::ostream& out) {
      out << json_dump(error_document(failure.stage, failure.error, failure.diagnosis ? &*failure.diagnosis : nullptr), 2)
          << '\n';
    });
    if (!written) print_error(written.error());
  }
  const auto reports = render_reports(result, &failure, run, paths);
  if (!reports) {
    std::cerr << "tessalc: " << reports.error().message << '\n';
  } else if (auto written = write_reports(*reports, paths); !written) {
    std::cerr << "tessalc: " << written.error().message << '\n';
  }
  return exit_compile_failure;
}

}  // namespace tessalc
