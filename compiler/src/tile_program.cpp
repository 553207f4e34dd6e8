#include "tessal_compiler/tile_program.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "lowering_detail.hpp"
#include "prefetch.hpp"
#include "tessal_compiler/allocation_index.hpp"
#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/limits.hpp"
#include "tessal_exchange/topology.hpp"
#include "tessal_support/debug_text.hpp"
#include "tessal_support/logging.hpp"

namespace tessal_compiler {

namespace {

namespace debug_text = tessal_support::debug_text;
namespace logging = tessal_support::logging;

// The lowered form of each exchange phase by phase index; the first record
// with an index counts, records naming no phase of the schedule are ignored.
[[nodiscard]] std::vector<const LoweredExchangePhase*> lowered_by_phase(
    const Schedule& schedule, std::span<const LoweredExchangePhase> lowered_exchanges) {
  std::vector<const LoweredExchangePhase*> by_phase(schedule.phases.size(), nullptr);
  for (const LoweredExchangePhase& lowered : lowered_exchanges) {
    if (lowered.phase < by_phase.size() && by_phase[lowered.phase] == nullptr) by_phase[lowered.phase] = &lowered;
  }
  return by_phase;
}

// Every tile program holds one step per epoch of every exchange phase.
[[nodiscard]] std::uint64_t epochs_per_tile(const Schedule& schedule,
                                            std::span<const LoweredExchangePhase* const> by_phase) {
  std::uint64_t epochs = 0;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].exchange() != nullptr && by_phase[p] != nullptr) epochs += by_phase[p]->epochs.size();
  }
  return epochs;
}

[[nodiscard]] std::expected<void, CompileError> check_exchange_steps(const Schedule& schedule, std::uint64_t epochs) {
  const std::uint64_t steps = epochs * schedule.tile_count;
  if (steps <= max_exchange_steps) return {};
  return std::unexpected(CompileError::graph("tile programs would hold " + std::to_string(steps) + " exchange steps (" +
                                             std::to_string(epochs) + " launches on " +
                                             std::to_string(schedule.tile_count) + " tiles), more than " +
                                             std::to_string(max_exchange_steps)));
}

// What one pass over the schedule's work tells before any step is written:
// each tile's kernel commands, and the lowest tile at or above tile_count
// that a kernel command runs on or a transfer starts or ends at (such work
// would belong to no program).
struct WorkByTile {
  std::vector<std::size_t> commands;  // by tile
  std::optional<std::uint16_t> lowest_out_of_range;
};

[[nodiscard]] WorkByTile work_by_tile(const Schedule& schedule) {
  WorkByTile work{std::vector<std::size_t>(schedule.tile_count, 0), std::nullopt};
  const auto out_of_range = [&](std::uint16_t tile) {
    if (!work.lowest_out_of_range || tile < *work.lowest_out_of_range) work.lowest_out_of_range = tile;
  };
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Compute* compute = phase.compute()) {
      const std::span<const KernelCommand> commands = compute->commands;
      for (std::size_t position = 0; position < commands.size(); ++position) {
        detail::prefetch_front_for_read(commands, position, 8);
        const KernelCommand& command = commands[position];
        if (command.tile < schedule.tile_count) {
          ++work.commands[command.tile];
        } else {
          out_of_range(command.tile);
        }
      }
    } else if (const Phase::Exchange* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.source_tile >= schedule.tile_count) out_of_range(transfer.source_tile);
        if (transfer.destination_tile >= schedule.tile_count) out_of_range(transfer.destination_tile);
      }
    }
  }
  return work;
}

// Programs with room for every step: each tile's kernel commands and one step per epoch.
[[nodiscard]] std::vector<LoweredTileProgram> empty_programs(std::span<const std::size_t> commands_by_tile,
                                                             std::uint64_t epochs) {
  std::vector<LoweredTileProgram> programs(commands_by_tile.size());
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    programs[tile].tile = static_cast<std::uint16_t>(tile);
    programs[tile].steps.reserve(commands_by_tile[tile] + static_cast<std::size_t>(epochs));
  }
  return programs;
}

// The first failure in the order the programs are read: the lowest tile, and
// within it the earliest phase, the output before the inputs, the inputs in
// operand order. Phases are walked in order, so a tile's first failure is the
// first one seen for it.
class FirstFailure {
 public:
  // Whether work on `tile` could still change the outcome.
  [[nodiscard]] bool matters(std::uint16_t tile) const { return !failure_ || tile < failure_->first; }
  void record(std::uint16_t tile, CompileError error) {
    if (matters(tile)) failure_.emplace(tile, std::move(error));
  }
  [[nodiscard]] const std::optional<std::pair<std::uint16_t, CompileError>>& get() const { return failure_; }

 private:
  std::optional<std::pair<std::uint16_t, CompileError>> failure_;
};

// The tensors the commands of one compute phase name, each found in the
// index once: an operation's commands all name the same output and inputs.
// A command naming others (a hand-written schedule may) has them found anew.
class PhaseTensors {
 public:
  explicit PhaseTensors(const AllocationIndex& allocations) : allocations_(allocations) {}

  // The tensor at `position` among a command's operands: 0 is its output,
  // then its inputs in order.
  [[nodiscard]] AllocationIndex::Tensor at(std::size_t position, TensorId id) {
    if (position >= found_.size()) return allocations_.tensor(id);
    std::optional<AllocationIndex::Tensor>& found = found_[position];
    if (!found || found->id() != id) found = allocations_.tensor(id);
    return *found;
  }

 private:
  const AllocationIndex& allocations_;
  std::array<std::optional<AllocationIndex::Tensor>, 8> found_;
};

