/*
 * Declares the compiler's result and the records inside it: options with the tile count and two
 * SRAM windows, transfers between tiles, phases that are either a compute or an exchange, and
 * allocations tagged as home storage or a staging buffer of one exchange phase. A Schedule holds
 * layouts, phases in execution order and allocations. Its two address lookups each build an
 * AllocationIndex over the allocations on every call. Each record pairs a defaulted equality with
 * a describe function that names its fields beside their member pointers.
 */
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "tessal_compiler/error.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/layout.hpp"
#include "tessal_compiler/sram_windows.hpp"

namespace tessal_exchange {
struct Topology;
}

namespace tessal_compiler {

struct LoweredExchangePhase;
struct LoweredTileProgram;
struct EncodedTileCommand;

// The defaults put the staging window below the home window on each tile. The default of 64 tiles
// is less than the board's 1472.
struct CompilerOptions {
  std::uint16_t tile_count = 64;
  // Both windows are half-open. By default staging spans 0x50000 to 0x58000, and home runs from
  // 0x58000 to the SRAM end at 0xe0000.
  std::uint32_t exchange_base = staging_window_base;     // staging window, first byte
  std::uint32_t exchange_limit = staging_window_limit;   // staging window, end (exclusive)
  std::uint32_t data_base = default_home_window_base;    // home window, first byte
  std::uint32_t data_limit = default_home_window_limit;  // home window, end (exclusive)

  friend bool operator==(const CompilerOptions&, const CompilerOptions&) = default;
};

// Lists the fields in declaration order, each by name and member pointer.
constexpr auto describe(std::type_identity<CompilerOptions>) {
  namespace d = tessal_support::description;
  return d::record("CompilerOptions", d::field("tile_count", &CompilerOptions::tile_count),
                   d::field("exchange_base", &CompilerOptions::exchange_base),
                   d::field("exchange_limit", &CompilerOptions::exchange_limit),
                   d::field("data_base", &CompilerOptions::data_base),
                   d::field("data_limit", &CompilerOptions::data_limit));
}

std::ostream& operator<<(std::ostream& out, const CompilerOptions& options);

// One copy of one tile's share of a tensor to another tile.
struct Transfer {
  TensorId tensor;
  // The size of the copied share in bytes. The phase checks for it are declared in
  // validate_transfers.
  std::uint32_t bytes = 0;
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

constexpr auto describe(std::type_identity<Transfer>) {
  namespace d = tessal_support::description;
  return d::record("Transfer", d::field("tensor", &Transfer::tensor), d::field("bytes", &Transfer::bytes),
                   d::field("source_tile", &Transfer::source_tile),
                   d::field("destination_tile", &Transfer::destination_tile));
}

std::ostream& operator<<(std::ostream& out, const Transfer& transfer);

// Holds exactly one kind at a time, so code branches on which accessor returns non-null.
struct Phase {
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    friend bool operator==(const Compute&, const Compute&) = default;
  };
  struct Exchange {
    std::vector<Transfer> transfers;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };

  std::variant<Compute, Exchange> value;

  // Returns nullptr when the phase is an exchange. exchange() likewise returns nullptr when the
  // phase is a compute.
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }

  friend bool operator==(const Phase&, const Phase&) = default;
};

constexpr auto describe(std::type_identity<Phase::Compute>) {
  namespace d = tessal_support::description;
  return d::record("Compute", d::field("op", &Phase::Compute::op), d::field("commands", &Phase::Compute::commands));
}
constexpr auto describe(std::type_identity<Phase::Exchange>) {
  namespace d = tessal_support::description;
  return d::record("Exchange", d::field("transfers", &Phase::Exchange::transfers));
}
constexpr auto describe(std::type_identity<Phase>) {
  return tessal_support::description::variant("Phase", "phase kind", &Phase::value);
}

std::ostream& operator<<(std::ostream& out, const Phase& phase);

