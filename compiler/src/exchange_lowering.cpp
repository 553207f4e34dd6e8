#include "tessal_compiler/exchange_lowering.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "exchange_slots.hpp"
#include "lowering_detail.hpp"
#include "tessal_compiler/allocation_index.hpp"
#include "tessal_compiler/dense_keys.hpp"
#include "tessal_exchange/program_builder.hpp"
#include "tessal_exchange/topology.hpp"
#include "tessal_support/debug_text.hpp"
#include "tessal_support/logging.hpp"

namespace tessal_compiler {

namespace {

using detail::ExchangeSlots;
using detail::PendingGroup;
using detail::PendingGroups;
using tessal_exchange::ExchangeRow;
using tessal_exchange::PlanProgramBuilder;
using tessal_exchange::Topology;
namespace debug_text = tessal_support::debug_text;
namespace logging = tessal_support::logging;

[[nodiscard]] std::unexpected<CompileError> fail(CompileError error) { return std::unexpected(std::move(error)); }

// The programs of the tiles taking part in one launch. Each row's body goes
// into one list as it comes, linked to the tile's row before; the programs
// are written out tile by tile when the launch closes, so that no tile holds
// a buffer of its own.
class LaunchPrograms {
 public:
  explicit LaunchPrograms(std::uint64_t tile_count)
      : programs_(static_cast<std::size_t>(std::min<std::uint64_t>(tile_count, std::uint64_t{1} << 16))),
        taking_part_((programs_.size() + 63) / 64, 0) {}

  // Appends a row timed from cycle 0 to the tile's program; gives the cycle
  // at which the row's last event ends, which the program's events now reach.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> append(std::uint16_t tile, const ExchangeRow& row) {
    Program& program = programs_[tile];
    const auto row_index = static_cast<std::uint32_t>(rows_.size());
    Row& added = rows_.emplace_back();
    const auto cycles = tessal_exchange::schedule_row_body(row, program.event_cycles, added.body);
    if (!cycles) {
      rows_.pop_back();
      return fail(cycles.error());
    }
    if (program.first_row == no_row) {
      program.first_row = row_index;
      taking_part_[tile / 64U] |= std::uint64_t{1} << (tile % 64U);
    } else {
      rows_[program.last_row].next = row_index;
    }
    program.last_row = row_index;
    program.body_words += added.body.size;
    program.event_cycles = *cycles;
    return *cycles;
  }

  // Every taking-part tile's program, closed at `horizon`; the tiles are free
  // for the next launch afterwards.
  [[nodiscard]] std::expected<TileRows, CompileError> finish(std::uint32_t horizon) {
    // Room for the programs: their entry words, bodies and closing words.
    std::size_t tiles = 0;
    std::size_t words = 0;
    for (const std::uint64_t bits : taking_part_) tiles += static_cast<std::size_t>(std::popcount(bits));
    for_each_taking_part_of(taking_part_, [&](std::uint16_t tile) { words += programs_[tile].body_words; });
    TileRows tile_rows;
    tile_rows.reserve(tiles, words + tiles * (1 + closing_words_reserved));
    std::expected<void, tessal_exchange::ExchangeError> closed;
    for_each_taking_part([&](std::uint16_t tile) {
      const Program program = std::exchange(programs_[tile], Program{});
      if (!closed) return;
      // Tiles come in ascending order, as the rows keep them.
      static_cast<void>(tile_rows.append_written(tile, [&](auto&& write) {
        write(tessal_exchange::entry_word);
        for (std::uint32_t row = program.first_row; row != no_row; row = rows_[row].next) {
          const tessal_exchange::RowBody& body = rows_[row].body;
          for (std::uint32_t word = 0; word < body.size; ++word) write(body.words[word]);
        }
        closed = tessal_exchange::close_program(program.event_cycles, horizon, write);
      }));
    });
    rows_.clear();
    if (!closed) return fail(closed.error());
    return tile_rows;
  }

 private:
  static constexpr std::uint32_t no_row = std::numeric_limits<std::uint32_t>::max();
  // Words a program's closing adds, about: the wait up to the horizon and the end.
  static constexpr std::size_t closing_words_reserved = 2;

