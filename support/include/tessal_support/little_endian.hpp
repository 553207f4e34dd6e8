#pragma once

// The byte order of everything Tessal writes as bytes: tile commands and host
// float data are little-endian 32-bit words, whatever the host's own order.

#include <array>
#include <bit>
#include <cstdint>

namespace tessal_support {

[[nodiscard]] constexpr std::array<std::uint8_t, 4> word_le_bytes(std::uint32_t word) noexcept {
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return std::bit_cast<std::array<std::uint8_t, 4>>(word);
}

[[nodiscard]] constexpr std::uint32_t word_from_le_bytes(std::array<std::uint8_t, 4> bytes) noexcept {
  const auto word = std::bit_cast<std::uint32_t>(bytes);
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(word);
  return word;
}

[[nodiscard]] constexpr std::array<std::uint8_t, 4> float_le_bytes(float value) noexcept {
  return word_le_bytes(std::bit_cast<std::uint32_t>(value));
}

[[nodiscard]] constexpr float float_from_le_bytes(std::array<std::uint8_t, 4> bytes) noexcept {
  return std::bit_cast<float>(word_from_le_bytes(bytes));
}

}  // namespace tessal_support
