/*
 * Checks the memory planner at three levels. plan_memory gives each listed tile of each layout a
 * home region and each exchange transfer a staging region. allocate_region places one region
 * first-fit upward in a window, against earlier regions on its tile whose closed lifetimes meet
 * its own. find_free_region searches low or high using half-open lifetimes. Fixed cases pin
 * addresses and error messages, and the encoder fixture pins the 388 regions of the compiled
 * default encoder. Randomized tests compare each function as text against a reference that
 * restates its rule one step at a time: stepwise_first_fit, literal_plan and stepwise_find.
 */
#include "tessal_compiler/memory_planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "schedule_fixtures.hpp"
#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/encoder.hpp"

namespace {

using namespace tessal_compiler;

using tessal_fixtures::sized_home;
using tessal_fixtures::sized_staging;

// An address (or "ok" for other results) or the error, as one printable value.
template <class T>
std::string outcome(const std::expected<T, CompileError>& result) {
  // Folds a result into one string: an error prints as itself, an integral success as a hex
  // address, and any other success as "ok". A table of expected strings can then cover both
  // outcomes in one EXPECT_EQ.
  std::ostringstream text;
  if (!result) {
    text << result.error();
  } else if constexpr (std::is_integral_v<T>) {
    text << "0x" << std::hex << *result;
  } else {
    text << "ok";
  }
  return text.str();
}

std::string address_text(std::uint64_t address) {
  std::ostringstream text;
  text << "0x" << std::hex << address;
  return text.str();
}

// The printed form of a memory error with this message. The reference implementations below return
// it, so their strings compare with the planner's.
std::string memory_error_text(const std::string& message) {
  std::ostringstream text;
  text << CompileError::memory(message);
  return text.str();
}

// Two regions of one tile whose closed lifetimes meet never share a byte.
void expect_live_regions_disjoint(const std::vector<Allocation>& allocations) {
  // Checks each pair once, skipping pairs on different tiles and pairs whose lifetimes do not
  // meet.
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& left = allocations[i];
      const Allocation& right = allocations[j];
      if (left.tile != right.tile ||
          !lifetimes_overlap(left.live_from, left.live_until, right.live_from, right.live_until)) {
        continue;
      }
      // Ends are summed in 64 bits, so a region reaching 2^32 does not wrap to a low address.
      EXPECT_TRUE(std::uint64_t{left.address} + left.size <= right.address ||
                  std::uint64_t{right.address} + right.size <= left.address)
          << left << "\n" << right;
    }
  }
}

// ---------------------------------------------------------------------------
// plan_memory on the encoder graph

class EncoderPlanTest : public ::testing::Test {
 protected:
  // Each test builds the default encoder graph and compiles it with default options. A failed
  // assertion here stops the test before its body runs.
  void SetUp() override {
    const auto graph = encoder_graph({});
    ASSERT_TRUE(graph) << graph.error();
    graph_ = *graph;
    auto schedule = compile(graph_, {});
    ASSERT_TRUE(schedule) << schedule.error();
    schedule_ = std::move(*schedule);
  }

  Graph graph_;
  Schedule schedule_;
};

// What the planner decides about a home region apart from its address.
struct Share {
  TensorId tensor;
  std::uint16_t tile;
  std::uint32_t size;
  AllocationKind kind;
  // Defaulted equality and the stream operator let EXPECT_EQ compare and print vectors of Share.
  bool operator==(const Share&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Share& share) {
    return out << share.tensor << " on tile " << share.tile << ", " << share.size << " bytes, " << share.kind;
  }
};

