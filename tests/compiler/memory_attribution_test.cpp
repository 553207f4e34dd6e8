/*
 * Checks `attribute_memory`, which splits each tile's peak SRAM into the staging window, bytes
 * live in the home window at the peak phase, and gaps. It also reports the allocations live at
 * that peak, free space, and the phase with the most live bytes, then totals everything in a
 * summary. A hand-built two-tile schedule pins every field to an exact value and covers the errors
 * raised when `peak_sram` disagrees with the allocations. Compiled encoder schedules are then
 * compared against `scan_tile`, a phase-by-phase scan of each tile's allocations, through
 * `expect_matches_literal_scan`.
 */
#include "tessal_compiler/memory_attribution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "schedule_fixtures.hpp"
#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/encoder.hpp"

namespace {

using namespace tessal_compiler;

using tessal_fixtures::sized_home;
using tessal_fixtures::sized_staging;

// Copies an allocation's tensor, kind, address, size and live range into the record
// `attribute_memory` lists for a peak phase, attaching the given name.
PeakAllocation live(const Allocation& allocation, std::string name) {
  return PeakAllocation{allocation.tensor, std::move(name), allocation.kind, allocation.address, allocation.size,
                        allocation.live_from, allocation.live_until};
}

// Sets only the id and name, which is all that name lookup needs.
Tensor named(std::uint64_t id, std::string name) {
  Tensor tensor;
  tensor.id = TensorId{id};
  tensor.name = std::move(name);
  return tensor;
}

// A home window of 1 KiB above the default staging window.
CompilerOptions small_windows() {
  CompilerOptions options;
  // With the default data base of 0x58000, this limit leaves a 0x400-byte (1 KiB) home window, so
  // every free-space figure below is counted out of 1024 bytes.
  options.data_limit = 0x58400;
  return options;
}

// Five phases on two tiles, placed by hand so that every part has a known value.
//
// Tile 0, home window from 0x58000 (one column per phase, addresses upward):
//   a  0x58000 256 bytes, phases 0-4
//   b  0x58100 256 bytes, phase 1 only        (the most bytes live: phase 1, 512)
//   c  0x58100  64 bytes, phases 2-4
//   e  0x58180 128 bytes, phases 3-4
//   t1 0x58200  64 bytes, phase 0             (reaches the highest end 0x58240 ...)
//   t2 0x58200  64 bytes, phase 3             (... and again, with more bytes live)
// plus a staging buffer of 64 bytes at 0x50000 in phases 2-3.
// At phase 3 the window holds a, c, e and t2 (512 bytes) below 0x58240 and a
// 64-byte gap at 0x58140; above 0x58240, 448 bytes are free up to the limit.
// Tile 1 only receives: its memory never reaches the home window.
struct HandBuilt {
  // Arguments are tensor, tile, address, size, first live phase and last live phase, matching the
  // table above.
  Allocation a = sized_home(0, 0, 0x58000, 256, 0, 4);
  Allocation b = sized_home(1, 0, 0x58100, 256, 1, 1);
  Allocation c = sized_home(2, 0, 0x58100, 64, 2, 4);
  Allocation e = sized_home(3, 0, 0x58180, 128, 3, 4);
  Allocation t1 = sized_home(4, 0, 0x58200, 64, 0, 0);
  Allocation t2 = sized_home(5, 0, 0x58200, 64, 3, 3);
  // Arguments are tensor, tile, address, size and the single phase the buffer is live in.
  Allocation s = sized_staging(6, 0, 0x50000, 64, 2);
  // Tile 1's only allocation, for the same tensor 6 as s, so it is also reported under the name
  // "s".
  Allocation r = sized_staging(6, 1, 0x50000, 32, 2);
  std::vector<Tensor> tensors{named(0, "a"),  named(1, "b"),  named(2, "c"), named(3, "e"),
                              named(4, "t1"), named(5, "t2"), named(6, "s")};

