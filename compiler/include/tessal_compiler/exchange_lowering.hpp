/*
 * Declares what lowering a schedule's exchange phases produces, nested from phase to launch to
 * multicast. A LoweredExchangePhase holds its launches as LoweredExchangeEpoch values. Each epoch
 * lists its LoweredExchangeGroup multicasts slot by slot, keeps a row of instruction words for
 * every tile that takes part, and carries an ExchangeCost; row_for gives idle_exchange_row to a
 * tile missing from tile_rows. Each group records its source, sorted destinations, tensor and
 * size, with a sender row and receiver rows whose SRAM addresses are already patched in. Every
 * type has defaulted equality and a describe record listing its fields by name, and the checks
 * compare whole lowerings with that equality.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <type_traits>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_compiler/tile_rows.hpp"
#include "tessal_exchange/instruction_words.hpp"
#include "tessal_exchange/topology.hpp"

namespace tessal_compiler {

enum class ExchangeAddressing : std::uint8_t { Relative, Absolute };

constexpr auto describe(std::type_identity<ExchangeAddressing>) {
  return tessal_support::description::enumeration<ExchangeAddressing>("ExchangeAddressing", "addressing",
                                                                       {"Relative", "Absolute"});
}

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing);

// Carried both by each launch and by each phase as a whole.
struct ExchangeCost {
  std::uint32_t launches = 0;
  // The checks require this to equal what plan_event_cycles computes for a single tile's row, so
  // it is counted in the same cycles.
  std::uint64_t estimated_cycles = 0;  // the launch's common horizon
  // Example: a phase with one 64-byte multicast to two tiles and one 128-byte transfer counts 16 +
  // 32 = 48 words, because the fan-out is counted once and not once per receiver.
  std::uint64_t payload_words = 0;     // words per receiver, summed over groups

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

constexpr auto describe(std::type_identity<ExchangeCost>) {
  namespace d = tessal_support::description;
  return d::record("ExchangeCost", d::field("launches", &ExchangeCost::launches),
                   d::field("estimated_cycles", &ExchangeCost::estimated_cycles),
                   d::field("payload_words", &ExchangeCost::payload_words));
}

std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost);

// One multicast of a launch, with the SRAM addresses patched into its rows.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  // The order is part of the value, because equality compares the vector element by element.
  std::vector<std::uint16_t> destination_tiles;  // ascending
  TensorId tensor;
  std::uint32_t bytes = 0;
  // In the checks, a fan-out coalesced to two tiles is lowered with Absolute.
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  tessal_exchange::ExchangeRow sender{};
  std::vector<tessal_exchange::ExchangeRow> receivers;  // one per destination tile

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

constexpr auto describe(std::type_identity<LoweredExchangeGroup>) {
  namespace d = tessal_support::description;
  return d::record("LoweredExchangeGroup", d::field("source_tile", &LoweredExchangeGroup::source_tile),
                   d::field("destination_tiles", &LoweredExchangeGroup::destination_tiles),
                   d::field("tensor", &LoweredExchangeGroup::tensor), d::field("bytes", &LoweredExchangeGroup::bytes),
                   d::field("addressing", &LoweredExchangeGroup::addressing),
                   d::field("sender", &LoweredExchangeGroup::sender),
                   d::field("receivers", &LoweredExchangeGroup::receivers));
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group);

// The idle row: the program of a tile that takes no part in a launch.
inline constexpr tessal_exchange::ExchangeRow idle_exchange_row{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// One launch: its groups slot by slot and each taking-part tile's program.
struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;
  // A tile absent from this map gets idle_exchange_row from row_for. In the checks, a launch over
  // tiles 0 to 4 holds five rows, and tile 15 reads the idle row.
  TileRows tile_rows;
  ExchangeCost cost;

  // The tile's program, or the idle row when it takes no part.
  [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  // Equality covers groups, every row and the cost, so two lowerings of one schedule must agree
  // word for word to compare equal.
  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

constexpr auto describe(std::type_identity<LoweredExchangeEpoch>) {
  namespace d = tessal_support::description;
  return d::record("LoweredExchangeEpoch", d::field("groups", &LoweredExchangeEpoch::groups),
                   d::field("tile_rows", &LoweredExchangeEpoch::tile_rows),
                   d::field("cost", &LoweredExchangeEpoch::cost));
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch);

struct LoweredExchangePhase {
  // The index of the schedule phase this was lowered from.
  std::uint64_t phase = 0;
  std::vector<LoweredExchangeEpoch> epochs;  // none without transfers, else one
  ExchangeCost cost;

  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

constexpr auto describe(std::type_identity<LoweredExchangePhase>) {
  namespace d = tessal_support::description;
  return d::record("LoweredExchangePhase", d::field("phase", &LoweredExchangePhase::phase),
                   d::field("epochs", &LoweredExchangePhase::epochs), d::field("cost", &LoweredExchangePhase::cost));
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase);

// Two groups conflict when they share a tile in any role.
[[nodiscard]] bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                                            std::uint16_t right_source,
                                            std::span<const std::uint16_t> right_destinations);

}  // namespace tessal_compiler
