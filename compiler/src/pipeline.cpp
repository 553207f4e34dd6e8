/*
 * Runs compilation and then three lowering stages in a fixed order, telling an optional observer
 * when each stage starts and finishes and stopping at the first stage that fails. Stages wraps
 * every stage call and records the failure together with its stage. run_pipeline compiles,
 * attaches a memory diagnosis when compilation fails for lack of memory, and hands the schedule to
 * lower_schedule. lower_schedule fills a PipelineResult stage by stage, and its two lowerings
 * share one allocation index built at the start of the first.
 */
#include "tessal_compiler/pipeline.hpp"

#include <optional>
#include <utility>

#include "lowering_detail.hpp"
#include "tessal_compiler/allocation_index.hpp"
#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/memory_diagnosis.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

namespace debug_text = tessal_support::debug_text;
namespace description = tessal_support::description;

namespace {

// Runs the stages in order between the observer's calls and keeps the first
// failure with the stage it came from.
class Stages {
 public:
  explicit Stages(PipelineObserver* observer) : observer_(observer) {}

  // Runs `work` as `stage` and moves its value into `into`; false when it fails.
  template <class T, class Work>
  [[nodiscard]] bool run(PipelineStage stage, T& into, Work&& work) {
    // The observer's calls bracket the work whether it succeeds or fails; the result is inspected
    // only after stage_finished.
    if (observer_ != nullptr) observer_->stage_started(stage);
    auto result = work();
    if (observer_ != nullptr) observer_->stage_finished(stage);
    // Work that returns an expected is checked for failure; work that returns a plain value is
    // moved into `into` as is.
    if constexpr (requires { result.error(); }) {
      if (!result) {
        // The diagnosis starts empty; run_pipeline fills it only for memory failures.
        failure_ = PipelineFailure{stage, std::move(result.error()), std::nullopt};
        return false;
      }
      into = std::move(*result);
    } else {
      into = std::move(result);
    }
    return true;
  }

  // Rvalue-qualified, so the failure is moved out once through std::move(stages).failure().
  [[nodiscard]] std::unexpected<PipelineFailure> failure() && { return std::unexpected(std::move(failure_)); }

 private:
  PipelineObserver* observer_;
  PipelineFailure failure_;
};

// compile, after checking that the board has the tiles the options ask for.
[[nodiscard]] std::expected<Schedule, CompileError> compile_for(const Graph& graph, const CompilerOptions& options,
                                                                const tessal_exchange::Topology& topology) {
  // Refuses before compiling at all when the options ask for more tiles than the topology
  // provides.
  if (options.tile_count > topology.tile_count()) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  return compile(graph, options);
}

}  // namespace

std::string_view stage_name(PipelineStage stage) { return description::name_of(stage); }

std::ostream& operator<<(std::ostream& out, PipelineStage stage) { return debug_text::print(out, stage); }

std::ostream& operator<<(std::ostream& out, const PipelineFailure& failure) {
  return debug_text::print(out, failure);
}

std::ostream& operator<<(std::ostream& out, const StageTime& time) { return debug_text::print(out, time); }

std::ostream& operator<<(std::ostream& out, const StageFailure& failure) { return debug_text::print(out, failure); }

StageFailure stage_failure(PipelineFailure failure) {
  return {std::string(stage_name(failure.stage)), std::move(failure.error), std::move(failure.diagnosis)};
}

std::expected<PipelineResult, PipelineFailure> run_pipeline(const Graph& graph, const CompilerOptions& options,
                                                            const tessal_exchange::Topology& topology,
                                                            PipelineObserver* observer) {
  Stages stages(observer);
  Schedule schedule;
  if (!stages.run(PipelineStage::Compile, schedule, [&] { return compile_for(graph, options, topology); })) {
    auto failure = std::move(stages).failure();
    // Only memory errors are diagnosed, between the observer's diagnosis calls, using the same
    // graph and options that failed.
    if (failure.error().error.kind == CompileError::Kind::Memory) {
      if (observer != nullptr) observer->diagnosis_started();
      failure.error().diagnosis = diagnose_memory(graph, options);
      if (observer != nullptr) observer->diagnosis_finished();
    }
    return failure;
  }
  // The same observer is passed on, so the lowering stages are reported to it as well.
  return lower_schedule(std::move(schedule), topology, observer);
}

std::expected<PipelineResult, PipelineFailure> lower_schedule(Schedule schedule,
                                                              const tessal_exchange::Topology& topology,
                                                              PipelineObserver* observer) {
  Stages stages(observer);
  PipelineResult result{
      .schedule = std::move(schedule), .lowered_exchanges = {}, .tile_programs = {}, .tile_commands = {}};
  // Refers into result, whose schedule stays in place while the other fields are filled.
  const Schedule& compiled = result.schedule;
  // Both lowerings look tensors up in one index of the allocation list, built
  // as the first of them starts.
  std::optional<AllocationIndex> allocations;
  // The || chain stops at the first failure, so later stages never run after one. The index is
  // built inside the first stage's work and counts toward its time. The second stage dereferences
  // it, which holds because that stage runs only once the first has succeeded.
  if (!stages.run(PipelineStage::LowerExchanges, result.lowered_exchanges,
                  [&] {
                    allocations.emplace(compiled.allocations);
                    return detail::lower_exchanges(compiled, topology, *allocations);
                  }) ||
      !stages.run(PipelineStage::LowerTilePrograms, result.tile_programs,
                  [&] { return detail::lower_tile_programs(compiled, result.lowered_exchanges, *allocations); }) ||
      !stages.run(PipelineStage::TileCommands, result.tile_commands, [&] { return all_tile_commands(compiled); })) {
    return std::move(stages).failure();
  }
  return result;
}

}  // namespace tessal_compiler