TEST_F(EncoderPlanTest, HomeRegionsComeFirstOnePerShareInTensorAndTileOrder) {
  // 388 regions: 360 home regions, one per listed tile of each layout, then 28 staging regions, 4
  // for tensor 13 and 24 for tensor 17.
  ASSERT_EQ(schedule_.allocations.size(), 388U);
  std::vector<Share> expected;
  // Expected home order: layouts in order, each layout's tiles in listed order, every share 1024
  // bytes.
  for (const Layout& layout : schedule_.layouts) {
    for (const std::uint16_t tile : layout.tiles) {
      expected.push_back({layout.tensor, tile, 1024, AllocationKind{AllocationKind::Home{}}});
    }
  }
  ASSERT_EQ(expected.size(), 360U);
  std::vector<Share> actual;
  // The first 360 allocations must be exactly the home regions, addresses aside.
  for (std::size_t i = 0; i < 360; ++i) {
    const Allocation& allocation = schedule_.allocations[i];
    actual.push_back({allocation.tensor, allocation.tile, allocation.size, allocation.kind});
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(EncoderPlanTest, StagingRegionsFollowAtTheWindowBaseForTheExchangeAndNextPhase) {
  std::vector<Allocation> expected;
  // Tensor 13 is staged on tiles 4 to 7 for phase 7, and tensor 17 on tiles 8 to 31 for phase 12.
  // Each tile here has one staging region, so all of them sit at the window base 0x50000.
  for (std::uint16_t tile = 4; tile <= 7; ++tile) expected.push_back(sized_staging(13, tile, 0x50000, 1024, 7));
  for (std::uint16_t tile = 8; tile <= 31; ++tile) expected.push_back(sized_staging(17, tile, 0x50000, 1024, 12));
  ASSERT_EQ(schedule_.allocations.size(), 388U);
  const std::vector<Allocation> actual(schedule_.allocations.begin() + 360, schedule_.allocations.end());
  EXPECT_EQ(actual, expected);
}

TEST_F(EncoderPlanTest, TileZeroHomeRegionsReuseDeadSlots) {
  struct Row {
    std::uint64_t tensor;
    std::uint32_t slot;
    std::uint64_t from;
    std::uint64_t until;
  };
  // input, wq, wk, wv, wo, w1, w2, norm1, q, k, v, k_transpose, attention_scores,
  // attention_softmax, attention_context, attention_projection, attention_residual,
  // norm2, ffn_up, ffn_gelu, ffn_down, ffn_residual
  const Row rows[] = {
      {0, 0, 0, 10},  {1, 1, 0, 1},   {2, 2, 0, 2},   {3, 3, 0, 3},   {4, 4, 0, 9},   {5, 5, 0, 13},
      {6, 6, 0, 15},  {7, 7, 0, 3},   {8, 8, 1, 5},   {9, 1, 2, 4},   {10, 2, 3, 8},  {11, 3, 4, 5},
      {12, 1, 5, 6},  {13, 3, 6, 8},  {14, 1, 8, 9},  {15, 2, 9, 10}, {16, 1, 10, 16}, {17, 0, 11, 13},
      {18, 2, 13, 14}, {19, 0, 14, 15}, {20, 2, 15, 16}, {21, 0, 16, 17},
  };
  // Slots are 0x400 apart from 0x58000 and are reused once their holder is dead. k (9) takes wq's
  // slot 1 at phase 2 because wq lives 0 to 1. It cannot take wk's slot 2, since wk's lifetime 0
  // to 2 shares phase 2 with k's 2 to 4.
  std::vector<Allocation> expected;
  for (const Row& row : rows) expected.push_back(sized_home(row.tensor, 0, 0x58000 + row.slot * 0x400, 1024, row.from, row.until));

  std::vector<Allocation> actual;
  // Only tile 0's home regions, in placement order.
  for (const Allocation& allocation : schedule_.allocations) {
    if (allocation.tile == 0 && allocation.kind.is_home()) actual.push_back(allocation);
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(EncoderPlanTest, PlanningAgainGivesTheSameRegionsAndNoLiveRegionsShareBytes) {
  // Planning the compiled schedule's layouts and phases again with default options must reproduce
  // compile's allocations exactly.
  const auto allocations = plan_memory(graph_, schedule_.layouts, schedule_.phases, {});
  ASSERT_TRUE(allocations) << allocations.error();
  EXPECT_EQ(*allocations, schedule_.allocations);
  expect_live_regions_disjoint(schedule_.allocations);
}

// ---------------------------------------------------------------------------
// plan_memory on small graphs

TEST(PlanMemoryTest, UnreadResultLivesInItsProducingPhaseAndGetsFreshStorage) {
  // Phases: 0 b = gelu(x); 1 d = gelu(b); 2 dead = gelu(x), read by nobody; 3 e = b + d.
  // Were dead's lifetime left to end before it begins, it would share d's slot
  // while d is still live in phase 2.
  Graph graph;
  const TensorId x = graph.input("x", {16, 16});
  const auto b = graph.gelu("b", x);
  ASSERT_TRUE(b) << b.error();
  const auto d = graph.gelu("d", *b);
  ASSERT_TRUE(d) << d.error();
  const auto dead = graph.gelu("dead", x);
  ASSERT_TRUE(dead) << dead.error();
  const auto e = graph.add("e", *b, *d);
  ASSERT_TRUE(e) << e.error();
  ASSERT_TRUE(graph.mark_output(*e));

  const auto schedule = compile(graph, {});
  ASSERT_TRUE(schedule) << schedule.error();
  // x lives to phase 2 because dead reads it then. dead, live only in phase 2, meets x, b and d
  // there and so takes the fourth slot. e starts at phase 3, after x ends, and reuses x's slot.
  const std::vector<Allocation> expected{
      sized_home(0, 0, 0x58000, 1024, 0, 2),  // x
      sized_home(1, 0, 0x58400, 1024, 0, 3),  // b
      sized_home(2, 0, 0x58800, 1024, 1, 3),  // d
      sized_home(3, 0, 0x58c00, 1024, 2, 2),  // dead
      sized_home(4, 0, 0x58000, 1024, 3, 4),  // e, in the storage of x
  };
  EXPECT_EQ(schedule->allocations, expected);
  expect_live_regions_disjoint(schedule->allocations);
}

TEST(PlanMemoryTest, RepeatedTransferInOnePhaseGetsOneStagingRegion) {
  Graph graph;
  const TensorId x = graph.input("x", {16, 16});
  const auto y = graph.op("y", OpKind{OpKind::Gelu{}}, {x}, {32, 16});
  ASSERT_TRUE(y) << y.error();
  ASSERT_TRUE(graph.mark_output(*y));
  // y is 32 x 16 f32 values split by rows over tiles 0 and 1, 1024 bytes per tile. x sits on tile
  // 0 only and is read in phase 1, so it lives 0 to 1.
  const std::vector<Layout> layouts{Layout{TensorId{0}, {0}, Sharding::Rows, 16},
                                    Layout{TensorId{1}, {0, 1}, Sharding::Rows, 16}};
  // The same 1024-byte transfer of x to tile 1, listed twice in phase 0.
  const Transfer transfer{TensorId{0}, 1024, 0, 1};
  const std::vector<Phase> phases{Phase{Phase::Exchange{{transfer, transfer}}},
                                  Phase{Phase::Compute{OpId{0}, {}}}};

  const auto allocations = plan_memory(graph, layouts, phases, {});
  ASSERT_TRUE(allocations) << allocations.error();
  // On tile 0, y (1 to 2) meets x (0 to 1) at phase 1 and goes above it; on tile 1 it takes the
  // base. The two transfers share one staging region.
  const std::vector<Allocation> expected{
      sized_home(0, 0, 0x58000, 1024, 0, 1),
      sized_home(1, 0, 0x58400, 1024, 1, 2),
      sized_home(1, 1, 0x58000, 1024, 1, 2),
      sized_staging(0, 1, 0x50000, 1024, 0),
  };
  EXPECT_EQ(*allocations, expected);
}

TEST(PlanMemoryTest, MalformedInputsAreRejectedWithoutPlanning) {
  Graph graph;
  const TensorId x = graph.input("x", {16, 16});
  const auto y = graph.gelu("y", x);
  ASSERT_TRUE(y) << y.error();
  ASSERT_TRUE(graph.mark_output(*y));
  const std::vector<Layout> layouts{Layout{TensorId{0}, {0}, Sharding::Rows, 16},
                                    Layout{TensorId{1}, {0}, Sharding::Rows, 16}};
  const std::vector<Phase> compute{Phase{Phase::Compute{OpId{0}, {}}}};

  struct Case {
    const char* name;
    std::vector<Layout> layouts;
    std::vector<Phase> phases;
    std::vector<TensorId> outputs;
    CompileError error;
  };
  // Each case breaks one thing: too few layouts, a compute phase naming op 5, an exchange naming
  // tensor 9, or an output naming tensor 7. Each is reported as a graph error.
  const Case cases[] = {
      {"one layout short", {layouts[0]}, compute, {TensorId{1}},
       CompileError::graph("layout count does not match tensor count")},
      {"unknown operation", layouts, {Phase{Phase::Compute{OpId{5}, {}}}}, {TensorId{1}},
       CompileError::graph("phase 0 names unknown operation 5")},
      {"unknown transferred tensor", layouts,
       {Phase{Phase::Exchange{{Transfer{TensorId{9}, 1024, 0, 1}}}}, compute[0]}, {TensorId{1}},
       CompileError::graph("phase 0 names unknown tensor 9")},
      {"unknown output", layouts, compute, {TensorId{7}},
       CompileError::graph("graph output names unknown tensor 7")},
  };
  for (const Case& c : cases) {
    // Only the outputs vary, on a copy of the graph; layouts and phases come from the case.
    Graph variant = graph;
    variant.outputs = c.outputs;
    std::ostringstream expected;
    expected << c.error;
    EXPECT_EQ(outcome(plan_memory(variant, c.layouts, c.phases, {})), expected.str())
        << c.name;
  }
}

TEST(PlanMemoryTest, ShareOrStagingBeyondThirtyTwoBitsIsRejectedNotTruncated) {
  Graph graph;
  const TensorId big = graph.input("big", {0x3fffffff});  // 0xfffffffc bytes, 0x1_0000_0000 once aligned
  const auto y = graph.gelu("y", big);
  ASSERT_TRUE(y) << y.error();
  ASSERT_TRUE(graph.mark_output(*y));
  // A replicated share of 0xfffffffc bytes on tile 2 rounds at alignment 16 to 0x1_0000_0000,
  // which no 32-bit size holds, so it fails as a data-limit error even with a limit of 0xffffffff.
  const std::vector<Layout> layouts{Layout{TensorId{0}, {2}, Sharding::Replicated, 16},
                                    Layout{TensorId{1}, {2}, Sharding::Replicated, 16}};
  const std::vector<Phase> compute{Phase{Phase::Compute{OpId{0}, {}}}};
  const CompilerOptions wide{.tile_count = 64, .data_limit = 0xffffffff};
  EXPECT_EQ(outcome(plan_memory(graph, layouts, compute, wide)),
            memory_error_text("tile 2 exceeds data limit allocating big"));

  Graph small;
  const TensorId x = small.input("x", {4});
  ASSERT_TRUE(small.mark_output(x));
  const std::vector<Layout> small_layouts{Layout{TensorId{0}, {0}, Sharding::Replicated, 16}};
  // A transfer of 0xfffffff9 bytes to tile 5 also rounds to 0x1_0000_0000 at the staging's 16-byte
  // alignment and is refused the same way.
  const std::vector<Phase> huge_transfer{Phase{Phase::Exchange{{Transfer{TensorId{0}, 0xfffffff9, 0, 5}}}}};
  EXPECT_EQ(outcome(plan_memory(small, small_layouts, huge_transfer, wide)),
            memory_error_text("tile 5 exceeds data limit allocating tensor 0 exchange staging"));
}

// ---------------------------------------------------------------------------
// allocate_region

constexpr std::uint16_t case_tile = 3;

TEST(AllocateRegionTest, FirstFitUpwardWithClosedLifetimes) {
  struct Case {
    const char* name;
    std::vector<Allocation> existing;  // filed under their own tiles
    std::uint32_t size;
    std::uint64_t from;
    std::uint64_t until;
    std::uint32_t alignment;
    std::uint32_t base;
    std::uint32_t limit;
    std::string outcome;
  };
  const std::string wq_limit = memory_error_text("tile 3 exceeds data limit allocating wq");
  const std::string overflow = memory_error_text("address overflow");
  // The base is taken as is (0x58004); rounding happens only when moving past a region, e.g. past
  // 0x58000 + 20 to 0x58020. A 0x180-byte region skips the 0x100 gap at 0x58100. A region ending
  // at 0xfffffff8 would push the candidate to 0x1_0000_0000, which is reported as overflow rather
  // than wrapped to 0.
  const Case cases[] = {
      {"empty tile takes the base unrounded", {}, 64, 0, 1, 16, 0x58004, 0x60000, "0x58004"},
      {"region ending at phase p blocks one starting at p",
       {sized_home(0, 3, 0x58000, 1024, 0, 2)}, 1024, 2, 3, 16, 0x58000, 0x60000, "0x58400"},
      {"dead storage is reused", {sized_home(0, 3, 0x58000, 1024, 0, 1)}, 1024, 2, 3, 16, 0x58000, 0x60000, "0x58000"},
      {"move past an unaligned end rounds up", {sized_home(0, 3, 0x58000, 20, 0, 1)}, 16, 0, 1, 16, 0x58000, 0x60000,
       "0x58020"},
      {"first gap that is large enough",
       {sized_home(0, 3, 0x58200, 0x100, 0, 5), sized_home(1, 3, 0x58000, 0x100, 0, 5)}, 0x100, 1, 1, 16, 0x58000, 0x60000,
       "0x58100"},
      {"gap too small is passed",
       {sized_home(0, 3, 0x58200, 0x100, 0, 5), sized_home(1, 3, 0x58000, 0x100, 0, 5)}, 0x180, 1, 1, 16, 0x58000, 0x60000,
       "0x58300"},
      {"other tiles do not compete", {sized_home(0, 4, 0x58000, 1024, 0, 9)}, 1024, 0, 9, 16, 0x58000, 0x60000,
       "0x58000"},
      {"end equal to the limit fits", {}, 0x400, 0, 1, 16, 0x58000, 0x58400, "0x58000"},
      {"end above the limit is rejected", {}, 0x400, 0, 1, 16, 0x58000, 0x583ff, wq_limit},
      {"pushed past the limit by a live region", {sized_home(0, 3, 0x58000, 0x200, 0, 1)}, 0x300, 1, 2, 16, 0x58000,
       0x58400, wq_limit},
      {"end beyond 32 bits", {}, 0x200, 0, 1, 16, 0xffffff00, 0xffffffff, overflow},
      {"move past a region at the top does not wrap to 0", {sized_home(0, 3, 0xffffffe0, 0x18, 0, 1)}, 4, 0, 1, 16,
       0xffffffe0, 0xffffffff, overflow},
      {"alignment 0", {}, 16, 0, 1, 0, 0x58000, 0x60000, memory_error_text("invalid allocation alignment")},
  };
  for (const Case& c : cases) {
    // The per-tile index is filled from the same regions, since allocate_region reads and extends
    // both.
    std::vector<Allocation> allocations = c.existing;
    TileAllocations by_tile;
    for (const Allocation& allocation : c.existing) by_tile[allocation.tile].push_back(allocation);
    // Copies kept to show that a failure leaves both the list and the index as they were.
    const std::vector<Allocation> allocations_before = allocations;
    const TileAllocations by_tile_before = by_tile;

    // Tensor 9 on tile 3, labelled "wq", so a limit failure names tile 3 and wq.
    const auto result = allocate_region(allocations, by_tile, TensorId{9}, case_tile, c.size, c.from, c.until,
                                        c.alignment, AllocationKind{AllocationKind::Home{}}, c.base, c.limit, "wq");
    if (!result) {
      EXPECT_EQ(outcome(result), c.outcome) << c.name;
      EXPECT_EQ(allocations, allocations_before) << c.name;
      EXPECT_TRUE(by_tile == by_tile_before) << c.name << ": the per-tile index changed";
      continue;
    }
    // A success appends exactly one region to the list and the same region to its tile's index.
    ASSERT_EQ(allocations.size(), c.existing.size() + 1) << c.name;
    const Allocation& placed = allocations.back();
    EXPECT_EQ(address_text(placed.address), c.outcome) << c.name;
    EXPECT_EQ(placed, (sized_home(9, case_tile, placed.address, c.size, c.from, c.until))) << c.name;
    ASSERT_FALSE(by_tile[case_tile].empty()) << c.name;
    EXPECT_EQ(by_tile[case_tile].back(), placed) << c.name;
  }
}

// The placement rule as stated, one step at a time: find the first region in
// placement order that blocks the candidate, move past it, search again.
std::string stepwise_first_fit(const std::vector<Allocation>& existing, std::uint32_t size, std::uint64_t from,
                               std::uint64_t until, std::uint32_t alignment, std::uint32_t base,
                               std::uint32_t limit) {
  // The candidate is held in 64 bits and starts from the unrounded base.
  std::uint64_t candidate = base;
  while (true) {
    const std::uint64_t end = candidate + size;
    // The end must stay within 32 bits before any conflict is looked for.
    if (end > 0xffffffff) return memory_error_text("address overflow");
    const Allocation* conflict = nullptr;
    // Regions are scanned in placement order. The first one that meets the candidate in both bytes
    // and lifetime is the one to move past, even if a later one ends higher.
    for (const Allocation& allocation : existing) {
      const std::uint64_t other_end = std::uint64_t{allocation.address} + allocation.size;
      if (lifetimes_overlap(from, until, allocation.live_from, allocation.live_until) &&
          allocation.address < end && candidate < other_end) {
        conflict = &allocation;
        break;
      }
    }
    if (conflict == nullptr) break;
    const std::uint64_t conflict_end = std::uint64_t{conflict->address} + conflict->size;
    // Rounded up to the alignment: with alignment 16, an end of 0x58014 moves the candidate to
    // 0x58020.
    candidate = (conflict_end + alignment - 1) / alignment * alignment;
    if (candidate > 0xffffffff) return memory_error_text("address overflow");
  }
  // The limit is checked only once a free spot is found. Being pushed past the limit therefore
  // reports the data limit, while passing 32 bits reports overflow. Tile 3 and label t match the
  // test's call.
  if (candidate + size > limit) return memory_error_text("tile 3 exceeds data limit allocating t");
  return address_text(candidate);
}

TEST(AllocateRegionTest, AgreesWithTheStepwiseRuleOnVariedTiles) {
  // From a few regions to thousands on the tile: enough to take the index
  // through many blocks and runs of blocks, with zero-sized regions, and with
  // queries whose lifetimes meet everything or only some.
  struct Tier {
    const char* name;
    int rounds;
    std::uint32_t fewest;
    std::uint32_t regions;
    std::uint32_t spread;
    std::uint32_t phases;
    std::uint32_t window;
  };
  // The sparse and crowded tiers hold up to 11 and 159 regions. The packed tier holds 3000 to 5999
  // regions over 60 phases, with windows of up to about 0x48200 bytes.
  const Tier tiers[] = {
      {"sparse", 300, 0, 12, 0x600, 6, 0x600},
      {"crowded", 100, 0, 160, 0x1800, 6, 0x600},
      {"packed", 24, 3000, 3000, 0x40000, 60, 0x48000},
  };
  // A fixed seed makes every round reproducible.
  std::minstd_rand random(20240611);
  auto below = [&random](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
  for (const Tier& tier : tiers) {
    for (int round = 0; round < tier.rounds; ++round) {
      // Regions may start up to 32 bytes below the base, so some straddle it.
      const std::uint32_t base = 0x1000 + below(64);
      const std::uint32_t limit = base + 0x200 + below(tier.window);
      std::vector<Allocation> existing;
      TileAllocations by_tile;
      std::vector<Allocation> allocations;
      const std::uint32_t count = tier.fewest + below(tier.regions);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t from = below(tier.phases);
        // About one region in ten has size 0.
        const std::uint32_t size = below(10) == 0 ? 0 : 1 + below(0x120);
        Allocation allocation =
            sized_home(i, case_tile, base - 32 + below(tier.spread), size, from, from + below(tier.phases / 6 + 2));
        // About one in five goes to tile 4. It is indexed but left out of the reference's list,
        // because regions on other tiles do not compete.
        if (below(5) == 0) allocation.tile = 4;
        if (allocation.tile == case_tile) existing.push_back(allocation);
        by_tile[allocation.tile].push_back(allocation);
        allocations.push_back(allocation);
      }
      const std::uint32_t size = below(20) == 0 ? 0 : 1 + below(0x100);
      // A third of the queries live across every phase and so meet every region; the rest live one
      // to three phases.
      const bool everything_live = below(3) == 0;
      const std::uint64_t from = everything_live ? 0 : below(tier.phases);
      const std::uint64_t until = everything_live ? tier.phases * 2 : from + below(3);
      // Alignments from 1 to 40, not only powers of two.
      const std::uint32_t alignment = 1U + below(40);

      const auto result = allocate_region(allocations, by_tile, TensorId{99}, case_tile, size, from, until,
                                          alignment, AllocationKind{AllocationKind::Home{}}, base, limit, "t");
      // On success, the placed region is the last one appended.
      const std::string actual = result ? address_text(allocations.back().address) : outcome(result);
      EXPECT_EQ(actual, stepwise_first_fit(existing, size, from, until, alignment, base, limit))
          << tier.name << " round " << round;
    }
  }
}

// ---------------------------------------------------------------------------
// plan_memory against the literal rule on generated plans

// plan_memory as stated: lifetimes, then every home region in tensor and
// layout order, then every staging region in phase and transfer order, each
// placed by the stepwise rule against its tile's earlier regions in placement
// order. The inputs are well formed.
std::string literal_plan(const Graph& graph, const std::vector<Layout>& layouts, const std::vector<Phase>& phases,
                         const CompilerOptions& options) {
  // produced holds the phase computing each tensor, and consumed the last phase reading it, by
  // compute or transfer. Tensors never produced keep phase 0.
  std::vector<std::uint64_t> produced(graph.tensors.size(), 0);
  std::vector<std::uint64_t> consumed(graph.tensors.size(), 0);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const Phase::Exchange* exchange = phases[p].exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        consumed[transfer.tensor.index] = std::max<std::uint64_t>(consumed[transfer.tensor.index], p);
      }
    } else {
      const Op& op = graph.ops[phases[p].compute()->op.index];
      produced[op.output.index] = p;
      for (const TensorId input : op.inputs) consumed[input.index] = std::max<std::uint64_t>(consumed[input.index], p);
    }
  }
  // Outputs stay live to phases.size(), one past the last phase.
  for (const TensorId output : graph.outputs) consumed[output.index] = phases.size();
  // A tensor nobody reads lives at least in the phase that produces it.
  for (std::size_t t = 0; t < graph.tensors.size(); ++t) consumed[t] = std::max(consumed[t], produced[t]);

  // All regions in placement order, across tiles; place filters them by tile.
  std::vector<Allocation> placed;
  const auto place = [&](const Allocation& region, std::uint32_t alignment, std::uint32_t base, std::uint32_t limit,
                         const std::string& label) -> std::optional<std::string> {
    std::uint64_t candidate = base;
    while (true) {
      // Overflow is checked at every step, before looking for a conflict.
      if (candidate + region.size > 0xffffffff) return memory_error_text("address overflow");
      const Allocation* conflict = nullptr;
      for (const Allocation& other : placed) {
        if (other.tile == region.tile &&
            lifetimes_overlap(region.live_from, region.live_until, other.live_from, other.live_until) &&
            other.address < candidate + region.size && candidate < std::uint64_t{other.address} + other.size) {
          conflict = &other;
          break;
        }
      }
      if (conflict == nullptr) break;
      const std::uint64_t end = std::uint64_t{conflict->address} + conflict->size;
      candidate = (end + alignment - 1) / alignment * alignment;
    }
    // As in the stepwise rule, the limit is checked only after a free spot is found.
    if (candidate + region.size > limit) {
      return memory_error_text("tile " + std::to_string(region.tile) + " exceeds data limit allocating " + label);
    }
    Allocation fitted = region;
    fitted.address = static_cast<std::uint32_t>(candidate);
    placed.push_back(fitted);
    return std::nullopt;
  };

  for (std::size_t t = 0; t < graph.tensors.size(); ++t) {
    const Layout& layout = layouts[t];
    // A layout with no tiles gets no home region.
    if (layout.tiles.empty()) continue;
    const std::uint64_t share = local_bytes(graph.tensors[t], layout);
    // The share is rounded up to the layout's alignment; e.g. 700 bytes at alignment 64 become
    // 704.
    const auto size = static_cast<std::uint32_t>((share + layout.alignment - 1) / layout.alignment * layout.alignment);
    // A tile listed twice gets two regions for the same share.
    for (const std::uint16_t tile : layout.tiles) {
      const Allocation region{TensorId{t}, tile, 0, size, produced[t], consumed[t],
                              AllocationKind{AllocationKind::Home{}}};
      // Home regions go in the data window and fail under the tensor's name.
      if (auto failure = place(region, layout.alignment, options.data_base, options.data_limit, graph.tensors[t].name)) {
        return *failure;
      }
    }
  }
  // Staging regions follow all home regions, in phase and transfer order.
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const Phase::Exchange* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    for (const Transfer& transfer : exchange->transfers) {
      const AllocationKind kind{AllocationKind::ExchangeStaging{p}};
      // The kind holds the phase. A transfer repeated to the same tile within one phase reuses its
      // region, while the same transfer in another phase gets a new one.
      const bool staged = std::ranges::any_of(placed, [&](const Allocation& other) {
        return other.tensor == transfer.tensor && other.tile == transfer.destination_tile && other.kind == kind;
      });
      if (staged) continue;
      // Staging is rounded to 16 bytes and lives from the exchange phase to the next; e.g. 20
      // bytes become 32, live p to p + 1.
      const Allocation region{transfer.tensor, transfer.destination_tile, 0, (transfer.bytes + 15) / 16 * 16, p, p + 1,
                              kind};
      const std::string label = "tensor " + std::to_string(transfer.tensor.index) + " exchange staging";
      if (auto failure = place(region, 16, options.exchange_base, options.exchange_limit, label)) return *failure;
    }
  }
  // A success is the allocation list, one per line, in the same form plan_text prints the
  // planner's.
  std::ostringstream text;
  for (const Allocation& allocation : placed) text << allocation << '\n';
  return text.str();
}

