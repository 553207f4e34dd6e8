/*
 * Checks the four-byte little-endian helpers for words and floats. Each case is converted both
 * ways against one table: value to bytes, and bytes back to value.
 */
#include "tessal_support/little_endian.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

namespace {

using tessal_support::float_from_le_bytes;
using tessal_support::float_le_bytes;
using tessal_support::word_from_le_bytes;
using tessal_support::word_le_bytes;

using Bytes = std::array<std::uint8_t, 4>;

TEST(LittleEndianTest, WordsAreWrittenLeastSignificantByteFirstAndReadBack) {
  struct Case {
    std::uint32_t word;
    Bytes bytes;
  };
  // The low byte comes first: 0x04030201 becomes 01 02 03 04, and the top bit of 0x80000000 lands
  // in the last byte.
  const Case cases[] = {
      {0x04030201, {0x01, 0x02, 0x03, 0x04}},
      {0x000000FF, {0xFF, 0x00, 0x00, 0x00}},
      {0x80000000, {0x00, 0x00, 0x00, 0x80}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word_le_bytes(c.word), c.bytes) << std::hex << c.word;
    EXPECT_EQ(word_from_le_bytes(c.bytes), c.word) << std::hex << c.word;
  }
}

// Floats keep every bit, the sign of zero and a NaN's payload included.
TEST(LittleEndianTest, FloatsAreTheirBitPatternsInLittleEndianOrder) {
  struct Case {
    float value;
    Bytes bytes;
  };
  const Case cases[] = {
      {1.0F, {0x00, 0x00, 0x80, 0x3F}},
      {-0.0F, {0x00, 0x00, 0x00, 0x80}},
      {-2.5F, {0x00, 0x00, 0x20, 0xC0}},
      {std::numeric_limits<float>::denorm_min(), {0x01, 0x00, 0x00, 0x00}},
      {std::bit_cast<float>(std::uint32_t{0x7FC01234}), {0x34, 0x12, 0xC0, 0x7F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_le_bytes(c.value), c.bytes) << c.value;
    // Bit patterns are compared rather than floats, because -0.0 equals 0.0 and a NaN equals
    // nothing, so a value comparison would miss a lost sign or payload.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(float_from_le_bytes(c.bytes)), std::bit_cast<std::uint32_t>(c.value))
        << c.value;
  }
}

}  // namespace
