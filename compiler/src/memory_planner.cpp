#include "tessal_compiler/memory_planner.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "memory_planner_detail.hpp"
#include "prefetch.hpp"
#include "region_index.hpp"
#include "tessal_compiler/allocation_index.hpp"
#include "tessal_compiler/dense_keys.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

namespace {

using detail::FitQuery;
using detail::Region;
using detail::RegionIndex;

constexpr std::uint64_t largest_address = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t staging_alignment = 16;

// Bytes [begin, end) of a region that competes with a placement. Ends are kept
// in 64 bits so that no sum of address and size wraps.
struct BusyRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The byte test of both searches: [begin, end) and [start, start + size) meet.
[[nodiscard]] bool bytes_meet(const BusyRange& busy, std::uint64_t start, std::uint64_t size) {
  return busy.begin < start + size && start < busy.end;
}

[[nodiscard]] std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  const std::uint64_t remainder = value % alignment;
  return remainder == 0 ? value : value + (alignment - remainder);
}

[[nodiscard]] std::uint64_t round_down(std::uint64_t value, std::uint64_t alignment) {
  return value - value % alignment;
}

[[nodiscard]] CompileError data_limit_error(std::uint16_t tile, std::string_view label) {
  return CompileError::memory("tile " + std::to_string(tile) + " exceeds data limit allocating " + std::string(label));
}

[[nodiscard]] CompileError invalid_alignment_error() {
  return CompileError::memory("invalid allocation alignment");
}

[[nodiscard]] std::string staging_label(TensorId tensor) {
  return "tensor " + std::to_string(tensor.index) + " exchange staging";
}

[[nodiscard]] std::string lower_hex(std::uint32_t value) {
  std::array<char, 8> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return std::string(digits.data(), result.ptr);
}

[[nodiscard]] CompileError unknown_tensor_error(std::size_t phase, TensorId tensor) {
  return CompileError::graph("phase " + std::to_string(phase) + " names unknown tensor " +
                             std::to_string(tensor.index));
}

// ---------------------------------------------------------------------------
// plan_memory's steps
//
// The regions are listed first in the allocation list's order. A tile's
// placements depend on that tile's regions alone, so the addresses are then
// found tile by tile, each tile's regions in list order, with one index kept
// warm for the tile at hand. The allocation list is written last, in order,
// up to the first region that does not fit over all tiles: the one that
// placing the list in order would have stopped at.

// What every region of a group asks for: the home shares of one tensor, or the
// staging buffers of one tensor in one exchange phase. Apart from the regions
// placed before it on its tile, a placement depends on nothing else.
struct RegionGroup {
  TensorId tensor;
  AllocationKind kind;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 1;
};

// Every region to place, in the allocation list's order: its tile and its group.
struct RegionList {
  std::vector<RegionGroup> groups;
  std::vector<std::uint32_t> entry_groups;
  std::vector<std::uint16_t> entry_tiles;

  // A region of the group opened last.
  void append(std::uint16_t tile) {
    entry_groups.push_back(static_cast<std::uint32_t>(groups.size() - 1));
    entry_tiles.push_back(tile);
  }
};

// A region that cannot be placed in any window, found while listing: the
// list ends in front of it.
struct Unplaceable {
  CompileError error;
  std::optional<detail::Misfit> misfit;
};

