/*
 * Tests `Schedule::lower_exchanges`, which turns each exchange phase's transfers into multicast
 * groups and colours groups that share a tile into separate slots. It orders the slots so that
 * every sender already holds its tensor, patches sender and receiver addresses, and emits one word
 * program per tile. Slot structure is observed through the log: `lower_recorded` collects the
 * `schedule_offset` of each assembled multicast in planning order, and `observed_slots` splits
 * groups at offset changes. Expected groups are built straight from the exchange library's
 * planner. A literal reference implementation of grouping, colouring and readiness ordering is
 * compared with the lowering on random transfer lists. Error cases check the exact message and
 * that nothing was logged.
 */
#include "tessal_compiler/exchange_lowering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessal_compiler/schedule.hpp"
#include "tessal_exchange/instruction_words.hpp"
#include "tessal_exchange/topology.hpp"
#include "tessal_support/debug_text.hpp"
#include "tessal_support/logging.hpp"
#include "schedule_fixtures.hpp"

namespace {

using tessal_compiler::Allocation;
using tessal_compiler::AllocationKind;
using tessal_compiler::CompileError;
using tessal_compiler::ExchangeAddressing;
using tessal_compiler::ExchangeCost;
using tessal_compiler::LoweredExchangeEpoch;
using tessal_compiler::LoweredExchangeGroup;
using tessal_compiler::LoweredExchangePhase;
using tessal_compiler::OpId;
using tessal_compiler::Phase;
using tessal_compiler::Schedule;
using tessal_compiler::TensorId;
using tessal_compiler::Transfer;
using tessal_exchange::ExchangeError;
using tessal_exchange::ExchangeRow;
using tessal_exchange::Topology;
using tessal_support::debug_text::StructWriter;
namespace logging = tessal_support::logging;

using LoweredPhases = std::vector<LoweredExchangePhase>;
using LoweringResult = std::expected<LoweredPhases, CompileError>;

// The tests expect schedules made by `exchange_schedule` to read sent tensors from `kHome` and
// write into `kStaging` on receivers.
constexpr std::uint32_t kHome = 0x62000;
constexpr std::uint32_t kStaging = 0x52000;

using tessal_support::debug_text::to_string;

using tessal_fixtures::compute_phase;
using tessal_fixtures::exchange_phase;
using tessal_fixtures::exchange_schedule;
using tessal_fixtures::home;
using tessal_fixtures::staging;
using tessal_fixtures::transfer;

// The relay scenario: tile 1 holds tensor 0 only in a staging buffer of the phase.
Schedule relay_schedule() {
  // Tensor 0, 256 bytes, goes from tile 3 to 1 and then from 1 to 2. Tile 1's allocations of it
  // are replaced by one staging buffer of phase 0, so tile 1 can only forward after receiving.
  Schedule schedule = exchange_schedule({transfer(0, 256, 3, 1), transfer(0, 256, 1, 2)});
  std::erase_if(schedule.allocations,
                [](const Allocation& allocation) { return allocation.tensor == TensorId{0} && allocation.tile == 1; });
  schedule.allocations.push_back(Allocation{TensorId{0}, 1, 0x50400, 256, 0, 1,
                                            AllocationKind{AllocationKind::ExchangeStaging{0}}});
  return schedule;
}

// A lowering together with what it logged: the slot offset of every planned
// multicast, in planning order, and the lowering's own events.
struct RecordedLowering {
  // The lowering's return value; the two lists are filled only from events logged during that one
  // call.
  LoweringResult result;
  std::vector<std::uint32_t> multicast_offsets;
  std::vector<logging::RecordedEvent> lowering_events;
};

// The subscriber is scoped to the lowering call, so events from building the schedule or from
// checks afterwards are not recorded.
RecordedLowering lower_recorded(const Schedule& schedule, const Topology& topology = Topology::m917()) {
  logging::EventRecorder recorder;
  RecordedLowering recorded;
  {
    logging::ScopedSubscriber guard(recorder);
    recorded.result = schedule.lower_exchanges(topology);
  }
  for (const logging::RecordedEvent& event : recorder.events()) {
    // One `schedule_offset` is kept per assembled multicast event, whatever its target. These
    // events never enter `lowering_events`.
    if (event.message == "assembled multicast exchange") {
      for (const auto& [name, value] : event.fields) {
        if (name == "schedule_offset") {
          recorded.multicast_offsets.push_back(static_cast<std::uint32_t>(std::stoul(value)));
        }
      }
    } else if (event.target == "tessal_compiler") {
      // Only the compiler's own events remain, which lets tests assert a single summary event, or
      // none at all on failure.
      recorded.lowering_events.push_back(event);
    }
  }
  return recorded;
}

logging::RecordedEvent lowered_event(std::size_t phases, std::uint32_t launches) {
  // The summary logged once per successful lowering, with the count of exchange phases and of
  // launches.
  return logging::RecordedEvent{"lowered exchange schedule",
                                logging::Level::Info,
                                "tessal_compiler",
                                {{"phases", std::to_string(phases)}, {"launches", std::to_string(launches)}}};
}

void expect_error(const LoweringResult& result, const CompileError& error) {
  // The message operand is evaluated only when the assertion fails, i.e. when there is a value, so
  // `result->size()` is always valid there. A failed ASSERT returns from this helper only.
  ASSERT_FALSE(result.has_value()) << "lowered " << result->size() << " phases, expected " << error;
  EXPECT_EQ(result.error(), error);
}

// A group as the slot structure sees it.
struct GroupSummary {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> destinations;
  // The raw tensor index, so reference and lowered groups compare directly.
  std::uint64_t tensor = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

std::ostream& operator<<(std::ostream& out, const GroupSummary& group) {
  StructWriter(out, "GroupSummary")
      .field("source", group.source)
      .field("destinations", group.destinations)
      .field("tensor", group.tensor)
      .field("bytes", group.bytes);
  return out;
}

using SlotList = std::vector<std::vector<GroupSummary>>;

// Splits an epoch's groups into slots: the groups of one slot share their
// multicast offset, and every later slot starts later.
SlotList observed_slots(const LoweredExchangeEpoch& epoch, const std::vector<std::uint32_t>& offsets) {
  SlotList slots;
  for (std::size_t index = 0; index < epoch.groups.size(); ++index) {
    if (index == 0 || offsets.at(index) != offsets.at(index - 1)) {
      slots.emplace_back();
    }
    const LoweredExchangeGroup& group = epoch.groups[index];
    slots.back().push_back(GroupSummary{group.source_tile, group.destination_tiles, group.tensor.index, group.bytes});
  }
  return slots;
}

// What every finished program of an epoch must look like: it lasts exactly
// the launch's horizon and holds one entry word and one return word.
struct ProgramShape {
  // Each program's length in cycles as computed by `plan_event_cycles`, and how often each of the
  // two counted words occurs.
  std::uint64_t cycles = 0;
  std::size_t entry_words = 0;
  std::size_t return_words = 0;
  friend bool operator==(const ProgramShape&, const ProgramShape&) = default;
};

std::ostream& operator<<(std::ostream& out, const ProgramShape& shape) {
  StructWriter(out, "ProgramShape")
      .field("cycles", shape.cycles)
      .field("entry_words", shape.entry_words)
      .field("return_words", shape.return_words);
  return out;
}

void expect_programs_close_at_horizon(const LoweredPhases& lowered) {
  for (const LoweredExchangePhase& phase : lowered) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      std::map<std::uint16_t, ProgramShape> shapes;
      std::map<std::uint16_t, ProgramShape> expected;
      for (const auto& [tile, words] : epoch.tile_rows) {
        const auto cycles = tessal_exchange::plan_event_cycles(words);
        ASSERT_TRUE(cycles.has_value()) << cycles.error();
        // The two constants are counted as the entry word and the return word, matching the fields
        // they fill.
        shapes[tile] = ProgramShape{*cycles, static_cast<std::size_t>(std::ranges::count(words, 0x41800003U)),
                                    static_cast<std::size_t>(std::ranges::count(words, 0x43A00000U))};
        // Every tile row of the epoch must run exactly `estimated_cycles` and hold one of each
        // counted word, so programs end together.
        expected[tile] = ProgramShape{epoch.cost.estimated_cycles, 1, 1};
      }
      EXPECT_EQ(shapes, expected) << "phase " << phase.phase;
      // Each epoch's cost is compared with its phase's cost, which holds for the one-epoch phases
      // used here.
      EXPECT_EQ(phase.cost, epoch.cost);
    }
  }
}

