#pragma once

// The exchange instruction words' fields and the fabric's timing, for the
// library's own use: the planner and the program builder decode and time
// words inline, where the public functions of instruction_words.hpp would be
// a call per word.

#include <cstdint>
#include <cstdlib>

#include "tessal_exchange/instruction_words.hpp"

namespace tessal_exchange::detail {

// Kind tests: each kind is recognised by a fixed pattern under a mask.
constexpr std::uint32_t delay_mask = 0xFFF80000;
constexpr std::uint32_t delay_pattern = 0x40A00000;
constexpr std::uint32_t pic_mask = 0xFC000000;
constexpr std::uint32_t pic_pattern = 0x60000000;
constexpr std::uint32_t xpic_pattern = 0x64000000;
constexpr std::uint32_t send_mask = 0xF8000000;
constexpr std::uint32_t send_off_pattern = 0x70000000;
constexpr std::uint32_t send_pattern = 0x78000000;
// A PIC delay carrying the receive mark (bits 14 and 16 of its `c` field).
constexpr std::uint32_t marked_pic_mask = pic_mask | receive_mark;
constexpr std::uint32_t marked_pic_pattern = pic_pattern | receive_mark;

// Field widths and positions.
constexpr std::uint32_t delay_cycles_mask = 0x7FFFF;  // bits 0-18
constexpr std::uint32_t pic_a_shift = 19;             // bits 19-25
constexpr std::uint32_t pic_a_mask = 0x7F;
constexpr std::uint32_t pic_b_shift = 18;
constexpr std::uint32_t pic_c_mask = 0x3FFFF;  // bits 0-17
constexpr std::uint32_t xpic_a_shift = 14;     // bits 14-25
constexpr std::uint32_t xpic_a_mask = 0xFFF;
constexpr std::uint32_t xpic_b_shift = 13;
constexpr std::uint32_t xpic_c_mask = 0x1FFF;  // bits 0-12
constexpr std::uint32_t send_count_shift = 21;  // bits 21-26
constexpr std::uint32_t send_count_mask = 0x3F;
constexpr std::uint32_t send_base_shift = 3;  // bits 3-20
constexpr std::uint32_t send_base_mask = 0x3FFFF;
constexpr std::uint32_t direction_mask = 0x7;  // bits 0-2
// The send-off splits its 12-bit count: low six bits at 21-26, high six at 14-19.
constexpr std::uint32_t send_off_high_shift = 14;
constexpr std::uint32_t send_off_base_mask = 0x7FF;  // bits 3-13

// The receive window holds 0x2000 words; the receiver row stores the word
// offset into it in bits 0-12 of the marked PIC delay.
constexpr std::uint32_t receive_offset_mask = 0x1FFF;

[[nodiscard]] constexpr bool is_delay(std::uint32_t word) { return (word & delay_mask) == delay_pattern; }
[[nodiscard]] constexpr bool is_pic(std::uint32_t word) { return (word & pic_mask) == pic_pattern; }
[[nodiscard]] constexpr bool is_xpic(std::uint32_t word) { return (word & pic_mask) == xpic_pattern; }
[[nodiscard]] constexpr bool is_send_off(std::uint32_t word) { return (word & send_mask) == send_off_pattern; }
[[nodiscard]] constexpr bool is_send(std::uint32_t word) { return (word & send_mask) == send_pattern; }

[[nodiscard]] constexpr std::uint32_t replace_field(std::uint32_t word, std::uint32_t mask, std::uint32_t shift,
                                                    std::uint32_t value) {
  return (word & ~(mask << shift)) | ((value & mask) << shift);
}

[[nodiscard]] constexpr std::uint32_t encode_delay(std::uint32_t cycles) {
  return delay_pattern | (cycles & delay_cycles_mask);
}

[[nodiscard]] constexpr std::uint32_t encode_delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return pic_pattern | ((a & pic_a_mask) << pic_a_shift) | ((b & 1U) << pic_b_shift) | (c & pic_c_mask);
}

[[nodiscard]] constexpr std::uint32_t encode_delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return xpic_pattern | ((a & xpic_a_mask) << xpic_a_shift) | ((b & 1U) << xpic_b_shift) | (c & xpic_c_mask);
}

// `advance` when `kind` holds, else 0.
[[nodiscard]] constexpr std::uint32_t advance_if(bool kind, std::uint32_t advance) {
  return advance & (0U - static_cast<std::uint32_t>(kind));
}

// The cycles an instruction advances its tile's time by; 0 for the entry and
// return words and for words that are no timed event. The kinds exclude one
// another, so each kind's advance is worked out and all but the word's own
// masked off: rows mix kinds word by word, which branches would guess badly.
[[nodiscard]] constexpr std::uint32_t advance_of(std::uint32_t instruction) {
  const std::uint32_t send_off_count =
      (((instruction >> send_off_high_shift) & 0x3F) << 6) | ((instruction >> send_count_shift) & 0x3F);
  return advance_if(is_delay(instruction), (instruction & delay_cycles_mask) + 1) |
         advance_if(is_pic(instruction), ((instruction >> pic_a_shift) & pic_a_mask) + 1) |
         advance_if(is_xpic(instruction), ((instruction >> xpic_a_shift) & xpic_a_mask) + 1) |
         advance_if(is_send_off(instruction), send_off_count + 1) |
         advance_if(is_send(instruction), ((instruction >> send_count_shift) & send_count_mask) + 1);
}

// The fields of a physical tile number that the fabric's timing reads.
struct TilePosition {
  std::int32_t column_group;    // bits 2-5
  std::int32_t side;            // bit 5
  std::int32_t column_parity;   // bit 0
  std::int32_t lane;            // bit 1
  std::int32_t row;             // bits 6-10
  std::int32_t folded;          // column group folded about the middle: 0..7
  std::int32_t column_in_side;  // bits 2-4
};

[[nodiscard]] constexpr TilePosition position_of(std::uint16_t physical) {
  const std::int32_t p = physical;
  const std::int32_t group = (p >> 2) & 15;
  return TilePosition{
      .column_group = group,
      .side = (p >> 5) & 1,
      .column_parity = p & 1,
      .lane = (p >> 1) & 1,
      .row = (p >> 6) & 31,
      .folded = group <= 7 ? group : 15 - group,
      .column_in_side = (p >> 2) & 7,
  };
}

[[nodiscard]] constexpr std::int32_t displacement_between(const TilePosition& source, const TilePosition& destination) {
  // The final hop depends on the destination's lane and on whether its
  // column parity matches its side.
  const bool parity_matches_side = destination.side == destination.column_parity;
  std::int32_t last_hop = 0;
  if (destination.lane == 0) {
    last_hop = parity_matches_side ? 1 : 5;
  } else {
    last_hop = parity_matches_side ? 2 : 4;
  }
  return 6 * (destination.folded - (source.folded + (source.side ^ source.column_parity))) + last_hop;
}

// The cycle, relative to the sender's send, at which a receiver's mux must
// select the sender's data.
[[nodiscard]] constexpr std::int32_t mux_time_between(const TilePosition& s, const TilePosition& d) {
  const std::int32_t side_term = s.side == d.side ? s.column_in_side + 1 : 16 - s.column_in_side;
  const std::int32_t displacement = displacement_between(s, d);
  return 8 * s.side + 3 - d.column_group + 4 * s.folded - 4 * d.folded + side_term + 2 * (s.row - d.row) +
         (displacement < 0 ? -displacement : displacement) - 34;
}

}  // namespace tessal_exchange::detail
