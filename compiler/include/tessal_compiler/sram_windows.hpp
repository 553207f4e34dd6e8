#pragma once

// The two address windows of every tile's SRAM: exchange staging (receive
// buffers) below, tensors' home storage above.

#include <cstdint>

#include "tessal_exchange/instruction_words.hpp"

namespace tessal_compiler {

// A multicast receive row addresses 0x2000 words from the receive window base,
// so staging buffers must lie within [staging_window_base, staging_window_limit).
inline constexpr std::uint32_t staging_window_base = tessal_exchange::receive_window_base;
inline constexpr std::uint32_t staging_window_limit = staging_window_base + 0x2000 * 4;

// The home window by default starts where the staging window ends.
inline constexpr std::uint32_t default_home_window_base = staging_window_limit;
inline constexpr std::uint32_t default_home_window_limit = 0xe0000;

static_assert(staging_window_base == 0x50000 && staging_window_limit == 0x58000);

}  // namespace tessal_compiler
