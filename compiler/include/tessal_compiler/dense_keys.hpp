#pragma once

// Numbers distinct keys 0, 1, 2, ... in the order they are first seen, in one
// flat open-addressing table: no allocation per key, and a lookup reads one
// slot run and one key. Serves lookups only; every order that reaches a result
// comes from the ids, which follow the order of insertion. Ids are 32-bit:
// four billion keys would not fit in memory anyway.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessal_compiler::detail {

// Finishes a 64-bit hash so that keys differing in a few low bits spread over the table.
[[nodiscard]] constexpr std::uint64_t mix_bits(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ULL;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

// `Hash` maps a key to 64 bits; `mix_bits` is applied on top.
template <class Key, class Hash>
class DenseKeys {
 public:
  explicit DenseKeys(std::size_t expected_keys = 0) {
    rehash(std::bit_ceil(std::max<std::size_t>(16, 2 * expected_keys)));
  }

  // The key's id, and whether it was new (then it gets the next id).
  std::pair<std::uint32_t, bool> insert(const Key& key) {
    std::size_t slot = home_slot(key);
    for (; slots_[slot] != 0; slot = (slot + 1) & mask_) {
      if (keys_[slots_[slot] - 1] == key) return {slots_[slot] - 1, false};
    }
    const auto id = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    slots_[slot] = id + 1;
    if (2 * keys_.size() > slots_.size()) rehash(2 * slots_.size());
    return {id, true};
  }

  [[nodiscard]] std::optional<std::uint32_t> find(const Key& key) const {
    for (std::size_t slot = home_slot(key); slots_[slot] != 0; slot = (slot + 1) & mask_) {
      if (keys_[slots_[slot] - 1] == key) return slots_[slot] - 1;
    }
    return std::nullopt;
  }

  [[nodiscard]] bool contains(const Key& key) const { return find(key).has_value(); }

  // The keys by id.
  [[nodiscard]] const std::vector<Key>& keys() const { return keys_; }
  [[nodiscard]] std::size_t size() const { return keys_.size(); }

 private:
  [[nodiscard]] std::size_t home_slot(const Key& key) const {
    return static_cast<std::size_t>(mix_bits(Hash{}(key))) & mask_;
  }

  void rehash(std::size_t capacity) {
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (std::size_t id = 0; id < keys_.size(); ++id) {
      std::size_t slot = home_slot(keys_[id]);
      while (slots_[slot] != 0) slot = (slot + 1) & mask_;
      slots_[slot] = static_cast<std::uint32_t>(id + 1);
    }
  }

  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;  // id + 1, or 0 when free
  std::size_t mask_ = 0;
};

}  // namespace tessal_compiler::detail
