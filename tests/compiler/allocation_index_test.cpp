#include "tessal_compiler/allocation_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "schedule_fixtures.hpp"
#include "tessal_compiler/schedule.hpp"

namespace {

using tessal_compiler::Allocation;
using tessal_compiler::AllocationIndex;
using tessal_compiler::CompileError;
using tessal_compiler::Schedule;
using tessal_compiler::TensorId;
using tessal_compiler::TensorOnTile;
using tessal_fixtures::home;
using tessal_fixtures::staging;

using Address = std::expected<std::uint32_t, CompileError>;

// The rules read literally: one scan of the whole list, the first match wins.
template <class Matches>
std::optional<std::uint32_t> first(const std::vector<Allocation>& allocations, TensorOnTile key, Matches matches) {
  for (const Allocation& allocation : allocations) {
    if (allocation.tensor == key.tensor && allocation.tile == key.tile && matches(allocation))
      return allocation.address;
  }
  return std::nullopt;
}

CompileError missing(const std::string& what, TensorOnTile key) {
  return CompileError::memory("missing " + what + " allocation for tensor " + std::to_string(key.tensor.index) +
                              " on tile " + std::to_string(key.tile));
}

Address or_missing(std::optional<std::uint32_t> address, const std::string& what, TensorOnTile key) {
  if (address) return *address;
  return std::unexpected(missing(what, key));
}

std::optional<std::uint32_t> literal_home(const std::vector<Allocation>& allocations, TensorOnTile key) {
  return first(allocations, key, [](const Allocation& allocation) { return allocation.kind.is_home(); });
}

std::optional<std::uint32_t> literal_staging(const std::vector<Allocation>& allocations, TensorOnTile key,
                                             std::uint64_t phase) {
  return first(allocations, key, [&](const Allocation& allocation) {
    return allocation.kind.staging() != nullptr && allocation.kind.staging()->phase == phase;
  });
}

std::optional<std::uint32_t> literal_input(const std::vector<Allocation>& allocations, TensorOnTile key,
                                           std::uint64_t phase) {
  const auto staged = first(allocations, key, [&](const Allocation& allocation) {
    return allocation.kind.staging() != nullptr && allocation.live_until == phase;
  });
  return staged ? staged : literal_home(allocations, key);
}

std::optional<std::uint32_t> literal_held(const std::vector<Allocation>& allocations, TensorOnTile key,
                                          std::uint64_t phase) {
  const auto earlier = first(allocations, key, [&](const Allocation& allocation) {
    return allocation.kind.staging() != nullptr && allocation.kind.staging()->phase < phase &&
           allocation.live_from <= phase && allocation.live_until > phase;
  });
  return earlier ? earlier : literal_home(allocations, key);
}

std::optional<std::uint32_t> literal_sender(const std::vector<Allocation>& allocations, TensorOnTile key,
                                            std::uint64_t phase, bool received) {
  const auto staged = received ? literal_staging(allocations, key, phase) : std::nullopt;
  return staged ? staged : literal_held(allocations, key, phase);
}

// Random lists with repeated (tensor, tile) pairs, tensors spread over tiles
// with and without gaps, tensor ids far beyond the list, and every kind and
// lifetime; each rule of the index is compared with its literal reading for
// every tensor, tile and phase, present or not. A third of the lists are
// written as compile writes them, in runs of one tensor on consecutive tiles
// (overlapping, repeated, ending at tile 65535); in the others a tensor often
// comes in more short runs than the index reads, and is grouped by tile.
TEST(AllocationIndexTest, EveryRuleMatchesItsLiteralReading) {
  std::uint32_t state = 0x9E3779B9;
  const auto next = [&state](std::uint32_t bound) {
    state = state * 1664525U + 1013904223U;
    return (state >> 8) % bound;
  };
  const std::vector<std::uint64_t> tensors = {0, 1, 2, 7, std::uint64_t{1} << 40};
  const std::vector<std::uint16_t> tiles = {0, 1, 2, 3, 4, 5, 60000, 60001, 65535};
  for (int list = 0; list < 60; ++list) {
    std::vector<Allocation> allocations;
    const std::uint32_t count = next(40);
    const auto add = [&](std::uint64_t tensor, std::uint16_t tile) {
      const auto address = static_cast<std::uint32_t>(0x50000 + 0x100 * allocations.size());
      const std::uint64_t from = next(5);
      const std::uint64_t until = from + next(4);
      allocations.push_back(next(3) == 0 ? home(tensor, tile, address, from, until)
                                         : staging(tensor, tile, address, next(5), from, until));
    };
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint64_t tensor = tensors[next(static_cast<std::uint32_t>(tensors.size()))];
      if (list % 3 == 2) {
        const std::uint16_t first = tiles[next(static_cast<std::uint32_t>(tiles.size()))];
        const std::uint32_t length = 1 + next(5);
        for (std::uint32_t tile = first; tile < first + length && tile <= UINT16_MAX; ++tile) {
          add(tensor, static_cast<std::uint16_t>(tile));
        }
        continue;
      }
      // Half the lists keep to tiles 0..3, so that tensors cover tiles without gaps.
      add(tensor, list % 2 == 0 ? static_cast<std::uint16_t>(next(4))
                                : tiles[next(static_cast<std::uint32_t>(tiles.size()))]);
    }
    const AllocationIndex index(allocations);
    // An index of some tensors knows exactly those.
    const std::vector<TensorId> chosen = {TensorId{1}, TensorId{std::uint64_t{1} << 40}};
    const AllocationIndex chosen_index(allocations, chosen);
    const Schedule schedule{.layouts = {}, .phases = {}, .allocations = allocations, .tile_count = 0, .peak_sram = {}};
    for (const std::uint64_t tensor : tensors) {
      for (const std::uint16_t tile : tiles) {
        const TensorOnTile key{TensorId{tensor}, tile};
        SCOPED_TRACE("list " + std::to_string(list) + ", tensor " + std::to_string(tensor) + ", tile " +
                     std::to_string(tile));
        EXPECT_EQ(index.home_address(key), or_missing(literal_home(allocations, key), "home", key));
        // The schedule's own lookups are the index's.
        EXPECT_EQ(schedule.home_address(key.tensor, tile), index.home_address(key));
        EXPECT_EQ(schedule.compute_input_address(key.tensor, tile, 2), index.compute_input_address(key, 2));
        const bool is_chosen = std::ranges::find(chosen, key.tensor) != chosen.end();
        EXPECT_EQ(chosen_index.home_address(key),
                  is_chosen ? index.home_address(key) : Address(std::unexpected(missing("home", key))));
        EXPECT_EQ(chosen_index.held_address(key, 3), is_chosen ? index.held_address(key, 3) : std::nullopt);
        for (std::uint64_t phase = 0; phase < 7; ++phase) {
          EXPECT_EQ(index.compute_input_address(key, phase),
                    or_missing(literal_input(allocations, key, phase), "home", key));
          EXPECT_EQ(index.staging_address(key, phase),
                    or_missing(literal_staging(allocations, key, phase), "staging", key));
          EXPECT_EQ(index.held_address(key, phase), literal_held(allocations, key, phase));
          for (const bool received : {false, true}) {
            EXPECT_EQ(index.sender_address(key, phase, received),
                      or_missing(literal_sender(allocations, key, phase, received), "source", key));
          }
        }
      }
    }
  }
}