[[nodiscard]] std::expected<void, Unplaceable> list_home_regions(const Graph& graph, std::span<const Layout> layouts,
                                                                 const detail::Lifetimes& lifetimes,
                                                                 const CompilerOptions& options, RegionList& list) {
  const AllocationKind home{AllocationKind::Home{}};
  for (std::size_t index = 0; index < graph.tensors.size(); ++index) {
    const Tensor& tensor = graph.tensors[index];
    const Layout& layout = layouts[index];
    if (layout.tiles.empty()) continue;
    if (layout.alignment == 0) return std::unexpected(Unplaceable{invalid_alignment_error(), std::nullopt});
    const std::uint64_t from = lifetimes.produced[index];
    const std::uint64_t until = lifetimes.consumed[index];
    // A share beyond 32 bits fits no window; it must not be truncated into a small region.
    const std::uint64_t share = local_bytes(tensor, layout);
    if (share > largest_address || round_up(share, layout.alignment) > largest_address) {
      const std::uint16_t tile = layout.tiles.front();
      return std::unexpected(Unplaceable{data_limit_error(tile, tensor.name),
                                         detail::Misfit{TensorId{index}, tile, share, from, until, layout.alignment,
                                                        home, options.data_base, options.data_limit,
                                                        options.data_base}});
    }
    const auto size = static_cast<std::uint32_t>(round_up(share, layout.alignment));
    list.groups.push_back(RegionGroup{TensorId{index}, home, from, until, size, layout.alignment});
    for (const std::uint16_t tile : layout.tiles) list.append(tile);
  }
  return {};
}

// Marks the transfers of one exchange phase whose tensor an earlier transfer
// of the phase already brings to the same destination tile: they share its
// staging buffer. The first of each in list order is the one numbered first.
void mark_repeated_transfers(std::span<const Transfer> transfers, std::vector<bool>& repeated) {
  detail::DenseKeys<TensorOnTile, TensorOnTileHash> received(transfers.size());
  repeated.assign(transfers.size(), false);
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const Transfer& transfer = transfers[position];
    repeated[position] = !received.insert(TensorOnTile{transfer.tensor, transfer.destination_tile}).second;
  }
}

// One staging region per received share, live in the exchange phase and in
// the compute phase that follows it.
[[nodiscard]] std::expected<void, Unplaceable> list_staging_regions(std::span<const Phase> phases,
                                                                    const CompilerOptions& options,
                                                                    RegionList& list) {
  std::vector<bool> repeated;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const Phase::Exchange* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    mark_repeated_transfers(exchange->transfers, repeated);
    const AllocationKind kind{AllocationKind::ExchangeStaging{p}};
    std::optional<Transfer> group_transfer;
    for (std::size_t position = 0; position < exchange->transfers.size(); ++position) {
      if (repeated[position]) continue;
      const Transfer& transfer = exchange->transfers[position];
      const std::uint64_t size = round_up(transfer.bytes, staging_alignment);
      if (size > largest_address) {
        return std::unexpected(Unplaceable{
            data_limit_error(transfer.destination_tile, staging_label(transfer.tensor)),
            detail::Misfit{transfer.tensor, transfer.destination_tile, size, p, p + 1, staging_alignment, kind,
                           options.exchange_base, options.exchange_limit, options.exchange_base}});
      }
      if (!group_transfer || group_transfer->tensor != transfer.tensor || group_transfer->bytes != transfer.bytes) {
        group_transfer = transfer;
        list.groups.push_back(
            RegionGroup{transfer.tensor, kind, p, p + 1, static_cast<std::uint32_t>(size), staging_alignment});
      }
      list.append(transfer.destination_tile);
    }
  }
  return {};
}

// The first region of a tile, in its order, that does not fit its window.
struct TileMisfit {
  std::size_t offset = 0;  // among the tile's regions
  std::uint64_t first_fit = 0;
};

// Places one tile's regions in order into `addresses`, up to the first that does not fit.
[[nodiscard]] std::optional<TileMisfit> place_tile(std::span<const std::uint32_t> entry_groups,
                                                   std::span<const RegionGroup> groups,
                                                   const CompilerOptions& options, RegionIndex& index,
                                                   std::span<std::uint32_t> addresses) {
  index.clear();
  for (std::size_t offset = 0; offset < entry_groups.size(); ++offset) {
    const RegionGroup& group = groups[entry_groups[offset]];
    const bool home = group.kind.is_home();
    const std::uint64_t base = home ? options.data_base : options.exchange_base;
    const std::uint64_t limit = home ? options.data_limit : options.exchange_limit;
    const std::uint64_t address =
        index.first_fit(FitQuery{group.size, group.live_from, group.live_until, group.alignment, base});
    if (address + group.size > limit) return TileMisfit{offset, address};
    addresses[offset] = static_cast<std::uint32_t>(address);
    index.insert(Region{address, address + group.size, group.live_from, group.live_until});
  }
  return std::nullopt;
}

