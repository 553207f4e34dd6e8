#include "tessal_json/json_balance.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessal_json {

namespace {

// The text is looked at in blocks of 64 bytes, one bit per byte.
constexpr std::size_t block_size = 64;

struct BlockMasks {
  std::uint64_t quotes = 0;
  std::uint64_t backslashes = 0;
  std::uint64_t brackets = 0;
};

BlockMasks block_masks(const char* bytes) {
  BlockMasks masks;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Clearing bit 5 folds '{' into '[' and '}' into ']', and no other byte into either.
  const __m128i fold = _mm_set1_epi8(static_cast<char>(0xDF));
  const __m128i opening = _mm_set1_epi8('[');
  const __m128i closing = _mm_set1_epi8(']');
  const auto bits = [](__m128i matches, std::size_t part) {
    return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(matches))} << (16 * part);
  };
  for (std::size_t part = 0; part < block_size / 16; ++part) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    const __m128i folded = _mm_and_si128(chunk, fold);
    masks.quotes |= bits(_mm_cmpeq_epi8(chunk, quote), part);
    masks.backslashes |= bits(_mm_cmpeq_epi8(chunk, backslash), part);
    masks.brackets |= bits(_mm_or_si128(_mm_cmpeq_epi8(folded, opening), _mm_cmpeq_epi8(folded, closing)), part);
  }
#else
  for (std::size_t index = 0; index < block_size; ++index) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    switch (bytes[index]) {
      case '"': masks.quotes |= bit; break;
      case '\\': masks.backslashes |= bit; break;
      case '{':
      case '}':
      case '[':
      case ']': masks.brackets |= bit; break;
      default: break;
    }
  }
#endif
  return masks;
}

// Bit i set when an odd number of the bits 0 to i of `bits` are set.
std::uint64_t prefix_parity(std::uint64_t bits) {
  for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}

}  // namespace

std::size_t balanced_end(std::string_view text, std::size_t at) {
  std::string awaited;  // the closing brackets awaited, innermost last
  bool in_string = false;
  bool escaped = false;  // in a string, the byte before escapes this one
  std::size_t end = std::string_view::npos;
  // A bracket outside strings; false once the value has ended (`end` is set) or broken.
  const auto bracket = [&](std::size_t position) {
    const char c = text[position];
    if (c == '{' || c == '[') {
      awaited.push_back(c == '{' ? '}' : ']');
      return true;
    }
    if (awaited.empty() || awaited.back() != c) return false;
    awaited.pop_back();
    if (!awaited.empty()) return true;
    end = position + 1;
    return false;
  };
  std::size_t position = at;
  while (position < text.size()) {
    if (text.size() - position >= block_size && !escaped) {
      const BlockMasks masks = block_masks(text.data() + position);
      // Without backslashes every quote opens or closes a string, so the
      // parity of the quotes up to a byte says whether it is in one.
      if (masks.backslashes == 0) {
        const std::uint64_t in_strings = prefix_parity(masks.quotes) ^ (std::uint64_t{0} - std::uint64_t{in_string});
        in_string = (in_strings >> 63) != 0;
        for (std::uint64_t brackets = masks.brackets & ~in_strings; brackets != 0; brackets &= brackets - 1) {
          if (!bracket(position + static_cast<std::size_t>(std::countr_zero(brackets)))) return end;
        }
        position += block_size;
        continue;
      }
    }
    // A block with backslashes, or the text's last bytes, one byte at a time.
    const std::size_t stop = std::min(text.size(), position + block_size);
    for (; position < stop; ++position) {
      const char c = text[position];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[' || c == '}' || c == ']') {
        if (!bracket(position)) return end;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace tessal_json