// Prints a plan the way literal_plan does, or its error through outcome.
std::string plan_text(const std::expected<std::vector<Allocation>, CompileError>& plan) {
  if (!plan) return outcome(plan);
  std::ostringstream text;
  for (const Allocation& allocation : *plan) text << allocation << '\n';
  return text.str();
}

// A random graph with its own layouts and phases: tensors of assorted sizes on
// runs of tiles that often repeat (as on a board) and sometimes do not,
// exchanges with repeated transfers, and windows from roomy to too small.
struct GeneratedPlan {
  Graph graph;
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  CompilerOptions options;
};

GeneratedPlan generate_plan(std::minstd_rand& random) {
  auto below = [&random](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
  GeneratedPlan plan;
  // Up to 6 tiles and 4 inputs. About a fifth of the plans get up to 119 ops, the rest up to 23.
  const std::uint32_t tiles = 1 + below(6);
  const std::uint32_t inputs = 1 + below(4);
  const std::uint32_t ops = below(random() % 5 == 0 ? 120 : 24);
  for (std::uint32_t i = 0; i < inputs; ++i) {
    std::string name = "in";
    name += std::to_string(i);
    (void)plan.graph.input(name, {1 + below(700)});
  }
  for (std::uint32_t i = 0; i < ops; ++i) {
    const std::uint64_t count = plan.graph.tensors.size();
    // The first operand is one of the last four tensors, so chains form; half the time a second
    // operand is any earlier tensor.
    std::vector<TensorId> operands{TensorId{count - 1 - below(static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 4)))}};
    if (below(2) == 0) operands.push_back(TensorId{below(static_cast<std::uint32_t>(count))});
    std::string name = "t";
    name += std::to_string(i);
    const auto made = plan.graph.op(name, OpKind{OpKind::Gelu{}}, operands, {1 + below(700)});
    if (!made) ADD_FAILURE() << made.error();
  }
  const std::uint64_t tensors = plan.graph.tensors.size();
  for (std::uint64_t t = 0; t < tensors; ++t) {
    // About a third of the tensors become outputs.
    if (below(3) == 0) plan.graph.outputs.push_back(TensorId{t});
  }
  for (std::uint64_t t = 0; t < tensors; ++t) {
    // Alignments are powers of two from 1 to 64.
    Layout layout{TensorId{t}, {}, Sharding::Rows, std::uint32_t{1} << below(7)};
    // One layout in eight has no tiles. The others use tiles 0 to width - 1, sometimes with one
    // tile repeated at the end and sometimes reversed.
    const std::uint32_t width = below(8) == 0 ? 0 : 1 + below(tiles);
    for (std::uint32_t i = 0; i < width; ++i) layout.tiles.push_back(static_cast<std::uint16_t>(i));
    if (below(6) == 0 && !layout.tiles.empty()) layout.tiles.push_back(static_cast<std::uint16_t>(below(tiles)));
    if (below(6) == 0) std::ranges::reverse(layout.tiles);
    plan.layouts.push_back(layout);
  }
  // About a third of the ops are preceded by an exchange whose transfers carry tensors the op
  // reads, 4 to 2000 bytes, between random tiles.
  for (const Op& op : plan.graph.ops) {
    if (below(3) == 0) {
      std::vector<Transfer> transfers;
      const std::uint32_t count = 1 + below(2 * tiles);
      for (std::uint32_t i = 0; i < count; ++i) {
        const TensorId tensor = op.inputs[below(static_cast<std::uint32_t>(op.inputs.size()))];
        transfers.push_back(Transfer{tensor, 4 * (1 + below(500)), static_cast<std::uint16_t>(below(tiles)),
                                     static_cast<std::uint16_t>(below(tiles))});
      }
      plan.phases.push_back(Phase{Phase::Exchange{transfers}});
    }
    plan.phases.push_back(Phase{Phase::Compute{op.id, {}}});
  }
  // In about a quarter of draws, a window gets less than 0x800 (staging) or 0x2000 (data) bytes
  // above its minimum, which makes some plans run out.
  plan.options.exchange_base = 0x50000 + 4 * below(8);
  plan.options.exchange_limit = plan.options.exchange_base + 0x200 + below(below(4) == 0 ? 0x800 : 0x8000);
  plan.options.data_base = 0x58000 + below(40);
  plan.options.data_limit = plan.options.data_base + 0x400 + below(below(4) == 0 ? 0x2000 : 0x40000);
  return plan;
}

