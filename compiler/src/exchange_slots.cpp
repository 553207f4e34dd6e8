#include "exchange_slots.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <utility>

#include "tessal_compiler/dense_keys.hpp"
#include "tessal_compiler/limits.hpp"

namespace tessal_compiler::detail {

namespace {

[[nodiscard]] std::unexpected<CompileError> fail(CompileError error) { return std::unexpected(std::move(error)); }

[[nodiscard]] CompileError too_many_slots(std::uint64_t phase_index) {
  return CompileError::graph("exchange phase " + std::to_string(phase_index) + " needs more than " +
                             std::to_string(max_exchange_slots) + " slots in one launch");
}

// ---------------------------------------------------------------------------
// Grouping

struct GroupKey {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  [[nodiscard]] std::uint64_t operator()(const GroupKey& key) const noexcept {
    return detail::mix_bits(key.tensor.index) ^ (std::uint64_t{key.bytes} << 16) ^ key.source;
  }
};

// Fan-out of one tensor from one tile with one byte count becomes one group;
// groups keep the order of their first transfer.
[[nodiscard]] PendingGroups coalesce_transfers(std::span<const Transfer> transfers) {
  detail::DenseKeys<GroupKey, GroupKeyHash> keys(transfers.size());
  std::vector<std::uint32_t> group_of;
  group_of.reserve(transfers.size());
  // By source tile: the group its last transfer joined. A tile mostly sends
  // one tensor in a phase, its transfers spread among other tiles', so this
  // finds the group of most transfers without the table.
  constexpr std::uint32_t no_group = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> last_group_of_source;
  PendingGroups result;
  for (const Transfer& transfer : transfers) {
    const GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
    if (transfer.source_tile >= last_group_of_source.size()) {
      last_group_of_source.resize(std::size_t{transfer.source_tile} + 1, no_group);
    }
    std::uint32_t& last = last_group_of_source[transfer.source_tile];
    if (last == no_group || GroupKey{result.groups[last].source, result.groups[last].tensor,
                                     result.groups[last].bytes} != key) {
      const auto [group, inserted] = keys.insert(key);
      if (inserted) result.groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, 0, 0});
      last = group;
    }
    ++result.groups[last].destination_count;
    group_of.push_back(last);
  }

  std::uint32_t next = 0;
  for (PendingGroup& group : result.groups) {
    group.first_destination = next;
    next += group.destination_count;
    group.destination_count = 0;
  }
  result.destination_list.resize(transfers.size());
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    PendingGroup& group = result.groups[group_of[position]];
    result.destination_list[group.first_destination + group.destination_count++] = transfers[position].destination_tile;
  }
  for (PendingGroup& group : result.groups) {
    const auto destinations =
        std::span(result.destination_list).subspan(group.first_destination, group.destination_count);
    // Compiled schedules list a tensor's transfers in destination order already.
    if (!std::ranges::is_sorted(destinations)) std::ranges::sort(destinations);
    group.destination_count =
        static_cast<std::uint32_t>(std::ranges::unique(destinations).begin() - destinations.begin());
  }
  return result;
}

// The groups on each tile, tile by tile: two groups conflict exactly when they
// meet on a tile, so a group's neighbours are found here without a table of
// pairs.
class TileRoles {
 public:
  explicit TileRoles(const PendingGroups& groups) {
    std::size_t tile_limit = 0;
    for (std::size_t group = 0; group < groups.size(); ++group) {
      groups.for_each_tile(group,
                           [&](std::uint16_t tile) { tile_limit = std::max<std::size_t>(tile_limit, tile + 1U); });
    }
    first_.assign(tile_limit + 1, 0);
    for (std::size_t group = 0; group < groups.size(); ++group) {
      groups.for_each_tile(group, [&](std::uint16_t tile) { ++first_[tile + 1U]; });
    }
    for (std::size_t tile = 0; tile < tile_limit; ++tile) first_[tile + 1] += first_[tile];
    groups_.resize(first_.back());
    std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
    for (std::size_t group = 0; group < groups.size(); ++group) {
      groups.for_each_tile(group,
                           [&](std::uint16_t tile) { groups_[next[tile]++] = static_cast<std::uint32_t>(group); });
    }
  }

