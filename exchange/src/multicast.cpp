#include "tessal_exchange/multicast.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "instruction_fields.hpp"
#include "tessal_exchange/topology.hpp"
#include "tessal_support/debug_text.hpp"
#include "tessal_support/logging.hpp"

namespace tessal_exchange {

namespace debug_text = tessal_support::debug_text;
namespace logging = tessal_support::logging;

namespace {

// Start and receive cycles must fit the 12-bit advance of an XPIC delay.
constexpr std::int64_t last_exchange_cycle = 4095;
// Multicast sends leave the sender in this direction.
constexpr std::uint32_t multicast_direction = 3;
// Words carried by one send; the rest go in a send-off.
constexpr std::uint32_t words_per_send = 64;
// A sender row lasts at least this many cycles; shorter sends get a tail delay.
constexpr std::uint32_t shortest_sender_row = 6;
// The c field of a receiver row's data XPIC delays.
constexpr std::uint32_t receive_port = 1600;

// `count` values that stay inside the object up to N and go to the heap
// beyond, so that planning a multicast on any board up to the common sizes
// allocates nothing beyond the plan itself. Neither part is cleared.
template <class T, std::size_t N>
class InlineBuffer {
 public:
  explicit InlineBuffer(std::size_t count) {
    if (count > inline_values_.size()) {
      heap_values_.resize(count);
      values_ = heap_values_.data();
    }
  }
  InlineBuffer(const InlineBuffer&) = delete;
  InlineBuffer& operator=(const InlineBuffer&) = delete;

  [[nodiscard]] T* data() noexcept { return values_; }

 private:
  std::array<T, N> inline_values_;
  std::vector<T> heap_values_;
  T* values_ = inline_values_.data();
};

// The logical tiles already taking part in one multicast, as a bitmap over the
// topology's logical numbers. Boards of up to 2048 tiles use the inline words.
class TileSet {
 public:
  explicit TileSet(std::uint64_t tile_count) : words_(word_count(tile_count)) {
    // Only the words the board needs are cleared, not the whole inline array.
    std::fill_n(words_.data(), word_count(tile_count), 0);
  }

  // Adds `logical`, which must be below the tile count; false when it was
  // already in the set.
  bool insert(std::uint16_t logical) {
    std::uint64_t& word = words_.data()[logical / 64U];
    const std::uint64_t bit = std::uint64_t{1} << (logical % 64U);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }

 private:
  [[nodiscard]] static std::size_t word_count(std::uint64_t tile_count) {
    return static_cast<std::size_t>((std::min<std::uint64_t>(tile_count, std::uint64_t{1} << 16) + 63) / 64);
  }

  InlineBuffer<std::uint64_t, 32> words_;
};

// Each receiver's mux time, found while the receiver set is checked and read
// back once the start is known, written before it is read. Up to 2048
// receivers fit the inline words.
using MuxTimes = InlineBuffer<std::int32_t, 2048>;

// Entry word, optional lead delay so the send begins at `start`, the send (and
// a send-off for the words beyond the first 64), a tail delay that brings
// short rows up to six cycles, and the return word; zeros after it.
[[nodiscard]] std::expected<void, ExchangeError> write_sender_row(ExchangeRow& row, std::uint32_t start,
                                                                  std::uint32_t count) {
  auto send = encode_send(std::min(count, words_per_send) - 1, multicast_direction, 0);
  if (!send) return std::unexpected(send.error());
  row = ExchangeRow{};
  std::size_t next = 0;
  row[next++] = entry_word;
  if (start >= 1) row[next++] = detail::encode_delay(start - 1);
  row[next++] = *send;
  if (count > words_per_send) row[next++] = send_off(count - words_per_send - 1, multicast_direction, 0);
  if (start + count < shortest_sender_row) row[next++] = detail::encode_delay(shortest_sender_row - 1 - start - count);
  row[next] = return_word;
  return {};
}

// Waits until `receive` for the data from `sender_physical`, receives `count`
// words into the receive window (the marked PIC delay) and waits out the
// fabric's latency. `row_term` is twice the receiver's tile row. Written into
// a row of zeros where it stands in the plan: a row assembled aside is written
// word by word and read back whole, which the processor cannot forward.
void write_receiver_row(ExchangeRow& row, std::uint32_t receive, std::uint32_t row_term,
                        std::uint32_t sender_physical, std::uint32_t count) {
  row[0] = entry_word;
  row[1] = detail::encode_delay_xpic(receive, 0, sender_physical);
  if (count <= 51) {
    row[2] = detail::encode_delay_xpic(count - 1, 0, receive_port);
    row[3] = detail::encode_delay_pic(51 - count + row_term, 0, 0) | receive_mark;
    row[4] = detail::encode_delay(count + 4);
  } else if (count == 52) {
    row[2] = detail::encode_delay_pic(row_term + 50, 0, 0) | receive_mark;
    row[3] = detail::encode_delay_xpic(0, 0, receive_port);
    row[4] = detail::encode_delay(56);
  } else {
    row[2] = detail::encode_delay_pic(row_term + 51, 0, 0) | receive_mark;
    row[3] = detail::encode_delay_xpic(count - 53, 0, receive_port);
    row[4] = detail::encode_delay(56);
  }
  row[5] = return_word;
}

}  // namespace

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender_logical,
                                                                std::span<const std::uint16_t> receivers,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  MulticastPlan plan;
  if (auto planned = multicast_into(sender_logical, receivers, count, schedule_offset, plan.sender, plan.receivers);
      !planned) {
    return std::unexpected(planned.error());
  }
  return plan;
}

