/*
 * Checks that exchange_timeline, which turns one lowered exchange phase into slots of groups,
 * places every group where the exchange lowering planned it. lower runs Schedule::lower_exchanges
 * on the M917 topology while an EventRecorder is subscribed, then collects the schedule_offset
 * field of each "assembled multicast exchange" event. expect_timeline_matches_plan walks slots and
 * groups in the same order as those offsets. Hand-built, pseudo-random and fully compiled
 * schedules are fed through that pair.
 */
#include "tessal_report/exchange_timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "schedule_fixtures.hpp"
#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/encoder.hpp"
#include "tessal_exchange/topology.hpp"
#include "tessal_support/logging.hpp"

namespace {

using namespace tessal_compiler;
using tessal_fixtures::exchange_schedule;
using tessal_exchange::Topology;
using tessal_report::ExchangeTimeline;
using tessal_report::exchange_timeline;
using tessal_report::TimelineGroup;
using tessal_report::TimelineSlot;
namespace logging = tessal_support::logging;

// Argument order is tensor, bytes, source, destination, matching the Transfer aggregate it fills.
Transfer transfer(std::uint64_t tensor, std::uint32_t bytes, std::uint16_t source, std::uint16_t destination) {
  return Transfer{TensorId{tensor}, bytes, source, destination};
}

// The lowering of `schedule`, and the slot offset the lowering planned each
// group with, in group order: what the timeline must read back from the rows.
struct Lowered {
  std::vector<LoweredExchangePhase> phases;
  std::vector<std::uint64_t> planned_offsets;
};

// The subscriber guard lives only in the inner block, so only events raised during lowering are
// recorded. Afterwards each assembly event adds one offset per schedule_offset field, in recording
// order. A failed lowering logs its error and leaves phases empty.
Lowered lower(const Schedule& schedule) {
  logging::EventRecorder recorder;
  Lowered lowered;
  {
    logging::ScopedSubscriber guard(recorder);
    auto phases = schedule.lower_exchanges(Topology::m917());
    EXPECT_TRUE(phases.has_value()) << phases.error();
    if (phases) lowered.phases = std::move(*phases);
  }
  for (const logging::RecordedEvent& event : recorder.events()) {
    if (event.message != "assembled multicast exchange") continue;
    for (const auto& [name, value] : event.fields) {
      if (name == "schedule_offset") lowered.planned_offsets.push_back(std::stoull(value));
    }
  }
  return lowered;
}

// Every group lands in a slot that starts at the offset it was planned with,
// in the lowering's order; slots run back to back, share no tile within
// themselves, and the last one ends at the phase's estimated cycles.
void expect_timeline_matches_plan(const Lowered& lowered) {
  // Counts across every phase, because the recorded offsets form one list for the whole lowering
  // rather than one per phase.
  std::size_t planned = 0;
  for (const LoweredExchangePhase& phase : lowered.phases) {
    SCOPED_TRACE("phase " + std::to_string(phase.phase));
    const ExchangeTimeline timeline = exchange_timeline(phase);
    EXPECT_EQ(timeline.phase, phase.phase);
    EXPECT_EQ(timeline.cost, phase.cost);
    std::vector<LoweredExchangeGroup> groups;
    // Groups of all epochs are flattened in epoch order, and the slots must consume them in that
    // same order, tracked by position.
    for (const LoweredExchangeEpoch& epoch : phase.epochs) groups.insert(groups.end(), epoch.groups.begin(), epoch.groups.end());
    if (groups.empty()) {
      EXPECT_TRUE(timeline.slots.empty());
      continue;
    }
    std::size_t position = 0;
    std::uint64_t previous_end = 0;
    for (std::size_t index = 0; index < timeline.slots.size(); ++index) {
      const TimelineSlot& slot = timeline.slots[index];
      // Slots run back to back, each starting one cycle after the previous one ends. For example,
      // the ring case's first slot ends at 73, so its second starts at 74.
      EXPECT_EQ(slot.start_cycle, index == 0 ? 0 : previous_end + 1) << "slot " << index;
      std::set<std::uint16_t> tiles;
      std::uint64_t latest = slot.start_cycle;
      for (const TimelineGroup& group : slot.groups) {
        ASSERT_LT(position, groups.size());
        ASSERT_LT(planned, lowered.planned_offsets.size());
        // Every group in a slot must have been planned at the slot's start cycle, so all groups
        // sharing a slot share one planned offset.
        EXPECT_EQ(slot.start_cycle, lowered.planned_offsets[planned]) << "group " << position;
        const LoweredExchangeGroup& source = groups[position];
        EXPECT_EQ(group.source_tile, source.source_tile);
        EXPECT_EQ(group.destination_tiles, source.destination_tiles);
        EXPECT_EQ(group.tensor, source.tensor);
        EXPECT_EQ(group.bytes, source.bytes);
        EXPECT_GT(group.end_cycle, slot.start_cycle);
        latest = std::max(latest, group.end_cycle);
        // A tile may appear only once per slot, whether as source or destination, so the groups in
        // one slot never share a tile.
        EXPECT_TRUE(tiles.insert(group.source_tile).second) << "tile " << group.source_tile << " twice in a slot";
        for (const std::uint16_t tile : group.destination_tiles) {
          EXPECT_TRUE(tiles.insert(tile).second) << "tile " << tile << " twice in a slot";
        }
        ++position;
        ++planned;
      }
      // A slot ends where its latest-finishing group ends, not after a fixed length.
      EXPECT_EQ(slot.end_cycle, latest);
      previous_end = slot.end_cycle;
    }
    EXPECT_EQ(position, groups.size());
    // The final slot's end must equal the phase's estimated cycles, which ties the timeline to the
    // cost model.
    EXPECT_EQ(previous_end, phase.cost.estimated_cycles);
  }
  // Every recorded offset must have been consumed, so no planned group can be missing from the
  // timeline.
  EXPECT_EQ(planned, lowered.planned_offsets.size());
}

// Each case must lower to exactly one phase. Start cycles are compared only where a case pins
// them, while the source tiles of each slot are always compared.
TEST(ExchangeTimeline, HandBuiltLaunchesHaveTheirSlotsAtThePlannedCycles) {
  struct Case {
    std::string name;
    Schedule schedule;
    std::vector<std::uint64_t> starts;  // as the lowering's own tests pin them; empty: not pinned
    std::vector<std::vector<std::uint16_t>> sources;
  };
  // Sixteen tiles each send 4 bytes to the next, with tile 15 wrapping to 0. Because every tile
  // both sends and receives, the even sources fill the first slot and the odd sources the second.
  std::vector<Transfer> ring;
  for (std::uint16_t source = 0; source < 16; ++source) {
    ring.push_back(transfer(source, 4, source, static_cast<std::uint16_t>((source + 1) % 16)));
  }
  // Eight tiles each send to the seven others, 56 transfers in all. The expected slots hold one
  // source each, tiles 0 to 7 in order.
  std::vector<Transfer> all_to_all;
  for (std::uint16_t source = 0; source < 8; ++source) {
    for (std::uint16_t destination = 0; destination < 8; ++destination) {
      if (destination != source) all_to_all.push_back(transfer(source, 4, source, destination));
    }
  }
  // Tensor 0 goes from tile 3 to tile 1 and then from 1 to 2. The tile-1 allocation is swapped for
  // an ExchangeStaging one, and the case expects two slots with sources 3 then 1.
  Schedule relay = exchange_schedule({transfer(0, 256, 3, 1), transfer(0, 256, 1, 2)});
  std::erase_if(relay.allocations, [](const Allocation& a) { return a.tensor == TensorId{0} && a.tile == 1; });
  relay.allocations.push_back(
      Allocation{TensorId{0}, 1, 0x50400, 256, 0, 1, AllocationKind{AllocationKind::ExchangeStaging{0}}});

  // In the case where tile 0 sends twice, its two groups cannot share a slot, so they fall into
  // two slots whose starts are left unpinned.
  const std::vector<Case> cases = {
      {"one slot", exchange_schedule({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)}), {0},
       {{0, 3}}},
      {"ring", exchange_schedule(ring), {0, 74}, {{0, 2, 4, 6, 8, 10, 12, 14}, {1, 3, 5, 7, 9, 11, 13, 15}}},
      {"all to all", exchange_schedule(all_to_all), {0, 67, 134, 201, 268, 335, 402, 468},
       {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}},
      {"one sender in two slots", exchange_schedule({transfer(0, 64, 0, 1), transfer(0, 128, 0, 2)}), {}, {{0}, {0}}},
      {"relay", relay, {0, 123}, {{3}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lowered lowered = lower(c.schedule);
    ASSERT_EQ(lowered.phases.size(), 1U);
    expect_timeline_matches_plan(lowered);
    const ExchangeTimeline timeline = exchange_timeline(lowered.phases[0]);
    std::vector<std::uint64_t> starts;
    std::vector<std::vector<std::uint16_t>> sources;
    for (const TimelineSlot& slot : timeline.slots) {
      starts.push_back(slot.start_cycle);
      sources.emplace_back();
      for (const TimelineGroup& group : slot.groups) sources.back().push_back(group.source_tile);
    }
    if (!c.starts.empty()) {
      EXPECT_EQ(starts, c.starts);
    }
    EXPECT_EQ(sources, c.sources);
  }
}

TEST(ExchangeTimeline, APhaseWithoutTransfersHasNoSlots) {
  // A phase without epochs keeps its phase number and cost and gets an empty slot list.
  const LoweredExchangePhase empty{3, {}, ExchangeCost{}};
  EXPECT_EQ(exchange_timeline(empty), (ExchangeTimeline{3, ExchangeCost{}, {}}));
}

TEST(ExchangeTimeline, RandomTransfersMatchThePlannedOffsets) {
  std::uint32_t state = 0x1234567;
  // A linear congruential generator with a fixed starting state, so every run sees the same
  // transfers.
  const auto next = [&state](std::uint32_t bound) {
    state = state * 1664525U + 1013904223U;
    return (state >> 8) % bound;
  };
  for (const std::uint16_t tiles : {6, 12, 40, 1472}) {
    for (int repetition = 0; repetition < 10; ++repetition) {
      std::vector<Transfer> transfers;
      std::set<std::pair<std::uint16_t, std::uint64_t>> regions;
      for (int k = 0; k < 60; ++k) {
        const auto source = static_cast<std::uint16_t>(next(tiles));
        const auto destination = static_cast<std::uint16_t>(next(tiles));
        const std::uint64_t tensor = next(20);
        // Word counts on both sides of the planner's layout switches.
        const std::uint32_t bytes = 4 * (1 + next(80));
        // Self-sends are skipped, and only the first transfer per destination and tensor pair is
        // kept, so no destination region is written twice.
        if (source != destination && regions.emplace(destination, tensor).second) {
          transfers.push_back(transfer(tensor, bytes, source, destination));
        }
      }
      Schedule schedule = exchange_schedule(transfers);
      // tile_count is overridden after the schedule is built, so lowering sees the chosen tile
      // count, from 6 up to 1472.
      schedule.tile_count = tiles;
      SCOPED_TRACE("tiles " + std::to_string(tiles) + ", repetition " + std::to_string(repetition));
      expect_timeline_matches_plan(lower(schedule));
    }
  }
}

// Compiles a default one-layer encoder on 64 tiles and a larger two-layer encoder on 1472 tiles,
// then checks every lowered phase of each against its recorded plan.
TEST(ExchangeTimeline, CompiledEncoderAndFullBoardStackMatchThePlannedOffsets) {
  struct Case {
    EncoderConfig config;
    std::uint64_t layers;
    std::uint16_t tiles;
  };
  for (const Case& c : {Case{EncoderConfig{}, 1, 64}, Case{EncoderConfig{128, 768, 12, 3072}, 2, 1472}}) {
    SCOPED_TRACE(std::to_string(c.layers) + " layers on " + std::to_string(c.tiles) + " tiles");
    const auto graph = encoder_stack_graph(c.config, c.layers);
    ASSERT_TRUE(graph.has_value()) << graph.error();
    CompilerOptions options;
    options.tile_count = c.tiles;
    const auto schedule = compile(*graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    expect_timeline_matches_plan(lower(*schedule));
  }
}

}  // namespace
