#include "tessal_compiler/memory_diagnosis.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <sstream>
#include <utility>

#include "compile_detail.hpp"
#include "memory_planner_detail.hpp"
#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/memory_planner.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

namespace {

constexpr std::uint32_t largest_address = std::numeric_limits<std::uint32_t>::max();
// Lines of live allocations in the text; the record holds them all.
constexpr std::size_t listed_allocations = 8;

[[nodiscard]] MemoryWindow window_of(const AllocationKind& kind) {
  return kind.is_home() ? MemoryWindow::Home : MemoryWindow::Staging;
}

// The tile's allocations in the region's window whose lifetimes meet its own, largest first.
[[nodiscard]] std::vector<LiveAllocation> live_allocations(const Graph& graph, std::span<const Allocation> placed,
                                                           const detail::Misfit& misfit) {
  std::vector<LiveAllocation> live;
  for (const Allocation& allocation : placed) {
    if (allocation.tile != misfit.tile || window_of(allocation.kind) != window_of(misfit.kind) ||
        !lifetimes_overlap(misfit.live_from, misfit.live_until, allocation.live_from, allocation.live_until)) {
      continue;
    }
    live.push_back(LiveAllocation{allocation.tensor, graph.tensors[allocation.tensor.index].name, allocation.kind,
                                  allocation.address, allocation.size, allocation.live_from, allocation.live_until});
  }
  std::ranges::sort(live, [](const LiveAllocation& left, const LiveAllocation& right) {
    if (left.size != right.size) return left.size > right.size;
    if (left.address != right.address) return left.address < right.address;
    return left.tensor.index < right.tensor.index;
  });
  return live;
}

// The bytes of [base, limit) that the allocations hold, each counted once,
// and the largest run of bytes they leave free.
struct WindowUse {
  std::uint64_t held = 0;
  std::uint64_t largest_free = 0;
};

[[nodiscard]] WindowUse window_use(std::span<const LiveAllocation> live, std::uint64_t base, std::uint64_t limit) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const LiveAllocation& allocation : live) {
    const std::uint64_t begin = std::max<std::uint64_t>(allocation.address, base);
    const std::uint64_t end = std::min(std::uint64_t{allocation.address} + allocation.size, limit);
    if (begin < end) ranges.emplace_back(begin, end);
  }
  std::ranges::sort(ranges);
  WindowUse use;
  std::uint64_t reached = base;
  for (const auto& [begin, end] : ranges) {
    if (begin > reached) use.largest_free = std::max(use.largest_free, begin - reached);
    if (end > reached) {
      use.held += end - std::max(begin, reached);
      reached = end;
    }
  }
  if (limit > reached) use.largest_free = std::max(use.largest_free, limit - reached);
  return use;
}

// Where first fit puts the region among the allocations of its own window,
// as if the window went on past its limit: the staging window's regions are
// not pushed past the home window's, which sits above it.
[[nodiscard]] std::uint64_t first_fit_in_window(std::span<const LiveAllocation> live, const detail::Misfit& misfit) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const LiveAllocation& allocation : live) {
    ranges.emplace_back(allocation.address, std::uint64_t{allocation.address} + allocation.size);
  }
  std::ranges::sort(ranges);
  const std::uint64_t alignment = std::max<std::uint32_t>(misfit.alignment, 1);
  std::uint64_t candidate = misfit.window_base;
  for (const auto& [begin, end] : ranges) {
    if (begin >= candidate + misfit.size) break;
    if (candidate < end) candidate = (end + alignment - 1) / alignment * alignment;
  }
  return candidate;
}

// The highest end of the allocations in a window, or nothing.
[[nodiscard]] std::optional<std::uint32_t> highest_end(std::span<const Allocation> allocations, MemoryWindow window) {
  std::optional<std::uint32_t> highest;
  for (const Allocation& allocation : allocations) {
    if (window_of(allocation.kind) != window) continue;
    highest = std::max(highest.value_or(0), allocation.address + allocation.size);
  }
  return highest;
}

// The highest limit the board allows a window: the end of the SRAM for the
// home window; for the staging window its own end, and the home window's
// base, which sits above it.
[[nodiscard]] std::uint32_t board_ceiling(const CompilerOptions& options, MemoryWindow window) {
  return window == MemoryWindow::Home ? tile_sram_end : detail::largest_exchange_limit(options);
}

