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
#include "repeated_transfers.hpp"
#include "tessal_compiler/allocation_index.hpp"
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
// The regions are listed first, in the allocation list's order, as groups:
// the regions of a group ask for the same bytes over the same lifetime, one
// on each of the group's tiles. A tile's placements depend on that tile's
// regions alone, and tiles that hold the same shares ask for the same regions
// in the same order, which is common on a wide board: such tiles make up a
// class, and each class is placed once, through an address index of its own.
// The allocation list is then written in list order, each region of a class
// placed where the first of its tiles meets it, up to the first region that
// does not fit: the one that placing the list region by region would have
// stopped at.

// What every region of a group asks for: the home shares of one tensor, or the
// staging buffers of one tensor in one exchange phase; and the tiles that hold
// them, in list order. Apart from the regions placed before it on its tile, a
// placement depends on nothing else.
struct RegionGroup {
  TensorId tensor;
  AllocationKind kind;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 1;
  std::span<const std::uint16_t> tiles;
};

// Every region to place, in the allocation list's order.
struct RegionList {
  std::vector<RegionGroup> groups;
  // The tiles of the staging groups, which point into it: reserved for every
  // transfer before the first is listed, so that it never moves.
  std::vector<std::uint16_t> staging_tiles;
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
    list.groups.push_back(RegionGroup{TensorId{index}, home, from, until, size, layout.alignment, layout.tiles});
  }
  return {};
}

// One staging region per received share, live in the exchange phase and in
// the compute phase that follows it. A transfer that brings its tensor to a
// tile an earlier transfer of the phase already brings it to shares that
// one's region.
[[nodiscard]] std::expected<void, Unplaceable> list_staging_regions(std::span<const Phase> phases,
                                                                    const CompilerOptions& options,
                                                                    RegionList& list) {
  std::vector<std::size_t> repeated;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const Phase::Exchange* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    detail::find_repeated_transfers(exchange->transfers, repeated);
    auto next_repeat = repeated.begin();
    const AllocationKind kind{AllocationKind::ExchangeStaging{p}};
    std::optional<Transfer> group_transfer;
    for (std::size_t position = 0; position < exchange->transfers.size(); ++position) {
      if (next_repeat != repeated.end() && *next_repeat == position) {
        ++next_repeat;
        continue;
      }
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
        list.groups.push_back(RegionGroup{transfer.tensor, kind, p, p + 1, static_cast<std::uint32_t>(size),
                                          staging_alignment,
                                          std::span(list.staging_tiles.data() + list.staging_tiles.size(), 0)});
      }
      list.staging_tiles.push_back(transfer.destination_tile);
      std::span<const std::uint16_t>& tiles = list.groups.back().tiles;
      tiles = std::span(tiles.data(), tiles.size() + 1);
    }
  }
  return {};
}

// The tiles sorted into classes: two tiles are in one class when their
// regions come from the same groups in the same order.
struct TileClasses {
  std::vector<std::uint32_t> of_tile;  // by tile, up to the highest tile with a region; a tile without one has none
  std::vector<std::uint32_t> regions;  // by tile: how many it has
  std::vector<std::size_t> first;      // by class, and one past the last: where its regions start, class after class
  std::size_t region_total = 0;
  bool repeats = false;  // whether some tile holds more than one region of a group
};

