#include "tessal_compiler/pipeline.hpp"

#include <utility>

#include "tessal_compiler/compile.hpp"
#include "tessal_exchange/debug_text.hpp"

namespace tessal_compiler {

namespace {

// Runs one stage between the observer's two calls; a failure carries the stage.
template <class Work>
auto run_stage(PipelineStage stage, PipelineObserver* observer, Work&& work)
    -> std::expected<typename decltype(work())::value_type, PipelineFailure> {
  if (observer != nullptr) observer->stage_started(stage);
  auto result = work();
  if (observer != nullptr) observer->stage_finished(stage);
  if (!result) return std::unexpected(PipelineFailure{stage, std::move(result.error())});
  return std::move(*result);
}

std::expected<std::vector<std::vector<EncodedTileCommand>>, CompileError> all_tile_commands(
    const Schedule& schedule) {
  std::vector<std::vector<EncodedTileCommand>> tiles;
  tiles.reserve(schedule.tile_count);
  for (std::uint32_t tile = 0; tile < schedule.tile_count; ++tile) {
    auto encoded = schedule.tile_commands(static_cast<std::uint16_t>(tile));
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    tiles.push_back(std::move(*encoded));
  }
  return tiles;
}

}  // namespace

std::string_view stage_name(PipelineStage stage) { return tessal_exchange::description::name_of(stage); }

std::ostream& operator<<(std::ostream& out, PipelineStage stage) { return tessal_exchange::debug_text::print(out, stage); }

std::ostream& operator<<(std::ostream& out, const PipelineFailure& failure) {
  return tessal_exchange::debug_text::print(out, failure);
}

std::expected<PipelineResult, PipelineFailure> run_pipeline(const Graph& graph, const CompilerOptions& options,
                                                            const tessal_exchange::Topology& topology,
                                                            PipelineObserver* observer) {
  auto schedule = run_stage(PipelineStage::Compile, observer, [&]() -> std::expected<Schedule, CompileError> {
    if (options.tile_count > topology.tile_count()) {
      return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
    }
    return compile(graph, options);
  });
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  return lower_schedule(std::move(*schedule), topology, observer);
}

std::expected<PipelineResult, PipelineFailure> lower_schedule(Schedule schedule,
                                                              const tessal_exchange::Topology& topology,
                                                              PipelineObserver* observer) {
  PipelineResult result;
  result.schedule = std::move(schedule);
  const Schedule& compiled = result.schedule;

  auto lowered = run_stage(PipelineStage::LowerExchanges, observer, [&] { return compiled.lower_exchanges(topology); });
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  result.lowered_exchanges = std::move(*lowered);

  auto programs =
      run_stage(PipelineStage::LowerTilePrograms, observer, [&] { return compiled.lower_tile_programs(topology); });
  if (!programs) return std::unexpected(std::move(programs.error()));
  result.tile_programs = std::move(*programs);

  auto commands = run_stage(PipelineStage::TileCommands, observer, [&] { return all_tile_commands(compiled); });
  if (!commands) return std::unexpected(std::move(commands.error()));
  result.tile_commands = std::move(*commands);
  return result;
}

}  // namespace tessal_compiler
