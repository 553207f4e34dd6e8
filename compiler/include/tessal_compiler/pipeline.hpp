#pragma once

// The whole compiler in one call: a graph and options in, the schedule, the
// lowered exchanges, every tile's program and every tile's commands out.
// Callers that want stage times pass an observer; the library prints nothing.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_compiler/tile_commands.hpp"
#include "tessal_compiler/tile_program.hpp"
#include "tessal_exchange/topology.hpp"

namespace tessal_compiler {

// The stages in the order they run.
enum class PipelineStage : std::uint8_t { Compile, LowerExchanges, LowerTilePrograms, TileCommands };

constexpr auto describe(std::type_identity<PipelineStage>) {
  return tessal_exchange::description::enumeration<PipelineStage>(
      "PipelineStage", "stage", {"compile", "lower_exchanges", "lower_tile_programs", "tile_commands"});
}

// "compile", "lower_exchanges", "lower_tile_programs", "tile_commands".
[[nodiscard]] std::string_view stage_name(PipelineStage stage);

std::ostream& operator<<(std::ostream& out, PipelineStage stage);

// Told as each stage starts and ends (also when it fails).
class PipelineObserver {
 public:
  virtual ~PipelineObserver() = default;
  virtual void stage_started(PipelineStage /*stage*/) {}
  virtual void stage_finished(PipelineStage /*stage*/) {}
};

struct PipelineResult {
  Schedule schedule;
  std::vector<LoweredExchangePhase> lowered_exchanges;
  std::vector<LoweredTileProgram> tile_programs;
  std::vector<std::vector<EncodedTileCommand>> tile_commands;  // tile 0 to tile_count - 1

  friend bool operator==(const PipelineResult&, const PipelineResult&) = default;
};

// The stage that failed and its error.
struct PipelineFailure {
  PipelineStage stage = PipelineStage::Compile;
  CompileError error;

  friend bool operator==(const PipelineFailure&, const PipelineFailure&) = default;
};

constexpr auto describe(std::type_identity<PipelineFailure>) {
  namespace d = tessal_exchange::description;
  return d::record("PipelineFailure", d::field("stage", &PipelineFailure::stage),
                   d::field("error", &PipelineFailure::error));
}

std::ostream& operator<<(std::ostream& out, const PipelineFailure& failure);

// Compiles `graph` for `topology` and lowers the schedule. A tile count above
// the topology's is rejected before compiling.
[[nodiscard]] std::expected<PipelineResult, PipelineFailure> run_pipeline(
    const Graph& graph, const CompilerOptions& options = {},
    const tessal_exchange::Topology& topology = tessal_exchange::Topology::m917(),
    PipelineObserver* observer = nullptr);

// Lowers a schedule as it stands (hand-written or read back from a file).
[[nodiscard]] std::expected<PipelineResult, PipelineFailure> lower_schedule(
    Schedule schedule, const tessal_exchange::Topology& topology = tessal_exchange::Topology::m917(),
    PipelineObserver* observer = nullptr);

}  // namespace tessal_compiler