// Splits the tiles group by group: the tiles of a class that hold regions of
// the group move on to a new class together, the others stay where they are.
// The regions of the group on two tiles of one class are alike, so the tiles
// that end in one class have alike lists of regions throughout.
[[nodiscard]] TileClasses classify_tiles(std::span<const RegionGroup> groups) {
  TileClasses classes;
  std::vector<std::uint32_t>& of_tile = classes.of_tile;  // 0 for a tile with no regions so far
  std::vector<std::uint32_t> split_by{0};  // by class: the group that last split it, counted from 1
  std::vector<std::uint32_t> moved_to{0};  // by class: where its tiles went then
  std::vector<std::uint32_t> depth{0};     // by class: how many regions its tiles have
  std::vector<std::uint32_t> made_by{0};   // by class: the group that made it, counted from 1
  // The classes the last group walked made, and whether it held a region
  // twice on some tile.
  std::vector<std::uint32_t> made_last;
  bool last_repeats = true;
  std::span<const std::uint16_t> last_tiles;
  for (std::size_t group = 0; group < groups.size(); ++group) {
    const std::span<const std::uint16_t> tiles = groups[group].tiles;
    // A group on the same tiles as the one before, which held one region on
    // each, moves every class that one made as a whole (those classes hold its
    // tiles and no others): they keep their numbers and count a region more.
    // Consecutive tensors of one width make most groups of a wide board.
    if (!last_repeats && std::ranges::equal(tiles, last_tiles)) {
      for (const std::uint32_t made : made_last) ++depth[made];
      continue;
    }
    const auto stamp = static_cast<std::uint32_t>(group + 1);
    made_last.clear();
    last_repeats = false;
    last_tiles = tiles;
    // The tiles of a group mostly come from one class: the last move is kept at hand.
    std::uint32_t last_from = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t last_to = 0;
    for (const std::uint16_t tile : tiles) {
      if (tile >= of_tile.size()) of_tile.resize(std::size_t{tile} + 1, 0);
      const std::uint32_t current = of_tile[tile];
      if (current != last_from) {
        // A tile already moved by this group holds a second region of it.
        if (made_by[current] == stamp) last_repeats = true;
        if (split_by[current] != stamp) {
          split_by[current] = stamp;
          moved_to[current] = static_cast<std::uint32_t>(split_by.size());
          made_last.push_back(moved_to[current]);
          split_by.push_back(0);
          moved_to.push_back(0);
          depth.push_back(depth[current] + 1);
          made_by.push_back(stamp);
        }
        last_from = current;
        last_to = moved_to[current];
      }
      of_tile[tile] = last_to;
    }
    classes.repeats = classes.repeats || last_repeats;
  }
  // The classes that tiles end in, numbered from 0.
  constexpr std::uint32_t unnumbered = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t>& number = moved_to;
  std::ranges::fill(number, unnumbered);
  classes.regions.resize(of_tile.size());
  classes.first.push_back(0);
  for (std::size_t tile = 0; tile < of_tile.size(); ++tile) {
    const std::uint32_t regions = depth[of_tile[tile]];
    classes.regions[tile] = regions;
    classes.region_total += regions;
    if (regions == 0) continue;
    std::uint32_t& numbered = number[of_tile[tile]];
    if (numbered == unnumbered) {
      numbered = static_cast<std::uint32_t>(classes.first.size() - 1);
      classes.first.push_back(classes.first.back() + regions);
    }
    of_tile[tile] = numbered;
  }
  return classes;
}

// The error of a region that does not fit: past 32 bits or past its window.
[[nodiscard]] CompileError misfit_error(const detail::Misfit& misfit, std::string_view label) {
  if (misfit.first_fit + misfit.size > largest_address) return CompileError::memory("address overflow");
  return data_limit_error(misfit.tile, label);
}

// How many transfers the exchange phases make.
[[nodiscard]] std::size_t transfer_count(std::span<const Phase> phases) {
  std::size_t count = 0;
  for (const Phase& phase : phases) {
    if (const Phase::Exchange* exchange = phase.exchange()) count += exchange->transfers.size();
  }
  return count;
}