  // One tile's program in the launch so far.
  struct Program {
    std::uint32_t event_cycles = 0;
    std::uint32_t first_row = no_row;  // in rows_, or no_row when the tile takes no part yet
    std::uint32_t last_row = no_row;
    std::uint32_t body_words = 0;  // the rows' bodies together
  };
  // One row's body and the same tile's next row.
  struct Row {
    tessal_exchange::RowBody body;
    std::uint32_t next = no_row;
  };

  // Visits the tiles of a set in ascending order.
  template <class Visit>
  static void for_each_taking_part_of(std::span<const std::uint64_t> set, Visit&& visit) {
    for (std::size_t word = 0; word < set.size(); ++word) {
      for (std::uint64_t tiles = set[word]; tiles != 0; tiles &= tiles - 1) {
        visit(static_cast<std::uint16_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(tiles))));
      }
    }
  }
  // Visits the taking-part tiles in ascending order and clears the set.
  template <class Visit>
  void for_each_taking_part(Visit&& visit) {
    for_each_taking_part_of(taking_part_, visit);
    std::ranges::fill(taking_part_, 0);
  }

  std::vector<Program> programs_;           // by tile
  std::vector<std::uint64_t> taking_part_;  // bit t of word t / 64: tile t has a row
  std::vector<Row> rows_;                   // the launch's rows in the order they came
};

// The payload of one group in 32-bit words.
[[nodiscard]] std::expected<std::uint32_t, CompileError> whole_words(const PendingGroup& group) {
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    return fail(
        CompileError::graph("tensor " + std::to_string(group.tensor.index) + " exchange size is not whole words"));
  }
  return group.bytes / 4;
}

// The sender's copy and each receiver's buffer for this phase.
struct GroupAddresses {
  std::uint32_t source = 0;
  std::vector<std::uint32_t> destinations;  // reused from group to group
  // The last group's tensor as found in the index: a tensor's groups mostly
  // come one after another.
  std::optional<AllocationIndex::Tensor> tensor;
};

[[nodiscard]] std::expected<void, CompileError> resolve_addresses(const AllocationIndex& allocations,
                                                                  const PendingGroups& groups, std::uint32_t group,
                                                                  std::uint64_t phase_index, bool received_in_phase,
                                                                  GroupAddresses& addresses) {
  if (!addresses.tensor || addresses.tensor->id() != groups[group].tensor) {
    addresses.tensor = allocations.tensor(groups[group].tensor);
  }
  const AllocationIndex::Tensor& tensor = *addresses.tensor;
  const auto source = allocations.sender_address(tensor, groups[group].source, phase_index, received_in_phase);
  if (!source) return fail(source.error());
  addresses.source = *source;
  addresses.destinations.clear();
  for (const std::uint16_t destination : groups.destinations(group)) {
    const auto staging = allocations.staging_address(tensor, destination, phase_index);
    if (!staging) return fail(staging.error());
    addresses.destinations.push_back(*staging);
  }
  return {};
}

// The group's multicast, started at `schedule_offset`, reading and writing
// the resolved addresses: its rows written to the group's record.
[[nodiscard]] std::expected<void, CompileError> plan_multicast(const Topology& topology, const PendingGroups& groups,
                                                               std::uint32_t group, std::uint32_t words,
                                                               std::uint32_t schedule_offset,
                                                               const GroupAddresses& addresses,
                                                               LoweredExchangeGroup& record) {
  if (auto planned = topology.multicast_into(groups[group].source, groups.destinations(group), words,
                                             schedule_offset, record.sender, record.receivers);
      !planned) {
    return fail(planned.error());
  }
  if (auto patched = tessal_exchange::patch_sender_address(record.sender, addresses.source); !patched) {
    return fail(patched.error());
  }
  for (std::size_t position = 0; position < record.receivers.size(); ++position) {
    if (auto patched = tessal_exchange::patch_multicast_receiver_address(record.receivers[position],
                                                                         addresses.destinations[position]);
        !patched) {
      return fail(patched.error());
    }
  }
  return {};
}

