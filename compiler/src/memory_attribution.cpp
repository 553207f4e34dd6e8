/*
 * Splits each tile's memory at its peak into parts, lists the allocations live then, and sums the
 * results over all tiles. attribute_memory sorts the allocations into per-tile Regions with
 * lifetimes clamped to the schedule's phases. It then checks that peak_sram has exactly one entry
 * per tile with allocations, and that each entry equals that tile's highest allocation end minus
 * the lower window base. After those checks it runs one TileAttributor over the tiles in ascending
 * order, reusing its scratch vectors. summarize folds the per-tile records into totals. Any failed
 * check returns a graph error and no partial attribution.
 */
#include "tessal_compiler/memory_attribution.hpp"

#include <algorithm>
#include <charconv>
#include <array>
#include <limits>
#include <string_view>

#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

namespace {

namespace debug_text = tessal_support::debug_text;

// Sixteen hex digits hold any 64-bit value, so to_chars cannot run out of room; only the digits it
// wrote are kept.
std::string hex_text(std::uint64_t value) {
  std::array<char, 16> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return "0x" + std::string(digits.data(), result.ptr);
}

// One allocation as the attribution reads it: its bytes, the phases in which
// it counts as live (cut to the schedule's phases) and its position in the list.
struct Region {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t first_phase = 0;
  std::uint32_t last_phase = 0;
  std::uint32_t index = 0;

  // Computed in 64 bits so that an address near the top of the 32-bit range plus its size cannot
  // wrap.
  [[nodiscard]] std::uint64_t end() const { return std::uint64_t{address} + size; }
  [[nodiscard]] bool live_at(std::uint64_t phase) const { return first_phase <= phase && phase <= last_phase; }
};

// Every allocation as a Region, grouped by tile and in list order within a
// tile, so that each tile's work runs over contiguous memory.
struct RegionsByTile {
  std::vector<std::uint32_t> offsets;  // tile t owns regions[offsets[t] .. offsets[t + 1])
  std::vector<Region> regions;