// The record the lowering should produce for one group, built directly from
// the exchange library's planner and address patches.
LoweredExchangeGroup planned_group(std::uint16_t source, std::vector<std::uint16_t> destinations,
                                   std::uint64_t tensor, std::uint32_t bytes, std::uint32_t schedule_offset,
                                   std::uint32_t source_address, const std::vector<std::uint32_t>& staging_addresses) {
  const Topology topology = Topology::m917();
  // The planner takes a word count, so `bytes` must be a multiple of 4 for the record to match.
  auto plan = topology.multicast(source, destinations, bytes / 4, schedule_offset);
  EXPECT_TRUE(plan.has_value());
  // On planning failure a failure is recorded and an empty group is returned, which then fails the
  // comparison.
  if (!plan) return {};
  EXPECT_TRUE(tessal_exchange::patch_sender_address(plan->sender, source_address).has_value());
  for (std::size_t position = 0; position < plan->receivers.size(); ++position) {
    // `staging_addresses` is read in the planner's receiver order, one address per receiver.
    EXPECT_TRUE(
        tessal_exchange::patch_multicast_receiver_address(plan->receivers[position], staging_addresses[position])
            .has_value());
  }
  return LoweredExchangeGroup{source,       std::move(destinations), TensorId{tensor}, bytes, ExchangeAddressing::Absolute,
                              plan->sender, plan->receivers};
}

// The byte address a sender row reads from: the base word of its send word.
std::uint32_t sent_from(const ExchangeRow& row) {
  for (const std::uint32_t word : row) {
    if ((word & 0xF8000000U) == 0x78000000U) {
      // Reads the 18-bit field starting at bit 3 of the first word whose top five bits match the
      // send pattern. The field is a word address, so it is multiplied by 4 to give bytes.
      return ((word >> 3) & 0x3FFFFU) * 4;
    }
  }
  // Returned when no send word is present; it equals none of the expected addresses, so such a row
  // fails the comparison.
  return 0xFFFFFFFFU;
}

// ---------------------------------------------------------------------------
// The literal rule for grouping, colouring and slot order: first-match
// coalescing by scanning, a conflict test of every ordered pair and a full
// key scan for every colouring step.

struct ReferenceGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;
};

// Quadratic scan: each transfer joins the first earlier group with the same source, tensor and
// byte count, so groups keep the order of their first transfer. Destinations are then sorted and
// deduplicated.
std::vector<ReferenceGroup> reference_groups(const std::vector<Transfer>& transfers) {
  std::vector<ReferenceGroup> groups;
  for (const Transfer& t : transfers) {
    bool joined = false;
    for (ReferenceGroup& group : groups) {
      if (group.source == t.source_tile && group.tensor == t.tensor && group.bytes == t.bytes) {
        group.destinations.push_back(t.destination_tile);
        joined = true;
        break;
      }
    }
    if (!joined) {
      groups.push_back(ReferenceGroup{t.source_tile, t.tensor, t.bytes, {t.destination_tile}});
    }
  }
  for (ReferenceGroup& group : groups) {
    std::ranges::sort(group.destinations);
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
  }
  return groups;
}

