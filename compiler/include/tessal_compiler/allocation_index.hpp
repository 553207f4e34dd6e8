#pragma once

// Where a tensor lives on a tile at a given phase. Every lowering pass asks
// this of the schedule's allocation list; the rules are written here once and
// all of them take the first matching allocation in list order.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tessal_compiler/dense_keys.hpp"
#include "tessal_compiler/error.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/schedule.hpp"

namespace tessal_compiler {

// The key of every allocation lookup: one tensor's storage on one tile.
struct TensorOnTile {
  TensorId tensor;
  std::uint16_t tile = 0;

  friend bool operator==(const TensorOnTile&, const TensorOnTile&) = default;
};

struct TensorIdHash {
  [[nodiscard]] std::uint64_t operator()(TensorId tensor) const noexcept { return tensor.index; }
};

struct TensorOnTileHash {
  [[nodiscard]] std::uint64_t operator()(const TensorOnTile& key) const noexcept {
    return key.tensor.index * 0x10000 + key.tile;
  }
};

// The allocations by tensor. A compiled schedule lists each tensor's
// allocations on consecutive tiles one after another, so the index keeps
// runs: a stretch of the list holding one tensor on tiles t, t + 1, ...,
// whose allocation for a tile is found by subtraction. A lookup finds the
// tensor in a small table and reads its runs in list order. A tensor listed
// in many short runs (a hand-written schedule, say) is kept instead as groups
// of its allocations by tile, found directly or by binary search, so that no
// lookup reads more than a few runs. Either way the first matching
// allocation in list order is the one found. Built once per pass in linear
// time, laid out flat. It refers to the allocation list it was built from,
// which must outlive it.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);
  // Only the allocations of `tensors`: any other tensor is found nowhere. For
  // passes that ask about a few tensors of a long list.
  AllocationIndex(std::span<const Allocation> allocations, std::span<const TensorId> tensors);

  // A tensor found in the index once, for lookups on many of its tiles.
  class Tensor {
   public:
    [[nodiscard]] TensorId id() const { return id_; }

   private:
    friend class AllocationIndex;
    static constexpr std::uint32_t nowhere = UINT32_MAX;
    TensorId id_;
    std::uint32_t entry_ = nowhere;  // in entries_, or nowhere when no allocation holds it
  };
  [[nodiscard]] Tensor tensor(TensorId id) const;

  // The tensor's home region on the tile.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> home_address(TensorOnTile key) const;
  [[nodiscard]] std::expected<std::uint32_t, CompileError> home_address(const Tensor& tensor,
                                                                        std::uint16_t tile) const;

  // What a kernel of compute phase `compute_phase` reads: a staging buffer
  // whose lifetime ends at that phase (the exchange right before it filled
  // it), otherwise the home region.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> compute_input_address(TensorOnTile key,
                                                                                 std::uint64_t compute_phase) const;
  [[nodiscard]] std::expected<std::uint32_t, CompileError> compute_input_address(const Tensor& tensor,
                                                                                 std::uint16_t tile,
                                                                                 std::uint64_t compute_phase) const;

  // The receive buffer of exchange phase `exchange_phase`.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> staging_address(TensorOnTile key,
                                                                           std::uint64_t exchange_phase) const;
  [[nodiscard]] std::expected<std::uint32_t, CompileError> staging_address(const Tensor& tensor, std::uint16_t tile,
                                                                           std::uint64_t exchange_phase) const;

  // The copy a tile holds when exchange phase `exchange_phase` starts: a
  // staging buffer of an earlier phase still live in it, otherwise the home
  // region; none when the tile holds no copy.
  [[nodiscard]] std::optional<std::uint32_t> held_address(TensorOnTile key, std::uint64_t exchange_phase) const;
  [[nodiscard]] std::optional<std::uint32_t> held_address(const Tensor& tensor, std::uint16_t tile,
                                                          std::uint64_t exchange_phase) const;

  // Where a sender reads the tensor in exchange phase `exchange_phase`: the
  // phase's own receive buffer once an earlier slot has filled it
  // (`received_in_phase`), otherwise the copy it held when the phase started.
  // A receive buffer that nothing has filled yet is never read.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> sender_address(TensorOnTile key,
                                                                          std::uint64_t exchange_phase,
                                                                          bool received_in_phase) const;
  [[nodiscard]] std::expected<std::uint32_t, CompileError> sender_address(const Tensor& tensor, std::uint16_t tile,
                                                                          std::uint64_t exchange_phase,
                                                                          bool received_in_phase) const;

 private:
  // Allocations first_position, first_position + 1, ... of one tensor on
  // tiles first_tile, first_tile + 1, ...
  struct Run {
    std::uint32_t first_position = 0;
    std::uint32_t count = 0;
    std::uint16_t first_tile = 0;
  };
  // The allocations of one tensor on one tile: positions_[first_position ..
  // the next group's first_position).
  struct TileGroup {
    std::uint16_t tile = 0;
    std::uint32_t first_position = 0;
  };
  // Where a tensor's allocations are found: runs_[first .. last) when it is
  // kept as runs, otherwise groups_[first .. last).
  struct TensorEntry {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool grouped = false;
  };

  // Indexes the allocations of the tensors for which `wanted` holds.
  template <class Wanted>
  void build(Wanted wanted);
  void group_by_tile(std::span<const Run> runs, std::span<const std::uint32_t> tensor_of_run);
  // The address of the tensor's allocation on `tile` that `rank` ranks best
  // (0 is best; none when it gives no rank), the first in list order among equals.
  template <class Rank>
  [[nodiscard]] std::optional<std::uint32_t> best_address(const Tensor& tensor, std::uint16_t tile, Rank rank) const;

  std::span<const Allocation> allocations_;
  detail::DenseKeys<TensorId, TensorIdHash> tensors_;  // by first appearance in the list
  std::vector<TensorEntry> entries_;                   // by tensor id
  std::vector<Run> runs_;                              // by tensor, each tensor's in list order
  std::vector<TileGroup> groups_;                      // by tensor and tile, one past each grouped tensor's last
  std::vector<std::uint32_t> positions_;               // allocation positions by group, in list order
};

}  // namespace tessal_compiler