  [[nodiscard]] std::span<const Region> of(std::size_t tile) const {
    return std::span(regions).subspan(offsets[tile], offsets[tile + 1] - offsets[tile]);
  }
  // offsets has one more entry than there are tile numbers, so this is one past the highest tile
  // that has an allocation, or 0 when there are none.
  [[nodiscard]] std::size_t tile_bound() const { return offsets.size() - 1; }
};

// A counting sort. Counts per tile become start offsets by a prefix sum, and allocations are then
// dropped in by list index, which keeps list order inside each tile.
RegionsByTile bucket_by_tile(std::span<const Allocation> allocations, std::size_t phase_count) {
  constexpr std::size_t tile_numbers = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;
  // Sized for every uint16_t tile number plus the end slot, then cut down to the tiles actually
  // used.
  std::vector<std::uint32_t> offsets(tile_numbers + 1, 0);
  std::size_t tile_bound = 0;
  for (const Allocation& allocation : allocations) {
    // Counting at tile + 1 makes the prefix sum below leave tile t's start at offsets[t].
    ++offsets[allocation.tile + 1U];
    tile_bound = std::max<std::size_t>(tile_bound, allocation.tile + 1U);
  }
  offsets.resize(tile_bound + 1);
  for (std::size_t tile = 0; tile < tile_bound; ++tile) offsets[tile + 1] += offsets[tile];

  // phase_count is at least 1, so this cannot wrap.
  const std::uint64_t last_phase = phase_count - 1;
  // buckets takes the start offsets before the loop moves them on. The local offsets[t] serves as
  // tile t's write cursor.
  RegionsByTile buckets{offsets, std::vector<Region>(allocations.size())};
  for (std::uint32_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    const std::uint64_t first = std::min(allocation.live_from, last_phase);
    // A lifetime that ends before it begins collapses to its first phase. Everything is clamped to
    // the last phase. With 4 phases, live_from 6 and live_until 2 give first = last = 3.
    const std::uint64_t last = std::min(std::max(allocation.live_until, allocation.live_from), last_phase);
    buckets.regions[offsets[allocation.tile]++] = Region{allocation.address, allocation.size,
                                                         static_cast<std::uint32_t>(first),
                                                         static_cast<std::uint32_t>(last), index};
  }
  return buckets;
}

// Byte ranges in use at one phase, merged, in address order.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Expects regions sorted by address. Overlapping or touching regions merge, so [0,8), [8,12),
// [20,24) become [0,12), [20,24).
std::vector<ByteRange> merged_ranges(std::span<const Region> by_address) {
  std::vector<ByteRange> ranges;
  for (const Region& region : by_address) {
    const ByteRange range{region.address, region.end()};
    // An empty region would otherwise open an empty range.
    if (range.begin == range.end) continue;
    if (!ranges.empty() && range.begin <= ranges.back().end) {
      ranges.back().end = std::max(ranges.back().end, range.end);
    } else {
      ranges.push_back(range);
    }
  }
  return ranges;
}

// Bytes of `ranges` inside [begin, end).
std::uint64_t covered(std::span<const ByteRange> ranges, std::uint64_t begin, std::uint64_t end) {
  // The ranges are disjoint after merging, so no byte is counted twice.
  std::uint64_t bytes = 0;
  for (const ByteRange& range : ranges) {
    const std::uint64_t from = std::max(range.begin, begin);
    const std::uint64_t to = std::min(range.end, end);
    if (from < to) bytes += to - from;
  }
  return bytes;
}

// The longest stretch of [begin, end) that no range touches.
std::uint64_t largest_gap(std::span<const ByteRange> ranges, std::uint64_t begin, std::uint64_t end) {
  // Expects sorted, disjoint ranges. For [0,32) with [4,8) and [12,16), the gaps are 4, 4 and the
  // tail 16, so the result is 16.
  std::uint64_t largest = 0;
  std::uint64_t cursor = begin;
  for (const ByteRange& range : ranges) {
    if (range.end <= cursor) continue;
    if (range.begin >= end) break;
    if (range.begin > cursor) largest = std::max(largest, range.begin - cursor);
    // max keeps the cursor from moving back when a range lies inside one already passed.
    cursor = std::max(cursor, range.end);
  }
  if (cursor < end) largest = std::max(largest, end - cursor);
  return largest;
}

CompileError peak_mismatch(std::uint16_t tile, std::uint32_t recorded, std::uint64_t highest_end,
                           std::uint32_t memory_base) {
  std::string message = "peak_sram of tile " + std::to_string(tile) + " is " + std::to_string(recorded) +
                        " bytes; its allocations end at " + hex_text(highest_end);
  if (highest_end < memory_base) {
    message += ", below the window base " + hex_text(memory_base);
  } else {
    message += ", " + std::to_string(highest_end - memory_base) + " bytes above the window base " +
               hex_text(memory_base);
  }
  return CompileError::graph(std::move(message));
}

// Per-call settings and scratch space shared by every tile.
class TileAttributor {
 public:
  // memory_base_ is the lower of the two window bases, from which peak_sram is measured.
  // home_base_ starts the home window. Both scratch vectors take one more slot than there are
  // phases, because a difference is written at last_phase + 1.
  TileAttributor(const Schedule& schedule, const CompilerOptions& options, std::span<const Tensor> tensors)
      : allocations_(schedule.allocations),
        tensors_(tensors),
        memory_base_(std::min(options.exchange_base, options.data_base)),
        home_base_(options.data_base),
        home_limit_(options.data_limit),
        phase_count_(phase_count(schedule)),
        home_bytes_(phase_count_ + 1),
        tops_(phase_count_ + 1) {}

  // The phases lifetimes are cut to; a schedule without phases counts as one.
  [[nodiscard]] static std::size_t phase_count(const Schedule& schedule) {
    return std::max<std::size_t>(schedule.phases.size(), 1);
  }

  [[nodiscard]] std::uint32_t memory_base() const { return memory_base_; }