  // The groups that send or receive on `tile`, in creation order.
  [[nodiscard]] std::span<const std::uint32_t> on(std::uint16_t tile) const {
    return std::span(groups_).subspan(first_[tile], first_[tile + 1U] - first_[tile]);
  }

  // One past the highest tile of any group.
  [[nodiscard]] std::size_t tile_limit() const { return first_.size() - 1; }

  // The lowest tile with the most groups, and their number.
  [[nodiscard]] std::pair<std::uint16_t, std::size_t> busiest_tile() const {
    std::pair<std::uint16_t, std::size_t> busiest{0, 0};
    for (std::size_t tile = 0; tile + 1 < first_.size(); ++tile) {
      const std::size_t count = first_[tile + 1] - first_[tile];
      if (count > busiest.second) busiest = {static_cast<std::uint16_t>(tile), count};
    }
    return busiest;
  }

 private:
  std::vector<std::uint32_t> first_;  // tile t: groups_[first_[t] .. first_[t + 1])
  std::vector<std::uint32_t> groups_;
};

// Groups sharing a tile need a slot each; more than one launch can time are refused up front.
[[nodiscard]] std::expected<void, CompileError> check_tile_roles(const TileRoles& roles, std::uint64_t phase_index) {
  const auto [tile, count] = roles.busiest_tile();
  if (count <= max_exchange_slots) return {};
  CompileError error = too_many_slots(phase_index);
  error.message += " (tile " + std::to_string(tile) + " takes part in " + std::to_string(count) + " exchange groups)";
  return fail(std::move(error));
}

// ---------------------------------------------------------------------------
// Colouring

// The colouring key of one group: more distinct neighbour colours first, then
// more neighbours, then the smaller source tile, then the smaller tensor, and
// between equal keys the higher index.
struct ColorKey {
  std::uint64_t saturation = 0;
  std::uint64_t degree = 0;
  std::uint16_t source = 0;
  std::uint64_t tensor = 0;
  std::uint32_t index = 0;
};

[[nodiscard]] bool chosen_before(const ColorKey& left, const ColorKey& right) {
  if (left.saturation != right.saturation) return left.saturation > right.saturation;
  if (left.degree != right.degree) return left.degree > right.degree;
  if (left.source != right.source) return left.source < right.source;
  if (left.tensor != right.tensor) return left.tensor < right.tensor;
  return left.index > right.index;
}

// The uncoloured groups, best key on top. A group's key only ever improves
// (its saturation grows), so a change moves it up the heap in place.
class ColoringQueue {
 public:
  explicit ColoringQueue(std::vector<ColorKey> keys) : keys_(std::move(keys)), position_(keys_.size()) {
    heap_.reserve(keys_.size());
    for (std::uint32_t group = 0; group < keys_.size(); ++group) {
      position_[group] = heap_.size();
      heap_.push_back(group);
      sift_up(heap_.size() - 1);
    }
  }

  [[nodiscard]] bool empty() const { return heap_.empty(); }

  [[nodiscard]] std::uint32_t pop() {
    const std::uint32_t best = heap_.front();
    place(0, heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) sift_down(0);
    position_[best] = removed;
    return best;
  }

  [[nodiscard]] bool contains(std::uint32_t group) const { return position_[group] != removed; }

  void raise_saturation(std::uint32_t group) {
    ++keys_[group].saturation;
    sift_up(position_[group]);
  }

 private:
  static constexpr std::size_t removed = std::numeric_limits<std::size_t>::max();

