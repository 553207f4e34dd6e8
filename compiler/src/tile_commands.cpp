#include "tessal_compiler/tile_commands.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "prefetch.hpp"
#include "tessal_support/debug_text.hpp"
#include "tessal_support/little_endian.hpp"

namespace tessal_compiler {

namespace {

constexpr std::uint32_t exchange_kind = 1;
constexpr std::uint32_t compute_kind = 2;
constexpr std::uint32_t end_kind = 255;
// Words 5 to 7 carry the first inputs; word 4 always holds the full count.
constexpr std::size_t encoded_inputs = 3;

constexpr EncodedTileCommand end_command{{end_kind, 0, 0, 0, 0, 0, 0, 0}};

// Indexes and counts are 64-bit in the schedule; a command keeps their low 32 bits.
[[nodiscard]] constexpr std::uint32_t low_word(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

[[nodiscard]] EncodedTileCommand exchange_command(std::uint32_t phase, const Transfer& transfer) {
  return {{exchange_kind, phase, transfer.source_tile, transfer.destination_tile, low_word(transfer.tensor.index),
           transfer.bytes, 0, 0}};
}

[[nodiscard]] EncodedTileCommand compute_command(std::uint32_t phase, OpId op, const KernelCommand& command) {
  EncodedTileCommand encoded{{compute_kind, phase, low_word(op.index), low_word(command.output.index),
                              low_word(command.inputs.size()), 0, 0, 0}};
  for (std::size_t i = 0; i < command.inputs.size() && i < encoded_inputs; ++i) {
    encoded.words[5 + i] = low_word(command.inputs[i].index);
  }
  return encoded;
}

// Calls `visit(tile, command)` for every command of the schedule, phase by
// phase and in list order within a phase. A transfer is one command for its
// source and one for its destination, or a single one when they are the same
// tile.
template <class Visit>
void for_each_command(const Schedule& schedule, Visit&& visit) {
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const std::uint32_t phase = low_word(p);
    if (const Phase::Exchange* exchange = schedule.phases[p].exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        const EncodedTileCommand command = exchange_command(phase, transfer);
        visit(transfer.source_tile, command);
        if (transfer.destination_tile != transfer.source_tile) visit(transfer.destination_tile, command);
      }
    } else if (const Phase::Compute* compute = schedule.phases[p].compute()) {
      const std::span<const KernelCommand> commands = compute->commands;
      for (std::size_t position = 0; position < commands.size(); ++position) {
        detail::prefetch_front_for_read(commands, position, 8);
        visit(commands[position].tile, compute_command(phase, compute->op, commands[position]));
      }
    }
  }
}

}  // namespace

std::expected<std::vector<EncodedTileCommand>, CompileError> Schedule::tile_commands(std::uint16_t tile) const {
  if (tile >= tile_count) {
    return std::unexpected(CompileError::graph("tile " + std::to_string(tile) + " is out of range"));
  }
  std::vector<EncodedTileCommand> commands;
  for_each_command(*this, [&](std::uint16_t owner, const EncodedTileCommand& command) {
    if (owner == tile) commands.push_back(command);
  });
  commands.push_back(end_command);
  return commands;
}

std::vector<std::vector<EncodedTileCommand>> all_tile_commands(const Schedule& schedule) {
  // Counted first, so every tile's list is allocated once at its final size.
  std::vector<std::size_t> counts(schedule.tile_count, 1);
  for_each_command(schedule, [&](std::uint16_t tile, const EncodedTileCommand&) {
    if (tile < schedule.tile_count) ++counts[tile];
  });
  std::vector<std::vector<EncodedTileCommand>> tiles(schedule.tile_count);
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) tiles[tile].reserve(counts[tile]);
  for_each_command(schedule, [&](std::uint16_t tile, const EncodedTileCommand& command) {
    if (tile < schedule.tile_count) {
      tiles[tile].push_back(command);
      detail::prefetch_for_append(tiles[tile]);
    }
  });
  for (std::vector<EncodedTileCommand>& commands : tiles) commands.push_back(end_command);
  return tiles;
}

std::array<std::uint8_t, 32> EncodedTileCommand::to_le_bytes() const {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::ranges::copy(tessal_support::word_le_bytes(words[i]), bytes.begin() + static_cast<std::ptrdiff_t>(4 * i));
  }
  return bytes;
}

std::ostream& operator<<(std::ostream& out, const EncodedTileCommand& command) {
  return tessal_support::debug_text::print(out, command);
}

}  // namespace tessal_compiler