TEST(PlanMemoryTest, AgreesWithTheLiteralRuleOnGeneratedPlans) {
  // A fixed seed; 300 plans, each compared as text against literal_plan.
  std::minstd_rand random(5150);
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    const GeneratedPlan plan = generate_plan(random);
    const std::string expected = literal_plan(plan.graph, plan.layouts, plan.phases, plan.options);
    EXPECT_EQ(plan_text(plan_memory(plan.graph, plan.layouts, plan.phases, plan.options)), expected)
        << "round " << round << " " << plan.options;
    // A memory error prints starting with "Memory(", which is how failing plans are counted.
    if (expected.starts_with("Memory(")) ++failures;
  }
  // The generator must reach both outcomes for the comparison to mean anything.
  EXPECT_GT(failures, 20);
  EXPECT_LT(failures, 280);
}

TEST(PlanMemoryTest, FailureIsTheFirstInListOrderNotTheFirstTile) {
  // Tile 0 runs out at "late", tile 1 earlier in the list at "early".
  Graph graph;
  const TensorId small = graph.input("small", {256});
  const TensorId early = graph.input("early", {1024});
  const TensorId late = graph.input("late", {1024});
  for (const TensorId tensor : {small, early, late}) ASSERT_TRUE(graph.mark_output(tensor));
  const std::vector<Layout> layouts{Layout{small, {0, 1}, Sharding::Rows, 16},
                                    Layout{early, {1}, Sharding::Rows, 16},
                                    Layout{late, {0}, Sharding::Rows, 16}};
  // Each tile gets 4096 bytes of data window. Both tiles run out, but early precedes late in
  // tensor order, so the error names tile 1 although tile 0 is lower.
  const CompilerOptions options{.data_limit = 0x58000 + 4096};
  EXPECT_EQ(plan_text(plan_memory(graph, layouts, {}, options)),
            memory_error_text("tile 1 exceeds data limit allocating early"));
}

