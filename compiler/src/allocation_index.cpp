#include "tessal_compiler/allocation_index.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "prefetch.hpp"

namespace tessal_compiler {

namespace {

// A tensor listed in more runs than this is grouped by tile instead, so that
// a lookup never reads more runs than this.
constexpr std::uint32_t most_runs_read = 8;

// What a rank function gives an allocation that does not qualify.
constexpr int unranked = -1;

// "missing <what> allocation for tensor 7 on tile 12".
[[nodiscard]] CompileError missing(std::string_view what, TensorOnTile key) {
  return CompileError::memory("missing " + std::string(what) + " allocation for tensor " +
                              std::to_string(key.tensor.index) + " on tile " + std::to_string(key.tile));
}

[[nodiscard]] bool is_staging_of(const Allocation& allocation, std::uint64_t exchange_phase) {
  const AllocationKind::ExchangeStaging* staging = allocation.kind.staging();
  return staging != nullptr && staging->phase == exchange_phase;
}

// A receive buffer of an earlier phase that is still live when `exchange_phase` starts.
[[nodiscard]] bool is_held_staging(const Allocation& allocation, std::uint64_t exchange_phase) {
  const AllocationKind::ExchangeStaging* staging = allocation.kind.staging();
  return staging != nullptr && staging->phase < exchange_phase && allocation.live_from <= exchange_phase &&
         allocation.live_until > exchange_phase;
}

// The first position from `position` on that holds another tensor than
// `tensor`, or the list's end. A tensor's allocations mostly stand together
// by the hundred, so a block of them is compared at once and tested once.
[[nodiscard]] std::size_t end_of_tensor(std::span<const Allocation> allocations, std::size_t position,
                                        TensorId tensor) {
  constexpr std::size_t block = 8;
  while (allocations.size() - position >= block) {
    bool others = false;
    for (std::size_t offset = 0; offset < block; ++offset) others |= allocations[position + offset].tensor != tensor;
    if (others) break;
    position += block;
  }
  while (position < allocations.size() && allocations[position].tensor == tensor) ++position;
  return position;
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) : allocations_(allocations) {
  build([](TensorId) { return true; });
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations, std::span<const TensorId> tensors)
    : allocations_(allocations) {
  detail::DenseKeys<TensorId, TensorIdHash> wanted(tensors.size());
  for (const TensorId tensor : tensors) wanted.insert(tensor);
  build([&wanted](TensorId tensor) { return wanted.contains(tensor); });
}

template <class Wanted>
void AllocationIndex::build(Wanted wanted) {
  // The runs in list order, each with its tensor's id.
  std::vector<Run> runs;
  std::vector<std::uint32_t> tensor_of_run;
  bool keep = false;
  for (std::uint32_t position = 0; position < allocations_.size(); ++position) {
    detail::prefetch_front_for_read(allocations_, position, 16);
    const Allocation& allocation = allocations_[position];
    const bool new_tensor = position == 0 || allocation.tensor != allocations_[position - 1].tensor;
    if (new_tensor) keep = wanted(allocation.tensor);
    if (!keep) {
      // Nothing of an unwanted tensor is kept: on to the next tensor's first allocation.
      position = static_cast<std::uint32_t>(end_of_tensor(allocations_, position + 1, allocation.tensor)) - 1;
      continue;
    }
    if (!new_tensor) {
      // The previous allocation, of the same tensor, was kept: it ends the last run.
      Run& last = runs.back();
      if (allocation.tile == std::uint32_t{last.first_tile} + last.count) {
        ++last.count;
        continue;
      }
    }
    tensor_of_run.push_back(new_tensor ? tensors_.insert(allocation.tensor).first : tensor_of_run.back());
    runs.push_back(Run{position, 1, allocation.tile});
  }

  // Each tensor's runs side by side, in list order; a tensor with too many is grouped by tile.
  entries_.assign(tensors_.size(), TensorEntry{});
  for (const std::uint32_t tensor : tensor_of_run) ++entries_[tensor].last;
  std::uint32_t next = 0;
  for (TensorEntry& entry : entries_) {
    entry.grouped = entry.last > most_runs_read;
    entry.first = next;
    if (!entry.grouped) next += entry.last;
    entry.last = entry.first;
  }
  runs_.resize(next);
  bool any_grouped = false;
  for (std::size_t run = 0; run < runs.size(); ++run) {
    TensorEntry& entry = entries_[tensor_of_run[run]];
    if (entry.grouped) {
      any_grouped = true;
    } else {
      runs_[entry.last++] = runs[run];
    }
  }
  if (any_grouped) group_by_tile(runs, tensor_of_run);
}

void AllocationIndex::group_by_tile(std::span<const Run> runs, std::span<const std::uint32_t> tensor_of_run) {
  // The grouped tensors' allocations in list order, with their keys side by
  // side, so that sorting never reads the allocations again.
  std::vector<std::uint32_t> selected;
  std::vector<std::uint32_t> tensor_of;
  std::vector<std::uint16_t> tile_of;
  for (std::size_t run = 0; run < runs.size(); ++run) {
    if (!entries_[tensor_of_run[run]].grouped) continue;
    for (std::uint32_t offset = 0; offset < runs[run].count; ++offset) {
      selected.push_back(runs[run].first_position + offset);
      tensor_of.push_back(tensor_of_run[run]);
      tile_of.push_back(static_cast<std::uint16_t>(runs[run].first_tile + offset));
    }
  }

  // A stable radix sort, by tile and then by tensor, keeps list order within
  // each (tensor, tile) group; both passes are linear.
  std::vector<std::uint32_t> by_tile(selected.size());
  {
    std::vector<std::uint32_t> next(std::size_t{UINT16_MAX} + 2, 0);
    for (const std::uint16_t tile : tile_of) ++next[tile + 1U];
    for (std::size_t tile = 0; tile <= UINT16_MAX; ++tile) next[tile + 1] += next[tile];
    for (std::uint32_t item = 0; item < selected.size(); ++item) by_tile[next[tile_of[item]]++] = item;
  }
  std::vector<std::uint32_t> sorted(selected.size());
  {
    std::vector<std::uint32_t> next(tensors_.size() + 1, 0);
    for (const std::uint32_t tensor : tensor_of) ++next[tensor + 1];
    for (std::size_t tensor = 0; tensor < tensors_.size(); ++tensor) next[tensor + 1] += next[tensor];
    for (const std::uint32_t item : by_tile) sorted[next[tensor_of[item]]++] = item;
  }

  // Groups: runs of one tile within a tensor, and one past each tensor's
  // last group, which ends its positions.
  positions_.resize(selected.size());
  for (std::uint32_t index = 0; index < sorted.size(); ++index) {
    const std::uint32_t item = sorted[index];
    positions_[index] = selected[item];
    const bool starts_tensor = index == 0 || tensor_of[sorted[index - 1]] != tensor_of[item];
    if (starts_tensor) {
      if (index != 0) {
        entries_[tensor_of[sorted[index - 1]]].last = static_cast<std::uint32_t>(groups_.size());
        groups_.push_back(TileGroup{0, index});
      }
      entries_[tensor_of[item]].first = static_cast<std::uint32_t>(groups_.size());
    }
    if (starts_tensor || groups_.back().tile != tile_of[item]) groups_.push_back(TileGroup{tile_of[item], index});
  }
  entries_[tensor_of[sorted.back()]].last = static_cast<std::uint32_t>(groups_.size());
  groups_.push_back(TileGroup{0, static_cast<std::uint32_t>(positions_.size())});
}

AllocationIndex::Tensor AllocationIndex::tensor(TensorId id) const {
  Tensor found;
  found.id_ = id;
  if (const std::optional<std::uint32_t> entry = tensors_.find(id)) found.entry_ = *entry;
  return found;
}

template <class Rank>
std::optional<std::uint32_t> AllocationIndex::best_address(const Tensor& tensor, std::uint16_t tile,
                                                           Rank rank) const {
  if (tensor.entry_ == Tensor::nowhere) return std::nullopt;
  const TensorEntry& entry = entries_[tensor.entry_];
  int best_rank = unranked;
  std::uint32_t best = 0;
  // False once nothing later in the list can do better.
  const auto consider = [&](std::uint32_t position) {
    // Lookups mostly come tile after tile for the same tensor, walking its
    // run: the allocation some tiles on is asked for before its lookup comes.
    detail::prefetch_for_read(allocations_, position, 8);
    const int ranked = rank(allocations_[position]);
    if (ranked == unranked || (best_rank != unranked && ranked >= best_rank)) return true;
    best_rank = ranked;
    best = allocations_[position].address;
    return ranked != 0;
  };
  if (!entry.grouped) {
    for (std::uint32_t run = entry.first; run < entry.last; ++run) {
      // Below the run's first tile the difference wraps past its count.
      const std::uint32_t offset = std::uint32_t{tile} - runs_[run].first_tile;
      if (offset < runs_[run].count && !consider(runs_[run].first_position + offset)) break;
    }
  } else {
    // Without gaps, the tile gives the group directly.
    const auto first = groups_.begin() + entry.first;
    const auto last = groups_.begin() + entry.last;
    auto group = last;
    if (last[-1].tile - first->tile + 1 == last - first) {
      if (tile >= first->tile && tile <= last[-1].tile) group = first + (tile - first->tile);
    } else {
      group = std::lower_bound(first, last, tile,
                               [](const TileGroup& candidate, std::uint16_t wanted) { return candidate.tile < wanted; });
      if (group != last && group->tile != tile) group = last;
    }
    if (group != last) {
      for (std::uint32_t index = group->first_position; index < group[1].first_position; ++index) {
        if (!consider(positions_[index])) break;
      }
    }
  }
  if (best_rank == unranked) return std::nullopt;
  return best;
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorOnTile key) const {
  return home_address(tensor(key.tensor), key.tile);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(const Tensor& tensor,
                                                                         std::uint16_t tile) const {
  const auto home = best_address(tensor, tile, [](const Allocation& allocation) {
    return allocation.kind.is_home() ? 0 : unranked;
  });
  if (home) return *home;
  return std::unexpected(missing("home", {tensor.id(), tile}));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(TensorOnTile key,
                                                                                  std::uint64_t compute_phase) const {
  return compute_input_address(tensor(key.tensor), key.tile, compute_phase);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(const Tensor& tensor,
                                                                                  std::uint16_t tile,
                                                                                  std::uint64_t compute_phase) const {
  // Neither the buffer's own exchange phase nor its live_from is compared: the
  // planner ends a staging buffer's life at the phase right after its exchange.
  const auto address = best_address(tensor, tile, [compute_phase](const Allocation& allocation) {
    if (allocation.kind.staging() != nullptr && allocation.live_until == compute_phase) return 0;
    return allocation.kind.is_home() ? 1 : unranked;
  });
  if (address) return *address;
  return std::unexpected(missing("home", {tensor.id(), tile}));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::staging_address(TensorOnTile key,
                                                                            std::uint64_t exchange_phase) const {
  return staging_address(tensor(key.tensor), key.tile, exchange_phase);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::staging_address(const Tensor& tensor, std::uint16_t tile,
                                                                            std::uint64_t exchange_phase) const {
  const auto staged = best_address(tensor, tile, [exchange_phase](const Allocation& allocation) {
    return is_staging_of(allocation, exchange_phase) ? 0 : unranked;
  });
  if (staged) return *staged;
  return std::unexpected(missing("staging", {tensor.id(), tile}));
}

std::optional<std::uint32_t> AllocationIndex::held_address(TensorOnTile key, std::uint64_t exchange_phase) const {
  return held_address(tensor(key.tensor), key.tile, exchange_phase);
}

std::optional<std::uint32_t> AllocationIndex::held_address(const Tensor& tensor, std::uint16_t tile,
                                                           std::uint64_t exchange_phase) const {
  return best_address(tensor, tile, [exchange_phase](const Allocation& allocation) {
    if (is_held_staging(allocation, exchange_phase)) return 0;
    return allocation.kind.is_home() ? 1 : unranked;
  });
}

std::expected<std::uint32_t, CompileError> AllocationIndex::sender_address(TensorOnTile key,
                                                                           std::uint64_t exchange_phase,
                                                                           bool received_in_phase) const {
  return sender_address(tensor(key.tensor), key.tile, exchange_phase, received_in_phase);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::sender_address(const Tensor& tensor, std::uint16_t tile,
                                                                           std::uint64_t exchange_phase,
                                                                           bool received_in_phase) const {
  const auto address = best_address(tensor, tile, [exchange_phase, received_in_phase](const Allocation& allocation) {
    if (received_in_phase && is_staging_of(allocation, exchange_phase)) return 0;
    if (is_held_staging(allocation, exchange_phase)) return 1;
    return allocation.kind.is_home() ? 2 : unranked;
  });
  if (address) return *address;
  return std::unexpected(missing("source", {tensor.id(), tile}));
}

std::expected<std::uint32_t, CompileError> Schedule::home_address(TensorId tensor, std::uint16_t tile) const {
  return AllocationIndex(allocations).home_address(TensorOnTile{tensor, tile});
}

std::expected<std::uint32_t, CompileError> Schedule::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                           std::uint64_t compute_phase) const {
  return AllocationIndex(allocations).compute_input_address(TensorOnTile{tensor, tile}, compute_phase);
}

}  // namespace tessal_compiler
