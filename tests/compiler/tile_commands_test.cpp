/*
 * Tests tile_commands, which encodes one tile's share of a schedule as eight-word records, one per
 * kernel command or transfer end, in phase order and closed by an end record. Tests
 * all_tile_commands against it. From the expected values, a transfer encodes as kind 1, phase,
 * source, destination, tensor and bytes. A kernel encodes as kind 2, phase, op, output, input
 * count and at most three inputs. Every id is cut to its low 32 bits. A further test pins the
 * 32-byte little-endian form of a record.
 */
#include "tessal_compiler/tile_commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "schedule_fixtures.hpp"
#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/encoder.hpp"

namespace {

using tessal_compiler::CompileError;
using tessal_compiler::EncodedTileCommand;
using tessal_compiler::KernelCommand;
using tessal_compiler::OpId;
using tessal_compiler::Phase;
using tessal_compiler::Schedule;
using tessal_compiler::TensorId;
using tessal_compiler::Transfer;

using Words = std::array<std::uint32_t, 8>;

// Word 0 is 255 and every other word is 0. Each tile list ends with this record, even the list of
// a tile with no work.
const EncodedTileCommand end_command{{255, 0, 0, 0, 0, 0, 0, 0}};

// Wraps eight raw words so expected records can be written inline.
EncodedTileCommand command(Words words) { return EncodedTileCommand{words}; }

using tessal_fixtures::kernel;
using tessal_fixtures::transfer;

// Three phases over eight tiles: a compute phase, an exchange phase (with a
// transfer from tile 2 to tile 5 and one from tile 4 to itself) and a second
// compute phase whose kernel commands have 2, 0 and 4 inputs.
Schedule three_phase_schedule() {
  Schedule schedule;
  schedule.tile_count = 8;
  // The fixture kernel reads as tile, output and inputs, and transfer reads as tensor, bytes,
  // source and destination. Op ids are 0 and 1, while phase indices are 0 to 2; the encoded words
  // carry both.
  schedule.phases = {
      Phase{Phase::Compute{OpId{0}, {kernel(0, 1, {0}), kernel(2, 1, {0})}}},
      Phase{Phase::Exchange{{transfer(1, 64, 2, 5), transfer(1, 64, 0, 3), transfer(6, 8, 4, 4)}}},
      Phase{Phase::Compute{OpId{1}, {kernel(5, 2, {1, 0}), kernel(5, 3, {}), kernel(2, 4, {1, 2, 3, 4})}}},
  };
  return schedule;
}

// A transfer appears in the lists of both its source and its destination, in the order the
// transfers are listed. Within a tile, records follow phase order and then command order, and the
// end record is always last.
TEST(TileCommandsTest, EachTileGetsItsOwnCommandsInPhaseOrder) {
  const Schedule schedule = three_phase_schedule();
  // Kind 1, phase 1, source 2, destination 5, tensor 1, 64 bytes, then two zero words.
  const EncodedTileCommand from_2_to_5 = command({1, 1, 2, 5, 1, 64, 0, 0});
  const EncodedTileCommand from_0_to_3 = command({1, 1, 0, 3, 1, 64, 0, 0});
  // Kind 2, phase 0, op 0, output tensor 1, one input (tensor 0), with the unused input words at
  // 0. Tiles 0 and 2 both run this command, and the tile number is not in the words.
  const EncodedTileCommand first_kernel = command({2, 0, 0, 1, 1, 0, 0, 0});
  struct Case {
    std::uint16_t tile;
    std::vector<EncodedTileCommand> expected;
  };
  const Case cases[] = {
      {0, {first_kernel, from_0_to_3, end_command}},
      {1, {end_command}},
      // Four inputs: word 4 keeps the count, the fourth input is dropped.
      {2, {first_kernel, from_2_to_5, command({2, 2, 1, 4, 4, 1, 2, 3}), end_command}},
      {3, {from_0_to_3, end_command}},
      // A transfer from a tile to itself gives a single command.
      {4, {command({1, 1, 4, 4, 6, 8, 0, 0}), end_command}},
      // Two inputs leave word 7 at 0; no inputs leave words 4 to 7 at 0.
      {5, {from_2_to_5, command({2, 2, 1, 2, 2, 1, 0, 0}), command({2, 2, 1, 3, 0, 0, 0, 0}), end_command}},
      {6, {end_command}},
      {7, {end_command}},
  };
  for (const Case& c : cases) {
    const auto commands = schedule.tile_commands(c.tile);
    ASSERT_TRUE(commands.has_value()) << "tile " << c.tile << ": " << commands.error();
    EXPECT_EQ(*commands, c.expected) << "tile " << c.tile;
  }
}

// Every 64-bit value keeps only its low 32 bits. Op high+3 becomes 3, output high+9 becomes 9,
// input high+1 becomes 1, input 2*high becomes 0, and tensor high+5 becomes 5. The input count
// stays 2.
TEST(TileCommandsTest, WideIndexesKeepTheirLow32Bits) {
  constexpr std::uint64_t high = std::uint64_t{1} << 32;
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases = {Phase{Phase::Compute{OpId{high + 3}, {kernel(0, high + 9, {high + 1, 2 * high})}}},
                     Phase{Phase::Exchange{{transfer(high + 5, 4, 0, 0)}}}};
  const auto commands = schedule.tile_commands(0);
  ASSERT_TRUE(commands.has_value()) << commands.error();
  const std::vector<EncodedTileCommand> expected = {command({2, 0, 3, 9, 2, 1, 0, 0}),
                                                    command({1, 1, 0, 0, 5, 4, 0, 0}), end_command};
  EXPECT_EQ(*commands, expected);
}

// Valid tiles run from 0 to tile_count - 1. With 64 tiles, 63 passes and 64 fails. With tile_count
// 0 every tile fails. A tile in range in an empty schedule gets only the end record.
TEST(TileCommandsTest, TileMustBeBelowTheTileCount) {
  struct Case {
    std::uint16_t tile_count;
    std::uint16_t tile;
    std::string error;  // empty when the call succeeds
  };
  const Case cases[] = {
      {64, 64, "tile 64 is out of range"},
      {64, 63, ""},
      {64, 65535, "tile 65535 is out of range"},
      {0, 0, "tile 0 is out of range"},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = c.tile_count;
    const auto commands = schedule.tile_commands(c.tile);
    if (c.error.empty()) {
      ASSERT_TRUE(commands.has_value()) << commands.error();
      EXPECT_EQ(*commands, std::vector<EncodedTileCommand>{end_command});
    } else {
      ASSERT_FALSE(commands.has_value()) << "tile " << c.tile;
      EXPECT_EQ(commands.error(), CompileError::graph(c.error));
    }
  }
}

// All tiles at once give what each tile gives on its own, here and on
// compiled schedules; work on tiles beyond tile_count belongs to no list.
TEST(TileCommandsTest, AllTilesAtOnceMatchEachTileAlone) {
  // Builds and compiles an encoder stack. On failure it records a non-fatal failure and falls back
  // to a default Schedule, so the remaining cases still run.
  const auto compiled = [](std::uint64_t layers, std::uint16_t tiles) {
    const auto graph = tessal_compiler::encoder_stack_graph({}, layers);
    EXPECT_TRUE(graph.has_value());
    const auto schedule = tessal_compiler::compile(*graph, {.tile_count = tiles});
    EXPECT_TRUE(schedule.has_value());
    return schedule.value_or(Schedule{});
  };
  Schedule beyond_tile_count = three_phase_schedule();
  // Cuts the three-phase schedule down to 4 tiles while kernels and transfer ends still name tiles
  // 4 and 5.
  beyond_tile_count.tile_count = 4;
  struct Case {
    std::string name;
    Schedule schedule;
  };
  const Case cases[] = {
      {"three phases", three_phase_schedule()},
      {"work beyond the tile count", beyond_tile_count},
      {"encoder", compiled(1, 64)},
      {"two layers", compiled(2, 48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<EncodedTileCommand>> all = tessal_compiler::all_tile_commands(c.schedule);
    // Returns exactly one list per tile below tile_count, indexed by tile number.
    ASSERT_EQ(all.size(), c.schedule.tile_count);
    for (std::uint16_t tile = 0; tile < c.schedule.tile_count; ++tile) {
      // Compares the whole expected result, so a per-tile error would also show up as a mismatch.
      EXPECT_EQ(c.schedule.tile_commands(tile), all[tile]) << "tile " << tile;
    }
  }
}

// Each word becomes four bytes, low byte first, and the words follow in order to make 32 bytes.
// For example, 0x04030201 gives 01 02 03 04, and 255 in word 7 gives FF 00 00 00.
TEST(TileCommandsTest, ByteFormIsEightLittleEndianWords) {
  const EncodedTileCommand mixed = command({0x04030201, 0xFFFFFFFF, 0x80000000, 0, 1, 0x00ABCDEF, 0x12345678, 255});
  const std::array<std::uint8_t, 32> mixed_bytes = {
      0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0xEF, 0xCD, 0xAB, 0x00, 0x78, 0x56, 0x34, 0x12, 0xFF, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(mixed.to_le_bytes(), mixed_bytes);

  std::array<std::uint8_t, 32> end_bytes{};
  // Only byte 0 of the end record is nonzero, because only its word 0 (255) is.
  end_bytes[0] = 0xFF;
  EXPECT_EQ(end_command.to_le_bytes(), end_bytes);

  // Reading the bytes back as words gives the command again.
  const auto commands = three_phase_schedule().tile_commands(5);
  ASSERT_TRUE(commands.has_value()) << commands.error();
  for (const EncodedTileCommand& original : *commands) {
    const std::array<std::uint8_t, 32> bytes = original.to_le_bytes();
    // The loop below only ORs bytes in, so this check relies on decoded starting with every word
    // at 0.
    EncodedTileCommand decoded;
    for (std::size_t i = 0; i < 8; ++i) {
      // Byte b of word i sits at offset 4*i+b and is shifted left by 8*b, which reverses the
      // little-endian layout.
      for (std::size_t b = 0; b < 4; ++b) decoded.words[i] |= std::uint32_t{bytes[4 * i + b]} << (8 * b);
    }
    EXPECT_EQ(decoded, original);
  }
}

}  // namespace
