#include "region_index.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include "tessal_compiler/memory_planner.hpp"

namespace tessal_compiler::detail {

namespace {

using Summary = RegionIndex::Summary;

[[nodiscard]] std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  const std::uint64_t remainder = value % alignment;
  return remainder == 0 ? value : value + (alignment - remainder);
}

[[nodiscard]] Summary summary_of(const Region& region) {
  return Summary{region.begin,      region.end,        region.live_from, region.live_from,
                 region.live_until, region.live_until, 0};
}

// Appends what follows in address order (a region or a whole group of them).
void append(Summary& summary, const Summary& next) {
  const std::uint64_t hole = next.lowest_begin > summary.highest_end ? next.lowest_begin - summary.highest_end : 0;
  summary.widest_hole = std::max({summary.widest_hole, next.widest_hole, hole});
  summary.highest_end = std::max(summary.highest_end, next.highest_end);
  summary.earliest_from = std::min(summary.earliest_from, next.earliest_from);
  summary.latest_from = std::max(summary.latest_from, next.latest_from);
  summary.earliest_until = std::min(summary.earliest_until, next.earliest_until);
  summary.latest_until = std::max(summary.latest_until, next.latest_until);
}

// Adds a region that lands first, last or in between. One in between only
// narrows the hole it lands in, so the bound stands.
void add(Summary& summary, const Region& region, bool first, bool last) {
  if (first && summary.lowest_begin > region.end) {
    summary.widest_hole = std::max(summary.widest_hole, summary.lowest_begin - region.end);
  }
  if (last && region.begin > summary.highest_end) {
    summary.widest_hole = std::max(summary.widest_hole, region.begin - summary.highest_end);
  }
  summary.lowest_begin = std::min(summary.lowest_begin, region.begin);
  summary.highest_end = std::max(summary.highest_end, region.end);
  summary.earliest_from = std::min(summary.earliest_from, region.live_from);
  summary.latest_from = std::max(summary.latest_from, region.live_from);
  summary.earliest_until = std::min(summary.earliest_until, region.live_until);
  summary.latest_until = std::max(summary.latest_until, region.live_until);
}

enum class Verdict : std::uint8_t { Stop, Pass, Enter };

// What a group of regions means for the candidate: nothing from here up the
// address order reaches it (Stop); nothing in the group blocks it, or all of
// it does and the candidate moves past the group (Pass); or the group must be
// read (Enter).
[[nodiscard]] Verdict judge(const Summary& summary, const FitQuery& query, std::uint64_t& candidate) {
  if (candidate + query.size <= summary.lowest_begin) return Verdict::Stop;
  if (summary.highest_end <= candidate) return Verdict::Pass;
  if (summary.latest_until < query.live_from || summary.earliest_from > query.live_until) return Verdict::Pass;
  const bool all_live = summary.latest_from <= query.live_until && summary.earliest_until >= query.live_from;
  if (all_live && summary.widest_hole < query.size) {
    // The candidate meets the group's first region or sits in a hole too
    // narrow for it: no address below the group's highest end is free.
    candidate = round_up(summary.highest_end, query.alignment);
    return Verdict::Pass;
  }
  return Verdict::Enter;
}

}  // namespace

void RegionIndex::clear() {
  blocks_.clear();
  runs_.clear();
}

std::uint64_t RegionIndex::first_fit(const FitQuery& query) const {
  std::uint64_t candidate = query.base;
  for (const Run& run : runs_) {
    const Verdict on_run = judge(run.summary, query, candidate);
    if (on_run == Verdict::Stop) return candidate;
    if (on_run == Verdict::Pass) continue;
    for (const std::uint32_t index : run.blocks) {
      const Block& block = blocks_[index];
      const Verdict on_block = judge(block.summary, query, candidate);
      if (on_block == Verdict::Stop) return candidate;
      if (on_block == Verdict::Pass) continue;
      for (std::uint32_t i = 0; i < block.count; ++i) {
        const Region& region = block.regions[i];
        if (candidate + query.size <= region.begin) return candidate;
        if (candidate < region.end &&
            lifetimes_overlap(query.live_from, query.live_until, region.live_from, region.live_until)) {
          candidate = round_up(region.end, query.alignment);
        }
      }
    }
  }
  return candidate;
}