// An index of some tensors passes over the others' allocations a run at a
// time: a wanted tensor right after a run of any length, whole blocks of a
// run or not, is found at every place it stands.
TEST(AllocationIndexTest, AnIndexOfSomeTensorsFindsThemAfterRunsOfOthersOfAnyLength) {
  const TensorId wanted{1};
  const std::uint64_t other = 5;
  for (const std::uint32_t length : {1U, 7U, 8U, 9U, 16U, 17U, 23U}) {
    std::vector<Allocation> allocations;
    const auto add = [&](std::uint64_t tensor, std::uint16_t tile) {
      allocations.push_back(home(tensor, tile, static_cast<std::uint32_t>(0x100 * allocations.size())));
    };
    for (std::uint16_t part = 0; part < 3; ++part) {
      for (std::uint32_t tile = 0; tile < length; ++tile) add(other, static_cast<std::uint16_t>(tile));
      add(wanted.index, part);
    }
    const AllocationIndex index(allocations, std::vector<TensorId>{wanted});
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
      const TensorOnTile key{wanted, tile};
      const TensorOnTile unwanted{TensorId{other}, tile};
      SCOPED_TRACE("runs of " + std::to_string(length) + ", tile " + std::to_string(tile));
      EXPECT_EQ(index.home_address(key), or_missing(literal_home(allocations, key), "home", key));
      EXPECT_EQ(index.home_address(unwanted), Address(std::unexpected(missing("home", unwanted))));
    }
  }
}

TEST(AllocationIndexTest, AnEmptyListHoldsNothing) {
  const AllocationIndex index({});
  const TensorOnTile key{TensorId{0}, 0};
  EXPECT_EQ(index.home_address(key), Address(std::unexpected(missing("home", key))));
  EXPECT_EQ(index.held_address(key, 1), std::nullopt);
  EXPECT_EQ(index.sender_address(key, 1, true), Address(std::unexpected(missing("source", key))));
}

}  // namespace
