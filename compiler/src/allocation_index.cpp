#include "tessal_compiler/allocation_index.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace tessal_compiler {

namespace {

// "missing <what> allocation for tensor 7 on tile 12".
[[nodiscard]] CompileError missing(std::string_view what, TensorOnTile key) {
  return CompileError::memory("missing " + std::string(what) + " allocation for tensor " +
                              std::to_string(key.tensor.index) + " on tile " + std::to_string(key.tile));
}

[[nodiscard]] bool is_home(const Allocation& allocation) { return allocation.kind.is_home(); }

// The receive buffer of one exchange phase.
[[nodiscard]] auto staging_of(std::uint64_t exchange_phase) {
  return [exchange_phase](const Allocation& allocation) {
    const AllocationKind::ExchangeStaging* staging = allocation.kind.staging();
    return staging != nullptr && staging->phase == exchange_phase;
  };
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) : allocations_(allocations) {
  std::vector<std::uint32_t> every(allocations.size());
  for (std::size_t position = 0; position < every.size(); ++position)
    every[position] = static_cast<std::uint32_t>(position);
  build(every);
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations, std::span<const TensorId> tensors)
    : allocations_(allocations) {
  detail::DenseKeys<TensorId, TensorIdHash> wanted(tensors.size());
  for (const TensorId tensor : tensors) wanted.insert(tensor);
  std::vector<std::uint32_t> selected;
  bool keep = false;
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    // Allocations come in runs of one tensor; only a new tensor needs the table.
    if (position == 0 || allocations[position].tensor != allocations[position - 1].tensor) {
      keep = wanted.contains(allocations[position].tensor);
    }
    if (keep) selected.push_back(static_cast<std::uint32_t>(position));
  }
  build(selected);
}

void AllocationIndex::build(std::span<const std::uint32_t> selected) {
  // The keys side by side, by selection, so that sorting never reads the allocations again.
  std::vector<std::uint32_t> tensor_of(selected.size());
  std::vector<std::uint16_t> tile_of(selected.size());
  std::size_t tile_limit = 0;
  for (std::size_t item = 0; item < selected.size(); ++item) {
    const Allocation& allocation = allocations_[selected[item]];
    const bool same_tensor = item > 0 && allocation.tensor == allocations_[selected[item - 1]].tensor;
    tensor_of[item] = same_tensor ? tensor_of[item - 1] : tensors_.insert(allocation.tensor).first;
    tile_of[item] = allocation.tile;
    tile_limit = std::max<std::size_t>(tile_limit, tile_of[item] + 1U);
  }

  // A stable radix sort of the selection, by tile and then by tensor, keeps
  // list order within each (tensor, tile) group; both passes are linear.
  std::vector<std::uint32_t> by_tile(selected.size());
  {
    std::vector<std::uint32_t> next(tile_limit + 1, 0);
    for (const std::uint16_t tile : tile_of) ++next[tile + 1U];
    for (std::size_t tile = 0; tile < tile_limit; ++tile) next[tile + 1] += next[tile];
    for (std::uint32_t item = 0; item < selected.size(); ++item) by_tile[next[tile_of[item]]++] = item;
  }
  std::vector<std::uint32_t> sorted(selected.size());
  first_group_.assign(tensors_.size() + 1, 0);
  for (const std::uint32_t tensor : tensor_of) ++first_group_[tensor + 1];
  for (std::size_t tensor = 0; tensor < tensors_.size(); ++tensor) first_group_[tensor + 1] += first_group_[tensor];
  {
    std::vector<std::uint32_t> next(first_group_.begin(), first_group_.end() - 1);
    for (const std::uint32_t item : by_tile) sorted[next[tensor_of[item]]++] = item;
  }

  // Groups: runs of one tile within a tensor. first_group_ holds each
  // tensor's first entry (no tensor is without one) and is turned into each
  // tensor's first group on the way.
  positions_.resize(selected.size());
  groups_.reserve(selected.size() + 1);
  std::uint32_t next_tensor = 0;
  for (std::uint32_t index = 0; index < sorted.size(); ++index) {
    positions_[index] = selected[sorted[index]];
    const bool starts_tensor = next_tensor < tensors_.size() && first_group_[next_tensor] == index;
    if (starts_tensor) first_group_[next_tensor++] = static_cast<std::uint32_t>(groups_.size());
    const std::uint16_t tile = tile_of[sorted[index]];
    if (starts_tensor || groups_.back().tile != tile) groups_.push_back(TileGroup{tile, index});
  }
  first_group_[tensors_.size()] = static_cast<std::uint32_t>(groups_.size());
  groups_.push_back(TileGroup{0, static_cast<std::uint32_t>(positions_.size())});
}

