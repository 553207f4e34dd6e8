#pragma once

// Which transfers of one exchange phase bring a tensor to a destination tile
// that an earlier transfer of the phase already brings it to.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessal_compiler/allocation_index.hpp"
#include "tessal_compiler/dense_keys.hpp"
#include "tessal_compiler/schedule.hpp"

namespace tessal_compiler::detail {

// Sets repeated[position] for every transfer whose tensor and destination tile
// an earlier transfer of the list has; the first of each is not marked.
//
// A phase lists its transfers input by input, so each tensor's transfers
// mostly stand in one run: then a bit per destination tile, set through the
// run and cleared after it, finds the repeats. A list in which a tensor comes
// back after another, or with many runs, has its pairs numbered instead.
inline void mark_repeated_transfers(std::span<const Transfer> transfers, std::vector<bool>& repeated) {
  repeated.assign(transfers.size(), false);
  constexpr std::size_t most_runs = 16;
  std::array<TensorId, most_runs> run_tensors{};
  std::size_t runs = 0;
  bool runs_apart = true;  // each tensor's transfers in one run
  for (std::size_t position = 0; position < transfers.size() && runs_apart; ++position) {
    const TensorId tensor = transfers[position].tensor;
    if (position != 0 && tensor == transfers[position - 1].tensor) continue;
    const auto seen = run_tensors.begin() + static_cast<std::ptrdiff_t>(runs);
    runs_apart = runs < most_runs && std::find(run_tensors.begin(), seen, tensor) == seen;
    if (runs_apart) run_tensors[runs++] = tensor;
  }
  if (!runs_apart) {
    DenseKeys<TensorOnTile, TensorOnTileHash> received(transfers.size());
    for (std::size_t position = 0; position < transfers.size(); ++position) {
      const Transfer& transfer = transfers[position];
      repeated[position] = !received.insert(TensorOnTile{transfer.tensor, transfer.destination_tile}).second;
    }
    return;
  }
  constexpr std::size_t word_bits = 64;
  std::array<std::uint64_t, (std::size_t{UINT16_MAX} + 1) / word_bits> received{};  // by destination tile
  for (std::size_t run_start = 0; run_start < transfers.size();) {
    const TensorId tensor = transfers[run_start].tensor;
    std::size_t run_end = run_start;
    for (; run_end < transfers.size() && transfers[run_end].tensor == tensor; ++run_end) {
      const std::uint16_t tile = transfers[run_end].destination_tile;
      std::uint64_t& word = received[tile / word_bits];
      const std::uint64_t bit = std::uint64_t{1} << (tile % word_bits);
      repeated[run_end] = (word & bit) != 0;
      word |= bit;
    }
    for (std::size_t position = run_start; position < run_end; ++position) {
      received[transfers[position].destination_tile / word_bits] = 0;
    }
    run_start = run_end;
  }
}

}  // namespace tessal_compiler::detail
