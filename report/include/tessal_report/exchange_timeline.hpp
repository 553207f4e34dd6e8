#pragma once

// An exchange launch laid out in time: its slots in order, when each starts
// and ends, and the groups each runs, all in cycles from the start of the
// launch. The lowered records keep the groups slot by slot but not where one
// slot ends; the timing of each group's rows says it.

#include <cstdint>
#include <ostream>
#include <type_traits>
#include <vector>

#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_support/description.hpp"

namespace tessal_report {

struct TimelineGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending
  tessal_compiler::TensorId tensor;
  std::uint32_t bytes = 0;    // per receiver
  std::uint64_t end_cycle = 0;  // when the last event of its rows ends

  friend bool operator==(const TimelineGroup&, const TimelineGroup&) = default;
};

constexpr auto describe(std::type_identity<TimelineGroup>) {
  namespace d = tessal_support::description;
  return d::record("TimelineGroup", d::field("source_tile", &TimelineGroup::source_tile),
                   d::field("destination_tiles", &TimelineGroup::destination_tiles),
                   d::field("tensor", &TimelineGroup::tensor), d::field("bytes", &TimelineGroup::bytes),
                   d::field("end_cycle", &TimelineGroup::end_cycle));
}

std::ostream& operator<<(std::ostream& out, const TimelineGroup& group);

struct TimelineSlot {
  std::uint64_t start_cycle = 0;  // every group of the slot is timed from here
  std::uint64_t end_cycle = 0;    // when the last event of its groups ends
  std::vector<TimelineGroup> groups;

  friend bool operator==(const TimelineSlot&, const TimelineSlot&) = default;
};

constexpr auto describe(std::type_identity<TimelineSlot>) {
  namespace d = tessal_support::description;
  return d::record("TimelineSlot", d::field("start_cycle", &TimelineSlot::start_cycle),
                   d::field("end_cycle", &TimelineSlot::end_cycle), d::field("groups", &TimelineSlot::groups));
}

std::ostream& operator<<(std::ostream& out, const TimelineSlot& slot);

struct ExchangeTimeline {
  std::uint64_t phase = 0;  // index of the exchange phase in Schedule.phases
  tessal_compiler::ExchangeCost cost;
  std::vector<TimelineSlot> slots;  // in the order they run; none without transfers

  friend bool operator==(const ExchangeTimeline&, const ExchangeTimeline&) = default;
};

constexpr auto describe(std::type_identity<ExchangeTimeline>) {
  namespace d = tessal_support::description;
  return d::record("ExchangeTimeline", d::field("phase", &ExchangeTimeline::phase),
                   d::field("cost", &ExchangeTimeline::cost), d::field("slots", &ExchangeTimeline::slots));
}

std::ostream& operator<<(std::ostream& out, const ExchangeTimeline& timeline);

// The slots of `phase`'s launch. A slot's start is the earliest of its
// groups' send and receive cycles, which every group of the slot shares; a new
// slot begins where that cycle changes.
[[nodiscard]] ExchangeTimeline exchange_timeline(const tessal_compiler::LoweredExchangePhase& phase);

}  // namespace tessal_report
