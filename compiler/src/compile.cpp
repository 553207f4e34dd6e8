/*
 * Compiles a graph into a Schedule. compile checks shapes, graph validity and options, then picks
 * one layout per tensor and rejects any tensor whose aligned per-tile share passes 32 bits. It
 * then builds exchange and compute phases and validates their transfers. Next it plans memory
 * regions and reduces the planned region ends to peak use per tile. The detail functions expose
 * these steps one by one. Each takes the previous step's output, so they must run in compile's
 * order, and layouts stay index-matched to graph.tensors throughout.
 */
#include "tessal_compiler/compile.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compile_detail.hpp"
#include "memory_planner_detail.hpp"
#include "tessal_compiler/layout.hpp"
#include "tessal_compiler/memory_planner.hpp"
#include "tessal_support/logging.hpp"

namespace tessal_compiler {

namespace {

namespace logging = tessal_support::logging;

constexpr std::string_view log_target = "tessal_compiler";

// Valid options need a nonzero tile count and a non-empty exchange window inside the staging
// window. The data window must be non-empty and start at or after the exchange window's end.
[[nodiscard]] bool options_valid(const CompilerOptions& options) {
  return options.tile_count != 0 && options.exchange_base >= staging_window_base &&
         options.exchange_limit <= staging_window_limit && options.exchange_base < options.exchange_limit &&
         options.exchange_limit <= options.data_base && options.data_base < options.data_limit;
}

// The copies that bring an input's shares onto the tiles of the output layout
// that lack them: output position i reads the share at position i modulo the
// input's tile count.
void append_input_transfers(const Tensor& input, const Layout& input_layout, const Layout& output_layout,
                            std::vector<Transfer>& transfers) {
  // The tiles are compared as ordered vectors, so the same tiles in another order still produce
  // transfers.
  if (input_layout.tiles == output_layout.tiles && input_layout.sharding == output_layout.sharding) return;
  // With no source tiles there is nothing to copy, and the modulo walk below would index an empty
  // vector.
  if (input_layout.tiles.empty()) return;
  // The narrowing is lossless in compile, because oversized_share has already rejected shares
  // beyond 32 bits.
  const auto bytes = static_cast<std::uint32_t>(local_bytes(input, input_layout));
  // The input's position, counted up alongside rather than divided out.
  std::size_t source_position = 0;
  for (const std::uint16_t destination : output_layout.tiles) {
    const std::uint16_t source = input_layout.tiles[source_position];
    // Example: input on tiles {0,1} and output on {0,1,2}. Positions 0,1,2 read from tiles 0,1,0.
    // The first two match their destinations and are skipped, so only tile 0 to tile 2 is queued.
    if (++source_position == input_layout.tiles.size()) source_position = 0;
    if (source == destination) continue;
    transfers.push_back(Transfer{input.id, bytes, source, destination});
  }
}

// Peak use per tile with allocations, measured from the lower of the two window bases.
[[nodiscard]] std::map<std::uint16_t, std::uint32_t> peak_use(std::span<const std::optional<std::uint32_t>> highest_end,
                                                              const CompilerOptions& options) {
  // Peak includes any gap below the higher window. Example: exchange_base 100, data_base 400,
  // highest end 500 gives 400.
  const std::uint32_t memory_base = std::min(options.exchange_base, options.data_base);
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  for (std::size_t tile = 0; tile < highest_end.size(); ++tile) {
    if (highest_end[tile]) {
      // Tiles are visited in ascending order, so the end hint is always correct. Tiles without any
      // allocation get no entry.
      peak_sram.emplace_hint(peak_sram.end(), static_cast<std::uint16_t>(tile), *highest_end[tile] - memory_base);
    }
  }
  return peak_sram;
}

}  // namespace

namespace detail {

bool compile_options_valid(const CompilerOptions& options) { return options_valid(options); }

// A valid exchange_limit must not pass staging_window_limit or data_base, so the smaller of the
// two is the largest allowed.
std::uint32_t largest_exchange_limit(const CompilerOptions& options) {
  return std::min(staging_window_limit, options.data_base);
}

std::vector<Layout> choose_layouts(const Graph& graph, std::uint16_t tile_count) {
  std::vector<Layout> layouts;
  layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) layouts.push_back(choose_layout(tensor, tile_count));
  return layouts;
}

std::optional<std::size_t> oversized_share(const Graph& graph, std::span<const Layout> layouts) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t index = 0; index < layouts.size(); ++index) {
    const Layout& layout = layouts[index];
    // A tensor placed on no tile holds no share and cannot overflow.
    if (layout.tiles.empty()) continue;
    const std::uint64_t share = local_bytes(graph.tensors[index], layout);
    // An alignment of zero is treated as one.
    const std::uint64_t alignment = std::max<std::uint64_t>(layout.alignment, 1);
    // The share must fit, and so must the share padded up to the next alignment multiple. Example:
    // share 10 with alignment 8 pads by 6 to 16. The outer modulo makes the padding zero when the
    // share is already a multiple.
    if (share > largest || share + (alignment - share % alignment) % alignment > largest) return index;
  }
  return std::nullopt;
}

