#include "tessal_report/exchange_timeline.hpp"

#include <algorithm>
#include <span>

#include "tessal_exchange/instruction_words.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_report {

namespace {

namespace tx = tessal_exchange;
namespace debug_text = tessal_support::debug_text;

constexpr std::uint32_t send_mask = 0xF8000000;
constexpr std::uint32_t send_kind = 0x78000000;
constexpr std::uint32_t pic_mask = 0xFC000000;
constexpr std::uint32_t xpic_kind = 0x64000000;

// The cycle at which the sender's send word begins: the advances before it.
std::uint64_t send_cycle(const tx::ExchangeRow& row) {
  std::uint64_t cycle = 0;
  for (const std::uint32_t word : row) {
    if ((word & send_mask) == send_kind || word == tx::return_word) break;
    cycle += tx::instruction_advance(word);
  }
  return cycle;
}

// A receiver row opens with the entry word and an XPIC delay of its receive
// cycle R (advance R + 1).
std::uint64_t receive_cycle(const tx::ExchangeRow& row, std::uint64_t otherwise) {
  if ((row[1] & pic_mask) != xpic_kind) return otherwise;
  return tx::instruction_advance(row[1]) - 1;
}

// When the last event of the row ends. The rows come from the lowering, which
// summed them already; the sum of nine words cannot overflow.
std::uint64_t row_end(const tx::ExchangeRow& row) { return tx::plan_event_cycles(row).value_or(0); }

// The multicast planner moves the sender later by a lead when a receiver's
// mux time is negative, and then that receiver's receive cycle is the slot's
// offset; without a lead the send begins at the offset itself.
std::uint64_t slot_offset(const tessal_compiler::LoweredExchangeGroup& group) {
  std::uint64_t offset = send_cycle(group.sender);
  for (const tx::ExchangeRow& receiver : group.receivers) offset = std::min(offset, receive_cycle(receiver, offset));
  return offset;
}

std::uint64_t group_end(const tessal_compiler::LoweredExchangeGroup& group) {
  std::uint64_t end = row_end(group.sender);
  for (const tx::ExchangeRow& receiver : group.receivers) end = std::max(end, row_end(receiver));
  return end;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TimelineGroup& group) { return debug_text::print(out, group); }
std::ostream& operator<<(std::ostream& out, const TimelineSlot& slot) { return debug_text::print(out, slot); }
std::ostream& operator<<(std::ostream& out, const ExchangeTimeline& timeline) {
  return debug_text::print(out, timeline);
}

ExchangeTimeline exchange_timeline(const tessal_compiler::LoweredExchangePhase& phase) {
  ExchangeTimeline timeline{phase.phase, phase.cost, {}};
  for (const tessal_compiler::LoweredExchangeEpoch& epoch : phase.epochs) {
    for (const tessal_compiler::LoweredExchangeGroup& group : epoch.groups) {
      const std::uint64_t start = slot_offset(group);
      if (timeline.slots.empty() || timeline.slots.back().start_cycle != start) {
        timeline.slots.push_back(TimelineSlot{start, start, {}});
      }
      TimelineSlot& slot = timeline.slots.back();
      const std::uint64_t end = group_end(group);
      slot.end_cycle = std::max(slot.end_cycle, end);
      slot.groups.push_back(
          TimelineGroup{group.source_tile, group.destination_tiles, group.tensor, group.bytes, end});
    }
  }
  return timeline;
}

}  // namespace tessal_report