  void place(std::size_t position, std::uint32_t group) {
    heap_[position] = group;
    position_[group] = position;
  }
  void sift_up(std::size_t position) {
    const std::uint32_t group = heap_[position];
    while (position > 0 && chosen_before(keys_[group], keys_[heap_[(position - 1) / 2]])) {
      place(position, heap_[(position - 1) / 2]);
      position = (position - 1) / 2;
    }
    place(position, group);
  }
  void sift_down(std::size_t position) {
    const std::uint32_t group = heap_[position];
    for (;;) {
      std::size_t best = position;
      std::uint32_t best_group = group;
      for (const std::size_t child : {2 * position + 1, 2 * position + 2}) {
        if (child < heap_.size() && chosen_before(keys_[heap_[child]], keys_[best_group])) {
          best = child;
          best_group = heap_[child];
        }
      }
      if (best == position) break;
      place(position, best_group);
      position = best;
    }
    place(position, group);
  }

  std::vector<ColorKey> keys_;         // by group
  std::vector<std::uint32_t> heap_;    // groups
  std::vector<std::size_t> position_;  // by group: its place in heap_, or removed
};

struct TileColor {
  std::uint16_t tile = 0;
  std::uint64_t color = 0;
  friend bool operator==(const TileColor&, const TileColor&) = default;
};

struct TileColorHash {
  [[nodiscard]] std::uint64_t operator()(const TileColor& key) const noexcept { return key.color * 0x10000 + key.tile; }
};

// The colours in use on each tile. Phases rarely need more than a few slots,
// so the first 64 colours are a bit set per tile and the rest a table of
// (tile, colour) pairs.
class TileColors {
 public:
  explicit TileColors(std::size_t tile_limit) : low_(tile_limit, 0) {}

  [[nodiscard]] bool contains(std::uint16_t tile, std::uint64_t color) const {
    if (color < low_colors) return ((low_[tile] >> color) & 1U) != 0;
    return high_.contains(TileColor{tile, color});
  }

  void insert(std::uint16_t tile, std::uint64_t color) {
    if (color < low_colors) {
      low_[tile] |= std::uint64_t{1} << color;
    } else {
      high_.insert(TileColor{tile, color});
    }
  }

  // The low colours in use on the tile, bit c for colour c.
  [[nodiscard]] std::uint64_t low_on(std::uint16_t tile) const { return low_[tile]; }

  static constexpr std::uint64_t low_colors = 64;

 private:
  std::vector<std::uint64_t> low_;  // by tile
  detail::DenseKeys<TileColor, TileColorHash> high_;
};

// The number of other groups each group meets on its tiles.
[[nodiscard]] std::vector<std::uint64_t> conflict_degrees(const PendingGroups& groups, const TileRoles& roles) {
  constexpr std::uint32_t unseen = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> seen_by(groups.size(), unseen);
  std::vector<std::uint64_t> degrees(groups.size(), 0);
  for (std::uint32_t group = 0; group < groups.size(); ++group) {
    seen_by[group] = group;
    groups.for_each_tile(group, [&](std::uint16_t tile) {
      for (const std::uint32_t other : roles.on(tile)) {
        if (seen_by[other] != group) {
          seen_by[other] = group;
          ++degrees[group];
        }
      }
    });
  }
  return degrees;
}

