#pragma once

// Why a graph does not fit: when compile fails because a tile's memory is
// exhausted, diagnose_memory plans again up to the region that did not fit
// and describes the tile at that point, with a hint of what would make the
// graph fit. compile's own error stays as it is; this is a separate call.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_support/description.hpp"

namespace tessal_compiler {

// The window a region is placed in: tensors' home storage or exchange staging.
enum class MemoryWindow : std::uint8_t { Home, Staging };

constexpr auto describe(std::type_identity<MemoryWindow>) {
  return tessal_support::description::enumeration<MemoryWindow>("MemoryWindow", "memory window",
                                                                 {"Home", "Staging"});
}

std::ostream& operator<<(std::ostream& out, MemoryWindow window);

// An allocation that holds bytes of the window while the region that did not
// fit is needed.
struct LiveAllocation {
  TensorId tensor;
  std::string name;
  AllocationKind kind;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;

  friend bool operator==(const LiveAllocation&, const LiveAllocation&) = default;
};

constexpr auto describe(std::type_identity<LiveAllocation>) {
  namespace d = tessal_support::description;
  return d::record("LiveAllocation", d::field("tensor", &LiveAllocation::tensor),
                   d::field("name", &LiveAllocation::name), d::field("kind", &LiveAllocation::kind),
                   d::field("address", &LiveAllocation::address), d::field("size", &LiveAllocation::size),
                   d::field("live_from", &LiveAllocation::live_from),
                   d::field("live_until", &LiveAllocation::live_until));
}

std::ostream& operator<<(std::ostream& out, const LiveAllocation& allocation);

struct MemoryDiagnosis {
  // The region that did not fit: its tile, tensor, size in bytes and the
  // phases in which it is needed (closed, as the planner reads lifetimes).
  std::uint16_t tile = 0;
  TensorId tensor;
  std::string tensor_name;
  std::uint64_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  // Its window [window_base, window_limit) and the window's size.
  MemoryWindow window = MemoryWindow::Home;
  std::uint32_t window_base = 0;
  std::uint32_t window_limit = 0;
  std::uint64_t window_bytes = 0;
  // The tile's allocations in the window whose lifetimes meet the region's,
  // largest first (then by address): what it had to avoid.
  std::vector<LiveAllocation> live;
  // Bytes of the window those hold, each byte counted once, the bytes left
  // free in every one of those phases, and the largest free run of them.
  std::uint64_t live_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t largest_free_block = 0;
  // Enough bytes are free but no block is large enough (else a real shortage).
  bool fragmentation = false;
  // How many bytes the window lacks for this region: how far past its limit
  // first fit would end it among the window's own allocations.
  std::uint64_t bytes_short = 0;
  // The smallest limit of this window (data_limit for the home window,
  // exchange_limit for staging) at which every region of the window fits,
  // when the board allows one (the home window ends by tile_sram_end, the
  // staging window by its own end and the home window's base); and whether
  // compile then succeeds (it does not when a region of the other window
  // still fails).
  std::optional<std::uint32_t> fitting_limit;
  bool fitting_limit_compiles = false;
  // The tensor's share shrinks with more tiles: it is spread over all of
  // them, and the board has more.
  std::uint64_t tensor_tiles = 0;
  std::uint16_t tile_count = 0;
  bool more_tiles_help = false;
  // When no fitting limit compiles: the first of these that compiles, each
  // within the board: the default windows on these tiles, these windows on
  // all of the board's tiles, the default windows on all of them.
  std::optional<CompilerOptions> fitting_options;
  // When none of those compiles either, the model exceeds the board: by how
  // many bytes the home window would have to reach past the end of a tile's
  // SRAM with the default windows on all of the board's tiles (0 when that
  // cannot be told: a region of the staging window fails first).
  std::uint64_t bytes_past_board = 0;

  friend bool operator==(const MemoryDiagnosis&, const MemoryDiagnosis&) = default;
};

constexpr auto describe(std::type_identity<MemoryDiagnosis>) {
  namespace d = tessal_support::description;
  using D = MemoryDiagnosis;
  return d::record("MemoryDiagnosis", d::field("tile", &D::tile), d::field("tensor", &D::tensor),
                   d::field("tensor_name", &D::tensor_name), d::field("size", &D::size),
                   d::field("live_from", &D::live_from), d::field("live_until", &D::live_until),
                   d::field("window", &D::window), d::field("window_base", &D::window_base),
                   d::field("window_limit", &D::window_limit), d::field("window_bytes", &D::window_bytes),
                   d::field("live", &D::live), d::field("live_bytes", &D::live_bytes),
                   d::field("free_bytes", &D::free_bytes), d::field("largest_free_block", &D::largest_free_block),
                   d::field("fragmentation", &D::fragmentation), d::field("bytes_short", &D::bytes_short),
                   d::field("fitting_limit", &D::fitting_limit),
                   d::field("fitting_limit_compiles", &D::fitting_limit_compiles),
                   d::field("tensor_tiles", &D::tensor_tiles), d::field("tile_count", &D::tile_count),
                   d::field("more_tiles_help", &D::more_tiles_help),
                   d::field("fitting_options", &D::fitting_options),
                   d::field("bytes_past_board", &D::bytes_past_board));
}

std::ostream& operator<<(std::ostream& out, const MemoryDiagnosis& diagnosis);

// Retraces compile(graph, options) and, when it fails because a region does
// not fit its window (the "exceeds data limit" and "address overflow"
// failures), returns the diagnosis of that region. Returns nothing when
// compile succeeds or fails for another reason; compile's error is then the
// whole story. A share too large for 32 bits is found before anything is
// placed, so its diagnosis lists no allocations.
[[nodiscard]] std::optional<MemoryDiagnosis> diagnose_memory(const Graph& graph, const CompilerOptions& options = {});

// A few lines for a person, numbers with units, for printing under the
// compiler's one-line error. Every option it proposes is one the board
// allows and was found to compile. Ends with a newline.
[[nodiscard]] std::string memory_diagnosis_text(const MemoryDiagnosis& diagnosis);

}  // namespace tessal_compiler