// Home is storage held for a tensor on its tile. ExchangeStaging is a receive buffer tied to one
// exchange phase.
struct AllocationKind {
  struct Home {
    friend bool operator==(const Home&, const Home&) = default;
  };
  // Receive buffer on a destination tile for the exchange phase `phase`.
  struct ExchangeStaging {
    // Compared directly with phase numbers by AllocationIndex, so it must use the same numbering
    // as live_from and live_until.
    std::uint64_t phase = 0;
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };

  std::variant<Home, ExchangeStaging> value;

  [[nodiscard]] bool is_home() const { return std::holds_alternative<Home>(value); }
  // Returns nullptr for home storage, which callers use as the test for a staging buffer.
  [[nodiscard]] const ExchangeStaging* staging() const { return std::get_if<ExchangeStaging>(&value); }

  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

constexpr auto describe(std::type_identity<AllocationKind::Home>) {
  return tessal_support::description::record<AllocationKind::Home>("Home");
}
constexpr auto describe(std::type_identity<AllocationKind::ExchangeStaging>) {
  namespace d = tessal_support::description;
  return d::record("ExchangeStaging", d::field("phase", &AllocationKind::ExchangeStaging::phase));
}
constexpr auto describe(std::type_identity<AllocationKind>) {
  return tessal_support::description::variant("AllocationKind", "allocation kind", &AllocationKind::value);
}

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind);

struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  // Life is half-open: a held staging buffer must satisfy live_from <= phase < live_until. For
  // example, a buffer filled by exchange 3 that ends at 4 can be read by compute phase 4.
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  // The lookups rank candidates by this kind. A staging buffer matching the phase beats a held
  // buffer, which beats home storage.
  AllocationKind kind;

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

constexpr auto describe(std::type_identity<Allocation>) {
  namespace d = tessal_support::description;
  return d::record("Allocation", d::field("tensor", &Allocation::tensor), d::field("tile", &Allocation::tile),
                   d::field("address", &Allocation::address), d::field("size", &Allocation::size),
                   d::field("live_from", &Allocation::live_from), d::field("live_until", &Allocation::live_until),
                   d::field("kind", &Allocation::kind));
}

std::ostream& operator<<(std::ostream& out, const Allocation& allocation);

// The compiler's result: where every tensor lives, the phases in execution
// order and every SRAM region over time. Later passes only read it.
struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  // The lookups scan this list in order, and ties between equal-ranked allocations go to the first
  // one listed.
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  // Every exchange phase as one timed launch (see exchange_lowering.hpp).
  [[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const tessal_exchange::Topology& topology) const;
  // One program per tile (see tile_program.hpp).
  [[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const tessal_exchange::Topology& topology) const;
  // Builds a fresh index per call and returns the first home allocation of the tensor on that
  // tile. If there is none, it returns a memory error naming the tensor and tile.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> home_address(TensorId tensor, std::uint16_t tile) const;
  // Prefers a staging buffer whose live_until equals compute_phase, then home storage. When
  // neither exists, the error is still reported as a missing home allocation.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                                 std::uint64_t compute_phase) const;
  // One tile's transfers and kernel commands as fixed-width commands (see tile_commands.hpp).
  [[nodiscard]] std::expected<std::vector<EncodedTileCommand>, CompileError> tile_commands(std::uint16_t tile) const;

  // Compares every field, including peak_sram, so two schedules that differ only in their peaks
  // are unequal.
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

constexpr auto describe(std::type_identity<Schedule>) {
  namespace d = tessal_support::description;
  // Fields are listed in declaration order, matching the struct.
  return d::record("Schedule", d::field("layouts", &Schedule::layouts), d::field("phases", &Schedule::phases),
                   d::field("allocations", &Schedule::allocations), d::field("tile_count", &Schedule::tile_count),
                   d::field("peak_sram", &Schedule::peak_sram));
}

std::ostream& operator<<(std::ostream& out, const Schedule& schedule);

// Checks the transfers of one exchange phase.
[[nodiscard]] std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers);

}  // namespace tessal_compiler
