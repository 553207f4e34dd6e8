// The exchange library on arbitrary arguments: the bytes are a little program
// of multicast plans on the board, address patches, raw rows and program
// builds, each step taking its arguments from the bytes that follow it.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "tessal_exchange/tessal_exchange.hpp"

namespace te = tessal_exchange;

namespace {

// Reads little-endian values from the input; past its end every value is 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool empty() const { return at_ == size_; }

  template <class T>
  T next() {
    std::array<std::uint8_t, sizeof(T)> bytes{};
    const std::size_t count = std::min(sizeof(T), size_ - at_);
    if (count != 0) std::memcpy(bytes.data(), data_ + at_, count);
    at_ += count;
    T value = 0;
    for (std::size_t index = sizeof(T); index-- > 0;) value = static_cast<T>((value << 8) | bytes[index]);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const te::Topology board = te::Topology::m917();
  Bytes in(data, size);
  te::PlanProgramBuilder builder;
  std::vector<te::ExchangeRow> rows;  // every row planned or read so far

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.next<std::uint8_t>() % 6) {
      case 0: {  // a multicast plan
        const auto sender = in.next<std::uint16_t>();
        std::vector<std::uint16_t> receivers(in.next<std::uint8_t>() % 24);
        for (std::uint16_t& receiver : receivers) receiver = in.next<std::uint16_t>();
        const auto count = in.next<std::uint16_t>();
        const auto offset = in.next<std::uint16_t>();
        const auto plan = board.multicast(sender, receivers, count, offset);
        if (!plan) break;
        tessal_fuzz::require(plan->receivers.size() == receivers.size(), "one receiver row per receiver");
        rows.push_back(plan->sender);
        rows.insert(rows.end(), plan->receivers.begin(), plan->receivers.end());
        break;
      }
      case 1: {  // a raw row
        te::ExchangeRow row{};
        for (std::uint32_t& word : row) word = in.next<std::uint32_t>();
        rows.push_back(row);
        break;
      }
      case 2:  // a row appended to the program
        if (!rows.empty()) static_cast<void>(builder.append_scheduled_row(rows[in.next<std::uint8_t>() % rows.size()]));
        break;
      case 3:  // a sender address patched in
        if (!rows.empty()) {
          te::ExchangeRow& row = rows[in.next<std::uint8_t>() % rows.size()];
          static_cast<void>(te::patch_sender_address(row, in.next<std::uint32_t>()));
        }
        break;
      case 4:  // a receiver address patched in
        if (!rows.empty()) {
          te::ExchangeRow& row = rows[in.next<std::uint8_t>() % rows.size()];
          static_cast<void>(te::patch_multicast_receiver_address(row, in.next<std::uint32_t>()));
        }
        break;
      default:  // the cycles of a row's events
        if (!rows.empty()) static_cast<void>(te::plan_event_cycles(rows[in.next<std::uint8_t>() % rows.size()]));
        break;
    }
  }

  // A finished program ends exactly at the horizon.
  const std::uint32_t events = builder.event_cycles;
  const auto horizon = in.next<std::uint32_t>();
  const auto program = std::move(builder).finish(horizon);
  if (program) {
    tessal_fuzz::require(horizon >= events, "a program ends no earlier than its events");
    tessal_fuzz::require(program->front() == te::entry_word && program->back() == te::return_word,
                         "a program opens with the entry word and closes with the return word");
    const auto cycles = te::plan_event_cycles(std::span(*program).subspan(1, program->size() - 2));
    tessal_fuzz::require(cycles && *cycles == horizon, "a program's events last until its horizon");
  }
  return 0;
}