  [[nodiscard]] TileMemory attribute(std::uint16_t tile, std::uint32_t peak_sram, std::span<const Region> regions,
                                     std::uint64_t highest_end) {
    TileMemory memory;
    memory.tile = tile;
    memory.peak_sram = peak_sram;
    // peak_phase must be set first, because it chooses which regions count as live below.
    find_phases(memory, regions, highest_end);

    live_.clear();
    for (const Region& region : regions) {
      if (region.live_at(memory.peak_phase)) live_.push_back(region);
    }
    std::sort(live_.begin(), live_.end(),
              [](const Region& left, const Region& right) { return left.address < right.address; });
    const std::vector<ByteRange> used = merged_ranges(live_);

    // When nothing reaches into the home window, the whole peak is staging. Otherwise staging is
    // the span up to the home base, and the home part splits into live bytes and gaps. Example:
    // base 0x1000, home 0x3000, end 0x5000, 0x1800 covered gives staging 0x2000, live 0x1800 and
    // gaps 0x800, which sum to the 0x4000 peak.
    if (highest_end <= home_base_) {
      memory.parts.staging_window = peak_sram;
    } else {
      memory.parts.staging_window = home_base_ - memory_base_;
      memory.parts.live = static_cast<std::uint32_t>(covered(used, home_base_, highest_end));
      memory.parts.gaps = static_cast<std::uint32_t>(highest_end - home_base_ - memory.parts.live);
    }
    // A hand-built schedule may reach past the window's limit; the window then
    // counts as ending where its memory does.
    const std::uint64_t window_end = std::max<std::uint64_t>(home_limit_, highest_end);
    // This is false only when the home base sits at or above both the window limit and the highest
    // end; the free-space fields are not set then.
    if (home_base_ < window_end) {
      memory.free_bytes =
          static_cast<std::uint32_t>(window_end - home_base_ - covered(used, home_base_, window_end));
      memory.largest_free_block = static_cast<std::uint32_t>(largest_gap(used, home_base_, window_end));
    }

    // Largest first, with address and then list index breaking ties, so the listing does not
    // depend on sort stability.
    std::sort(live_.begin(), live_.end(), [](const Region& left, const Region& right) {
      if (left.size != right.size) return left.size > right.size;
      if (left.address != right.address) return left.address < right.address;
      return left.index < right.index;
    });
    memory.live_allocations.reserve(live_.size());
    for (const Region& region : live_) {
      const Allocation& allocation = allocations_[region.index];
      memory.live_allocations.push_back(PeakAllocation{allocation.tensor, tensor_name(allocation.tensor),
                                                       allocation.kind, allocation.address, allocation.size,
                                                       allocation.live_from, allocation.live_until});
    }
    return memory;
  }

 private:
  // Sets peak_phase and the most bytes live in the home window, from running
  // sums over the tile's phases.
  void find_phases(TileMemory& memory, std::span<const Region> regions, std::uint64_t highest_end) {
    // The vectors are shared by all tiles and must be zeroed before each tile.
    std::fill(home_bytes_.begin(), home_bytes_.end(), 0);
    std::fill(tops_.begin(), tops_.end(), 0);
    for (const Region& region : regions) {
      // Home bytes are chosen by start address alone, so a region starting below home_base_ is
      // left out even if it reaches past it.
      if (region.address >= home_base_) {
        home_bytes_[region.first_phase] += region.size;
        home_bytes_[region.last_phase + 1] -= region.size;
      }
      // Only regions that reach the tile's highest end are counted here. The peak phase must be
      // one where such a region is live.
      if (region.end() == highest_end) {
        ++tops_[region.first_phase];
        --tops_[region.last_phase + 1];
      }
    }
    std::int64_t home_live = 0;
    std::int64_t tops_live = 0;
    // The -1 starting value means the first phase with a top region live is taken even with no
    // home bytes. Strict > keeps the earliest phase on ties. The region that sets highest_end has
    // clamped phases, so some phase always qualifies. Example: A home 100 bytes in phases 0 to 1
    // and B home 50 bytes in 1 to 2, with B on top, give sums 100, 150, 50, so phase 1 is chosen.
    std::int64_t best_at_top = -1;
    std::int64_t most_live = -1;
    for (std::size_t phase = 0; phase < phase_count_; ++phase) {
      home_live += home_bytes_[phase];
      tops_live += tops_[phase];
      if (tops_live > 0 && home_live > best_at_top) {
        best_at_top = home_live;
        memory.peak_phase = phase;
      }
      // phase_count_ is at least 1, so phase 0 always sets max_live_phase.
      if (home_live > most_live) {
        most_live = home_live;
        memory.max_live_phase = phase;
      }
    }
    // Clamped, because the sum of overlapping sizes can pass what 32 bits hold.
    memory.max_live_bytes = static_cast<std::uint32_t>(
        std::min<std::int64_t>(most_live, std::numeric_limits<std::uint32_t>::max()));
  }

