// tessalc lower: a schedule file lowered as it stands.

#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_json/json_input.hpp"
#include "tessalc/commands.hpp"
#include "tessalc/pipeline.hpp"
#include "tessalc/process_heap.hpp"
#include "tessalc/results.hpp"

namespace tessalc {

namespace {

namespace tc = tessal_compiler;

struct LowerSettings {
  std::string schedule_file;
  tc::CompilerOptions windows;  // the schedule's, for the report; a schedule does not record them
  OutputPaths output;
};

// Reads and parses the schedule file as one timed "schedule load" stage; a read failure passes
// through unchanged, while a parse failure is prefixed with the file name, and either becomes the
// status returned by report_usage.
Step<tc::Schedule> load_schedule_file(const LowerSettings& settings, std::vector<StageTime>& timings) {
  auto schedule = timed(timings, "schedule load", [&]() -> Checked<tc::Schedule> {
    const auto text = read_file(settings.schedule_file);
    if (!text) return std::unexpected(text.error());
    auto read = tessal_json::read_schedule(*text);
    if (!read) return std::unexpected(UsageError{settings.schedule_file + ": " + to_string(read.error())});
    return std::move(*read);
  });
  if (!schedule) return std::unexpected(report_usage(schedule.error()));
  return std::move(*schedule);
}

// Every usage check runs before the schedule is read, so a bad command line touches no file.
int run_lower(const LowerSettings& settings, const Invocation& invocation) {
  if (auto outputs = check_standard_output(settings.output); !outputs) return report_usage(outputs.error());
  if (auto windows = check_windows(settings.windows); !windows) return report_usage(windows.error());
  std::optional<NamedFile> commands;
  const std::vector<NamedFile> outputs = output_files(settings.output, commands);
  // The schedule file is checked against every output path, so no output can overwrite the input.
  if (auto distinct = check_distinct_files({{"the schedule file", settings.schedule_file}}, outputs, commands);
      !distinct) {
    return report_usage(distinct.error());
  }
  PipelineResult result;
  auto schedule = load_schedule_file(settings, result.timings);
  if (!schedule) return schedule.error();
  result.schedule = std::move(*schedule);
  RunDescription run{settings.schedule_file, invocation.command_line, std::nullopt, settings.windows};
  // The tile count comes from the schedule itself, while the windows come only from the command
  // line.
  run.options.tile_count = result.schedule.tile_count;
  // A lowering failure still receives the partial result and the run description.
  if (auto lowered = lower(result); !lowered) return report_failure(lowered.error(), settings.output, result, run);
  // Stage lines are written only at verbosity exactly 1.
  if (invocation.verbosity == 1) write_stage_lines(std::cerr, result);
  const std::string heading = "schedule:       " + settings.schedule_file +
                              "\ntiles:          " + std::to_string(result.schedule.tile_count) + '\n';
  const int status = write_results(result, settings.output, heading, run);
  keep_until_exit(std::move(result));  // the process ends next: not freed record by record
  return status;
}

}  // namespace

// The settings are shared so the returned callback keeps them alive after this returns; CLI
// parsing writes the options into them before the callback runs.
Command add_lower_command(CLI::App& app) {
  auto settings = std::make_shared<LowerSettings>();
  CLI::App* command =
      app.add_subcommand("lower", "lower a schedule file as it stands: exchanges, tile programs, commands");
  add_text_option(*command, "schedule", settings->schedule_file,
                  "schedule file (a Schedule object or a whole tessalc document)", "FILE")
      ->required();
  CLI::Option* report = add_output_options(*command, settings->output);
  // Each window option needs the report option, since the windows are used only in the report.
  for (CLI::Option* window : add_window_options(*command, settings->windows, " the schedule was planned in, for --report")) {
    window->needs(report);
  }
  return {command, [settings](const Invocation& invocation) { return run_lower(*settings, invocation); }};
}

}  // namespace tessalc
