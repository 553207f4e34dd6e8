/*
 * Tests decode_utf8. It reads only the sequence at the start of a text and reports its length in
 * bytes and its code point, with length 0 for empty or invalid input.
 */
#include "tessal_support/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using tessal_support::decode_utf8;

// code_point is checked only for accepted sequences; the refused cases set it to 0 just to fill
// the struct.
struct Case {
  const char* what;
  std::string_view text;
  std::size_t length;
  std::uint32_t code_point;
};

TEST(DecodeUtf8, TakesTheSequenceTheTextStartsWith) {
  // Trailing bytes, such as the b of "ab" and the x after the two-byte form, must not count in the
  // length. 0xD7FF and 0x10FFFF are the edges next to the ranges refused below.
  const Case cases[] = {
      {"ASCII, the rest left alone", "ab", 1, 'a'},
      {"two bytes", "\xC3\xA9x", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"the last before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"the last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
  };
  for (const Case& c : cases) {
    const auto sequence = decode_utf8(c.text);
    EXPECT_EQ(sequence.length, c.length) << c.what;
    EXPECT_EQ(sequence.code_point, c.code_point) << c.what;
  }
}

TEST(DecodeUtf8, RefusesWhatRfc3629Forbids) {
  const Case cases[] = {
      {"nothing", "", 0, 0},
      {"a lone continuation byte", "\x80", 0, 0},
      {"an overlong two-byte form", "\xC0\xAF", 0, 0},
      {"an overlong three-byte form", "\xE0\x80\xAF", 0, 0},
      {"an overlong four-byte form", "\xF0\x80\x80\xAF", 0, 0},
      {"a surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"a lead byte no sequence has", "\xF8\x88\x80\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"a continuation that is none", "\xE2\x28\xA1", 0, 0},
  };
  // Only the length is checked for the refused cases; 0 is the sole signal of rejection.
  for (const Case& c : cases) EXPECT_EQ(decode_utf8(c.text).length, 0u) << c.what;
}

}  // namespace
