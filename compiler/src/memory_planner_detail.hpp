#pragma once

// The planner's steps as plan_memory runs them, for the callers inside the
// library that need to know where planning stopped (the out-of-memory
// diagnosis) rather than only the error text.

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

// First and last phase in which each tensor is used, closed at both ends,
// indexed by tensor id.
struct Lifetimes {
  std::vector<std::uint64_t> produced;
  std::vector<std::uint64_t> consumed;
};

[[nodiscard]] std::expected<Lifetimes, CompileError> tensor_lifetimes(const Graph& graph,
                                                                      std::span<const Phase> phases);

// A region that first fit could not place inside its window.
struct Misfit {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint64_t size = 0;  // may exceed 32 bits: a share too large for any window
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  std::uint32_t alignment = 1;
  AllocationKind kind;
  std::uint32_t window_base = 0;
  std::uint32_t window_limit = 0;
  // Where first fit would place the region if the window had no limit.
  std::uint64_t first_fit = 0;
};

// Where planning stopped: the error plan_memory returns, the region that did
// not fit when that is the cause, and every region placed before it.
struct PlanStop {
  CompileError error;
  std::optional<Misfit> misfit;
  std::vector<Allocation> placed;
};

// The allocation list and, by tile, the highest end of its regions (none for
// a tile without regions).
struct PlannedRegions {
  std::vector<Allocation> allocations;
  std::vector<std::optional<std::uint32_t>> highest_end;
};

// plan_memory, keeping what it had placed when it fails.
[[nodiscard]] std::expected<PlannedRegions, PlanStop> plan_regions(const Graph& graph,
                                                                   std::span<const Layout> layouts,
                                                                   std::span<const Phase> phases,
                                                                   const CompilerOptions& options);

}  // namespace tessal_compiler::detail