// Every tile's addresses, found tile by tile.
struct TilePlacements {
  std::vector<std::size_t> first;                // by tile: where its entries start in `addresses`
  std::vector<std::size_t> source;               // by tile: where its addresses are (its own, or an equal tile's)
  std::vector<std::optional<TileMisfit>> misfit;  // by tile
  std::vector<std::uint32_t> addresses;          // tile after tile, each in list order
};

[[nodiscard]] TilePlacements place_by_tile(const RegionList& list, const CompilerOptions& options) {
  const std::size_t entries = list.entry_tiles.size();
  std::size_t tile_slots = 0;
  for (const std::uint16_t tile : list.entry_tiles) tile_slots = std::max(tile_slots, std::size_t{tile} + 1);
  TilePlacements placements;
  placements.first.assign(tile_slots + 1, 0);
  for (const std::uint16_t tile : list.entry_tiles) ++placements.first[std::size_t{tile} + 1];
  for (std::size_t tile = 0; tile < tile_slots; ++tile) placements.first[tile + 1] += placements.first[tile];

  // Each tile's groups in list order.
  std::vector<std::uint32_t> tile_groups(entries);
  std::vector<std::size_t> next(placements.first.begin(), placements.first.end() - 1);
  for (std::size_t entry = 0; entry < entries; ++entry) {
    tile_groups[next[list.entry_tiles[entry]]++] = list.entry_groups[entry];
  }

  placements.source.assign(tile_slots, 0);
  placements.misfit.assign(tile_slots, std::nullopt);
  placements.addresses.resize(entries);
  RegionIndex index;
  std::span<const std::uint32_t> previous;
  std::size_t previous_tile = 0;
  for (std::size_t tile = 0; tile < tile_slots; ++tile) {
    const std::size_t first = placements.first[tile];
    const std::span<const std::uint32_t> groups(tile_groups.begin() + static_cast<std::ptrdiff_t>(first),
                                                placements.first[tile + 1] - first);
    if (groups.empty()) continue;
    // Tiles that hold the same shares ask for the same regions in the same
    // order, and so get the same addresses: common on a wide board.
    if (std::ranges::equal(groups, previous)) {
      placements.source[tile] = placements.source[previous_tile];
      placements.misfit[tile] = placements.misfit[previous_tile];
    } else {
      placements.source[tile] = first;
      placements.misfit[tile] =
          place_tile(groups, list.groups, options, index,
                     std::span(placements.addresses).subspan(first, groups.size()));
    }
    previous = groups;
    previous_tile = tile;
  }
  return placements;
}

// The error of a region that does not fit: past 32 bits or past its window.
[[nodiscard]] CompileError misfit_error(const detail::Misfit& misfit, std::string_view label) {
  if (misfit.first_fit + misfit.size > largest_address) return CompileError::memory("address overflow");
  return data_limit_error(misfit.tile, label);
}

// How many regions planning makes at most.
[[nodiscard]] std::size_t region_count(std::span<const Layout> layouts, std::span<const Phase> phases) {
  std::size_t count = 0;
  for (const Layout& layout : layouts) count += layout.tiles.size();
  for (const Phase& phase : phases) {
    if (const Phase::Exchange* exchange = phase.exchange()) count += exchange->transfers.size();
  }
  return count;
}

// ---------------------------------------------------------------------------
// find_free_region's two directions