// The sender's row goes to the source tile's program, each receiver row to
// its tile's; gives the cycle at which the last row of the multicast ends.
[[nodiscard]] std::expected<std::uint32_t, CompileError> append_rows(LaunchPrograms& programs,
                                                                     const LoweredExchangeGroup& record) {
  const auto sender_end = programs.append(record.source_tile, record.sender);
  if (!sender_end) return sender_end;
  std::uint32_t longest = *sender_end;
  for (std::size_t position = 0; position < record.destination_tiles.size(); ++position) {
    const auto receiver_end = programs.append(record.destination_tiles[position], record.receivers[position]);
    if (!receiver_end) return receiver_end;
    longest = std::max(longest, *receiver_end);
  }
  return longest;
}

// The first slot starts at cycle 0, every later one a cycle after the last
// event of the slots before it. A horizon at the top of the range saturates;
// the planner then rejects the start cycle.
[[nodiscard]] std::uint32_t slot_start(std::uint32_t horizon) {
  if (horizon == 0) return 0;
  return horizon == std::numeric_limits<std::uint32_t>::max() ? horizon : horizon + 1;
}

// What lowering one phase reads besides its groups and slots.
struct PhaseContext {
  const Topology& topology;
  const AllocationIndex& allocations;
  std::uint64_t phase_index = 0;
};

// One group of a slot that starts at `schedule_offset`, planned and patched,
// its record added to `lowered` and its rows appended to its tiles'
// programs: its payload and the cycle at which its last row ends.
struct TimedGroup {
  std::uint32_t words = 0;
  std::uint32_t cycles = 0;
};

[[nodiscard]] std::expected<TimedGroup, CompileError> time_group(const PhaseContext& context,
                                                                 const ExchangeSlots& slots, std::uint32_t group,
                                                                 std::uint32_t schedule_offset,
                                                                 LaunchPrograms& programs, GroupAddresses& addresses,
                                                                 std::vector<LoweredExchangeGroup>& lowered) {
  const PendingGroups& groups = slots.groups;
  const auto words = whole_words(groups[group]);
  if (!words) return fail(words.error());
  if (auto resolved = resolve_addresses(context.allocations, groups, group, context.phase_index,
                                        slots.sends_received_copy[group], addresses);
      !resolved) {
    return fail(resolved.error());
  }
  // The record is made where it stays, and the planner writes its rows there.
  const std::span<const std::uint16_t> destinations = groups.destinations(group);
  LoweredExchangeGroup& record = lowered.emplace_back();
  record.source_tile = groups[group].source;
  record.destination_tiles.assign(destinations.begin(), destinations.end());
  record.tensor = groups[group].tensor;
  record.bytes = groups[group].bytes;
  record.addressing = ExchangeAddressing::Absolute;
  if (auto planned = plan_multicast(context.topology, groups, group, *words, schedule_offset, addresses, record);
      !planned) {
    return fail(planned.error());
  }
  const auto cycles = append_rows(programs, record);
  if (!cycles) return fail(cycles.error());
  return TimedGroup{.words = *words, .cycles = *cycles};
}

// Times the slots one after another inside one launch and closes every
// taking-part tile's program at the launch's common horizon.
[[nodiscard]] std::expected<LoweredExchangePhase, CompileError> time_launch(const PhaseContext& context,
                                                                            const ExchangeSlots& slots,
                                                                            LaunchPrograms& programs) {
  ExchangeCost cost{.launches = slots.groups.size() == 0 ? 0U : 1U, .estimated_cycles = 0, .payload_words = 0};
  std::vector<LoweredExchangeGroup> lowered_groups;
  lowered_groups.reserve(slots.groups.size());
  GroupAddresses addresses;
  std::uint32_t horizon = 0;
  for (std::size_t slot = 0; slot < slots.slots.size(); ++slot) {
    const std::uint32_t schedule_offset = slot_start(horizon);
    std::uint32_t slot_horizon = horizon;
    for (const std::uint32_t group : slots.slots.slot(slot)) {
      const std::expected<TimedGroup, CompileError> timed =
          time_group(context, slots, group, schedule_offset, programs, addresses, lowered_groups);
      if (!timed) return fail(timed.error());
      slot_horizon = std::max(slot_horizon, timed->cycles);
      cost.payload_words += timed->words;
    }
    horizon = slot_horizon;
  }
  cost.estimated_cycles = horizon;

  LoweredExchangePhase lowered{.phase = context.phase_index, .epochs = {}, .cost = {}};
  if (lowered_groups.empty()) return lowered;
  auto tile_rows = programs.finish(horizon);
  if (!tile_rows) return fail(tile_rows.error());
  lowered.epochs.push_back(
      LoweredExchangeEpoch{.groups = std::move(lowered_groups), .tile_rows = std::move(*tile_rows), .cost = cost});
  lowered.cost = cost;
  return lowered;
}