  Schedule schedule() const {
    Schedule schedule;
    schedule.phases.resize(5);
    schedule.allocations = {a, b, c, e, t1, t2, s, r};
    schedule.tile_count = 2;
    // Each peak is the tile's highest allocation end minus the window base 0x50000: 0x58240 -
    // 0x50000 = 0x8240 for tile 0, and 0x50020 - 0x50000 = 32 for tile 1.
    schedule.peak_sram = {{0, 0x8240}, {1, 32}};
    return schedule;
  }
};

TEST(AttributeMemory, HandBuiltScheduleHasEveryPartAtItsKnownValue) {
  const HandBuilt fixture;
  const auto attribution = attribute_memory(fixture.schedule(), small_windows(), fixture.tensors);
  ASSERT_TRUE(attribution.has_value()) << attribution.error();

  // Phases 0 and 3 both reach the top end 0x58240. Phase 0 has a and t1 live (320 home bytes)
  // while phase 3 has a, c, e and t2 (512), so phase 3 is the peak. Then 0x8000 + 512 + 64 =
  // 0x8240. The largest free block is the 448 bytes above 0x58240, not the 64-byte gap.
  const TileMemory tile0{
      .tile = 0,
      .peak_sram = 0x8240,
      .parts = {.staging_window = 0x8000, .live = 512, .gaps = 64},
      .peak_phase = 3,
      // Largest first; equal sizes by address.
      .live_allocations = {live(fixture.a, "a"), live(fixture.e, "e"), live(fixture.s, "s"), live(fixture.c, "c"),
                           live(fixture.t2, "t2")},
      .free_bytes = 1024 - 512,
      .largest_free_block = 0x58400 - 0x58240,
      .max_live_bytes = 512,
      .max_live_phase = 1,
  };
  // Tile 1 never reaches the home window, so its whole peak counts as staging window, its peak
  // phase is r's phase 2, and all 1024 home bytes are free.
  const TileMemory tile1{
      .tile = 1,
      .peak_sram = 32,
      .parts = {.staging_window = 32, .live = 0, .gaps = 0},
      .peak_phase = 2,
      .live_allocations = {live(fixture.r, "s")},
      .free_bytes = 1024,
      .largest_free_block = 1024,
      .max_live_bytes = 0,
      .max_live_phase = 0,
  };
  // `tiles_by_peak` maps each peak value to the number of tiles with that peak, and `peak_tiles`
  // lists the tiles that reach the highest peak.
  const MemorySummary summary{
      .peak_sram = 0x8240,
      .peak_tiles = {0},
      .tiles_by_peak = {{32, 1}, {0x8240, 1}},
      .tiles = 2,
      .allocations = 8,
      .total_peak_sram = 0x8240 + 32,
      .total_staging_window = 0x8000 + 32,
      .total_live = 512,
      .total_gaps = 64,
  };
  EXPECT_EQ(*attribution, (MemoryAttribution{{tile0, tile1}, summary}));
}

TEST(AttributeMemory, NamesStayEmptyWithoutTensorsAndLifetimesAreCutToThePhases) {
  HandBuilt fixture;
  Schedule schedule = fixture.schedule();
  // Phase indices only go up to 4, so a live range beyond that must be clamped to the phases;
  // otherwise the peak and its parts would change.
  schedule.allocations[0].live_until = 99;  // a graph output lives one past the last phase
  const auto attribution = attribute_memory(schedule, small_windows());
  ASSERT_TRUE(attribution.has_value()) << attribution.error();
  const TileMemory& tile0 = attribution->tiles.front();
  EXPECT_EQ(tile0.peak_phase, 3U);
  EXPECT_EQ(tile0.parts, (PeakParts{0x8000, 512, 64}));
  for (const PeakAllocation& allocation : tile0.live_allocations) EXPECT_EQ(allocation.tensor_name, "");
}

// Before attributing anything, each tile's `peak_sram` must equal its highest allocation end minus
// the window base, and it must have an entry exactly for the tiles that have allocations. Each
// case breaks one of these rules and expects a graph error with this exact text.
TEST(AttributeMemory, PeakSramThatDisagreesWithTheAllocationsIsRejected) {
  struct Case {
    std::string name;
    void (*change)(Schedule&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a peak off by one", [](Schedule& s) { s.peak_sram[0] = 0x8241; },
       "peak_sram of tile 0 is 33345 bytes; its allocations end at 0x58240, 33344 bytes above the window base 0x50000"},
      {"a tile left out", [](Schedule& s) { s.peak_sram.erase(1); },
       "peak_sram has no entry for tile 1, which has allocations"},
      {"a tile without allocations", [](Schedule& s) { s.peak_sram[7] = 0; },
       "peak_sram names tile 7, which has no allocations"},
      {"memory below the window base",
       [](Schedule& s) {
         // An allocation on tile 2 at 0x100 ends at 0x110, below the window base, so no peak value
         // can match it.
         s.allocations.push_back(sized_home(0, 2, 0x100, 16, 0, 0));
         s.peak_sram[2] = 0;
       },
       "peak_sram of tile 2 is 0 bytes; its allocations end at 0x110, below the window base 0x50000"},
  };
  for (const Case& c : cases) {
    Schedule schedule = HandBuilt{}.schedule();
    c.change(schedule);
    const auto attribution = attribute_memory(schedule, small_windows());
    ASSERT_FALSE(attribution.has_value()) << c.name;
    EXPECT_EQ(attribution.error(), CompileError::graph(c.message)) << c.name;
  }
}

// With no allocations and no `peak_sram` entries, there are no tiles and the summary stays
// default.
TEST(AttributeMemory, EmptyScheduleHasNoTiles) {
  const auto attribution = attribute_memory(Schedule{}, CompilerOptions{});
  ASSERT_TRUE(attribution.has_value()) << attribution.error();
  EXPECT_EQ(*attribution, MemoryAttribution{});
}

// ---------------------------------------------------------------------------
// Compiled schedules, against a literal per-phase scan of each tile.

struct Literal {
  // Largest address + size over all of the tile's allocations, whichever phase they are live in.
  std::uint64_t highest_end = 0;
  std::vector<std::uint64_t> home_live;  // per phase
  std::vector<bool> top_live;            // per phase: an allocation ending at highest_end is live
};

// `allocations`: the tile's own.
Literal scan_tile(const std::vector<Allocation>& allocations, std::size_t phases, const CompilerOptions& options) {
  // Both per-phase vectors must be sized before indexing; phases with nothing live stay at 0 and
  // false.
  Literal literal;
  literal.home_live.assign(phases, 0);
  literal.top_live.assign(phases, false);
  for (const Allocation& allocation : allocations) {
    literal.highest_end = std::max<std::uint64_t>(literal.highest_end, allocation.address + allocation.size);
  }
  for (std::size_t phase = 0; phase < phases; ++phase) {
    for (const Allocation& allocation : allocations) {
      // Live ranges include both ends, so an allocation with live_from == live_until counts in
      // exactly that phase.
      if (phase < allocation.live_from || phase > allocation.live_until) continue;
      if (allocation.address >= options.data_base) literal.home_live[phase] += allocation.size;
      // Marks phases in which the tile actually reaches its overall highest end; only such a phase
      // can be the peak.
      if (allocation.address + allocation.size == literal.highest_end) literal.top_live[phase] = true;
    }
  }
  return literal;
}

// Compiles the graph, attributes its memory, and rebuilds each tile's figures with `scan_tile` to
// check every part that can be derived independently.
void expect_matches_literal_scan(const Graph& graph, const CompilerOptions& options) {
  const auto schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const auto attribution = attribute_memory(*schedule, options, graph.tensors);
  ASSERT_TRUE(attribution.has_value()) << attribution.error();
  ASSERT_EQ(attribution->tiles.size(), schedule->peak_sram.size());
  std::vector<std::vector<Allocation>> by_tile(options.tile_count);
  for (const Allocation& allocation : schedule->allocations) by_tile[allocation.tile].push_back(allocation);

  std::uint32_t highest = 0;
  for (const TileMemory& tile : attribution->tiles) {
    SCOPED_TRACE("tile " + std::to_string(tile.tile));
    EXPECT_EQ(tile.peak_sram, schedule->peak_sram.at(tile.tile));
    // The three parts must add up exactly to the peak; the sum is widened to 64 bits before
    // comparing.
    EXPECT_EQ(std::uint64_t{tile.parts.staging_window} + tile.parts.live + tile.parts.gaps, tile.peak_sram);
    highest = std::max(highest, tile.peak_sram);

    const Literal literal = scan_tile(by_tile[tile.tile], schedule->phases.size(), options);
    EXPECT_EQ(tile.parts.staging_window, options.data_base - options.exchange_base);
    EXPECT_EQ(tile.parts.live, literal.home_live[tile.peak_phase]);
    ASSERT_TRUE(literal.top_live[tile.peak_phase]);
    // Among the phases that reach the highest end, the peak phase has the most home bytes, and it
    // is the earliest of any that tie.
    for (std::size_t phase = 0; phase < literal.home_live.size(); ++phase) {
      if (literal.top_live[phase]) {
        EXPECT_TRUE(literal.home_live[phase] < tile.parts.live ||
                    (literal.home_live[phase] == tile.parts.live && phase >= tile.peak_phase))
            << "phase " << phase;
      }
    }
    // `max_element` returns the first maximum, so a tie for most live bytes is expected to resolve
    // to the earliest phase.
    const auto most = std::max_element(literal.home_live.begin(), literal.home_live.end());
    EXPECT_EQ(tile.max_live_bytes, *most);
    EXPECT_EQ(tile.max_live_phase, static_cast<std::uint64_t>(most - literal.home_live.begin()));
    EXPECT_LE(tile.max_live_bytes, literal.highest_end - options.data_base);

    EXPECT_EQ(tile.free_bytes, options.data_limit - options.data_base - tile.parts.live);
    // The space above the highest end is one free block, so the largest block is at least that and
    // at most all free bytes.
    EXPECT_GE(tile.largest_free_block, options.data_limit - literal.highest_end);
    EXPECT_LE(tile.largest_free_block, tile.free_bytes);

    std::uint64_t listed_home = 0;
    for (std::size_t index = 0; index < tile.live_allocations.size(); ++index) {
      const PeakAllocation& allocation = tile.live_allocations[index];
      EXPECT_LE(allocation.live_from, tile.peak_phase);
      EXPECT_GE(allocation.live_until, tile.peak_phase);
      EXPECT_EQ(allocation.tensor_name, graph.tensors[allocation.tensor.index].name);
      if (allocation.address >= options.data_base) listed_home += allocation.size;
      // The listed allocations must be ordered by non-increasing size.
      if (index > 0) {
        EXPECT_GE(tile.live_allocations[index - 1].size, allocation.size);
      }
    }
    EXPECT_EQ(listed_home, tile.parts.live);
  }

  const MemorySummary& summary = attribution->summary;
  EXPECT_EQ(summary.peak_sram, highest);
  EXPECT_EQ(summary.tiles, schedule->peak_sram.size());
  EXPECT_EQ(summary.allocations, schedule->allocations.size());
  std::uint64_t counted = 0;
  for (const auto& [peak, tiles] : summary.tiles_by_peak) counted += tiles;
  EXPECT_EQ(counted, summary.tiles);
  // The totals must add up in the same way the per-tile parts do.
  EXPECT_EQ(summary.total_staging_window + summary.total_live + summary.total_gaps, summary.total_peak_sram);
  for (const std::uint16_t tile : summary.peak_tiles) EXPECT_EQ(schedule->peak_sram.at(tile), highest);
}

TEST(AttributeMemory, DefaultEncoderPartsAddUpOnEveryTile) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  expect_matches_literal_scan(*graph, CompilerOptions{});
}