// Saturation-first greedy colouring. The colours a group's neighbours hold are
// the colours used on its tiles, so the lowering keeps the (tile, colour)
// pairs in use, which grow with the groups' tiles, never with pairs of groups.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, CompileError> color_groups(const PendingGroups& groups,
                                                                                   const TileRoles& roles,
                                                                                   std::uint64_t phase_index) {
  // Groups that share no tile meet no other group: each takes the lowest
  // colour, in whatever order they are chosen.
  if (roles.busiest_tile().second <= 1) return std::vector<std::uint64_t>(groups.size(), 0);

  const std::vector<std::uint64_t> degrees = conflict_degrees(groups, roles);
  std::vector<ColorKey> keys;
  keys.reserve(groups.size());
  for (std::uint32_t group = 0; group < groups.size(); ++group) {
    keys.push_back(ColorKey{0, degrees[group], groups[group].source, groups[group].tensor.index, group});
  }
  ColoringQueue queue(std::move(keys));
  TileColors used(roles.tile_limit());
  const auto sees = [&](std::uint32_t group, std::uint64_t color) {
    bool seen = false;
    groups.for_each_tile(group, [&](std::uint16_t tile) { seen = seen || used.contains(tile, color); });
    return seen;
  };
  // The lowest colour that no tile of the group uses.
  const auto lowest_free = [&](std::uint32_t group) {
    std::uint64_t low_used = 0;
    groups.for_each_tile(group, [&](std::uint16_t tile) { low_used |= used.low_on(tile); });
    std::uint64_t color = std::countr_one(low_used);
    while (color >= TileColors::low_colors && sees(group, color)) ++color;
    return color;
  };

  constexpr std::uint32_t unseen = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> seen_by(groups.size(), unseen);
  std::vector<std::uint64_t> colors(groups.size(), 0);
  for (std::size_t step = 0; step < groups.size(); ++step) {
    if (queue.empty()) return fail(CompileError::graph("exchange coloring failed"));
    const std::uint32_t chosen = queue.pop();

    const std::uint64_t color = lowest_free(chosen);
    if (color >= max_exchange_slots) return fail(too_many_slots(phase_index));
    colors[chosen] = color;

    // Each uncoloured neighbour that did not yet see this colour gains one.
    seen_by[chosen] = chosen;
    groups.for_each_tile(chosen, [&](std::uint16_t tile) {
      for (const std::uint32_t neighbour : roles.on(tile)) {
        if (seen_by[neighbour] == chosen || !queue.contains(neighbour)) continue;
        seen_by[neighbour] = chosen;
        if (!sees(neighbour, color)) queue.raise_saturation(neighbour);
      }
    });
    groups.for_each_tile(chosen, [&](std::uint16_t tile) { used.insert(tile, color); });
  }
  return colors;
}

// ---------------------------------------------------------------------------
// Slot order

// One slot per colour, its groups in creation order.
[[nodiscard]] SlotList slots_by_color(std::span<const std::uint64_t> colors) {
  std::uint64_t color_count = 0;
  for (const std::uint64_t color : colors) color_count = std::max(color_count, color + 1);
  SlotList slots;
  slots.first.assign(color_count + 1, 0);
  for (const std::uint64_t color : colors) ++slots.first[color + 1];
  for (std::size_t color = 0; color < color_count; ++color) slots.first[color + 1] += slots.first[color];
  slots.groups.resize(colors.size());
  std::vector<std::uint32_t> next(slots.first.begin(), slots.first.end() - 1);
  for (std::uint32_t group = 0; group < colors.size(); ++group) slots.groups[next[colors[group]]++] = group;
  return slots;
}

// The slots in the order they run, and for each group whether its sender's
// copy arrived in an earlier slot of the phase.
struct OrderedSlots {
  SlotList slots;
  std::vector<bool> sends_received_copy;  // by group
};