// Greedy saturation-first colouring, taking one group per step. Adjacency is built from the
// conflict test in both orders of every pair.
std::vector<std::uint64_t> reference_colors(const std::vector<ReferenceGroup>& groups) {
  const std::size_t n = groups.size();
  std::vector<std::set<std::size_t>> adjacency(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j && tessal_compiler::exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                                              groups[j].source, groups[j].destinations)) {
        adjacency[i].insert(j);
      }
    }
  }
  std::vector<std::optional<std::uint64_t>> colors(n);
  // Saturation is the number of distinct colours already given to a group's neighbours.
  const auto saturation = [&](std::size_t index) {
    std::set<std::uint64_t> seen;
    for (const std::size_t neighbour : adjacency[index]) {
      if (colors[neighbour]) seen.insert(*colors[neighbour]);
    }
    return seen.size();
  };
  for (std::size_t step = 0; step < n; ++step) {
    std::optional<std::size_t> best;
    // The initial value is never compared: `!best` accepts the first uncoloured candidate
    // outright.
    std::tuple<std::size_t, std::size_t, std::uint16_t, std::uint64_t> best_key{};
    for (std::size_t index = 0; index < n; ++index) {
      if (colors[index]) continue;
      const std::size_t sat = saturation(index);
      const std::size_t degree = adjacency[index].size();
      // Larger saturation and degree win, smaller source and tensor win; a
      // later candidate with an equal key replaces the earlier one.
      const bool at_least = !best || std::tuple(sat, degree, std::get<2>(best_key), std::get<3>(best_key)) >=
                                         std::tuple(std::get<0>(best_key), std::get<1>(best_key),
                                                    groups[index].source, groups[index].tensor.index);
      if (at_least) {
        best = index;
        best_key = {sat, degree, groups[index].source, groups[index].tensor.index};
      }
    }
    std::set<std::uint64_t> unavailable;
    for (const std::size_t neighbour : adjacency[*best]) {
      if (colors[neighbour]) unavailable.insert(*colors[neighbour]);
    }
    // The smallest colour no coloured neighbour uses; for neighbours coloured {0, 2} that is 1.
    std::uint64_t color = 0;
    while (unavailable.contains(color)) ++color;
    colors[*best] = color;
  }
  std::vector<std::uint64_t> result;
  for (const auto& color : colors) result.push_back(*color);
  return result;
}

// Slots in readiness order, or the cycle error. `splits` counts the slots
// split because none was wholly ready.
std::expected<SlotList, CompileError> reference_slots(const Schedule& schedule, std::uint64_t phase_index,
                                                      int& splits) {
  // Lowers only the given phase's transfers; `exchange()` is assumed present.
  const std::vector<ReferenceGroup> groups = reference_groups(schedule.phases[phase_index].exchange()->transfers);
  const std::vector<std::uint64_t> colors = reference_colors(groups);
  std::uint64_t color_count = 0;
  for (const std::uint64_t color : colors) color_count = std::max(color_count, color + 1);
  SlotList colored(color_count);
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const ReferenceGroup& group = groups[index];
    colored[colors[index]].push_back(GroupSummary{group.source, group.destinations, group.tensor.index, group.bytes});
  }
  // Pairs of (tensor, tile) that hold the data before any slot runs: every home allocation, plus
  // staging of an earlier phase that is live during this one (`live_from` <= phase <
  // `live_until`). Staging of this phase is filled only by its own slots.
  std::set<std::pair<std::uint64_t, std::uint16_t>> available;
  for (const Allocation& allocation : schedule.allocations) {
    const auto* staged = allocation.kind.staging();
    if (allocation.kind.is_home() || (staged != nullptr && staged->phase < phase_index &&
                                      allocation.live_from <= phase_index && allocation.live_until > phase_index)) {
      available.emplace(allocation.tensor.index, allocation.tile);
    }
  }
  const auto holds = [&](const GroupSummary& group) { return available.contains({group.tensor, group.source}); };
  // Running a slot makes every destination of its groups hold the tensor, which can ready later
  // slots.
  const auto run = [&](const std::vector<GroupSummary>& slot, SlotList& ordered) {
    for (const GroupSummary& group : slot) {
      for (const std::uint16_t destination : group.destinations) available.emplace(group.tensor, destination);
    }
    ordered.push_back(slot);
  };
  SlotList ordered;
  // Colour classes are tried lowest first; the first class whose every sender holds its tensor
  // runs. In the relay scenario 1->2 takes colour 0 (source 1 beats 3), but tile 1 is not ready,
  // so colour 1 (3->1) runs first.
  while (!colored.empty()) {
    const auto ready = std::ranges::find_if(
        colored, [&](const std::vector<GroupSummary>& slot) { return std::ranges::all_of(slot, holds); });
    if (ready != colored.end()) {
      run(*ready, ordered);
      colored.erase(ready);
      continue;
    }
    // The ready groups of the first slot that has any run as a slot of their own.
    const auto partly = std::ranges::find_if(
        colored, [&](const std::vector<GroupSummary>& slot) { return std::ranges::any_of(slot, holds); });
    if (partly == colored.end()) {
      // No group anywhere is ready, so no order of slots can run them all.
      return std::unexpected(CompileError::graph("exchange staging dependencies contain a cycle"));
    }
    std::vector<GroupSummary> part;
    std::vector<GroupSummary> rest;
    for (const GroupSummary& group : *partly) (holds(group) ? part : rest).push_back(group);
    *partly = std::move(rest);
    run(part, ordered);
    ++splits;
  }
  return ordered;
}

// ---------------------------------------------------------------------------

TEST(ExchangeGroupsConflictTest, AnySharedTileInAnyRoleConflicts) {
  struct Case {
    std::uint16_t left_source;
    std::vector<std::uint16_t> left_destinations;
    std::uint16_t right_source;
    std::vector<std::uint16_t> right_destinations;
    bool conflict;
  };
  const Case cases[] = {
      {0, {1}, 0, {2}, true},            // same source
      {0, {1, 5}, 5, {2}, true},         // the left group delivers to the right sender
      {0, {1}, 2, {7, 0}, true},         // the right group delivers to the left sender
      {0, {1, 4, 9}, 2, {3, 9}, true},   // a shared receiver, sorted lists
      {0, {9, 4, 1}, 2, {9, 3}, true},   // a shared receiver, unsorted lists
      {0, {1, 4, 8}, 2, {3, 5, 9}, false},
      {0, {8, 4, 1}, 2, {9, 3, 5}, false},
      {0, {}, 1, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tessal_compiler::exchange_groups_conflict(c.left_source, c.left_destinations, c.right_source,
                                                        c.right_destinations),
              c.conflict)
        << c.left_source << " vs " << c.right_source;
    EXPECT_EQ(tessal_compiler::exchange_groups_conflict(c.right_source, c.right_destinations, c.left_source,
                                                        c.left_destinations),
              c.conflict)
        << "swapped " << c.left_source << " vs " << c.right_source;
  }
}

