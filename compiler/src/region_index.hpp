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

// The regions sit in blocks of a few, and the blocks in runs, all in address
// order. Each block and each run sums its regions up: the lowest start, the
// highest end, the range of their lifetimes and a bound on the widest hole
// between consecutive regions. A search walks the runs in address order and
// passes over a whole run or block at once when none of its regions can be
// live with the new one, or when all of them are and no hole among them is
// wide enough; it reads the regions of the others one by one. Inserting
// touches one block and its run.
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

  // What a block or a run knows of its regions.
  struct Summary {
    std::uint64_t lowest_begin = 0;
    std::uint64_t highest_end = 0;
    std::uint64_t earliest_from = 0;
    std::uint64_t latest_from = 0;
    std::uint64_t earliest_until = 0;
    std::uint64_t latest_until = 0;
    // At least the widest gap, in address order, between the highest end so
    // far and the next region's start. Regions in front can only cover these
    // holes, so it bounds them wherever the walk comes from.
    std::uint64_t widest_hole = 0;
  };

 private:
  static constexpr std::uint32_t block_capacity = 32;
  static constexpr std::size_t run_capacity = 64;

  struct Block {
    Summary summary;
    std::uint32_t count = 0;
    std::array<Region, block_capacity> regions;  // by start, equal starts in insertion order
  };

  struct Run {
    Summary summary;
    std::vector<std::uint32_t> blocks;  // in address order
  };

  [[nodiscard]] std::uint32_t new_block();
  void split_block(Run& run, std::size_t position);
  void split_run(std::size_t position);
  [[nodiscard]] Summary sum_up(const Run& run) const;

  std::vector<Block> blocks_;
  std::vector<Run> runs_;  // in address order
};

}  // namespace tessal_compiler::detail
