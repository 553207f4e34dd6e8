#include "tessalc/results.hpp"

#include <iostream>
#include <sstream>

#include "tessalc/json_records.hpp"
#include "tessalc/output_files.hpp"

namespace tessalc {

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
  if (!paths.json.empty()) {
    const auto written = write_output(paths.json, [&](std::ostream& out) {
      out << error_document(failure.stage, failure.error).dump(2) << '\n';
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