// The tensors that any exchange phase moves, each once: the only ones the
// lowering looks up.
[[nodiscard]] std::vector<TensorId> exchanged_tensors(std::span<const Phase> phases) {
  detail::DenseKeys<TensorId, TensorIdHash> tensors;
  for (const Phase& phase : phases) {
    if (const Phase::Exchange* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) tensors.insert(transfer.tensor);
    }
  }
  return tensors.keys();
}

// One exchange phase, from its transfers to its launch.
[[nodiscard]] std::expected<LoweredExchangePhase, CompileError> lower_exchange_phase(
    const PhaseContext& context, std::span<const Transfer> transfers, LaunchPrograms& programs) {
  const std::expected<ExchangeSlots, CompileError> slots =
      detail::exchange_slots(transfers, context.allocations, context.phase_index);
  if (!slots) return fail(slots.error());
  return time_launch(context, *slots, programs);
}

}  // namespace

std::expected<std::vector<LoweredExchangePhase>, CompileError> Schedule::lower_exchanges(
    const Topology& topology) const {
  return detail::lower_exchanges(*this, topology, AllocationIndex(allocations, exchanged_tensors(phases)));
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> detail::lower_exchanges(
    const Schedule& schedule, const Topology& topology, const AllocationIndex& allocation_index) {
  if (topology.tile_count() < schedule.tile_count) {
    return fail(CompileError::graph("exchange topology has too few tiles"));
  }
  const std::vector<Phase>& phases = schedule.phases;
  LaunchPrograms programs(topology.tile_count());

  std::vector<LoweredExchangePhase> lowered_phases;
  lowered_phases.reserve(static_cast<std::size_t>(
      std::ranges::count_if(phases, [](const Phase& phase) { return phase.exchange() != nullptr; })));
  std::uint32_t launches = 0;
  for (std::uint64_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    const Phase::Exchange* exchange = phases[phase_index].exchange();
    if (exchange == nullptr) continue;
    std::expected<LoweredExchangePhase, CompileError> lowered =
        lower_exchange_phase(PhaseContext{topology, allocation_index, phase_index}, exchange->transfers, programs);
    if (!lowered) return fail(lowered.error());
    launches += lowered->cost.launches;
    lowered_phases.push_back(std::move(*lowered));
  }

  logging::emit(logging::Level::Info, "tessal_compiler", "lowered exchange schedule",
                logging::field("phases", lowered_phases.size()), logging::field("launches", launches));
  return lowered_phases;
}

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  if (const auto found = tile_rows.find(tile); found != tile_rows.end()) {
    return {found->second.begin(), found->second.end()};
  }
  return {idle_exchange_row.begin(), idle_exchange_row.end()};
}

bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source, std::span<const std::uint16_t> right_destinations) {
  if (left_source == right_source) return true;
  if (std::ranges::find(left_destinations, right_source) != left_destinations.end()) return true;
  if (std::ranges::find(right_destinations, left_source) != right_destinations.end()) return true;
  // Sorted lists, as the lowering keeps them, meet in one merge pass.
  if (std::ranges::is_sorted(left_destinations) && std::ranges::is_sorted(right_destinations)) {
    auto left = left_destinations.begin();
    auto right = right_destinations.begin();
    while (left != left_destinations.end() && right != right_destinations.end()) {
      if (*left == *right) return true;
      if (*left < *right) {
        ++left;
      } else {
        ++right;
      }
    }
    return false;
  }
  const std::unordered_set<std::uint16_t> right_tiles(right_destinations.begin(), right_destinations.end());
  return std::ranges::any_of(left_destinations, [&](std::uint16_t tile) { return right_tiles.contains(tile); });
}

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing) {
  return debug_text::print(out, addressing);
}
std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost) { return debug_text::print(out, cost); }
std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group) {
  return debug_text::print(out, group);
}
std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch) {
  return debug_text::print(out, epoch);
}
std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase) {
  return debug_text::print(out, phase);
}

}  // namespace tessal_compiler