// Tiles that ask for the same regions in the same order are placed once for
// all of them: whether they stand together or apart, with a tile holding a
// share twice beside one holding it once, after shares on the same tiles as
// the one before, and running out where the first of them in list order
// meets the region, not the lowest.
TEST(PlanMemoryTest, TilesAskingForAlikeRegionsAgreeWithTheLiteralRule) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint16_t>> tiles;  // per tensor a, b, c
    std::uint32_t data_room;
  };
  const std::vector<Case> cases{
      {"alike tiles apart", {{0, 1, 2}, {0, 2}, {1, 2, 0}}, 0x10000},
      {"a share held twice on one tile", {{0, 1}, {0, 1, 1}, {1, 0}}, 0x10000},
      {"twice on both tiles", {{0, 1}, {1, 0, 0, 1}, {0, 1}}, 0x10000},
      {"a share on the tiles of the one before", {{2, 0, 1}, {2, 0, 1}, {1}}, 0x10000},
      {"twice on the tiles of the one before", {{0, 1, 1}, {0, 1, 1}, {0, 1}}, 0x10000},
      {"alike tiles listed high first run out", {{2, 1, 0}, {2, 0}, {1}}, 0x1c0},
      {"the tile holding a share twice runs out", {{0, 1}, {1, 0, 1}, {0}}, 0x2b0},
  };
  for (const Case& c : cases) {
    Graph graph;
    const TensorId a = graph.input("a", {128});
    const TensorId b = graph.input("b", {160});
    const TensorId c_tensor = graph.input("c", {96});
    ASSERT_TRUE(graph.mark_output(a));
    ASSERT_TRUE(graph.mark_output(c_tensor));
    const std::vector<Layout> layouts{Layout{a, c.tiles[0], Sharding::Rows, 16},
                                      Layout{b, c.tiles[1], Sharding::Rows, 16},
                                      Layout{c_tensor, c.tiles[2], Sharding::Rows, 16}};
    // Each case compares the planner with literal_plan on the same layouts. The rooms of 0x1c0 and
    // 0x2b0 bytes make the last two cases fail, and the reference fixes which tile and tensor the
    // failure must name.
    const CompilerOptions options{.data_limit = 0x58000 + c.data_room};
    EXPECT_EQ(plan_text(plan_memory(graph, layouts, {}, options)), literal_plan(graph, layouts, {}, options))
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// find_free_region

TEST(FindFreeRegionTest, PlacesWithHalfOpenLifetimes) {
  // High places a region as high as it fits: on an empty tile, 256 bytes end at the limit, at
  // 0x54000 - 256 = 0x53f00.
  const MemoryConstraint high{0x50000, 0x54000, 32, MemoryPlacement::High};
  const MemoryConstraint low_tiny{0x50000, 0x50040, 32, MemoryPlacement::Low};
  const std::vector<Allocation> first{sized_home(0, 0, 0x54000 - 256, 256, 0, 1)};
  // Live 3 to 4 in the half-open sense, so a query starting at 4 does not meet it; the long copy
  // lives to 5 and does.
  const std::vector<Allocation> full_tile_7{sized_staging(0, 7, 0x50000, 64, 3)};  // live 3 to 4
  std::vector<Allocation> full_tile_7_long = full_tile_7;
  full_tile_7_long[0].live_until = 5;

  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::uint16_t tile;
    std::uint32_t size;
    std::uint64_t from;
    std::uint64_t until;
    MemoryConstraint constraint;
    std::string outcome;
  };
  // Here a region ending at phase 1 does not meet one starting at 1, unlike allocate_region's
  // closed lifetimes. A region filling 0..0x40 must give an error rather than step below 0. A base
  // of 0xfffffff1 rounded up to 16 passes 32 bits and reports no region instead of wrapping.
  const Case cases[] = {
      {"high on an empty list ends at the limit", {}, 0, 256, 0, 1, high, "0x53f00"},
      {"high below a concurrent region", first, 0, 256, 0, 1, high, "0x53e00"},
      {"high reuses a region that ends where this one starts", first, 0, 256, 1, 2, high, "0x53f00"},
      {"high ignores other tiles", first, 1, 256, 0, 1, high, "0x53f00"},
      {"high skips regions above and below the candidate",
       {sized_home(0, 0, 0x53f00, 256, 0, 1), sized_home(1, 0, 0x53d00, 256, 0, 1), sized_home(2, 0, 0x50000, 256, 0, 9)}, 0, 256,
       0, 1, high, "0x53e00"},
      {"high stops at the base", {sized_home(0, 0, 0x50040, 0x40, 0, 1)}, 0, 32, 0, 1,
       MemoryConstraint{0x50020, 0x50080, 32, MemoryPlacement::High}, "0x50020"},
      {"high stops at address 0", {sized_home(0, 0, 0, 64, 0, 1)}, 0, 32, 0, 1,
       MemoryConstraint{0, 64, 32, MemoryPlacement::High},
       memory_error_text("no 32-byte region for tile 0 in 0x0..0x40")},
      {"low whole window taken", full_tile_7_long, 7, 32, 4, 6, low_tiny,
       memory_error_text("no 32-byte region for tile 7 in 0x50000..0x50040")},
      {"low reuses a region that ends where this one starts", full_tile_7_long, 7, 32, 5, 6, low_tiny,
       "0x50000"},
      {"low starts at the base rounded up", {}, 0, 32, 0, 1,
       MemoryConstraint{0x50010, 0x50080, 32, MemoryPlacement::Low}, "0x50020"},
      {"low steps past a live region", {sized_home(0, 0, 0x50000, 40, 0, 2)}, 0, 32, 1, 3,
       MemoryConstraint{0x50000, 0x50080, 32, MemoryPlacement::Low}, "0x50040"},
      {"low past 32 bits", {sized_home(0, 0, 0xffffff00, 0xff, 0, 1)}, 0, 8, 0, 1,
       MemoryConstraint{0xffffff00, 0xffffffff, 16, MemoryPlacement::Low},
       memory_error_text("allocation address overflow")},
      {"low base rounded up past 32 bits does not wrap to 0", {}, 0, 4, 0, 1,
       MemoryConstraint{0xfffffff1, 0xffffffff, 16, MemoryPlacement::Low},
       memory_error_text("no 4-byte region for tile 0 in 0xfffffff1..0xffffffff")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(find_free_region(c.allocations, c.tile, c.size, c.from, c.until, c.constraint)), c.outcome)
        << c.name;
  }
  // Fits exactly when the earlier region is dead in the half-open sense.
  EXPECT_EQ(outcome(find_free_region(full_tile_7, 7, 32, 4, 6, low_tiny)), "0x50000");
}

