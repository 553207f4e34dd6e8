// tessalc lower: a schedule file lowered as it stands.

#include <memory>
#include <string>
#include <utility>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessalc/commands.hpp"
#include "tessalc/json_input.hpp"
#include "tessalc/pipeline.hpp"
#include "tessalc/results.hpp"

namespace tessalc {

namespace {

namespace tc = tessal_compiler;

struct LowerSettings {
  std::string schedule_file;
  OutputPaths output;
};

Step<tc::Schedule> load_schedule_file(const LowerSettings& settings, std::vector<StageTime>& timings) {
  auto schedule = timed(timings, "schedule load", [&]() -> Checked<tc::Schedule> {
    const auto text = read_file(settings.schedule_file);
    if (!text) return std::unexpected(text.error());
    auto read = read_schedule(*text);
    if (!read) return std::unexpected(UsageError{settings.schedule_file + ": " + to_string(read.error())});
    return std::move(*read);
  });
  if (!schedule) return std::unexpected(report_usage(schedule.error()));
  return std::move(*schedule);
}

int run_lower(const LowerSettings& settings) {
  PipelineResult result;
  auto schedule = load_schedule_file(settings, result.timings);
  if (!schedule) return schedule.error();
  result.schedule = std::move(*schedule);
  if (auto lowered = lower(result); !lowered) return report_failure(lowered.error(), settings.output);
  const std::string heading = "schedule:       " + settings.schedule_file +
                              "\ntiles:          " + std::to_string(result.schedule.tile_count) + '\n';
  return write_results(result, settings.output, heading);
}

}  // namespace

Command add_lower_command(CLI::App& app) {
  auto settings = std::make_shared<LowerSettings>();
  CLI::App* command =
      app.add_subcommand("lower", "lower a schedule file as it stands: exchanges, tile programs, commands");
  add_text_option(*command, "schedule", settings->schedule_file,
                  "schedule file (a Schedule object or a whole tessalc document)", "FILE")
      ->required();
  add_output_options(*command, settings->output);
  return {command, [settings] { return run_lower(*settings); }};
}

}  // namespace tessalc
