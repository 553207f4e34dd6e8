#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/inline_vector.hpp"
#include "tessal_compiler/layout.hpp"
#include "tessal_compiler/schedule.hpp"

namespace tessal_compiler {

// One kernel invocation with its operands resolved to SRAM addresses on the tile.
struct LoweredComputeCommand {
  OpId op;
  InlineVector<std::uint32_t, 4> input_addresses;
  std::uint32_t output_address = 0;
  SpecializationKey specialization;

  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

constexpr auto describe(std::type_identity<LoweredComputeCommand>) {
  namespace d = tessal_support::description;
  return d::record("LoweredComputeCommand", d::field("op", &LoweredComputeCommand::op),
                   d::field("input_addresses", &LoweredComputeCommand::input_addresses),
                   d::field("output_address", &LoweredComputeCommand::output_address),
                   d::field("specialization", &LoweredComputeCommand::specialization));
}

std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command);

struct LoweredTileStep {
  using Compute = LoweredComputeCommand;
  // The tile's exchange program for one epoch of one exchange phase.
  struct Exchange {
    std::uint64_t phase = 0;
    std::uint64_t epoch = 0;
    InlineVector<std::uint32_t, 9> row;  // one exchange row inline
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };

  std::variant<Compute, Exchange> value;

  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }

  friend bool operator==(const LoweredTileStep&, const LoweredTileStep&) = default;
};

constexpr auto describe(std::type_identity<LoweredTileStep::Exchange>) {
  namespace d = tessal_support::description;
  return d::record("Exchange", d::field("phase", &LoweredTileStep::Exchange::phase),
                   d::field("epoch", &LoweredTileStep::Exchange::epoch), d::field("row", &LoweredTileStep::Exchange::row));
}
// A compute step prints as Compute(LoweredComputeCommand { ... }).
constexpr auto describe(std::type_identity<LoweredTileStep>) {
  return tessal_support::description::variant("LoweredTileStep", "step kind", &LoweredTileStep::value,
                                               {"Compute", "Exchange"});
}

std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step);

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;

  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

constexpr auto describe(std::type_identity<LoweredTileProgram>) {
  namespace d = tessal_support::description;
  return d::record("LoweredTileProgram", d::field("tile", &LoweredTileProgram::tile),
                   d::field("steps", &LoweredTileProgram::steps));
}

std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program);

// One program per tile 0 to tile_count - 1 from the schedule and its lowered
// exchanges (as Schedule::lower_exchanges gives them), which are not lowered
// again: compute steps with their addresses resolved, and every launch's
// program for each tile, or the idle row. Schedule::lower_tile_programs is
// this after lowering the exchanges. A kernel command or a transfer end on a
// tile at or above tile_count is reported after every other failure.
[[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, std::span<const LoweredExchangePhase> lowered_exchanges);

}  // namespace tessal_compiler
