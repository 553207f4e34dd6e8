#include "tessal_exchange/program_builder.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "instruction_fields.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_exchange {

std::expected<std::uint32_t, ExchangeError> schedule_row_body(const ExchangeRow& row, std::uint32_t event_cycles,
                                                              RowBody& body) {
  if (row[0] != entry_word) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  const auto row_return = std::find(row.begin() + 1, row.end(), return_word);
  if (row_return == row.end()) return std::unexpected(ExchangeError::schedule("exchange row return"));

  // All eight words after the entry are copied, whatever the body's length,
  // so that the copy is the same few moves for every row.
  std::copy(row.begin() + 1, row.end(), body.words.begin());
  body.size = static_cast<std::uint32_t>(row_return - row.begin() - 1);
  const std::span<std::uint32_t> words(body.words.data(), body.size);

  if (event_cycles != 0) {
    // The row was timed from cycle 0; its first event must wait only for what
    // is left after the cycles the program already takes.
    const auto first_timed =
        std::find_if(words.begin(), words.end(), [](std::uint32_t word) { return detail::advance_of(word) != 0; });
    if (first_timed == words.end()) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t advance = detail::advance_of(*first_timed);
    if (advance <= event_cycles) return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    if (auto shortened = set_instruction_advance(*first_timed, advance - event_cycles); !shortened) {
      return std::unexpected(shortened.error());
    }
  }

  // `event_cycles` is the total advance of the program so far, so the new
  // total is the old one plus the body's; summing only the body keeps
  // appends linear.
  std::uint64_t total = event_cycles;
  for (const std::uint32_t word : words) total += detail::advance_of(word);
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  return static_cast<std::uint32_t>(total);
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  // Worked on aside, so that a failure leaves the builder as it was.
  RowBody body;
  const auto cycles = schedule_row_body(row, event_cycles, body);
  if (!cycles) return std::unexpected(cycles.error());
  words.insert(words.end(), body.words.begin(), body.words.begin() + body.size);
  event_cycles = *cycles;
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon >= event_cycles) words.reserve(words.size() + (horizon - event_cycles) / longest_delay + 2);
  const auto closed =
      close_program(event_cycles, horizon, [this](std::uint32_t word) { words.push_back(word); });
  if (!closed) return std::unexpected(closed.error());
  return std::move(words);
}

std::ostream& operator<<(std::ostream& out, const PlanProgramBuilder& builder) {
  return tessal_support::debug_text::print(out, builder);
}

}  // namespace tessal_exchange