// Regions that can block some candidate of the query: on the tile, with a
// lifetime that meets [live_from, live_until) (both half-open), with bytes
// that reach into the window.
[[nodiscard]] std::vector<BusyRange> busy_in_window(std::span<const Allocation> allocations, std::uint16_t tile,
                                                    std::uint64_t live_from, std::uint64_t live_until,
                                                    const MemoryConstraint& constraint) {
  std::vector<BusyRange> busy;
  for (const Allocation& allocation : allocations) {
    const BusyRange range{allocation.address, std::uint64_t{allocation.address} + allocation.size};
    if (allocation.tile == tile && live_from < allocation.live_until && allocation.live_from < live_until &&
        range.begin < constraint.limit && range.end > constraint.base) {
      busy.push_back(range);
    }
  }
  return busy;
}

// Candidates are the multiples of the alignment inside the window. Both
// searches jump over every candidate that meets one blocking region at once,
// which returns the same address as trying the candidates one by one.
enum class SearchOutcome : std::uint8_t { Found, Exhausted, Overflow };

struct SearchResult {
  SearchOutcome outcome = SearchOutcome::Exhausted;
  std::uint64_t address = 0;
};

[[nodiscard]] SearchResult search_upward(std::vector<BusyRange> busy, std::uint64_t size,
                                         const MemoryConstraint& constraint) {
  const std::uint64_t alignment = constraint.alignment;
  const std::uint64_t highest_start = constraint.limit - size;
  std::ranges::sort(busy, [](const BusyRange& left, const BusyRange& right) { return left.begin < right.begin; });
  std::uint64_t candidate = round_up(constraint.base, alignment);
  if (candidate > highest_start) return {SearchOutcome::Exhausted};
  for (const BusyRange& range : busy) {
    if (range.begin >= candidate + size) break;
    if (!bytes_meet(range, candidate, size)) continue;
    candidate = round_up(range.end, alignment);
    if (candidate > highest_start) {
      // One by one, the search would step from the last candidate in the
      // window to the next multiple, which may not fit 32 bits.
      if (round_down(highest_start, alignment) + alignment > largest_address) return {SearchOutcome::Overflow};
      return {SearchOutcome::Exhausted};
    }
  }
  return {SearchOutcome::Found, candidate};
}

[[nodiscard]] SearchResult search_downward(std::vector<BusyRange> busy, std::uint64_t size,
                                           const MemoryConstraint& constraint) {
  const std::uint64_t alignment = constraint.alignment;
  std::ranges::sort(busy, [](const BusyRange& left, const BusyRange& right) { return left.end > right.end; });
  std::uint64_t candidate = round_down(constraint.limit - size, alignment);
  if (candidate < constraint.base) return {SearchOutcome::Exhausted};
  for (const BusyRange& range : busy) {
    if (range.end <= candidate) break;
    if (!bytes_meet(range, candidate, size)) continue;
    // The next candidate must end at or below the blocking region's start.
    if (range.begin < size) return {SearchOutcome::Exhausted};
    candidate = round_down(range.begin - size, alignment);
    if (candidate < constraint.base) return {SearchOutcome::Exhausted};
  }
  return {SearchOutcome::Found, candidate};
}

}  // namespace