std::expected<void, ExchangeError> Topology::multicast_into(std::uint16_t sender_logical,
                                                            std::span<const std::uint16_t> receivers,
                                                            std::uint32_t count, std::uint32_t schedule_offset,
                                                            ExchangeRow& sender,
                                                            std::vector<ExchangeRow>& receiver_rows) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto physical_sender = physical(sender_logical);
  if (!physical_sender) return std::unexpected(physical_sender.error());
  if (receivers.empty()) return std::unexpected(ExchangeError::receiver_set());
  // Held at full width: the receiver rows read it once per row.
  const std::uint32_t sender_physical = *physical_sender;

  // One pass checks the receiver set and finds the earliest and latest mux
  // times, so that every failure is known before the plan is built.
  TileSet used(tile_count());
  used.insert(sender_logical);
  const detail::TilePosition sender_position = detail::position_of(*physical_sender);
  std::int64_t earliest_mux = std::numeric_limits<std::int32_t>::max();
  std::int64_t latest_mux = std::numeric_limits<std::int32_t>::min();
  MuxTimes mux_time_buffer(receivers.size());
  std::int32_t* const mux_times = mux_time_buffer.data();
  for (std::size_t position = 0; position < receivers.size(); ++position) {
    const std::uint16_t receiver = receivers[position];
    if (receiver >= logical_to_physical.size() || !used.insert(receiver)) {
      return std::unexpected(ExchangeError::receiver_set());
    }
    const std::int32_t mux =
        detail::mux_time_between(sender_position, detail::position_of(logical_to_physical[receiver]));
    mux_times[position] = mux;
    earliest_mux = std::min<std::int64_t>(earliest_mux, mux);
    latest_mux = std::max<std::int64_t>(latest_mux, mux);
  }

  // The sender starts late enough that no receiver acts before the offset.
  const std::int64_t lead = std::max<std::int64_t>(-earliest_mux, 0);
  const std::int64_t start = lead + schedule_offset;
  if (start > last_exchange_cycle) return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  if (start + latest_mux > last_exchange_cycle) {
    return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
  }

  if (auto written = write_sender_row(sender, static_cast<std::uint32_t>(start), count); !written) {
    return std::unexpected(written.error());
  }
  receiver_rows.clear();
  receiver_rows.reserve(receivers.size());
  for (std::size_t position = 0; position < receivers.size(); ++position) {
    const std::uint16_t receiver_physical = logical_to_physical[receivers[position]];
    // Never negative: start is at least minus the earliest mux time.
    const auto receive = static_cast<std::uint32_t>(start + mux_times[position]);
    const std::uint32_t row_term = 2U * (receiver_physical / 64U);
    write_receiver_row(receiver_rows.emplace_back(), receive, row_term, sender_physical, count);
  }

  logging::emit(logging::Level::Debug, "tessal_exchange", "assembled multicast exchange",
                logging::field("sender_logical", sender_logical),
                logging::field("receivers", static_cast<std::uint64_t>(receiver_rows.size())),
                logging::field("count", count), logging::field("schedule_offset", schedule_offset));
  return {};
}

std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan) {
  return debug_text::print(out, plan);
}

}  // namespace tessal_exchange
