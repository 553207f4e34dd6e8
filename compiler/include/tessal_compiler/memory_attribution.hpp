#pragma once

// What each tile's peak SRAM is made of. `Schedule.peak_sram` says how high a
// tile's memory reaches; the attribution says why: how much of that height is
// the staging window below the home window, how much is data live at the
// moment the peak is reached, and how much is unused gaps left by placement,
// next to the least any placement could reach on that tile.
//
// Lifetimes are read as the planner places regions: an allocation is live in
// every phase from `live_from` to `live_until`, both included, cut to the
// schedule's phases.

#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_support/description.hpp"

namespace tessal_compiler {

// One tile's `peak_sram`, split into parts that add up to it exactly.
struct PeakParts {
  // From the lower window base up to the home window's base: the staging
  // window and any space between the windows (or, on a tile whose memory never
  // reaches the home window, its whole peak).
  std::uint32_t staging_window = 0;
  // Bytes of the home window below the highest end that hold live data at the peak phase.
  std::uint32_t live = 0;
  // Bytes of the home window below the highest end that no live allocation uses at the peak phase.
  std::uint32_t gaps = 0;

  friend bool operator==(const PeakParts&, const PeakParts&) = default;
};

constexpr auto describe(std::type_identity<PeakParts>) {
  namespace d = tessal_support::description;
  return d::record("PeakParts", d::field("staging_window", &PeakParts::staging_window),
                   d::field("live", &PeakParts::live), d::field("gaps", &PeakParts::gaps));
}

std::ostream& operator<<(std::ostream& out, const PeakParts& parts);

// An allocation live on a tile at its peak phase.
struct PeakAllocation {
  TensorId tensor;
  std::string tensor_name;  // empty when the caller gave no tensors
  AllocationKind kind;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;

  friend bool operator==(const PeakAllocation&, const PeakAllocation&) = default;
};

constexpr auto describe(std::type_identity<PeakAllocation>) {
  namespace d = tessal_support::description;
  return d::record("PeakAllocation", d::field("tensor", &PeakAllocation::tensor),
                   d::field("tensor_name", &PeakAllocation::tensor_name), d::field("kind", &PeakAllocation::kind),
                   d::field("address", &PeakAllocation::address), d::field("size", &PeakAllocation::size),
                   d::field("live_from", &PeakAllocation::live_from),
                   d::field("live_until", &PeakAllocation::live_until));
}

std::ostream& operator<<(std::ostream& out, const PeakAllocation& allocation);

struct TileMemory {
  std::uint16_t tile = 0;
  std::uint32_t peak_sram = 0;  // as in Schedule.peak_sram
  PeakParts parts;
  // A phase in which an allocation that ends at the tile's highest end address
  // is live; of those, the one with the most bytes live in the home window (the
  // earliest on a tie).
  std::uint64_t peak_phase = 0;
  std::vector<PeakAllocation> live_allocations;  // live at peak_phase, largest first
  // The home window at peak_phase: bytes no live allocation uses, and the
  // largest run of them (the space above the highest end included).
  std::uint32_t free_bytes = 0;
  std::uint32_t largest_free_block = 0;
  // The most bytes live in the home window at any one phase, and the first
  // phase with that many: no placement can make the home window's highest end
  // lower than its base plus these bytes.
  std::uint32_t max_live_bytes = 0;
  std::uint64_t max_live_phase = 0;

  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

constexpr auto describe(std::type_identity<TileMemory>) {
  namespace d = tessal_support::description;
  return d::record("TileMemory", d::field("tile", &TileMemory::tile), d::field("peak_sram", &TileMemory::peak_sram),
                   d::field("parts", &TileMemory::parts), d::field("peak_phase", &TileMemory::peak_phase),
                   d::field("live_allocations", &TileMemory::live_allocations),
                   d::field("free_bytes", &TileMemory::free_bytes),
                   d::field("largest_free_block", &TileMemory::largest_free_block),
                   d::field("max_live_bytes", &TileMemory::max_live_bytes),
                   d::field("max_live_phase", &TileMemory::max_live_phase));
}

std::ostream& operator<<(std::ostream& out, const TileMemory& tile);

// The board at a glance.
struct MemorySummary {
  std::uint32_t peak_sram = 0;               // the highest peak of any tile, 0 without allocations
  std::vector<std::uint16_t> peak_tiles;     // the tiles with that peak, ascending
  std::map<std::uint32_t, std::uint32_t> tiles_by_peak;  // each peak that occurs -> how many tiles have it
  std::uint32_t tiles = 0;                   // tiles with allocations
  std::uint64_t allocations = 0;
  // Sums over the tiles; the three parts add up to total_peak_sram.
  std::uint64_t total_peak_sram = 0;
  std::uint64_t total_staging_window = 0;
  std::uint64_t total_live = 0;
  std::uint64_t total_gaps = 0;

  friend bool operator==(const MemorySummary&, const MemorySummary&) = default;
};

constexpr auto describe(std::type_identity<MemorySummary>) {
  namespace d = tessal_support::description;
  return d::record("MemorySummary", d::field("peak_sram", &MemorySummary::peak_sram),
                   d::field("peak_tiles", &MemorySummary::peak_tiles),
                   d::field("tiles_by_peak", &MemorySummary::tiles_by_peak), d::field("tiles", &MemorySummary::tiles),
                   d::field("allocations", &MemorySummary::allocations),
                   d::field("total_peak_sram", &MemorySummary::total_peak_sram),
                   d::field("total_staging_window", &MemorySummary::total_staging_window),
                   d::field("total_live", &MemorySummary::total_live),
                   d::field("total_gaps", &MemorySummary::total_gaps));
}

std::ostream& operator<<(std::ostream& out, const MemorySummary& summary);

struct MemoryAttribution {
  std::vector<TileMemory> tiles;  // every tile with allocations, ascending
  MemorySummary summary;

  friend bool operator==(const MemoryAttribution&, const MemoryAttribution&) = default;
};

constexpr auto describe(std::type_identity<MemoryAttribution>) {
  namespace d = tessal_support::description;
  return d::record("MemoryAttribution", d::field("tiles", &MemoryAttribution::tiles),
                   d::field("summary", &MemoryAttribution::summary));
}

std::ostream& operator<<(std::ostream& out, const MemoryAttribution& attribution);

// Attributes every tile's peak of `schedule`, compiled with the windows of
// `options` (its tile count is not read). `tensors` (a graph's Graph::tensors)
// names the tensors; without it the names stay empty. Fails with
// CompileError::Graph when `peak_sram` does not hold, for exactly the tiles
// with allocations, the highest end measured from the lower window base.
// Runs in time linear in the allocations plus tiles times phases.
[[nodiscard]] std::expected<MemoryAttribution, CompileError> attribute_memory(const Schedule& schedule,
                                                                              const CompilerOptions& options,
                                                                              std::span<const Tensor> tensors = {});

}  // namespace tessal_compiler
