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

// The positions, in order, of the transfers whose tensor and destination tile
// an earlier transfer of the list has; the first of each is not among them.
//
// A phase lists its transfers input by input, so each tensor's transfers
// mostly stand in one run: then a mark per destination tile, set through the
// run and cleared after it, finds the repeats. A list in which a tensor comes
// back after another, or with many runs, has its pairs numbered instead.
inline void find_repeated_transfers(std::span<const Transfer> transfers, std::vector<std::size_t>& repeated) {
  repeated.clear();
  constexpr std::size_t most_runs = 16;
  std::array<TensorId, most_runs> run_tensors{};
  std::size_t runs = 0;
  bool runs_apart = true;  // each tensor's transfers in one run
  std::uint16_t highest_tile = 0;
  for (std::size_t position = 0; position < transfers.size() && runs_apart; ++position) {
    const Transfer& transfer = transfers[position];
    highest_tile = std::max(highest_tile, transfer.destination_tile);
    if (position != 0 && transfer.tensor == transfers[position - 1].tensor) continue;
    const auto seen = run_tensors.begin() + static_cast<std::ptrdiff_t>(runs);
    runs_apart = runs < most_runs && std::find(run_tensors.begin(), seen, transfer.tensor) == seen;
    if (runs_apart) run_tensors[runs++] = transfer.tensor;
  }
  if (!runs_apart) {
    DenseKeys<TensorOnTile, TensorOnTileHash> received(transfers.size());
    for (std::size_t position = 0; position < transfers.size(); ++position) {
      const Transfer& transfer = transfers[position];
      if (!received.insert(TensorOnTile{transfer.tensor, transfer.destination_tile}).second) {
        repeated.push_back(position);
      }
    }
    return;
  }
  // A byte rather than a bit per tile: neighbouring tiles' marks are then
  // set without each waiting for the last to be written.
  std::vector<std::uint8_t> received(transfers.empty() ? 0 : std::size_t{highest_tile} + 1, 0);  // by tile
  for (std::size_t run_start = 0; run_start < transfers.size();) {
    const TensorId tensor = transfers[run_start].tensor;
    std::size_t run_end = run_start;
    for (; run_end < transfers.size() && transfers[run_end].tensor == tensor; ++run_end) {
      std::uint8_t& mark = received[transfers[run_end].destination_tile];
      if (mark != 0) repeated.push_back(run_end);
      mark = 1;
    }
    for (std::size_t position = run_start; position < run_end; ++position) {
      received[transfers[position].destination_tile] = 0;
    }
    run_start = run_end;
  }
}

}  // namespace tessal_compiler::detail
