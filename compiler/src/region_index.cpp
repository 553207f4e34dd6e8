#include "region_index.hpp"

#include <algorithm>
#include <functional>

#include "tessal_compiler/memory_planner.hpp"

namespace tessal_compiler::detail {

namespace {

[[nodiscard]] std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  const std::uint64_t remainder = value % alignment;
  return remainder == 0 ? value : value + (alignment - remainder);
}

}  // namespace

void RegionIndex::clear() {
  blocks_.clear();
  order_.clear();
}

std::uint64_t RegionIndex::first_fit(const FitQuery& query) const {
  std::uint64_t candidate = query.base;
  const auto blocks_candidate = [&](const Region& region) {
    return candidate < region.end &&
           lifetimes_overlap(query.live_from, query.live_until, region.live_from, region.live_until);
  };
  for (const std::uint32_t index : order_) {
    const Block& block = blocks_[index];
    // Nothing from here up the address order reaches the candidate's bytes.
    if (candidate + query.size <= block.lowest_begin) break;
    if (block.highest_end <= candidate) continue;
    if (block.latest_until < query.live_from || block.earliest_from > query.live_until) continue;
    const bool all_live = block.latest_from <= query.live_until && block.earliest_until >= query.live_from;
    if (all_live && block.widest_hole < query.size) {
      // The candidate meets the block's first region or sits in a hole too
      // narrow for it: no address below the block's highest end is free.
      candidate = round_up(block.highest_end, query.alignment);
      continue;
    }
    for (std::uint32_t i = 0; i < block.count; ++i) {
      const Region& region = block.regions[i];
      if (candidate + query.size <= region.begin) return candidate;
      if (blocks_candidate(region)) candidate = round_up(region.end, query.alignment);
    }
  }
  return candidate;
}

void RegionIndex::insert(const Region& region) {
  if (order_.empty()) {
    order_.push_back(new_block());
    add(blocks_[order_.back()], region);
    return;
  }
  // The last block that starts at or below the region, or the first block.
  const auto after = std::ranges::upper_bound(order_, region.begin, std::less{},
                                              [this](std::uint32_t index) { return blocks_[index].lowest_begin; });
  auto position = after == order_.begin() ? after : after - 1;
  if (blocks_[*position].count == block_capacity) {
    const std::uint32_t upper = split(*position);
    position = order_.insert(position + 1, upper) - 1;
    if (region.begin >= blocks_[upper].lowest_begin) ++position;
  }
  add(blocks_[*position], region);
}

std::uint32_t RegionIndex::new_block() {
  blocks_.emplace_back();
  return static_cast<std::uint32_t>(blocks_.size() - 1);
}

// Moves the upper half of a full block into a new one and sums both up again.
std::uint32_t RegionIndex::split(std::uint32_t lower_index) {
  const std::uint32_t upper_index = new_block();
  Block& lower = blocks_[lower_index];
  Block& upper = blocks_[upper_index];
  const std::uint32_t half = lower.count / 2;
  std::copy(lower.regions.begin() + half, lower.regions.begin() + lower.count, upper.regions.begin());
  upper.count = lower.count - half;
  lower.count = half;
  sum_up(lower);
  sum_up(upper);
  return upper_index;
}

// Adds a region in start order. A region in the middle only narrows the hole
// it lands in; one in front or behind can open a new one.
void RegionIndex::add(Block& block, const Region& region) {
  auto* const end = block.regions.begin() + block.count;
  auto* const slot = std::ranges::upper_bound(block.regions.begin(), end, region.begin, std::less{}, &Region::begin);
  const bool first = slot == block.regions.begin();
  const bool last = slot == end;
  std::move_backward(slot, end, end + 1);
  *slot = region;
  if (block.count++ == 0) {
    sum_up(block);
    return;
  }
  if (first && block.lowest_begin > region.end) {
    block.widest_hole = std::max(block.widest_hole, block.lowest_begin - region.end);
  }
  if (last && region.begin > block.highest_end) {
    block.widest_hole = std::max(block.widest_hole, region.begin - block.highest_end);
  }
  block.lowest_begin = std::min(block.lowest_begin, region.begin);
  block.highest_end = std::max(block.highest_end, region.end);
  block.earliest_from = std::min(block.earliest_from, region.live_from);
  block.latest_from = std::max(block.latest_from, region.live_from);
  block.earliest_until = std::min(block.earliest_until, region.live_until);
  block.latest_until = std::max(block.latest_until, region.live_until);
}

void RegionIndex::sum_up(Block& block) {
  const Region& first = block.regions[0];
  block.lowest_begin = first.begin;
  block.highest_end = first.end;
  block.earliest_from = block.latest_from = first.live_from;
  block.earliest_until = block.latest_until = first.live_until;
  block.widest_hole = 0;
  for (std::uint32_t i = 1; i < block.count; ++i) {
    const Region& region = block.regions[i];
    if (region.begin > block.highest_end) {
      block.widest_hole = std::max(block.widest_hole, region.begin - block.highest_end);
    }
    block.highest_end = std::max(block.highest_end, region.end);
    block.earliest_from = std::min(block.earliest_from, region.live_from);
    block.latest_from = std::max(block.latest_from, region.live_from);
    block.earliest_until = std::min(block.earliest_until, region.live_until);
    block.latest_until = std::max(block.latest_until, region.live_until);
  }
}

}  // namespace tessal_compiler::detail