TEST(FindFreeRegionTest, RejectsInvalidQueries) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint64_t from;
    std::uint64_t until;
    MemoryConstraint constraint;
  };
  const MemoryConstraint valid{0x50000, 0x54000, 32, MemoryPlacement::Low};
  // Each case is rejected as an invalid constraint: an alignment of 24 or 0, size 0, an empty or
  // reversed lifetime, an empty or inverted window, or a window smaller than the size.
  const Case cases[] = {
      {"alignment 24", 32, 0, 1, {0x50000, 0x54000, 24, MemoryPlacement::Low}},
      {"alignment 0", 32, 0, 1, {0x50000, 0x54000, 0, MemoryPlacement::High}},
      {"size 0", 0, 0, 1, valid},
      {"empty lifetime", 32, 5, 5, valid},
      {"reversed lifetime", 32, 6, 5, valid},
      {"base equal to limit", 32, 0, 1, {0x50000, 0x50000, 32, MemoryPlacement::Low}},
      {"base above limit", 32, 0, 1, {0x50040, 0x50000, 32, MemoryPlacement::Low}},
      {"window smaller than the size", 0x41, 0, 1, {0x50000, 0x50040, 1, MemoryPlacement::Low}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(find_free_region({}, 0, c.size, c.from, c.until, c.constraint)),
              memory_error_text("invalid allocation constraint"))
        << c.name;
  }
}