TEST(LowerExchangesTest, TopologyMustCoverTheScheduleTiles) {
  // A topology of four tiles whose numbers are not consecutive.
  const Topology four_tiles{{0, 2, 64, 66}};
  Schedule schedule{{}, {compute_phase()}, {}, 4, {}};
  // `value_or` with a one-element list makes an error distinguishable from the expected empty
  // success.
  EXPECT_EQ(schedule.lower_exchanges(four_tiles).value_or(LoweredPhases(1)), LoweredPhases{});
  schedule.tile_count = 3;
  EXPECT_EQ(schedule.lower_exchanges(four_tiles).value_or(LoweredPhases(1)), LoweredPhases{});

  // Checked before any phase, even without an exchange phase.
  schedule.tile_count = 5;
  const RecordedLowering recorded = lower_recorded(schedule, four_tiles);
  expect_error(recorded.result, CompileError::graph("exchange topology has too few tiles"));
  // A refused call logs not even the summary event.
  EXPECT_TRUE(recorded.lowering_events.empty());
}

TEST(LowerExchangesTest, WithoutExchangePhasesTheListIsEmptyAndLogged) {
  const RecordedLowering recorded = lower_recorded(Schedule{{}, {compute_phase(), compute_phase()}, {}, 16, {}});
  ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error();
  EXPECT_EQ(*recorded.result, LoweredPhases{});
  // Compute phases produce no entries, but the summary is still logged with zero phases and
  // launches.
  EXPECT_EQ(recorded.lowering_events, std::vector{lowered_event(0, 0)});
}

TEST(LowerExchangesTest, AnEmptyExchangePhaseIsRecordedWithoutEpochOrCost) {
  const Schedule schedule{{}, {compute_phase(), exchange_phase({}), compute_phase()}, {}, 16, {}};
  const RecordedLowering recorded = lower_recorded(schedule);
  ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error();
  // The entry keeps its phase index 1 so callers can match it to the schedule; it has no epochs
  // and a default cost, and counts as a phase but not a launch.
  EXPECT_EQ(*recorded.result, (LoweredPhases{LoweredExchangePhase{1, {}, ExchangeCost{}}}));
  EXPECT_EQ(recorded.lowering_events, std::vector{lowered_event(1, 0)});
}

TEST(LowerExchangesTest, FanOutCoalescesIntoOneAbsoluteMulticast) {
  // The receivers come out ascending although the transfers name tile 2 first.
  const Schedule schedule =
      exchange_schedule({transfer(0, 64, 0, 2), transfer(0, 64, 0, 1), transfer(1, 128, 3, 4)});
  const RecordedLowering recorded = lower_recorded(schedule);
  ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error();
  const LoweredPhases& lowered = *recorded.result;
  ASSERT_EQ(lowered.size(), 1U);
  ASSERT_EQ(lowered[0].epochs.size(), 1U);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];

  // Both groups share no tile, so both start at offset 0 in one slot. Tile 0's fan-out becomes one
  // group whose receivers each write into `kStaging`.
  EXPECT_EQ(epoch.groups, (std::vector{planned_group(0, {1, 2}, 0, 64, 0, kHome, {kStaging, kStaging}),
                                       planned_group(3, {4}, 1, 128, 0, kHome, {kStaging})}));
  EXPECT_EQ(lowered[0].cost, (ExchangeCost{1, 94, 48}));
  std::vector<std::uint16_t> tiles;
  for (const auto& [tile, words] : epoch.tile_rows) tiles.push_back(tile);
  // Only the five tiles taking part get rows, listed in ascending order.
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(recorded.lowering_events, std::vector{lowered_event(1, 1)});
}

TEST(LowerExchangesTest, OneTensorWithTwoByteCountsGivesTwoConflictingGroups) {
  // Different byte counts keep the two transfers in separate groups, and their shared source makes
  // them conflict.
  const RecordedLowering recorded = lower_recorded(exchange_schedule({transfer(0, 64, 0, 1), transfer(0, 128, 0, 2)}));
  ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error();
  // Equal keys: the later group (128 bytes) wins the tie and takes colour 0.
  EXPECT_EQ(observed_slots(recorded.result->at(0).epochs.at(0), recorded.multicast_offsets),
            (SlotList{{GroupSummary{0, {2}, 0, 128}}, {GroupSummary{0, {1}, 0, 64}}}));
}