// The smallest limit of the misfit's window that fits every region of that
// window. A placement does not depend on the limit, only whether it fits, so
// planning once with the window open to the top of the address range finds
// where every region of the window lands; the highest end is that limit.
struct FittingLimit {
  std::optional<std::uint32_t> limit;
  bool compiles = false;
};

[[nodiscard]] FittingLimit fitting_limit(const Graph& graph, std::span<const Layout> layouts,
                                         std::span<const Phase> phases, const CompilerOptions& options,
                                         MemoryWindow window) {
  CompilerOptions open = options;
  if (window == MemoryWindow::Home) {
    open.data_limit = largest_address;
  } else {
    open.exchange_limit = largest_address;
  }
  const auto planned = detail::plan_regions(graph, layouts, phases, open);
  const std::uint32_t ceiling = board_ceiling(options, window);
  FittingLimit fitting;
  if (planned) {
    fitting.limit = highest_end(planned->allocations, window);
    fitting.compiles = true;
  } else if (const std::optional<detail::Misfit>& misfit = planned.error().misfit;
             misfit && window_of(misfit->kind) != window) {
    // Home regions are placed before staging regions: all of them are in.
    fitting.limit = highest_end(planned.error().placed, window);
  }
  if (fitting.limit && *fitting.limit > ceiling) fitting = {};
  return fitting;
}

[[nodiscard]] MemoryDiagnosis describe(const Graph& graph, std::span<const Layout> layouts,
                                       const CompilerOptions& options, const detail::Misfit& misfit,
                                       std::span<const Allocation> placed) {
  MemoryDiagnosis diagnosis;
  diagnosis.tile = misfit.tile;
  diagnosis.tensor = misfit.tensor;
  diagnosis.tensor_name = graph.tensors[misfit.tensor.index].name;
  diagnosis.size = misfit.size;
  diagnosis.live_from = misfit.live_from;
  diagnosis.live_until = misfit.live_until;
  diagnosis.window = window_of(misfit.kind);
  diagnosis.window_base = misfit.window_base;
  diagnosis.window_limit = misfit.window_limit;
  diagnosis.window_bytes = misfit.window_limit - misfit.window_base;
  diagnosis.live = live_allocations(graph, placed, misfit);
  const WindowUse use = window_use(diagnosis.live, misfit.window_base, misfit.window_limit);
  diagnosis.live_bytes = use.held;
  diagnosis.free_bytes = diagnosis.window_bytes - use.held;
  diagnosis.largest_free_block = use.largest_free;
  diagnosis.fragmentation = diagnosis.free_bytes >= misfit.size;
  const std::uint64_t end = first_fit_in_window(diagnosis.live, misfit) + misfit.size;
  diagnosis.bytes_short = end > misfit.window_limit ? end - misfit.window_limit : 0;
  diagnosis.tensor_tiles = layouts[misfit.tensor.index].tiles.size();
  diagnosis.tile_count = options.tile_count;
  diagnosis.more_tiles_help = diagnosis.tensor_tiles == options.tile_count && options.tile_count < board_tile_count;
  return diagnosis;
}

// The options with the default windows, or with all of the board's tiles.
[[nodiscard]] CompilerOptions with_default_windows(const CompilerOptions& options) {
  return CompilerOptions{.tile_count = options.tile_count};
}
[[nodiscard]] CompilerOptions on_whole_board(CompilerOptions options) {
  options.tile_count = board_tile_count;
  return options;
}

// The first of the options the board allows that compiles the graph, trying
// the smaller changes first.
[[nodiscard]] std::optional<CompilerOptions> fitting_options(const Graph& graph, const CompilerOptions& options) {
  std::vector<CompilerOptions> candidates;
  const auto consider = [&](const CompilerOptions& candidate) {
    if (candidate != options && std::ranges::find(candidates, candidate) == candidates.end()) {
      candidates.push_back(candidate);
    }
  };
  consider(with_default_windows(options));
  if (options.tile_count < board_tile_count) {
    consider(on_whole_board(options));
    consider(on_whole_board(with_default_windows(options)));
  }
  for (const CompilerOptions& candidate : candidates) {
    if (compile(graph, candidate)) return candidate;
  }
  return std::nullopt;
}

