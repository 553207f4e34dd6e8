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

// The end of every tile's SRAM: no window reaches past it.
inline constexpr std::uint32_t tile_sram_end = 0xe0000;

// The tiles of the board.
inline constexpr std::uint16_t board_tile_count = 1472;

// The home window by default starts where the staging window ends and takes
// the rest of the SRAM.
inline constexpr std::uint32_t default_home_window_base = staging_window_limit;
inline constexpr std::uint32_t default_home_window_limit = tile_sram_end;

static_assert(staging_window_base == 0x50000 && staging_window_limit == 0x58000);

}  // namespace tessal_compiler
