#pragma once

// UTF-8 as RFC 3629 allows it: no overlong forms, no surrogates, nothing past
// U+10FFFF. Names in graphs and models come from users and files, so every
// writer of text checks what it passes on.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessal_support {

struct Utf8Sequence {
  std::size_t length = 0;  // 0 when `text` starts with no well-formed sequence
  std::uint32_t code_point = 0;
};

// The well-formed sequence `text` starts with, one byte for ASCII.
[[nodiscard]] constexpr Utf8Sequence decode_utf8(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  Utf8Sequence sequence;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    sequence = {2, lead & 0x1Fu};
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    sequence = {3, lead & 0x0Fu};
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    sequence = {4, lead & 0x07u};
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {};
  }
  if (text.size() < sequence.length) return {};
  for (std::size_t index = 1; index < sequence.length; ++index) {
    const unsigned char next = byte(index);
    if (next < (index == 1 ? low : 0x80) || next > (index == 1 ? high : 0xBF)) return {};
    sequence.code_point = (sequence.code_point << 6) | (next & 0x3Fu);
  }
  return sequence;
}

}  // namespace tessal_support