void RegionIndex::insert(const Region& region) {
  if (runs_.empty()) {
    const std::uint32_t index = new_block();
    blocks_[index].regions[0] = region;
    blocks_[index].count = 1;
    blocks_[index].summary = summary_of(region);
    runs_.push_back(Run{summary_of(region), {index}});
    return;
  }
  // The last run, then the last block in it, that starts at or below the
  // region; or the first.
  const auto last_at_or_below = [&region](auto& groups, auto lowest_begin) {
    const auto after = std::ranges::upper_bound(groups, region.begin, std::less{}, lowest_begin);
    return static_cast<std::size_t>(std::distance(groups.begin(), after == groups.begin() ? after : after - 1));
  };
  std::size_t run_position = last_at_or_below(runs_, [](const Run& run) { return run.summary.lowest_begin; });
  if (runs_[run_position].blocks.size() == run_capacity) {
    split_run(run_position);
    if (region.begin >= runs_[run_position + 1].summary.lowest_begin) ++run_position;
  }
  Run& run = runs_[run_position];
  std::size_t block_position =
      last_at_or_below(run.blocks, [this](std::uint32_t index) { return blocks_[index].summary.lowest_begin; });
  if (blocks_[run.blocks[block_position]].count == block_capacity) {
    split_block(run, block_position);
    if (region.begin >= blocks_[run.blocks[block_position + 1]].summary.lowest_begin) ++block_position;
  }

  Block& block = blocks_[run.blocks[block_position]];
  Region* const end = block.regions.begin() + block.count;
  Region* const slot = std::ranges::upper_bound(block.regions.begin(), end, region.begin, std::less{}, &Region::begin);
  const bool first_in_block = slot == block.regions.begin();
  const bool last_in_block = slot == end;
  std::move_backward(slot, end, end + 1);
  *slot = region;
  ++block.count;
  add(block.summary, region, first_in_block, last_in_block);
  add(run.summary, region, first_in_block && block_position == 0,
      last_in_block && block_position + 1 == run.blocks.size());
}

std::uint32_t RegionIndex::new_block() {
  blocks_.emplace_back();
  return static_cast<std::uint32_t>(blocks_.size() - 1);
}

// Moves the upper half of a full block into a new one next to it; the run's
// regions, and so its summary, stay as they are.
void RegionIndex::split_block(Run& run, std::size_t position) {
  const std::uint32_t upper_index = new_block();
  Block& lower = blocks_[run.blocks[position]];
  Block& upper = blocks_[upper_index];
  const std::uint32_t half = lower.count / 2;
  std::copy(lower.regions.begin() + half, lower.regions.begin() + lower.count, upper.regions.begin());
  upper.count = lower.count - half;
  lower.count = half;
  for (Block* block : {&lower, &upper}) {
    block->summary = summary_of(block->regions[0]);
    for (std::uint32_t i = 1; i < block->count; ++i) append(block->summary, summary_of(block->regions[i]));
  }
  run.blocks.insert(run.blocks.begin() + static_cast<std::ptrdiff_t>(position) + 1, upper_index);
}

// Moves the upper half of a full run's blocks into a new run next to it.
void RegionIndex::split_run(std::size_t position) {
  Run& lower = runs_[position];
  const auto middle = lower.blocks.begin() + static_cast<std::ptrdiff_t>(lower.blocks.size() / 2);
  Run upper{{}, std::vector<std::uint32_t>(middle, lower.blocks.end())};
  lower.blocks.erase(middle, lower.blocks.end());
  lower.summary = sum_up(lower);
  upper.summary = sum_up(upper);
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(position) + 1, std::move(upper));
}

Summary RegionIndex::sum_up(const Run& run) const {
  Summary summary = blocks_[run.blocks.front()].summary;
  for (std::size_t i = 1; i < run.blocks.size(); ++i) append(summary, blocks_[run.blocks[i]].summary);
  return summary;
}

}  // namespace tessal_compiler::detail
