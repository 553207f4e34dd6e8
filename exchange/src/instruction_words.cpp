/*
 * Public wrappers over the inline encoders and timing of instruction_fields.hpp, plus checks and
 * patches on whole exchange rows. The encoders build delay, PIC, XPIC and send words.
 * instruction_advance and plan_event_cycles time single words and whole rows.
 * set_instruction_advance rewrites the timing field of a scheduled event. The two patch functions
 * write a memory address into the first matching word of a row. Failures come back as
 * ExchangeError values.
 */
#include "tessal_exchange/instruction_words.hpp"

#include <limits>

#include "instruction_fields.hpp"

namespace tessal_exchange {

using namespace detail;

std::uint32_t delay(std::uint32_t cycles) { return encode_delay(cycles); }

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) { return encode_delay_pic(a, b, c); }

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) { return encode_delay_xpic(a, b, c); }

// Unlike encode_send, this masks each operand to its field instead of checking it. count_minus_one
// keeps its low twelve bits, split as six low at bits 21-26 and six high at 14-19; for example,
// 100 gives low 36 and high 1.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  const std::uint32_t low_count = count_minus_one & 0x3F;
  const std::uint32_t high_count = (count_minus_one >> 6) & 0x3F;
  return send_off_pattern | (low_count << send_count_shift) | (high_count << send_off_high_shift) |
         ((base_word & send_off_base_mask) << send_base_shift) | (direction & direction_mask);
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) {
  // Each operand must fit its field unshifted, so the OR below needs no masks; a count_minus_one
  // of 63 fits and 64 fails.
  if (count_minus_one > send_count_mask || direction > direction_mask || base_word > send_base_mask) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return send_pattern | (count_minus_one << send_count_shift) | (base_word << send_base_shift) | direction;
}

std::uint32_t instruction_advance(std::uint32_t instruction) { return advance_of(instruction); }

// Stores advance - 1 in whichever timing field the word's kind has. An advance of 0 has no
// encoding, and a word of no timed kind fails.
std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t cycles_minus_one = advance - 1;
  if (is_delay(instruction)) {
    if (cycles_minus_one > delay_cycles_mask) {
      return std::unexpected(ExchangeError::schedule("delay advance overflow"));
    }
    instruction = replace_field(instruction, delay_cycles_mask, 0, cycles_minus_one);
    return {};
  }
  if (is_pic(instruction)) {
    if (cycles_minus_one > pic_a_mask) {
      return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
    }
    instruction = replace_field(instruction, pic_a_mask, pic_a_shift, cycles_minus_one);
    return {};
  }
  if (is_xpic(instruction)) {
    if (cycles_minus_one > xpic_a_mask) {
      return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
    }
    instruction = replace_field(instruction, xpic_a_mask, xpic_a_shift, cycles_minus_one);
    return {};
  }
  return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > max_word_count) return std::unexpected(ExchangeError::count(count));
  return {};
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
  // Summed in 64 bits so that the check after each word catches the total passing 32 bits before
  // it could wrap.
  std::uint64_t total = 0;
  for (const std::uint32_t word : row) {
    total += instruction_advance(word);
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    }
  }
  return static_cast<std::uint32_t>(total);
}

std::int32_t route_displacement(std::uint16_t source, std::uint16_t destination) {
  return displacement_between(position_of(source), position_of(destination));
}

std::int32_t time_to_mux(std::uint16_t source, std::uint16_t destination) {
  return mux_time_between(position_of(source), position_of(destination));
}

std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address) {
  // Send words hold a word address, so the byte address must be a multiple of four. Only the row's
  // first send word is patched, and a row with none fails.
  const std::uint32_t word_address = byte_address / 4;
  if (byte_address % 4 != 0 || word_address > send_base_mask) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  for (std::uint32_t& word : row) {
    if (is_send(word)) {
      word = replace_field(word, send_base_mask, send_base_shift, word_address);
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

std::expected<void, ExchangeError> patch_multicast_receiver_address(ExchangeRow& row, std::uint32_t byte_address) {
  if (byte_address < receive_window_base || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  // The marked PIC delay holds an offset in words from the receive window base; for example, base
  // + 8 bytes stores 2.
  const std::uint32_t offset = (byte_address - receive_window_base) / 4;
  if (offset > receive_offset_mask) return std::unexpected(ExchangeError::address(byte_address));
  for (std::uint32_t& word : row) {
    if ((word & marked_pic_mask) == marked_pic_pattern) {
      word = replace_field(word, receive_offset_mask, 0, offset);
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

}  // namespace tessal_exchange
