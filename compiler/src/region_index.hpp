#pragma once

// One tile's placed regions ordered by address, for the first-fit search of
// the memory planner.

#include <array>
#include <cstdint>
#include <vector>

namespace tessal_compiler::detail {

// Bytes [begin, end) of a placed region over its closed lifetime.
struct Region {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
};

// One first-fit query: the lowest address, starting from `base` and moving
// past each blocking region to its end rounded up to `alignment`, at which
// [address, address + size) meets no region whose closed lifetime meets
// [live_from, live_until].
struct FitQuery {
  std::uint64_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  std::uint64_t alignment = 1;
  std::uint64_t base = 0;
};

// The regions sit in blocks of a few, in address order. Each block sums its
// regions up: the lowest start, the highest end, the range of their lifetimes
// and a bound on the widest hole between consecutive regions. A search walks
// the blocks in address order and passes over a whole block at once when none
// of its regions can be live with the new one, or when all of them are and no
// hole among them is wide enough; only the other blocks are read region by
// region. Inserting touches one block.
//
// First fit ends on the lowest free address among the base and the rounded
// ends of the blocking regions, whichever order the blocking regions are met
// in; walking them by address finds it in one pass.
class RegionIndex {
 public:
  void clear();

  // Without a limit: the caller compares the end with its window.
  [[nodiscard]] std::uint64_t first_fit(const FitQuery& query) const;

  void insert(const Region& region);

 private:
  static constexpr std::uint32_t block_capacity = 32;

  struct Block {
    std::uint64_t lowest_begin = 0;
    std::uint64_t highest_end = 0;
    std::uint64_t earliest_from = 0;
    std::uint64_t latest_from = 0;
    std::uint64_t earliest_until = 0;
    std::uint64_t latest_until = 0;
    // At least the widest gap, in address order, between the highest end so
    // far and the next region's start. Regions in front of the block can only
    // cover its holes, so it bounds them wherever the walk comes from.
    std::uint64_t widest_hole = 0;
    std::uint32_t count = 0;
    std::array<Region, block_capacity> regions;  // by start, equal starts in insertion order
  };

  [[nodiscard]] std::uint32_t new_block();
  [[nodiscard]] std::uint32_t split(std::uint32_t lower_index);
  static void add(Block& block, const Region& region);
  static void sum_up(Block& block);

  std::vector<Block> blocks_;
  std::vector<std::uint32_t> order_;  // the blocks in address order
};

}  // namespace tessal_compiler::detail