// Orders the slots so that every sender holds its tensor when its slot runs:
// the lowest-coloured slot whose senders all hold their data runs next, and
// its receivers hold the tensor from then on. When no slot is wholly ready,
// the ready groups of the lowest slot that has any run now as a slot of their
// own and the rest of it keeps its place; this carries a tensor down a relay
// chain of any length. Only when no group at all is ready is it a cycle.
class SlotOrder {
 public:
  SlotOrder(const PendingGroups& groups, const SlotList& colored, const AllocationIndex& allocations,
            std::uint64_t phase_index)
      : groups_(groups),
        colored_(colored),
        phase_index_(phase_index),
        senders_(groups.size()),
        sender_id_(groups.size()),
        slot_of_(groups.size()),
        ready_(groups.size(), false),
        ran_(groups.size(), false),
        unready_(colored.size(), 0),
        ready_waiting_(colored.size(), 0) {
    result_.sends_received_copy.assign(groups.size(), false);
    std::vector<std::uint32_t> waiter_count;
    // A tensor's groups mostly come one after another: it is found once for them.
    std::optional<AllocationIndex::Tensor> tensor;
    for (std::uint32_t slot = 0; slot < colored.size(); ++slot) {
      for (const std::uint32_t group : colored.slot(slot)) {
        slot_of_[group] = slot;
        const TensorOnTile sent{groups[group].tensor, groups[group].source};
        const auto [sender, inserted] = senders_.insert(sent);
        if (inserted) waiter_count.push_back(0);
        sender_id_[group] = sender;
        if (!tensor || tensor->id() != sent.tensor) tensor = allocations.tensor(sent.tensor);
        ready_[group] = allocations.held_address(*tensor, sent.tile, phase_index).has_value();
        if (ready_[group]) {
          ++ready_waiting_[slot];
        } else {
          ++unready_[slot];
          ++waiter_count[sender];
        }
      }
      if (unready_[slot] == 0) {
        wholly_ready_.push(slot);
      } else if (ready_waiting_[slot] > 0) {
        partly_ready_.push(slot);
      }
    }

    // Who waits for which sender copy, laid out sender by sender.
    first_waiter_.assign(waiter_count.size() + 1, 0);
    for (std::size_t sender = 0; sender < waiter_count.size(); ++sender) {
      first_waiter_[sender + 1] = first_waiter_[sender] + waiter_count[sender];
    }
    waiters_.resize(first_waiter_.back());
    std::vector<std::uint32_t> next(first_waiter_.begin(), first_waiter_.end() - 1);
    for (std::uint32_t group = 0; group < groups.size(); ++group) {
      if (!ready_[group]) waiters_[next[sender_id_[group]]++] = group;
    }
    delivered_.assign(waiter_count.size(), false);

    // Each tile's one sender pair, found without the table; most receivers send nothing.
    std::size_t tile_limit = 0;
    for (const TensorOnTile& sent : senders_.keys()) tile_limit = std::max<std::size_t>(tile_limit, sent.tile + 1U);
    only_sender_.assign(tile_limit, no_sender);
    for (std::uint32_t sender = 0; sender < senders_.size(); ++sender) {
      std::uint32_t& only = only_sender_[senders_.keys()[sender].tile];
      only = only == no_sender ? sender : several_senders;
    }
  }

  [[nodiscard]] std::expected<OrderedSlots, CompileError> run() && {
    std::size_t placed = 0;
    while (placed < groups_.size()) {
      if (result_.slots.size() == max_exchange_slots) return fail(too_many_slots(phase_index_));
      if (const std::optional<std::uint32_t> slot =
              next_slot(wholly_ready_, [&](std::uint32_t s) { return unready_[s] == 0 && ready_waiting_[s] > 0; })) {
        placed += run_ready_groups(*slot);
      } else if (const std::optional<std::uint32_t> part =
                     next_slot(partly_ready_, [&](std::uint32_t s) { return ready_waiting_[s] > 0; })) {
        placed += run_ready_groups(*part);
      } else {
        return fail(CompileError::graph("exchange staging dependencies contain a cycle"));
      }
    }
    return std::move(result_);
  }

 private:
  using SlotQueue = std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>>;

  // The lowest slot in `queue` that still qualifies; stale entries are dropped.
  template <class Qualifies>
  [[nodiscard]] static std::optional<std::uint32_t> next_slot(SlotQueue& queue, Qualifies qualifies) {
    while (!queue.empty()) {
      const std::uint32_t slot = queue.top();
      queue.pop();
      if (qualifies(slot)) return slot;
    }
    return std::nullopt;
  }