std::span<const std::uint32_t> AllocationIndex::positions(TensorOnTile key) const {
  const std::optional<std::uint32_t> tensor = tensors_.find(key.tensor);
  if (!tensor) return {};
  const auto first = groups_.begin() + first_group_[*tensor];
  const auto last = groups_.begin() + first_group_[*tensor + 1];
  // Every tensor has at least one group. Without gaps, the tile gives the group directly.
  auto group = last;
  if (last[-1].tile - first->tile + 1 == last - first) {
    if (key.tile >= first->tile && key.tile <= last[-1].tile) group = first + (key.tile - first->tile);
  } else {
    group = std::lower_bound(first, last, key.tile,
                             [](const TileGroup& entry, std::uint16_t tile) { return entry.tile < tile; });
    if (group != last && group->tile != key.tile) group = last;
  }
  if (group == last) return {};
  return std::span(positions_).subspan(group->first_position, group[1].first_position - group->first_position);
}

template <class Matches>
std::optional<std::uint32_t> AllocationIndex::first_address(std::span<const std::uint32_t> positions,
                                                            Matches matches) const {
  for (const std::uint32_t position : positions) {
    if (matches(allocations_[position])) return allocations_[position].address;
  }
  return std::nullopt;
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorOnTile key) const {
  if (const auto home = first_address(positions(key), is_home)) return *home;
  return std::unexpected(missing("home", key));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(TensorOnTile key,
                                                                                  std::uint64_t compute_phase) const {
  // Neither the buffer's own exchange phase nor its live_from is compared: the
  // planner ends a staging buffer's life at the phase right after its exchange.
  const std::span<const std::uint32_t> candidates = positions(key);
  const auto staged = first_address(candidates, [compute_phase](const Allocation& allocation) {
    return allocation.kind.staging() != nullptr && allocation.live_until == compute_phase;
  });
  if (staged) return *staged;
  if (const auto home = first_address(candidates, is_home)) return *home;
  return std::unexpected(missing("home", key));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::staging_address(TensorOnTile key,
                                                                            std::uint64_t exchange_phase) const {
  if (const auto staged = first_address(positions(key), staging_of(exchange_phase))) return *staged;
  return std::unexpected(missing("staging", key));
}

std::optional<std::uint32_t> AllocationIndex::held_address(TensorOnTile key, std::uint64_t exchange_phase) const {
  const std::span<const std::uint32_t> candidates = positions(key);
  const auto earlier = first_address(candidates, [exchange_phase](const Allocation& allocation) {
    const AllocationKind::ExchangeStaging* staging = allocation.kind.staging();
    return staging != nullptr && staging->phase < exchange_phase && allocation.live_from <= exchange_phase &&
           allocation.live_until > exchange_phase;
  });
  if (earlier) return earlier;
  return first_address(candidates, is_home);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::sender_address(TensorOnTile key,
                                                                           std::uint64_t exchange_phase,
                                                                           bool received_in_phase) const {
  if (received_in_phase) {
    if (const auto received = first_address(positions(key), staging_of(exchange_phase))) return *received;
  }
  if (const std::optional<std::uint32_t> held = held_address(key, exchange_phase)) return *held;
  return std::unexpected(missing("source", key));
}

std::expected<std::uint32_t, CompileError> Schedule::home_address(TensorId tensor, std::uint16_t tile) const {
  return AllocationIndex(allocations).home_address(TensorOnTile{tensor, tile});
}

std::expected<std::uint32_t, CompileError> Schedule::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                           std::uint64_t compute_phase) const {
  return AllocationIndex(allocations).compute_input_address(TensorOnTile{tensor, tile}, compute_phase);
}

}  // namespace tessal_compiler