// The command's step, appended to `steps` and filled where it stands: a step
// built aside and moved in would be written twice. A failure leaves
// the step unfinished, and the programs are then not returned.
[[nodiscard]] std::expected<void, CompileError> append_command(const AllocationIndex& allocations,
                                                               PhaseTensors& tensors, std::uint64_t phase, OpId op,
                                                               const KernelCommand& command,
                                                               std::vector<LoweredTileStep>& steps) {
  const auto output_address = allocations.home_address(tensors.at(0, command.output), command.tile);
  if (!output_address) return std::unexpected(output_address.error());
  LoweredComputeCommand& lowered = std::get<LoweredComputeCommand>(steps.emplace_back().value);
  lowered.op = op;
  lowered.output_address = *output_address;
  lowered.specialization = command.specialization;
  lowered.input_addresses.reserve(command.inputs.size());
  for (std::size_t index = 0; index < command.inputs.size(); ++index) {
    const auto input_address =
        allocations.compute_input_address(tensors.at(index + 1, command.inputs[index]), command.tile, phase);
    if (!input_address) return std::unexpected(input_address.error());
    lowered.input_addresses.push_back(*input_address);
  }
  detail::prefetch_for_append(steps);
  return {};
}

// One step per program for each epoch of the phase: the tile's exchange
// program, or the idle row for a tile that takes no part.
void append_exchange_steps(std::vector<LoweredTileProgram>& programs, std::uint64_t phase,
                           const LoweredExchangePhase& lowered) {
  using Row = decltype(LoweredTileStep::Exchange::row);
  const Row idle_row(idle_exchange_row.begin(), idle_exchange_row.end());
  for (std::uint64_t e = 0; e < lowered.epochs.size(); ++e) {
    // Programs and rows both ascend by tile, so the rows are walked alongside.
    const auto& tile_rows = lowered.epochs[e].tile_rows;
    auto row = tile_rows.begin();
    for (LoweredTileProgram& program : programs) {
      while (row != tile_rows.end() && row->first < program.tile) ++row;
      const bool takes_part = row != tile_rows.end() && row->first == program.tile;
      program.steps.push_back(LoweredTileStep{
          LoweredTileStep::Exchange{.phase = phase, .epoch = e, .row = takes_part ? Row(row->second.begin(), row->second.end()) : idle_row}});
      detail::prefetch_for_append(program.steps);
    }
  }
}

void append_compute_steps(std::vector<LoweredTileProgram>& programs, const AllocationIndex& allocations,
                          std::uint64_t phase, const Phase::Compute& compute, FirstFailure& failure) {
  PhaseTensors tensors(allocations);
  const std::span<const KernelCommand> commands = compute.commands;
  for (std::size_t position = 0; position < commands.size(); ++position) {
    detail::prefetch_for_read(commands, position, 4);
    const KernelCommand& command = commands[position];
    if (command.tile >= programs.size() || !failure.matters(command.tile)) continue;
    if (auto appended =
            append_command(allocations, tensors, phase, compute.op, command, programs[command.tile].steps);
        !appended) {
      failure.record(command.tile, std::move(appended.error()));
    }
  }
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, std::span<const LoweredExchangePhase> lowered_exchanges) {
  return detail::lower_tile_programs(schedule, lowered_exchanges, AllocationIndex(schedule.allocations));
}

std::expected<std::vector<LoweredTileProgram>, CompileError> detail::lower_tile_programs(
    const Schedule& schedule, std::span<const LoweredExchangePhase> lowered_exchanges,
    const AllocationIndex& allocations) {
  const std::vector<const LoweredExchangePhase*> by_phase = lowered_by_phase(schedule, lowered_exchanges);
  const std::uint64_t epochs = epochs_per_tile(schedule, by_phase);
  if (auto bounded = check_exchange_steps(schedule, epochs); !bounded) return std::unexpected(bounded.error());

  // Built phase by phase: each phase's commands and rows go to their tiles'
  // programs in one pass, reading the allocations in the order they were placed.
  const WorkByTile work = work_by_tile(schedule);
  std::vector<LoweredTileProgram> programs = empty_programs(work.commands, epochs);
  FirstFailure failure;
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    if (const Phase::Compute* compute = schedule.phases[p].compute()) {
      append_compute_steps(programs, allocations, p, *compute, failure);
    } else if (by_phase[p] != nullptr) {
      append_exchange_steps(programs, p, *by_phase[p]);
    } else if (!programs.empty()) {
      // Tile 0 is the first to miss it.
      failure.record(0, CompileError::graph("missing lowered exchange phase " + std::to_string(p)));
    }
  }
  if (failure.get()) return std::unexpected(failure.get()->second);
  if (work.lowest_out_of_range) {
    return std::unexpected(
        CompileError::graph("tile " + std::to_string(*work.lowest_out_of_range) + " is out of range"));
  }

  logging::emit(logging::Level::Info, "tessal_compiler", "lowered per-tile programs",
                logging::field("tiles", programs.size()));
  return programs;
}

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const tessal_exchange::Topology& topology) const {
  const std::expected<std::vector<LoweredExchangePhase>, CompileError> lowered_exchanges = lower_exchanges(topology);
  if (!lowered_exchanges) return std::unexpected(lowered_exchanges.error());
  return tessal_compiler::lower_tile_programs(*this, *lowered_exchanges);
}

std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command) {
  return debug_text::print(out, command);
}
std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step) { return debug_text::print(out, step); }
std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program) {
  return debug_text::print(out, program);
}

}  // namespace tessal_compiler
