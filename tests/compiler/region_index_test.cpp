// The planner's per-tile address index, internal to the library, against a
// plain scan of every region in address order.

#include "region_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tessal_compiler/memory_planner.hpp"

namespace {

using tessal_compiler::lifetimes_overlap;
using tessal_compiler::detail::FitQuery;
using tessal_compiler::detail::Region;
using tessal_compiler::detail::RegionIndex;

// First fit over all regions, sorted by start, without any summary.
std::uint64_t scan_first_fit(const std::vector<Region>& by_start, const FitQuery& query) {
  std::uint64_t candidate = query.base;
  for (const Region& region : by_start) {
    if (candidate + query.size <= region.begin) break;
    if (candidate < region.end &&
        lifetimes_overlap(query.live_from, query.live_until, region.live_from, region.live_until)) {
      candidate = (region.end + query.alignment - 1) / query.alignment * query.alignment;
    }
  }
  return candidate;
}

TEST(RegionIndexTest, AgreesWithAPlainScanAfterEveryInsert) {
  // Each step asks a random query, checks it, then inserts a region: most at
  // the answer of a planner-like query, the others where the order of
  // insertion stresses the blocks: climbing, falling, or on one start.
  enum class Where { Planned, Climbing, Falling, SameStart };
  struct Case {
    const char* name;
    Where where;
    int regions;
    std::uint64_t phases;
  };
  const Case cases[] = {
      {"planned", Where::Planned, 5000, 80},
      {"climbing", Where::Climbing, 3000, 40},
      {"falling", Where::Falling, 3000, 40},
      {"same start", Where::SameStart, 2500, 20},
  };
  std::minstd_rand random(1234);
  auto below = [&random](std::uint64_t bound) { return static_cast<std::uint64_t>(random() % bound); };
  for (const Case& c : cases) {
    RegionIndex index;
    std::vector<Region> by_start;
    const auto random_query = [&] {
      const bool everything_live = below(3) == 0;
      const std::uint64_t from = everything_live ? 0 : below(c.phases);
      return FitQuery{below(20) == 0 ? 0 : 1 + below(0x300), from,
                      everything_live ? c.phases * 2 : from + below(c.phases / 8 + 1), std::uint64_t{1} << below(6),
                      0x1000 + below(0x40)};
    };
    for (int step = 0; step < c.regions; ++step) {
      const FitQuery query = random_query();
      const std::uint64_t answer = index.first_fit(query);
      ASSERT_EQ(answer, scan_first_fit(by_start, query)) << c.name << " step " << step;

      std::uint64_t begin = 0;
      switch (c.where) {
        case Where::Planned: begin = below(4) == 0 ? 0x1000 + below(0x80000) : answer; break;
        case Where::Climbing: begin = 0x1000 + static_cast<std::uint64_t>(step) * 0x40; break;
        case Where::Falling: begin = 0x1000 + static_cast<std::uint64_t>(c.regions - step) * 0x40; break;
        case Where::SameStart: begin = 0x1000 + 0x100 * below(3); break;
      }
      const std::uint64_t from = below(c.phases);
      const Region region{begin, begin + query.size, from, from + below(c.phases / 6 + 1)};
      index.insert(region);
      by_start.insert(std::ranges::upper_bound(by_start, region.begin, {}, &Region::begin), region);
    }
  }
}

TEST(RegionIndexTest, ClearedIndexHoldsNothing) {
  RegionIndex index;
  index.insert(Region{0x1000, 0x2000, 0, 5});
  const FitQuery query{0x100, 0, 5, 16, 0x1000};
  ASSERT_EQ(index.first_fit(query), 0x2000U);
  index.clear();
  EXPECT_EQ(index.first_fit(query), 0x1000U);
}

}  // namespace