// How far past the end of a tile's SRAM the home window would have to reach
// with the default windows on all of the board's tiles; 0 when it would not,
// or when the staging window fails first.
[[nodiscard]] std::uint64_t bytes_past_board(const Graph& graph) {
  CompilerOptions open{.tile_count = board_tile_count};
  open.data_limit = largest_address;
  const std::vector<Layout> layouts = detail::choose_layouts(graph, open.tile_count);
  if (detail::oversized_share(graph, layouts)) return 0;
  const std::vector<Phase> phases = detail::build_phases(graph, layouts);
  const auto planned = detail::plan_regions(graph, layouts, phases, open);
  if (!planned) return 0;
  const std::uint32_t end = highest_end(planned->allocations, MemoryWindow::Home).value_or(0);
  return end > tile_sram_end ? end - tile_sram_end : 0;
}

// The hints beyond the failing window's own limit, when that does not compile.
void add_board_hints(MemoryDiagnosis& diagnosis, const Graph& graph, const CompilerOptions& options) {
  if (diagnosis.fitting_limit_compiles) return;
  diagnosis.fitting_options = fitting_options(graph, options);
  if (!diagnosis.fitting_options) diagnosis.bytes_past_board = bytes_past_board(graph);
}

[[nodiscard]] std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

[[nodiscard]] std::string phases_text(std::uint64_t from, std::uint64_t until) {
  return from == until ? "phase " + std::to_string(from)
                       : "phases " + std::to_string(from) + " to " + std::to_string(until);
}

[[nodiscard]] std::string_view window_name(MemoryWindow window) {
  return window == MemoryWindow::Home ? "home" : "staging";
}

[[nodiscard]] std::string_view limit_option(MemoryWindow window) {
  return window == MemoryWindow::Home ? "--data-limit" : "--exchange-limit";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, MemoryWindow window) {
  return tessal_support::debug_text::print(out, window);
}

std::ostream& operator<<(std::ostream& out, const LiveAllocation& allocation) {
  return tessal_support::debug_text::print(out, allocation);
}

std::ostream& operator<<(std::ostream& out, const MemoryDiagnosis& diagnosis) {
  return tessal_support::debug_text::print(out, diagnosis);
}

std::optional<MemoryDiagnosis> diagnose_memory(const Graph& graph, const CompilerOptions& options) {
  // compile's steps in compile's order, up to the memory plan.
  if (!graph.check_shapes() || !graph.validate() || !detail::compile_options_valid(options)) return std::nullopt;
  const std::vector<Layout> layouts = detail::choose_layouts(graph, options.tile_count);
  const std::vector<Phase> phases = detail::build_phases(graph, layouts);

  if (const std::optional<std::size_t> oversized = detail::oversized_share(graph, layouts)) {
    const std::expected<detail::Lifetimes, CompileError> lifetimes = detail::tensor_lifetimes(graph, phases);
    if (!lifetimes) return std::nullopt;
    const Layout& layout = layouts[*oversized];
    const detail::Misfit misfit{TensorId{*oversized},
                                layout.tiles.front(),
                                local_bytes(graph.tensors[*oversized], layout),
                                lifetimes->produced[*oversized],
                                lifetimes->consumed[*oversized],
                                layout.alignment,
                                AllocationKind{AllocationKind::Home{}},
                                options.data_base,
                                options.data_limit,
                                options.data_base};
    MemoryDiagnosis diagnosis = describe(graph, layouts, options, misfit, {});
    add_board_hints(diagnosis, graph, options);
    return diagnosis;
  }
  if (!detail::check_phases(phases)) return std::nullopt;

  // The failed plan is released before the window is planned again open:
  // each plan holds every allocation of the board.
  std::optional<MemoryDiagnosis> described = [&]() -> std::optional<MemoryDiagnosis> {
    const auto planned = detail::plan_regions(graph, layouts, phases, options);
    if (planned || !planned.error().misfit) return std::nullopt;
    return describe(graph, layouts, options, *planned.error().misfit, planned.error().placed);
  }();
  if (!described) return std::nullopt;
  MemoryDiagnosis diagnosis = std::move(*described);
  const FittingLimit fitting = fitting_limit(graph, layouts, phases, options, diagnosis.window);
  diagnosis.fitting_limit = fitting.limit;
  diagnosis.fitting_limit_compiles = fitting.compiles;
  add_board_hints(diagnosis, graph, options);
  return diagnosis;
}

