#pragma once

// The first half of exchange lowering, for one exchange phase: its transfers
// coalesced into multicast groups, the groups coloured into slots whose groups
// share no tile, and the slots put in the order in which every sender holds
// its data when its slot runs. exchange_lowering.cpp times the slots.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tessal_compiler/allocation_index.hpp"
#include "tessal_compiler/error.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/schedule.hpp"

namespace tessal_compiler::detail {

// One exchange group: one sender, one tensor, one byte count, and the tiles
// that receive it (a range of the phase's destination list).
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::uint32_t first_destination = 0;
  std::uint32_t destination_count = 0;
};

// The groups of one phase in order of their first transfer, their receivers
// held in one list.
struct PendingGroups {
  std::vector<PendingGroup> groups;
  std::vector<std::uint16_t> destination_list;

  [[nodiscard]] std::size_t size() const { return groups.size(); }
  [[nodiscard]] const PendingGroup& operator[](std::size_t group) const { return groups[group]; }

  // Ascending, without repeats.
  [[nodiscard]] std::span<const std::uint16_t> destinations(std::size_t group) const {
    return std::span(destination_list).subspan(groups[group].first_destination, groups[group].destination_count);
  }

  // The group's tiles: its source, then its receivers. They are distinct,
  // since no transfer goes from a tile to itself.
  template <class Visit>
  void for_each_tile(std::size_t group, Visit&& visit) const {
    visit(groups[group].source);
    for (const std::uint16_t destination : destinations(group)) visit(destination);
  }
};
// Groups listed slot by slot.
struct SlotList {
  std::vector<std::uint32_t> first{0};  // slot s: groups[first[s] .. first[s + 1])
  std::vector<std::uint32_t> groups;

  [[nodiscard]] std::size_t size() const { return first.size() - 1; }
  [[nodiscard]] std::span<const std::uint32_t> slot(std::size_t index) const {
    return std::span(groups).subspan(first[index], first[index + 1] - first[index]);
  }
  void close_slot() { first.push_back(static_cast<std::uint32_t>(groups.size())); }
};

// The groups of one phase with their slots in running order.
struct ExchangeSlots {
  PendingGroups groups;
  SlotList slots;
  std::vector<bool> sends_received_copy;  // by group: its sender's copy arrived in an earlier slot
};

// Validates the transfers of exchange phase `phase_index`, groups, colours and
// orders them. Fails with the validation error, the slot limit, or a cycle.
[[nodiscard]] std::expected<ExchangeSlots, CompileError> exchange_slots(std::span<const Transfer> transfers,
                                                                        const AllocationIndex& allocations,
                                                                        std::uint64_t phase_index);

}  // namespace tessal_compiler::detail
