#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <type_traits>
#include <vector>

#include "tessal_compiler/schedule.hpp"

namespace tessal_compiler {

// One fixed-width tile command: word 0 is the kind (1 exchange, 2 compute, 255 end).
struct EncodedTileCommand {
  std::array<std::uint32_t, 8> words{};

  // The 32-byte little-endian form.
  [[nodiscard]] std::array<std::uint8_t, 32> to_le_bytes() const;

  friend bool operator==(const EncodedTileCommand&, const EncodedTileCommand&) = default;
};

constexpr auto describe(std::type_identity<EncodedTileCommand>) {
  namespace d = tessal_support::description;
  return d::record("EncodedTileCommand", d::field("words", &EncodedTileCommand::words));
}

std::ostream& operator<<(std::ostream& out, const EncodedTileCommand& command);

// The commands of every tile 0 to tile_count - 1, as Schedule::tile_commands
// gives them one tile at a time, from one walk over the phases. Commands of
// tiles at or above tile_count belong to no list.
[[nodiscard]] std::vector<std::vector<EncodedTileCommand>> all_tile_commands(const Schedule& schedule);

}  // namespace tessal_compiler