namespace detail {

std::expected<Lifetimes, CompileError> tensor_lifetimes(const Graph& graph, std::span<const Phase> phases) {
  const std::size_t tensor_count = graph.tensors.size();
  Lifetimes lifetimes{std::vector<std::uint64_t>(tensor_count, 0), std::vector<std::uint64_t>(tensor_count, 0)};
  auto read_at = [&](std::uint64_t phase, TensorId tensor) {
    lifetimes.consumed[tensor.index] = std::max(lifetimes.consumed[tensor.index], phase);
  };

  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const Phase::Exchange* exchange = phases[p].exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.tensor.index >= tensor_count) return std::unexpected(unknown_tensor_error(p, transfer.tensor));
        read_at(p, transfer.tensor);
      }
    } else if (const Phase::Compute* compute = phases[p].compute()) {
      if (compute->op.index >= graph.ops.size()) {
        return std::unexpected(CompileError::graph("phase " + std::to_string(p) + " names unknown operation " +
                                                   std::to_string(compute->op.index)));
      }
      const Op& op = graph.ops[compute->op.index];
      if (op.output.index >= tensor_count) return std::unexpected(unknown_tensor_error(p, op.output));
      for (const TensorId input : op.inputs) {
        if (input.index >= tensor_count) return std::unexpected(unknown_tensor_error(p, input));
      }
      lifetimes.produced[op.output.index] = p;
      for (const TensorId input : op.inputs) read_at(p, input);
    }
  }

  for (const TensorId output : graph.outputs) {
    if (output.index >= tensor_count) {
      return std::unexpected(CompileError::graph("graph output names unknown tensor " + std::to_string(output.index)));
    }
    lifetimes.consumed[output.index] = phases.size();
  }

  // A result that nothing reads and that is no graph output lives in its
  // producing phase alone; left as it is, its lifetime would end before it
  // begins and its region could share bytes with storage that is still live.
  for (std::size_t tensor = 0; tensor < tensor_count; ++tensor) {
    lifetimes.consumed[tensor] = std::max(lifetimes.consumed[tensor], lifetimes.produced[tensor]);
  }
  return lifetimes;
}

std::expected<PlannedRegions, PlanStop> plan_regions(const Graph& graph, std::span<const Layout> layouts,
                                                     std::span<const Phase> phases, const CompilerOptions& options) {
  if (layouts.size() != graph.tensors.size()) {
    return std::unexpected(PlanStop{CompileError::graph("layout count does not match tensor count"), {}, {}});
  }
  const std::expected<Lifetimes, CompileError> lifetimes = tensor_lifetimes(graph, phases);
  if (!lifetimes) return std::unexpected(PlanStop{lifetimes.error(), {}, {}});

  RegionList list;
  const std::size_t count = region_count(layouts, phases);
  list.entry_groups.reserve(count);
  list.entry_tiles.reserve(count);
  std::optional<Unplaceable> unplaceable;
  if (auto listed = list_home_regions(graph, layouts, *lifetimes, options, list); !listed) {
    unplaceable = std::move(listed.error());
  } else if (auto staged = list_staging_regions(phases, options, list); !staged) {
    unplaceable = std::move(staged.error());
  }

  // The allocation list, up to the first region that does not fit.
  const TilePlacements placements = place_by_tile(list, options);
  PlannedRegions planned;
  std::vector<Allocation>& allocations = planned.allocations;
  allocations.reserve(list.entry_tiles.size());
  planned.highest_end.resize(placements.source.size());
  std::vector<std::size_t> placed_on_tile(placements.source.size(), 0);
  for (std::size_t entry = 0; entry < list.entry_tiles.size(); ++entry) {
    const std::uint16_t tile = list.entry_tiles[entry];
    const RegionGroup& group = list.groups[list.entry_groups[entry]];
    const std::size_t offset = placed_on_tile[tile]++;
    if (const std::optional<TileMisfit>& misfit = placements.misfit[tile]; misfit && misfit->offset == offset) {
      const bool home = group.kind.is_home();
      const Misfit region{group.tensor,
                          tile,
                          group.size,
                          group.live_from,
                          group.live_until,
                          group.alignment,
                          group.kind,
                          home ? options.data_base : options.exchange_base,
                          home ? options.data_limit : options.exchange_limit,
                          misfit->first_fit};
      CompileError error = misfit_error(region, home ? std::string(graph.tensors[group.tensor.index].name)
                                                     : staging_label(group.tensor));
      return std::unexpected(PlanStop{std::move(error), region, std::move(allocations)});
    }
    const std::uint32_t address = placements.addresses[placements.source[tile] + offset];
    prefetch_for_append(allocations, 16);
    // Filled where it stands: a record built aside and copied in is written
    // in pieces and read back whole, which the processor cannot forward.
    Allocation& allocation = allocations.emplace_back();
    allocation.tensor = group.tensor;
    allocation.tile = tile;
    allocation.address = address;
    allocation.size = group.size;
    allocation.live_from = group.live_from;
    allocation.live_until = group.live_until;
    allocation.kind = group.kind;
    std::optional<std::uint32_t>& highest = planned.highest_end[tile];
    highest = std::max(highest.value_or(0), address + group.size);
  }
  if (unplaceable) {
    return std::unexpected(
        PlanStop{std::move(unplaceable->error), std::move(unplaceable->misfit), std::move(allocations)});
  }
  return planned;
}

}  // namespace detail