// Appends the records of a run of a group's tiles, all at `address`, to a
// list reserved whole. Each is made where it stands from its fields: a record
// built aside and copied in is written in pieces and read back whole, which
// the processor cannot forward, and one made empty first would be cleared
// first. The fields are read once for the run, and the slots some records
// ahead are asked for, as prefetch_for_append does.
void append_run(std::vector<Allocation>& allocations, const RegionGroup& group, std::span<const std::uint16_t> tiles,
                std::uint32_t address) {
  constexpr std::size_t ahead = 16;
  const TensorId tensor = group.tensor;
  const std::uint32_t size = group.size;
  const std::uint64_t live_from = group.live_from;
  const std::uint64_t live_until = group.live_until;
  const AllocationKind kind = group.kind;
  const Allocation* const storage_end = allocations.data() + allocations.capacity();
  for (const std::uint16_t tile : tiles) {
    const Allocation* const slot = std::to_address(allocations.end());
    if (storage_end - slot > static_cast<std::ptrdiff_t>(ahead)) detail::prefetch_element<1>(slot + ahead);
    allocations.emplace_back(tensor, tile, address, size, live_from, live_until, kind);
  }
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
  list.groups.reserve(graph.tensors.size());
  list.staging_tiles.reserve(transfer_count(phases));
  std::optional<Unplaceable> unplaceable;
  if (auto listed = list_home_regions(graph, layouts, *lifetimes, options, list); !listed) {
    unplaceable = std::move(listed.error());
  } else if (auto staged = list_staging_regions(phases, options, list); !staged) {
    unplaceable = std::move(staged.error());
  }

  // The allocation list, up to the first region that does not fit. The first
  // of a class's tiles to reach a region places it for all of them.
  const TileClasses classes = classify_tiles(list.groups);
  const std::size_t class_count = classes.first.size() - 1;
  std::vector<RegionIndex> indexes(class_count);
  std::vector<std::uint32_t> placed(class_count, 0);       // by class
  std::vector<std::uint32_t> highest_end(class_count, 0);  // by class
  std::vector<Allocation> allocations;
  allocations.reserve(classes.region_total);
  std::optional<Misfit> misfit;
  // The address of the next region of the class, or the region that does not fit.
  const auto place = [&](const RegionGroup& group, std::uint32_t tile_class,
                         std::uint16_t tile) -> std::optional<std::uint32_t> {
    const bool home = group.kind.is_home();
    const std::uint32_t base = home ? options.data_base : options.exchange_base;
    const std::uint32_t limit = home ? options.data_limit : options.exchange_limit;
    RegionIndex& index = indexes[tile_class];
    const std::uint64_t address =
        index.first_fit(FitQuery{group.size, group.live_from, group.live_until, group.alignment, base});
    if (address + group.size > limit) {
      misfit = Misfit{group.tensor, tile,  group.size, group.live_from, group.live_until, group.alignment,
                      group.kind,   base,  limit,      address};
      return std::nullopt;
    }
    index.insert(Region{address, address + group.size, group.live_from, group.live_until});
    ++placed[tile_class];
    highest_end[tile_class] = std::max(highest_end[tile_class], static_cast<std::uint32_t>(address + group.size));
    return static_cast<std::uint32_t>(address);
  };
  if (!classes.repeats) {
    // Every tile of a class holds one region of a group that it is in, the
    // class's next: one address for all of them.
    std::vector<std::uint32_t> group_address(class_count, 0);  // by class
    std::vector<std::uint32_t> placed_in(class_count, 0);      // by class: the group, counted from 1
    for (std::size_t g = 0; g < list.groups.size() && !misfit; ++g) {
      const RegionGroup& group = list.groups[g];
      const auto stamp = static_cast<std::uint32_t>(g + 1);
      // Run by run of tiles in one class, which share one address.
      const std::uint16_t* const tiles_end = group.tiles.data() + group.tiles.size();
      for (const std::uint16_t* run = group.tiles.data(); run != tiles_end;) {
        const std::uint32_t tile_class = classes.of_tile[*run];
        if (placed_in[tile_class] != stamp) {
          const std::optional<std::uint32_t> fitted = place(group, tile_class, *run);
          if (!fitted) break;
          placed_in[tile_class] = stamp;
          group_address[tile_class] = *fitted;
        }
        const std::uint16_t* run_end = run + 1;
        while (run_end != tiles_end && classes.of_tile[*run_end] == tile_class) ++run_end;
        append_run(allocations, group, std::span(run, run_end), group_address[tile_class]);
        run = run_end;
      }
    }
  } else {
    std::vector<std::uint32_t> addresses(classes.first.back());     // class after class, each in list order
    std::vector<std::uint32_t> written(classes.of_tile.size(), 0);  // by tile
    for (std::size_t g = 0; g < list.groups.size() && !misfit; ++g) {
      const RegionGroup& group = list.groups[g];
      for (const std::uint16_t tile : group.tiles) {
        const std::uint32_t tile_class = classes.of_tile[tile];
        const std::uint32_t offset = written[tile]++;
        const std::size_t slot = classes.first[tile_class] + offset;
        if (offset == placed[tile_class]) {
          const std::optional<std::uint32_t> fitted = place(group, tile_class, tile);
          if (!fitted) break;
          addresses[slot] = *fitted;
        }
        append_run(allocations, group, std::span(&tile, 1), addresses[slot]);
      }
    }
  }
  if (misfit) {
    CompileError error = misfit_error(*misfit, misfit->kind.is_home()
                                                   ? std::string(graph.tensors[misfit->tensor.index].name)
                                                   : staging_label(misfit->tensor));
    return std::unexpected(PlanStop{std::move(error), std::move(misfit), std::move(allocations)});
  }
  if (unplaceable) {
    return std::unexpected(
        PlanStop{std::move(unplaceable->error), std::move(unplaceable->misfit), std::move(allocations)});
  }
  PlannedRegions planned{std::move(allocations), {}};
  planned.highest_end.resize(classes.of_tile.size());
  for (std::size_t tile = 0; tile < classes.of_tile.size(); ++tile) {
    if (classes.regions[tile] != 0) planned.highest_end[tile] = highest_end[classes.of_tile[tile]];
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
