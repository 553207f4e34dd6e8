#pragma once

// The whole compiler in one call: a graph and options in, the schedule, the
// lowered exchanges, every tile's program and every tile's commands out.
// Callers that want stage times pass an observer (a StageTimer records them);
// the library prints nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/memory_diagnosis.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_compiler/tile_commands.hpp"
#include "tessal_compiler/tile_program.hpp"
#include "tessal_exchange/topology.hpp"

namespace tessal_compiler {

// The stages in the order they run.
enum class PipelineStage : std::uint8_t { Compile, LowerExchanges, LowerTilePrograms, TileCommands };

constexpr auto describe(std::type_identity<PipelineStage>) {
  return tessal_support::description::enumeration<PipelineStage>(
      "PipelineStage", "stage", {"compile", "lower_exchanges", "lower_tile_programs", "tile_commands"});
}

// "compile", "lower_exchanges", "lower_tile_programs", "tile_commands".
[[nodiscard]] std::string_view stage_name(PipelineStage stage);

std::ostream& operator<<(std::ostream& out, PipelineStage stage);

// Told as each stage starts and ends (also when it fails), and around the
// memory diagnosis that follows a compile that ran out of memory.
class PipelineObserver {
 public:
  virtual ~PipelineObserver() = default;
  virtual void stage_started(PipelineStage /*stage*/) {}
  virtual void stage_finished(PipelineStage /*stage*/) {}
  virtual void diagnosis_started() {}
  virtual void diagnosis_finished() {}
};

// How long one step of a run took: a pipeline stage under its stage_name, the
// memory diagnosis as "memory diagnosis", or a caller's own step ("graph
// load", "onnx import").
struct StageTime {
  std::string stage;
  std::chrono::nanoseconds duration{};

  friend bool operator==(const StageTime&, const StageTime&) = default;
};

constexpr auto describe(std::type_identity<StageTime>) {
  namespace d = tessal_support::description;
  return d::record("StageTime", d::field("stage", &StageTime::stage), d::field("duration", &StageTime::duration));
}

std::ostream& operator<<(std::ostream& out, const StageTime& time);

// Records the wall time of every stage (and of the memory diagnosis) it is
// told of, in the order they ran, into a list the caller owns.
class StageTimer final : public PipelineObserver {
 public:
  explicit StageTimer(std::vector<StageTime>& times) : times_(times) {}

  void stage_started(PipelineStage /*stage*/) override { start_ = std::chrono::steady_clock::now(); }
  void stage_finished(PipelineStage stage) override { record(stage_name(stage)); }
  void diagnosis_started() override { start_ = std::chrono::steady_clock::now(); }
  void diagnosis_finished() override { record("memory diagnosis"); }

 private:
  void record(std::string_view stage) {
    times_.push_back({std::string(stage), std::chrono::steady_clock::now() - start_});
  }

  std::vector<StageTime>& times_;
  std::chrono::steady_clock::time_point start_;
};

// Runs `work` and records how long it took under `stage`: a caller's own step
// beside the pipeline's.
template <class Work>
auto timed(std::vector<StageTime>& times, std::string_view stage, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  auto result = work();
  times.push_back({std::string(stage), std::chrono::steady_clock::now() - start});
  return result;
}

struct PipelineResult {
  Schedule schedule;
  std::vector<LoweredExchangePhase> lowered_exchanges;
  std::vector<LoweredTileProgram> tile_programs;
  std::vector<std::vector<EncodedTileCommand>> tile_commands;  // tile 0 to tile_count - 1

  friend bool operator==(const PipelineResult&, const PipelineResult&) = default;
};

// The stage that failed and its error; when compile failed because a tile's
// memory ran out, why (diagnose_memory).
struct PipelineFailure {
  PipelineStage stage = PipelineStage::Compile;
  CompileError error;
  std::optional<MemoryDiagnosis> diagnosis;

  friend bool operator==(const PipelineFailure&, const PipelineFailure&) = default;
};

constexpr auto describe(std::type_identity<PipelineFailure>) {
  namespace d = tessal_support::description;
  return d::record("PipelineFailure", d::field("stage", &PipelineFailure::stage),
                   d::field("error", &PipelineFailure::error), d::field("diagnosis", &PipelineFailure::diagnosis));
}

std::ostream& operator<<(std::ostream& out, const PipelineFailure& failure);

// A failed step of a run under its name as StageTime gives it: a pipeline
// stage's failure, or one of a caller's own steps'.
struct StageFailure {
  std::string stage;
  CompileError error;
  std::optional<MemoryDiagnosis> diagnosis;

  friend bool operator==(const StageFailure&, const StageFailure&) = default;
};

constexpr auto describe(std::type_identity<StageFailure>) {
  namespace d = tessal_support::description;
  return d::record("StageFailure", d::field("stage", &StageFailure::stage), d::field("error", &StageFailure::error),
                   d::field("diagnosis", &StageFailure::diagnosis));
}

std::ostream& operator<<(std::ostream& out, const StageFailure& failure);

// A pipeline failure as a failed step of a run.
[[nodiscard]] StageFailure stage_failure(PipelineFailure failure);

// Compiles `graph` for `topology` and lowers the schedule. A tile count above
// the topology's is rejected before compiling. When compile fails because a
// tile's memory ran out, the failure carries the memory diagnosis.
[[nodiscard]] std::expected<PipelineResult, PipelineFailure> run_pipeline(
    const Graph& graph, const CompilerOptions& options = {},
    const tessal_exchange::Topology& topology = tessal_exchange::Topology::m917(),
    PipelineObserver* observer = nullptr);

// Lowers a schedule as it stands (hand-written or read back from a file).
[[nodiscard]] std::expected<PipelineResult, PipelineFailure> lower_schedule(
    Schedule schedule, const tessal_exchange::Topology& topology = tessal_exchange::Topology::m917(),
    PipelineObserver* observer = nullptr);

}  // namespace tessal_compiler