std::ostream& operator<<(std::ostream& out, MemoryPlacement placement) {
  return tessal_support::debug_text::print(out, placement);
}

std::ostream& operator<<(std::ostream& out, const MemoryConstraint& constraint) {
  return tessal_support::debug_text::print(out, constraint);
}

std::expected<std::vector<Allocation>, CompileError> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                                                 std::span<const Phase> phases,
                                                                 const CompilerOptions& options) {
  auto planned = detail::plan_regions(graph, layouts, phases, options);
  if (!planned) return std::unexpected(std::move(planned.error().error));
  return std::move(planned->allocations);
}

std::expected<void, CompileError> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile,
                                                  TensorId tensor, std::uint16_t tile, std::uint32_t size,
                                                  std::uint64_t live_from, std::uint64_t live_until,
                                                  std::uint32_t alignment, AllocationKind kind,
                                                  std::uint32_t allocation_base, std::uint32_t allocation_limit,
                                                  std::string_view label) {
  if (alignment == 0) return std::unexpected(invalid_alignment_error());
  RegionIndex index;
  const auto existing = by_tile.find(tile);
  if (existing != by_tile.end()) {
    for (const Allocation& allocation : existing->second) {
      index.insert(Region{allocation.address, std::uint64_t{allocation.address} + allocation.size,
                          allocation.live_from, allocation.live_until});
    }
  }
  const std::uint64_t address = index.first_fit(FitQuery{size, live_from, live_until, alignment, allocation_base});
  if (address + size > largest_address) return std::unexpected(CompileError::memory("address overflow"));
  if (address + size > allocation_limit) return std::unexpected(data_limit_error(tile, label));

  const Allocation allocation{tensor, tile, static_cast<std::uint32_t>(address), size, live_from, live_until,
                              std::move(kind)};
  by_tile[tile].push_back(allocation);
  allocations.push_back(allocation);
  return {};
}

std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                            std::uint16_t tile, std::uint32_t size,
                                                            std::uint64_t live_from, std::uint64_t live_until,
                                                            const MemoryConstraint& constraint) {
  const std::uint64_t alignment = constraint.alignment;
  const bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (size == 0 || live_from >= live_until || !power_of_two || constraint.base >= constraint.limit ||
      constraint.limit - constraint.base < size) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  std::vector<BusyRange> busy = busy_in_window(allocations, tile, live_from, live_until, constraint);
  const SearchResult result = constraint.placement == MemoryPlacement::Low
                                  ? search_upward(std::move(busy), size, constraint)
                                  : search_downward(std::move(busy), size, constraint);
  switch (result.outcome) {
    case SearchOutcome::Found: return static_cast<std::uint32_t>(result.address);
    case SearchOutcome::Overflow: return std::unexpected(CompileError::memory("allocation address overflow"));
    case SearchOutcome::Exhausted: break;
  }
  return std::unexpected(CompileError::memory("no " + std::to_string(size) + "-byte region for tile " +
                                              std::to_string(tile) + " in 0x" + lower_hex(constraint.base) +
                                              "..0x" + lower_hex(constraint.limit)));
}

}  // namespace tessal_compiler
