#pragma once

// The two lowering passes over an allocation index their caller built, so
// that passes run one after another (the pipeline) share one index instead
// of reading the whole allocation list once each.

#include <expected>
#include <span>
#include <vector>

#include "tessal_compiler/allocation_index.hpp"
#include "tessal_compiler/error.hpp"
#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_compiler/tile_program.hpp"
#include "tessal_exchange/topology.hpp"

namespace tessal_compiler::detail {

// Schedule::lower_exchanges, looking tensors up in `allocations`, an index of
// the schedule's allocation list that holds at least every tensor a transfer
// moves.
[[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
    const Schedule& schedule, const tessal_exchange::Topology& topology, const AllocationIndex& allocations);

// lower_tile_programs, looking tensors up in `allocations`, an index of the
// whole of the schedule's allocation list.
[[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, std::span<const LoweredExchangePhase> lowered_exchanges,
    const AllocationIndex& allocations);

}  // namespace tessal_compiler::detail