// The query as stated: try every multiple of the alignment in turn.
std::string stepwise_find(const std::vector<Allocation>& allocations, std::uint16_t tile, std::uint32_t size,
                          std::uint64_t from, std::uint64_t until, const MemoryConstraint& constraint) {
  // The alignment is widened so that rounding sums cannot wrap in 32 bits.
  const std::uint64_t alignment = constraint.alignment;
  // A candidate fits when it ends by the limit and each region on the tile is either dead for the
  // half-open lifetime [from, until) or disjoint in bytes.
  auto fits = [&](std::uint64_t address) {
    if (address + size > constraint.limit) return false;
    for (const Allocation& allocation : allocations) {
      const bool free = allocation.tile != tile || from >= allocation.live_until || allocation.live_from >= until ||
                        address + size <= allocation.address ||
                        address >= std::uint64_t{allocation.address} + allocation.size;
      if (!free) return false;
    }
    return true;
  };
  std::ostringstream no_region;
  no_region << "no " << size << "-byte region for tile " << tile << " in 0x" << std::hex << constraint.base
            << "..0x" << constraint.limit;
  if (constraint.placement == MemoryPlacement::Low) {
    // Low starts at the base rounded up to the alignment and steps up by it.
    std::uint64_t candidate = (constraint.base + alignment - 1) / alignment * alignment;
    // limit - size cannot wrap, because the caller skips windows smaller than the size.
    while (candidate <= constraint.limit - size) {
      if (fits(candidate)) return address_text(candidate);
      candidate += alignment;
      // Stepping past 32 bits is an overflow error, not a wrap to 0.
      if (candidate > 0xffffffff) return memory_error_text("allocation address overflow");
    }
    return memory_error_text(no_region.str());
  }
  // High starts at limit - size rounded down to the alignment and steps down. The signed 64-bit
  // candidate goes negative below address 0, which ends the loop instead of wrapping.
  std::int64_t candidate = static_cast<std::int64_t>((constraint.limit - size) / alignment * alignment);
  while (candidate >= static_cast<std::int64_t>(constraint.base)) {
    if (fits(static_cast<std::uint64_t>(candidate))) return address_text(static_cast<std::uint64_t>(candidate));
    candidate -= static_cast<std::int64_t>(alignment);
  }
  return memory_error_text(no_region.str());
}