  // Runs the ready groups of `slot` that have not run, in their order, as one
  // slot; afterwards their receivers hold the tensor.
  std::size_t run_ready_groups(std::uint32_t slot) {
    const std::size_t start = result_.slots.groups.size();
    for (const std::uint32_t group : colored_.slot(slot)) {
      if (!ready_[group] || ran_[group]) continue;
      ran_[group] = true;
      result_.sends_received_copy[group] = delivered_[sender_id_[group]];
      result_.slots.groups.push_back(group);
    }
    ready_waiting_[slot] = 0;
    result_.slots.close_slot();
    const std::span<const std::uint32_t> ran = std::span(result_.slots.groups).subspan(start);
    for (const std::uint32_t group : ran) {
      for (const std::uint16_t destination : groups_.destinations(group)) deliver({groups_[group].tensor, destination});
    }
    return ran.size();
  }

  // The sender pair of a tensor on a tile, if a group sends it.
  [[nodiscard]] std::optional<std::uint32_t> sender_of(TensorOnTile sent) const {
    if (sent.tile >= only_sender_.size()) return std::nullopt;
    const std::uint32_t only = only_sender_[sent.tile];
    if (only == several_senders) return senders_.find(sent);
    if (only == no_sender || senders_.keys()[only] != sent) return std::nullopt;
    return only;
  }

  void deliver(TensorOnTile received) {
    const std::optional<std::uint32_t> sender = sender_of(received);
    if (!sender || delivered_[*sender]) return;
    delivered_[*sender] = true;
    for (std::uint32_t waiter = first_waiter_[*sender]; waiter < first_waiter_[*sender + 1]; ++waiter) {
      const std::uint32_t group = waiters_[waiter];
      const std::uint32_t slot = slot_of_[group];
      ready_[group] = true;
      ++ready_waiting_[slot];
      if (--unready_[slot] == 0) {
        wholly_ready_.push(slot);
      } else {
        partly_ready_.push(slot);
      }
    }
  }

  const PendingGroups& groups_;
  const SlotList& colored_;
  std::uint64_t phase_index_;
  detail::DenseKeys<TensorOnTile, TensorOnTileHash> senders_;  // the (tensor, source) pairs that groups send
  std::vector<std::uint32_t> sender_id_;                       // by group
  std::vector<std::uint32_t> slot_of_;                         // by group: its colour slot
  std::vector<bool> ready_;                                    // by group: its sender holds the tensor
  std::vector<bool> ran_;                                      // by group
  std::vector<std::uint32_t> unready_;                         // by colour slot: groups still waiting for their tensor
  std::vector<std::uint32_t> ready_waiting_;                   // by colour slot: ready groups that have not run
  std::vector<std::uint32_t> first_waiter_;  // sender s: waiters_[first_waiter_[s] .. first_waiter_[s + 1])
  std::vector<std::uint32_t> waiters_;
  std::vector<bool> delivered_;  // by sender pair: received in a slot that has run
  static constexpr std::uint32_t no_sender = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t several_senders = no_sender - 1;
  std::vector<std::uint32_t> only_sender_;  // by tile: its one sender pair, no_sender or several_senders
  SlotQueue wholly_ready_;
  SlotQueue partly_ready_;
  OrderedSlots result_;
};

}  // namespace

std::expected<ExchangeSlots, CompileError> exchange_slots(std::span<const Transfer> transfers,
                                                          const AllocationIndex& allocations,
                                                          std::uint64_t phase_index) {
  if (auto valid = validate_transfers(transfers); !valid) return fail(valid.error());
  PendingGroups groups = coalesce_transfers(transfers);
  const TileRoles roles(groups);
  if (auto bounded = check_tile_roles(roles, phase_index); !bounded) return fail(bounded.error());
  const auto colors = color_groups(groups, roles, phase_index);
  if (!colors) return fail(colors.error());
  const SlotList colored = slots_by_color(*colors);
  auto ordered = SlotOrder(groups, colored, allocations, phase_index).run();
  if (!ordered) return fail(ordered.error());
  return ExchangeSlots{std::move(groups), std::move(ordered->slots), std::move(ordered->sends_received_copy)};
}

}  // namespace tessal_compiler::detail
