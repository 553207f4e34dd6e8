#pragma once

// compile's steps before and after memory planning, for the callers inside
// the library that retrace them (the out-of-memory diagnosis).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/layout.hpp"
#include "tessal_compiler/schedule.hpp"

namespace tessal_compiler::detail {

// The option check of compile.
[[nodiscard]] bool compile_options_valid(const CompilerOptions& options);

// The highest staging-window end that valid options allow beside these.
[[nodiscard]] std::uint32_t largest_exchange_limit(const CompilerOptions& options);

// One layout per tensor, in tensor order.
[[nodiscard]] std::vector<Layout> choose_layouts(const Graph& graph, std::uint16_t tile_count);

// The first tensor whose per-tile share, aligned, passes 32 bits: no window
// can hold it, and a transfer or region of it would be truncated.
[[nodiscard]] std::optional<std::size_t> oversized_share(const Graph& graph, std::span<const Layout> layouts);

// A compute phase per operation, each preceded by the exchange phase that
// brings its inputs to the tiles that lack them; the transfers are not checked.
[[nodiscard]] std::vector<Phase> build_phases(const Graph& graph, std::span<const Layout> layouts);

// validate_transfers on every exchange phase, in order.
[[nodiscard]] std::expected<void, CompileError> check_phases(std::span<const Phase> phases);

}  // namespace tessal_compiler::detail