// The scenarios of the scheduler checks: slots with their start cycles and the
// launch's cost.
struct ScenarioOutcome {
  // Sources per slot in slot order, and each slot's start cycle taken from its first group's
  // offset.
  std::vector<std::vector<std::uint16_t>> slot_sources;
  std::vector<std::uint32_t> slot_offsets;
  ExchangeCost cost;
  friend bool operator==(const ScenarioOutcome&, const ScenarioOutcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const ScenarioOutcome& outcome) {
  StructWriter(out, "ScenarioOutcome")
      .field("slot_sources", outcome.slot_sources)
      .field("slot_offsets", outcome.slot_offsets)
      .field("cost", outcome.cost);
  return out;
}

std::vector<Transfer> ring_transfers() {
  std::vector<Transfer> transfers;
  for (std::uint16_t source = 0; source < 16; ++source) {
    // Each tile sends its own tensor to the next, wrapping at 16. Every group conflicts with its
    // two neighbours, so an even ring takes two colours: even sources, then odd.
    transfers.push_back(transfer(source, 4, source, static_cast<std::uint16_t>((source + 1) % 16)));
  }
  return transfers;
}

std::vector<Transfer> all_to_all_transfers() {
  // Each of 8 tiles multicasts its tensor to the other 7, so every pair of groups conflicts and
  // each needs its own slot.
  std::vector<Transfer> transfers;
  for (std::uint16_t source = 0; source < 8; ++source) {
    for (std::uint16_t destination = 0; destination < 8; ++destination) {
      if (destination != source) transfers.push_back(transfer(source, 4, source, destination));
    }
  }
  return transfers;
}

std::vector<Transfer> matching_transfers() {
  std::vector<Transfer> transfers;
  for (std::uint16_t pair = 0; pair < 736; ++pair) {
    // 736 disjoint pairs 2p -> 2p+1 share no tile, so all groups fit in one slot.
    transfers.push_back(transfer(pair, 4, static_cast<std::uint16_t>(2 * pair), static_cast<std::uint16_t>(2 * pair + 1)));
  }
  return transfers;
}

TEST(LowerExchangesTest, ScenariosRunTheirSlotsInOrderInsideOneLaunch) {
  struct Case {
    std::string name;
    Schedule schedule;
    ScenarioOutcome expected;
  };
  std::vector<std::uint16_t> matching_sources;
  for (std::uint16_t pair = 0; pair < 736; ++pair) matching_sources.push_back(static_cast<std::uint16_t>(2 * pair));

  const std::vector<Case> cases = {
      {"coalescing",
       exchange_schedule({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)}),
       {{{0, 3}}, {0}, {1, 94, 48}}},
      {"ring",
       exchange_schedule(ring_transfers()),
       {{{0, 2, 4, 6, 8, 10, 12, 14}, {1, 3, 5, 7, 9, 11, 13, 15}}, {0, 74}, {1, 147, 16}}},
      {"all to all",
       exchange_schedule(all_to_all_transfers()),
       {{{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}, {0, 67, 134, 201, 268, 335, 402, 468}, {1, 534, 8}}},
      {"matching", exchange_schedule(matching_transfers()), {{matching_sources}, {0}, {1, 103, 736}}},
      // 1->2 has the highest degree; 0->1 and 2->3 tie and source 0 wins.
      {"tile roles",
       exchange_schedule({transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)}),
       {{{1}, {0, 2}}, {0, 77}, {1, 153, 48}}},
      // 1->2 takes colour 0, but tile 1 holds the tensor only after 3->1.
      {"relay", relay_schedule(), {{{3}, {1}}, {0, 123}, {1, 247, 128}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordedLowering recorded = lower_recorded(c.schedule);
    ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error();
    const LoweredPhases& lowered = *recorded.result;
    ASSERT_EQ(lowered.size(), 1U);
    ASSERT_EQ(lowered[0].epochs.size(), 1U);
    const SlotList slots = observed_slots(lowered[0].epochs[0], recorded.multicast_offsets);
    ScenarioOutcome outcome{{}, {}, lowered[0].cost};
    std::size_t position = 0;
    for (const auto& slot : slots) {
      // `position` counts groups in earlier slots, so it indexes the first group of this slot in
      // the offset list.
      outcome.slot_offsets.push_back(recorded.multicast_offsets.at(position));
      position += slot.size();
      outcome.slot_sources.emplace_back();
      for (const GroupSummary& group : slot) outcome.slot_sources.back().push_back(group.source);
    }
    EXPECT_EQ(outcome, c.expected);
    expect_programs_close_at_horizon(lowered);
  }
}

TEST(LowerExchangesTest, RelayForwardsFromTheStagingBufferItReceivedInto) {
  const LoweringResult lowered = relay_schedule().lower_exchanges(Topology::m917());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  // Tile 1 forwards from 0x50400, the buffer it received into, starting at offset 123, after the
  // first slot.
  EXPECT_EQ(epoch.groups, (std::vector{planned_group(3, {1}, 0, 256, 0, kHome, {0x50400}),
                                       planned_group(1, {2}, 0, 256, 123, 0x50400, {kStaging})}));
}

// A tensor carried down a chain of tiles inside one phase: only the first tile
// holds it at home, every later one only in its staging buffer of the phase.
// Hops that share no tile would take one colour, so no slot is ever wholly
// ready; each hop must run as soon as its sender holds the data.
TEST(LowerExchangesTest, RelayChainsRunHopByHopInOneLaunch) {
  struct Case {
    std::string name;
    std::vector<std::uint16_t> chain;  // tiles in hop order
    bool listed_backwards;             // transfers listed from the last hop to the first
  };
  const Case cases[] = {
      {"three hops", {3, 1, 2, 5}, false},
      {"three hops listed backwards", {3, 1, 2, 5}, true},
      {"four hops", {0, 4, 7, 9, 12}, false},
      {"four hops listed backwards", {9, 2, 14, 6, 11}, true},
  };
  // A distinct staging address per tile, e.g. tile 5 gets 0x50500, so the observed send address
  // shows which tile's buffer was read.
  const auto staging_address = [](std::uint16_t tile) { return static_cast<std::uint32_t>(0x50000 + 0x100 * tile); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Transfer> transfers;
    // Only the chain's first tile holds the tensor at home; each later tile gets a staging buffer
    // of phase 0.
    std::vector<Allocation> allocations = {home(0, c.chain.front(), kHome)};
    for (std::size_t hop = 0; hop + 1 < c.chain.size(); ++hop) {
      transfers.push_back(transfer(0, 16, c.chain[hop], c.chain[hop + 1]));
      allocations.push_back(staging(0, c.chain[hop + 1], staging_address(c.chain[hop + 1]), 0, 0, 1));
    }
    // Reversing the list changes group and colour order but must not change the hop order, which
    // follows from readiness alone.
    if (c.listed_backwards) std::ranges::reverse(transfers);
    const RecordedLowering recorded = lower_recorded(Schedule{{}, {exchange_phase(transfers)}, allocations, 16, {}});
    ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error();
    ASSERT_EQ(recorded.result->size(), 1U);
    ASSERT_EQ(recorded.result->front().epochs.size(), 1U);
    EXPECT_EQ(recorded.result->front().cost.launches, 1U);

    // One slot per hop, in hop order, each sender reading what the hop before wrote.
    const LoweredExchangeEpoch& epoch = recorded.result->front().epochs.front();
    SlotList expected_slots;
    std::vector<std::uint32_t> expected_sources;
    std::vector<std::uint32_t> observed_sources;
    for (std::size_t hop = 0; hop + 1 < c.chain.size(); ++hop) {
      expected_slots.push_back({GroupSummary{c.chain[hop], {c.chain[hop + 1]}, 0, 16}});
      // The first hop sends from home and each later hop from the staging buffer the previous hop
      // filled.
      expected_sources.push_back(hop == 0 ? kHome : staging_address(c.chain[hop]));
    }
    for (const LoweredExchangeGroup& group : epoch.groups) observed_sources.push_back(sent_from(group.sender));
    EXPECT_EQ(observed_slots(epoch, recorded.multicast_offsets), expected_slots);
    EXPECT_EQ(observed_sources, expected_sources);
    expect_programs_close_at_horizon(*recorded.result);
  }
}

// A tile that takes part in more groups of one phase than one launch can time
// is refused before the groups are coloured, which is quadratic in them.
TEST(LowerExchangesTest, APhaseBeyondTheSlotsOfOneLaunchIsRefusedUpFront) {
  // 8000 distinct tensors sent into tile 0. Every group includes tile 0, so all conflict pairwise
  // and would need 8000 slots.
  constexpr std::uint32_t transfers_into_tile_0 = 8000;
  Schedule schedule{{}, {exchange_phase({})}, {}, 1472, {}};
  // Transfers are appended straight into the phase's variant to avoid copying 8000 of them through
  // the fixture.
  std::vector<Transfer>& transfers = std::get<Phase::Exchange>(schedule.phases[0].value).transfers;
  for (std::uint32_t tensor = 0; tensor < transfers_into_tile_0; ++tensor) {
    // Sources cycle through tiles 1 to 1471, so no transfer is from tile 0 to itself.
    const auto source = static_cast<std::uint16_t>(1 + tensor % 1471);
    transfers.push_back(transfer(tensor, 4, source, 0));
    schedule.allocations.push_back(home(tensor, source, kHome));
    schedule.allocations.push_back(staging(tensor, 0, kStaging, 0, 0, 1));
  }
  const RecordedLowering recorded = lower_recorded(schedule);
  expect_error(recorded.result,
               CompileError::graph("exchange phase 0 needs more than 4096 slots in one launch (tile 0 takes part in "
                                   "8000 exchange groups)"));
  // Refused before any multicast is planned, so no offset was logged.
  EXPECT_TRUE(recorded.multicast_offsets.empty());
}

TEST(LowerExchangesTest, RowForCopiesATileProgramOrGivesTheIdleRow) {
  // Tile 3 has a program, so `row_for` returns it unchanged.
  const LoweredExchangeEpoch epoch{{}, {{3, {0x41800003, 0x40A00004, 0x43A00000}}}, {}};
  EXPECT_EQ(epoch.row_for(3), (std::vector<std::uint32_t>{0x41800003, 0x40A00004, 0x43A00000}));
  // Tile 15 has no program, so `row_for` gives this fixed nine-word row.
  EXPECT_EQ(epoch.row_for(15),
            (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
}

TEST(LowerExchangesTest, LiveStagingOfAnEarlierPhaseSendsInALaterPhase) {
  const Schedule schedule{{},
                          {exchange_phase({transfer(0, 64, 0, 1)}), exchange_phase({transfer(0, 64, 1, 2)})},
                          {Allocation{TensorId{0}, 0, 0x62000, 64, 0, 2, AllocationKind{AllocationKind::Home{}}},
                           Allocation{TensorId{0}, 1, 0x52000, 64, 0, 2,
                                      AllocationKind{AllocationKind::ExchangeStaging{0}}},
                           Allocation{TensorId{0}, 2, 0x53000, 64, 1, 2,
                                      AllocationKind{AllocationKind::ExchangeStaging{1}}}},
                          16,
                          {}};
  const RecordedLowering recorded = lower_recorded(schedule);
  ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error();
  const LoweredPhases& lowered = *recorded.result;
  ASSERT_EQ(lowered.size(), 2U);
  ASSERT_EQ(lowered[0].epochs.size(), 1U);
  ASSERT_EQ(lowered[1].epochs.size(), 1U);
  EXPECT_EQ(lowered[0].epochs[0].groups, std::vector{planned_group(0, {1}, 0, 64, 0, 0x62000, {0x52000})});
  EXPECT_EQ(lowered[1].epochs[0].groups, std::vector{planned_group(1, {2}, 0, 64, 0, 0x52000, {0x53000})});
  EXPECT_EQ((std::vector{lowered[0].phase, lowered[1].phase}), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ((std::vector{lowered[0].cost, lowered[1].cost}),
            (std::vector{ExchangeCost{1, 74, 16}, ExchangeCost{1, 76, 16}}));
  // Each phase is its own launch, so both first slots start at offset 0.
  EXPECT_EQ(recorded.multicast_offsets, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(recorded.lowering_events, std::vector{lowered_event(2, 2)});
  expect_programs_close_at_horizon(lowered);
}

// Where tile 1 reads tensor 0 from when it sends it to tile 4 in phase 2. It
// may own a home region (0x62000), a staging buffer of phase 0 (0x51000), and
// a staging buffer of phase 2 (0x52000), and may also receive the tensor in
// phase 2 from tile 0 (its slot runs first) or from tile 3 (its slot runs
// after the one in which tile 1 sends).
TEST(LowerExchangesTest, SenderReadsAWrittenCopyOfTheTensor) {
  struct Case {
    std::string name;
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> sent_from;  // per group in slot order
  };
  // Tile 1 may hold home and staging copies. The others give tiles 0 and 3 home copies to relay
  // from, and tile 4 a phase-2 staging buffer to receive into.
  const Allocation tile1_home = home(0, 1, 0x62000);
  const Allocation tile1_phase2 = staging(0, 1, 0x52000, 2, 2, 3);
  const std::vector<Allocation> others = {home(0, 0, 0x60000), home(0, 3, 0x60000), staging(0, 4, 0x53000, 2, 2, 3)};
  const auto with = [&](std::vector<Allocation> mine) {
    mine.insert(mine.end(), others.begin(), others.end());
    return mine;
  };
  const std::vector<Case> cases = {
      {"home only", {transfer(0, 4, 1, 4)}, with({tile1_home}), {{1, 0x62000}}},
      {"live earlier staging before home",
       {transfer(0, 4, 1, 4)},
       with({tile1_home, staging(0, 1, 0x51000, 0, 0, 3)}),
       {{1, 0x51000}}},
      {"earlier staging freed when the phase starts",
       {transfer(0, 4, 1, 4)},
       with({staging(0, 1, 0x51000, 0, 0, 2), tile1_home}),
       {{1, 0x62000}}},
      {"earlier staging not yet live",
       {transfer(0, 4, 1, 4)},
       with({staging(0, 1, 0x51000, 0, 3, 4), tile1_home}),
       {{1, 0x62000}}},
      {"staging of the phase that nothing fills",
       {transfer(0, 4, 1, 4)},
       with({tile1_phase2, tile1_home}),
       {{1, 0x62000}}},
      {"relay delivered first", {transfer(0, 4, 3, 1), transfer(0, 4, 1, 4)}, with({tile1_phase2}),
       {{3, 0x60000}, {1, 0x52000}}},
      {"held copy, delivered in an earlier slot",
       {transfer(0, 4, 0, 1), transfer(0, 4, 1, 4)},
       with({tile1_phase2, tile1_home}),
       {{0, 0x60000}, {1, 0x52000}}},
      {"held copy, delivered in a later slot",
       {transfer(0, 4, 3, 1), transfer(0, 4, 1, 4)},
       with({tile1_phase2, tile1_home}),
       {{1, 0x62000}, {3, 0x60000}}},
      {"live earlier copy, delivered in a later slot",
       {transfer(0, 4, 3, 1), transfer(0, 4, 1, 4)},
       with({tile1_phase2, staging(0, 1, 0x51000, 0, 0, 3), tile1_home}),
       {{1, 0x51000}, {3, 0x60000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exchange phase is phase 2 but the first lowered entry, since compute phases produce
    // none.
    const Schedule schedule{{}, {compute_phase(), compute_phase(), exchange_phase(c.transfers)}, c.allocations, 16, {}};
    const LoweringResult lowered = schedule.lower_exchanges(Topology::m917());
    ASSERT_TRUE(lowered.has_value()) << lowered.error();
    std::vector<std::pair<std::uint16_t, std::uint32_t>> observed;
    for (const LoweredExchangeGroup& group : lowered->at(0).epochs.at(0).groups) {
      observed.emplace_back(group.source_tile, sent_from(group.sender));
    }
    EXPECT_EQ(observed, c.sent_from);
    expect_programs_close_at_horizon(*lowered);
  }
}

TEST(LowerExchangesTest, FailuresEndTheWholeCallWithoutTheEvent) {
  struct Case {
    std::string name;
    Schedule schedule;
    CompileError error;
  };
  // Removing allocations on tiles 2 and above leaves tiles 2 and 3 without staging. The error
  // names tile 2, the lowest, though tile 3 is listed first.
  Schedule missing_staging = exchange_schedule({transfer(5, 64, 0, 1), transfer(5, 64, 0, 3), transfer(5, 64, 0, 2)});
  std::erase_if(missing_staging.allocations, [](const Allocation& allocation) { return allocation.tile >= 2; });
  Schedule sender_without_copy = exchange_schedule({transfer(0, 4, 0, 1), transfer(1, 4, 2, 3)});
  // Tile 2 loses its home copy of tensor 1, so 2->3 can never become ready. This is reported as
  // the cycle error.
  std::erase_if(sender_without_copy.allocations,
                [](const Allocation& allocation) { return allocation.tile == 2 && allocation.kind.is_home(); });
  // Each tile forwards what only the other delivers.
  Schedule mutual = exchange_schedule({transfer(0, 4, 1, 2), transfer(0, 4, 2, 1)});
  std::erase_if(mutual.allocations, [](const Allocation& allocation) { return allocation.kind.is_home(); });
  Schedule rotation = exchange_schedule({transfer(0, 4, 1, 2), transfer(0, 4, 2, 3), transfer(0, 4, 3, 1)});
  std::erase_if(rotation.allocations, [](const Allocation& allocation) { return allocation.kind.is_home(); });
  Schedule headless_chain = exchange_schedule({transfer(0, 4, 1, 2), transfer(0, 4, 2, 3), transfer(0, 4, 3, 4)});
  // Without home copies even a chain with no loop has no ready first sender, which gives the same
  // cycle error.
  std::erase_if(headless_chain.allocations, [](const Allocation& allocation) { return allocation.kind.is_home(); });
  Schedule outside_receive_window = exchange_schedule({transfer(0, 4, 0, 1)});
  // Moves the last allocation to 0x60000, which the exchange library then refuses as a receive
  // address.
  outside_receive_window.allocations.back().address = 0x60000;
  Schedule second_phase_fails = exchange_schedule({transfer(0, 4, 0, 1)});
  // The first phase is valid, but the second phase's transfer from tile 0 to itself fails the
  // whole call, discarding the first phase's result.
  second_phase_fails.phases.push_back(exchange_phase({transfer(0, 4, 0, 0)}));

  const std::vector<Case> cases = {
      {"not whole words", exchange_schedule({transfer(0, 6, 0, 1)}),
       CompileError::graph("tensor 0 exchange size is not whole words")},
      {"whole words checked before staging", [] {
         Schedule schedule = exchange_schedule({transfer(7, 10, 0, 1)});
         // The 10-byte size is still reported though the staging allocation is gone, so the word
         // check runs before staging lookup.
         schedule.allocations.pop_back();
         return schedule;
       }(),
       CompileError::graph("tensor 7 exchange size is not whole words")},
      {"missing staging names the lowest destination", missing_staging,
       CompileError::memory("missing staging allocation for tensor 5 on tile 2")},
      {"sender never holds the tensor", sender_without_copy,
       CompileError::graph("exchange staging dependencies contain a cycle")},
      {"slots waiting for each other", mutual, CompileError::graph("exchange staging dependencies contain a cycle")},
      {"three tiles each waiting for the one before", rotation,
       CompileError::graph("exchange staging dependencies contain a cycle")},
      {"a chain whose first sender never holds the tensor", headless_chain,
       CompileError::graph("exchange staging dependencies contain a cycle")},
      {"transfer to itself", exchange_schedule({transfer(0, 4, 3, 3)}), CompileError::graph("invalid exchange transfer")},
      {"one region filled twice", exchange_schedule({transfer(0, 4, 0, 2), transfer(0, 4, 1, 2)}),
       CompileError::graph("multiple sends target one tensor region in an epoch")},
      {"a later phase fails", second_phase_fails, CompileError::graph("invalid exchange transfer")},
      {"sender outside the topology", exchange_schedule({transfer(0, 4, 1472, 1)}), ExchangeError::tile(1472)},
      {"too many words", exchange_schedule({transfer(0, 4149 * 4, 0, 1)}), ExchangeError::count(4149)},
      {"staging outside the receive window", outside_receive_window, ExchangeError::address(0x60000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordedLowering recorded = lower_recorded(c.schedule);
    expect_error(recorded.result, c.error);
    // No compiler event on any failure: the summary is logged only after every phase has lowered.
    EXPECT_TRUE(recorded.lowering_events.empty());
  }
}

// Random transfer lists among a few tiles, with repeated tensors, fan-out,
// byte counts that split groups and relays: the lowering's slots equal the
// literal rule's colour classes in the literal readiness order.
TEST(LowerExchangesTest, SlotsMatchTheLiteralColoringOnRandomTransfers) {
  // A fixed-seed linear congruential generator makes the random lists identical on every run. The
  // low 8 bits are dropped before taking the remainder because the low bits of a
  // power-of-two-modulus generator repeat with short periods.
  std::uint32_t state = 0x2545F491;
  const auto next = [&state](std::uint32_t bound) {
    state = state * 1664525U + 1013904223U;
    return (state >> 8) % bound;
  };
  struct Shape {
    std::uint16_t tiles;
    std::uint32_t transfers;
    std::uint32_t tensors;
    int repetitions;
  };
  // The last shape's groups mostly share no tile, which the colouring meets first of all.
  const Shape shapes[] = {{4, 10, 3, 40},   {6, 24, 4, 40},      {8, 40, 6, 40},   {12, 60, 10, 40},
                          {24, 80, 40, 40}, {1472, 300, 200, 6}, {1472, 8, 8, 20}};
  int compared = 0;
  int cycles = 0;
  int splits = 0;
  for (const Shape& shape : shapes) {
    for (int repetition = 0; repetition < shape.repetitions; ++repetition) {
      std::vector<Transfer> transfers;
      std::set<std::pair<std::uint16_t, std::uint64_t>> regions;
      for (std::uint32_t k = 0; k < shape.transfers; ++k) {
        const auto source = static_cast<std::uint16_t>(next(shape.tiles));
        const auto destination = static_cast<std::uint16_t>(next(shape.tiles));
        const std::uint64_t tensor = next(shape.tensors);
        // Byte counts of 4 or 8 make some transfers of one tensor from one source fall into
        // separate groups.
        const std::uint32_t bytes = 4 * (1 + next(2));
        // At most one transfer per (destination, tensor) is kept and none to itself, so the lists
        // avoid the double-fill and self-transfer errors.
        if (source != destination && regions.emplace(destination, tensor).second) {
          transfers.push_back(transfer(tensor, bytes, source, destination));
        }
      }
      Schedule schedule = exchange_schedule(transfers);
      // In half the lists a receiver that also sends holds the tensor only
      // after it arrives, which turns those groups into relays.
      const bool relays = repetition % 2 == 1;
      if (relays) {
        std::erase_if(schedule.allocations, [&](const Allocation& allocation) {
          // Removing a receiver's home copy leaves it holding the tensor only once a transfer
          // delivers it, so any send it makes becomes a relay.
          return allocation.kind.is_home() && regions.contains({allocation.tile, allocation.tensor.index});
        });
      }
      // `splits` accumulates across every call, counting the partial slots the reference had to
      // run.
      const std::expected<SlotList, CompileError> expected = reference_slots(schedule, 0, splits);
      const RecordedLowering recorded = lower_recorded(schedule);
      if (!expected) {
        ++cycles;
        // When the reference finds a cycle, the lowering must fail with the same error.
        expect_error(recorded.result, expected.error());
        continue;
      }
      ASSERT_TRUE(recorded.result.has_value()) << recorded.result.error();
      ASSERT_EQ(recorded.result->size(), 1U);
      // When every transfer was filtered out the lowering gives no epoch, which matches the
      // reference's empty slot list.
      const SlotList observed = recorded.result->at(0).epochs.empty()
                                    ? SlotList{}
                                    : observed_slots(recorded.result->at(0).epochs[0], recorded.multicast_offsets);
      ASSERT_EQ(observed, *expected) << "tiles " << shape.tiles << ", repetition " << repetition;
      expect_programs_close_at_horizon(*recorded.result);
      ++compared;
    }
  }
  // Every outcome must have been exercised for the comparison to mean something.
  EXPECT_GT(compared, 100);
  EXPECT_GT(cycles, 0);
  EXPECT_GT(splits, 0);
}

}  // namespace