TEST(AttributeMemory, DefaultEncoderPeakTilesAreZeroToSevenWithNineSlotsAboveTheHomeBase) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  const auto schedule = compile(*graph);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const auto attribution = attribute_memory(*schedule, CompilerOptions{}, graph->tensors);
  ASSERT_TRUE(attribution.has_value()) << attribution.error();
  const MemorySummary& summary = attribution->summary;
  // The highest peak is the full 0x8000 staging window plus 9 KiB of home window, and it is
  // reached on tiles 0 through 7.
  EXPECT_EQ(summary.peak_sram, 0x8000U + 9 * 1024);
  EXPECT_EQ(summary.peak_tiles, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // On tile 0 the region of q (slot 8, phases 1 to 5) is the highest.
  const TileMemory& tile0 = attribution->tiles.front();
  EXPECT_GE(tile0.peak_phase, 1U);
  EXPECT_LE(tile0.peak_phase, 5U);
  EXPECT_EQ(tile0.parts.live + tile0.parts.gaps, 9U * 1024);
}

TEST(AttributeMemory, StackedModelOverTheWholeBoardPartsAddUpOnEveryTile) {
  // Two stacked layers spread over 1472 tiles exercise the same checks on a schedule much larger
  // than the default encoder's.
  const auto graph = encoder_stack_graph(EncoderConfig{128, 768, 12, 3072}, 2);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  CompilerOptions options;
  options.tile_count = 1472;
  expect_matches_literal_scan(*graph, options);
}

}  // namespace