  [[nodiscard]] std::string tensor_name(TensorId tensor) const {
    // A tensor id outside the tensor list gets an empty name.
    return tensor.index < tensors_.size() ? tensors_[tensor.index].name : std::string();
  }

  std::span<const Allocation> allocations_;
  std::span<const Tensor> tensors_;
  std::uint32_t memory_base_;
  std::uint32_t home_base_;
  std::uint32_t home_limit_;
  std::size_t phase_count_;
  // Changes of the running sums at each phase: bytes live in the home window,
  // and allocations ending at the highest end.
  std::vector<std::int64_t> home_bytes_;
  std::vector<std::int64_t> tops_;
  std::vector<Region> live_;  // the tile's regions live at its peak phase
};

// peak_tiles keeps every tile tied at the highest peak; a higher peak clears the earlier ones.
// tiles_by_peak counts how many tiles share each peak value.
MemorySummary summarize(std::span<const TileMemory> tiles, std::size_t allocations) {
  MemorySummary summary;
  summary.tiles = static_cast<std::uint32_t>(tiles.size());
  summary.allocations = allocations;
  for (const TileMemory& tile : tiles) {
    if (tile.peak_sram > summary.peak_sram) {
      summary.peak_sram = tile.peak_sram;
      summary.peak_tiles.clear();
    }
    if (tile.peak_sram == summary.peak_sram) summary.peak_tiles.push_back(tile.tile);
    ++summary.tiles_by_peak[tile.peak_sram];
    summary.total_peak_sram += tile.peak_sram;
    summary.total_staging_window += tile.parts.staging_window;
    summary.total_live += tile.parts.live;
    summary.total_gaps += tile.parts.gaps;
  }
  return summary;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const PeakParts& parts) { return debug_text::print(out, parts); }
std::ostream& operator<<(std::ostream& out, const PeakAllocation& allocation) {
  return debug_text::print(out, allocation);
}
std::ostream& operator<<(std::ostream& out, const TileMemory& tile) { return debug_text::print(out, tile); }
std::ostream& operator<<(std::ostream& out, const MemorySummary& summary) { return debug_text::print(out, summary); }
std::ostream& operator<<(std::ostream& out, const MemoryAttribution& attribution) {
  return debug_text::print(out, attribution);
}

std::expected<MemoryAttribution, CompileError> attribute_memory(const Schedule& schedule,
                                                                const CompilerOptions& options,
                                                                std::span<const Tensor> tensors) {
  // Bucketing uses the same phase count as the attributor, so the clamped lifetimes match its
  // vectors.
  const RegionsByTile buckets = bucket_by_tile(schedule.allocations, TileAttributor::phase_count(schedule));
  // Entries naming tiles with no allocations are rejected before any tile is attributed.
  for (const auto& [tile, peak] : schedule.peak_sram) {
    if (tile >= buckets.tile_bound() || buckets.of(tile).empty()) {
      return std::unexpected(
          CompileError::graph("peak_sram names tile " + std::to_string(tile) + ", which has no allocations"));
    }
  }

  TileAttributor attributor(schedule, options, tensors);
  MemoryAttribution attribution;
  for (std::size_t tile = 0; tile < buckets.tile_bound(); ++tile) {
    const std::span<const Region> regions = buckets.of(tile);
    // Tile numbers between used tiles may have no allocations, and they are skipped.
    if (regions.empty()) continue;
    const auto tile_number = static_cast<std::uint16_t>(tile);
    const auto recorded = schedule.peak_sram.find(tile_number);
    if (recorded == schedule.peak_sram.end()) {
      return std::unexpected(CompileError::graph("peak_sram has no entry for tile " + std::to_string(tile) +
                                                 ", which has allocations"));
    }
    std::uint64_t highest_end = 0;
    for (const Region& region : regions) highest_end = std::max(highest_end, region.end());
    // The first test keeps the subtraction from wrapping when the allocations end below the base.
    if (highest_end < attributor.memory_base() || highest_end - attributor.memory_base() != recorded->second) {
      return std::unexpected(peak_mismatch(tile_number, recorded->second, highest_end, attributor.memory_base()));
    }
    // Tiles are visited in ascending order, so attribution.tiles is sorted by tile.
    attribution.tiles.push_back(attributor.attribute(tile_number, recorded->second, regions, highest_end));
  }
  attribution.summary = summarize(attribution.tiles, schedule.allocations.size());
  return attribution;
}

}  // namespace tessal_compiler