std::string memory_diagnosis_text(const MemoryDiagnosis& diagnosis) {
  const std::string_view window = window_name(diagnosis.window);
  std::ostringstream text;
  text << "tile " << diagnosis.tile << " has no room in its " << window << " window for " << diagnosis.tensor_name
       << " (tensor " << diagnosis.tensor.index << "): " << diagnosis.size << " bytes in "
       << phases_text(diagnosis.live_from, diagnosis.live_until) << '\n';
  text << "  " << window << " window " << hex(diagnosis.window_base) << ".." << hex(diagnosis.window_limit) << ": "
       << diagnosis.window_bytes << " bytes, " << diagnosis.live_bytes << " held by " << diagnosis.live.size()
       << (diagnosis.live.size() == 1 ? " allocation" : " allocations") << " live then, " << diagnosis.free_bytes
       << " free, largest free block "
       << diagnosis.largest_free_block << " bytes\n";
  if (diagnosis.fragmentation) {
    text << "  fragmentation: enough bytes are free, but no free block takes " << diagnosis.size << " bytes\n";
  } else {
    text << "  shortage: " << diagnosis.size - diagnosis.free_bytes << " bytes more are needed than are free\n";
  }
  const std::string_view option = limit_option(diagnosis.window);
  text << "  hint: the window needs " << diagnosis.bytes_short << " more bytes for it";
  if (diagnosis.fitting_limit) {
    text << "; " << option << ' ' << hex(*diagnosis.fitting_limit) << " ("
         << *diagnosis.fitting_limit - diagnosis.window_limit << " bytes more) "
         << (diagnosis.fitting_limit_compiles ? "compiles" : "fits this window, but the other window still fails");
  } else {
    text << "; no " << option << " up to "
         << (diagnosis.window == MemoryWindow::Home ? "the end of a tile's SRAM (" + hex(tile_sram_end) + ")"
                                                    : std::string("the staging window's highest end"))
         << " fits";
  }
  if (const std::optional<CompilerOptions>& options = diagnosis.fitting_options) {
    text << "; --tiles " << options->tile_count << " --exchange-base " << hex(options->exchange_base)
         << " --exchange-limit " << hex(options->exchange_limit) << " --data-base " << hex(options->data_base)
         << " --data-limit " << hex(options->data_limit) << " compiles";
  }
  text << '\n';
  if (diagnosis.fitting_limit && *diagnosis.fitting_limit - diagnosis.window_limit > diagnosis.bytes_short) {
    text << "  why more than " << diagnosis.bytes_short << " bytes: the regions placed after "
         << diagnosis.tensor_name << " need another "
         << *diagnosis.fitting_limit - diagnosis.window_limit - diagnosis.bytes_short << " bytes of the window\n";
  }
  if (!diagnosis.fitting_limit_compiles && !diagnosis.fitting_options) {
    text << "  the model exceeds the board";
    if (diagnosis.bytes_past_board > 0) {
      text << " by " << diagnosis.bytes_past_board << " bytes per tile past the end of its SRAM on all "
           << board_tile_count << " tiles";
    } else {
      text << " even on all " << board_tile_count << " tiles";
    }
    text << ": fewer layers or a shorter sequence would shrink what each tile holds\n";
  }
  if (!diagnosis.live.empty()) {
    text << "  largest allocations live then:\n";
    const std::size_t shown = std::min(diagnosis.live.size(), listed_allocations);
    for (std::size_t i = 0; i < shown; ++i) {
      const LiveAllocation& allocation = diagnosis.live[i];
      text << "    " << allocation.name << " (tensor " << allocation.tensor.index << ", "
           << (allocation.kind.is_home() ? "home" : "staging") << ") at " << hex(allocation.address) << ", "
           << allocation.size << " bytes, " << phases_text(allocation.live_from, allocation.live_until) << '\n';
    }
    if (diagnosis.live.size() > shown) text << "    and " << diagnosis.live.size() - shown << " more\n";
  }
  return text.str();
}

}  // namespace tessal_compiler