std::vector<Phase> build_phases(const Graph& graph, std::span<const Layout> layouts) {
  std::vector<Phase> phases;
  // Each op yields at most one exchange phase and exactly one compute phase.
  phases.reserve(graph.ops.size() * 2);
  for (const Op& op : graph.ops) {
    const Layout& output_layout = layouts[op.output.index];
    std::vector<Transfer> transfers;
    for (const TensorId input : op.inputs) {
      append_input_transfers(graph.tensors[input.index], layouts[input.index], output_layout, transfers);
    }
    // All inputs' transfers for one op share a single exchange phase. No phase is added when
    // nothing moves.
    if (!transfers.empty()) phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
    phases.push_back(Phase{Phase::Compute{op.id, kernel_commands(op, graph, output_layout)}});
  }
  return phases;
}

std::expected<void, CompileError> check_phases(std::span<const Phase> phases) {
  for (const Phase& phase : phases) {
    const Phase::Exchange* exchange = phase.exchange();
    if (exchange == nullptr) continue;
    // Stops at the first exchange phase whose transfers fail and returns that error.
    if (auto valid = validate_transfers(exchange->transfers); !valid) return std::unexpected(std::move(valid.error()));
  }
  return {};
}

}  // namespace detail

std::expected<Schedule, CompileError> compile(const Graph& graph, const CompilerOptions& options) {
  logging::emit(logging::Level::Info, log_target, "compiling graph", logging::field("operations", graph.ops.size()),
                logging::field("tensors", graph.tensors.size()), logging::field("tiles", options.tile_count));

  // Shapes first, as tessalc checks a graph file: a graph built through op() or
  // read from a file reaches here as it came.
  if (auto shapes = graph.check_shapes(); !shapes) return std::unexpected(std::move(shapes.error()));
  if (const auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  // Options are checked after the graph, so a graph error takes precedence.
  if (!options_valid(options)) return std::unexpected(CompileError::graph("invalid compiler options"));

  std::vector<Layout> layouts = detail::choose_layouts(graph, options.tile_count);
  if (const std::optional<std::size_t> oversized = detail::oversized_share(graph, layouts)) {
    // The error names the first tile of the offending tensor's layout, which is non-empty because
    // oversized_share skips empty layouts.
    return std::unexpected(CompileError::memory("tile " + std::to_string(layouts[*oversized].tiles.front()) +
                                                " exceeds data limit allocating " + graph.tensors[*oversized].name));
  }
  std::vector<Phase> phases = detail::build_phases(graph, layouts);
  if (const auto valid = detail::check_phases(phases); !valid) return std::unexpected(valid.error());

  auto planned = detail::plan_regions(graph, layouts, phases, options);
  // Only the inner error of the planner's failure is passed on.
  if (!planned) return std::unexpected(std::move(planned.error().error));

  std::map<std::uint16_t, std::uint32_t> peak_sram = peak_use(planned->highest_end, options);
  std::uint32_t peak_bytes = 0;
  // The reported peak is the largest per-tile use, or 0 when no tile has allocations.
  for (const auto& [tile, used] : peak_sram) peak_bytes = std::max(peak_bytes, used);

  logging::emit(logging::Level::Debug, log_target, "planned tile SRAM", logging::field("peak_bytes", peak_bytes));
  logging::emit(logging::Level::Info, log_target, "graph compilation completed",
                logging::field("phases", phases.size()), logging::field("allocations", planned->allocations.size()),
                logging::field("peak_bytes", peak_bytes));

  return Schedule{std::move(layouts), std::move(phases), std::move(planned->allocations), options.tile_count,
                  std::move(peak_sram)};
}

}  // namespace tessal_compiler
