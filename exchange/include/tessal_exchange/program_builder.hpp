#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <type_traits>
#include <vector>

#include "tessal_support/description.hpp"

#include "tessal_exchange/instruction_words.hpp"

namespace tessal_exchange {

// One row's body: the words between its entry and return words.
struct RowBody {
  std::array<std::uint32_t, 8> words{};  // the body is words[0 .. size); the rest is not part of it
  std::uint32_t size = 0;
};

// Writes to `body` the body of `row`, timed from cycle 0, as it goes on a
// program whose events take `event_cycles` cycles: its first timed event
// waits only for what is left of the time it was planned to wait. Gives the
// program's event cycles with the body appended. Fails on a row without its
// entry or return word, on a first event planned before the program's events
// end, and on a horizon past 32 bits; `body` is then unspecified.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> schedule_row_body(const ExchangeRow& row,
                                                                            std::uint32_t event_cycles, RowBody& body);

// The longest advance one delay word can hold (its 19-bit field plus one).
inline constexpr std::uint32_t longest_delay = 0x80000;

// Closes a program whose events take `event_cycles` cycles so that it ends
// exactly at `horizon`: gives `emit` the delays that fill the time between,
// then the return word. Fails, giving nothing, when the horizon comes first.
template <class Emit>
[[nodiscard]] std::expected<void, ExchangeError> close_program(std::uint32_t event_cycles, std::uint32_t horizon,
                                                               Emit&& emit) {
  if (horizon < event_cycles) return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  std::uint32_t fill = horizon - event_cycles;
  for (; fill > longest_delay; fill -= longest_delay) emit(delay(longest_delay - 1));
  if (fill > 0) emit(delay(fill - 1));
  emit(return_word);
  return {};
}

// Merges the exchange rows of one tile, each timed from cycle 0, into one
// program whose events keep their planned cycles, closed at a common horizon.
struct PlanProgramBuilder {
  std::vector<std::uint32_t> words{entry_word};
  std::uint32_t event_cycles = 0;

  [[nodiscard]] std::expected<void, ExchangeError> append_scheduled_row(const ExchangeRow& row);
  // Consumes the builder: the finished program ends exactly at `horizon`.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish(std::uint32_t horizon) &&;

  friend bool operator==(const PlanProgramBuilder&, const PlanProgramBuilder&) = default;
};

constexpr auto describe(std::type_identity<PlanProgramBuilder>) {
  namespace d = tessal_support::description;
  return d::record("PlanProgramBuilder", d::field("words", &PlanProgramBuilder::words),
                   d::field("event_cycles", &PlanProgramBuilder::event_cycles));
}

std::ostream& operator<<(std::ostream& out, const PlanProgramBuilder& builder);

}  // namespace tessal_exchange