TEST(FindFreeRegionTest, AgreesWithTheStepwiseSearch) {
  std::minstd_rand random(977);
  auto below = [&random](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
  for (int round = 0; round < 600; ++round) {
    // A quarter of the rounds place the window in the top 2 KiB of the address space, half of
    // those ending at 0xffffffff, so the overflow paths are reached.
    const bool near_top = below(4) == 0;
    const std::uint32_t base = near_top ? 0xfffff800 + below(0x400) : below(0x200);
    const auto limit = static_cast<std::uint32_t>(
        near_top && below(2) == 0 ? 0xffffffff
                                  : std::min<std::uint64_t>(std::uint64_t{base} + 0x40 + below(0x400), 0xffffffff));
    std::vector<Allocation> allocations;
    const std::uint32_t count = below(14);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t from = below(6);
      const std::uint32_t size = below(0x100);
      // Regions may start up to 32 bytes below the base; base - min(base, 32) keeps that from
      // wrapping when the base is below 32.
      const std::uint32_t address = base - std::min<std::uint32_t>(base, 32) + below(limit - base);
      // About a third of the regions go to tile 1, which the query on tile 0 must ignore. Sizes
      // are clipped so that no region ends past 0xffffffff.
      Allocation allocation = sized_home(i, static_cast<std::uint16_t>(below(3) == 0 ? 1 : 0), address,
                                   std::min<std::uint32_t>(size, 0xffffffff - address), from, from + below(4));
      allocations.push_back(allocation);
    }
    const std::uint32_t size = 1 + below(0x60);
    const std::uint64_t from = below(6);
    const std::uint64_t until = from + 1 + below(3);
    // Power-of-two alignments from 1 to 64, placed low or high at random.
    const MemoryConstraint constraint{base, limit, 1U << below(7),
                                      below(2) == 0 ? MemoryPlacement::Low : MemoryPlacement::High};
    // Windows smaller than the size are rejected as invalid, which RejectsInvalidQueries covers,
    // so they are skipped here.
    if (limit - base < size) continue;
    EXPECT_EQ(outcome(find_free_region(allocations, 0, size, from, until, constraint)),
              stepwise_find(allocations, 0, size, from, until, constraint))
        << "round " << round << " " << constraint;
  }
}

}  // namespace
