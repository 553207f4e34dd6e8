#pragma once

// Cache hints for output appended to lists that were reserved whole.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tessal_compiler::detail {

constexpr std::size_t cache_line = 64;

// Every line of the `size` bytes at `first`, written out call by call: the
// compiler may delete a loop that does nothing but prefetch.
template <std::size_t... Line>
void prefetch_bytes_for_write(const char* first, std::size_t size, std::index_sequence<Line...>) {
  (__builtin_prefetch(first + Line * cache_line, 1), ...);
  __builtin_prefetch(first + size - 1, 1);
}

// Asks for the cache lines of the slot `ahead` places past the end of a
// list, to be written to. Does nothing when that slot lies outside the
// list's storage.
//
// Work handed out tile by tile appends to some 1,500 lists in turn, too many
// streams for the hardware to follow, so each append would wait for its
// lines to come from memory; asking for a list's next slot (`ahead` 0) has
// them arrive while the other lists have their turn. A single long list is
// asked for some slots ahead of its end.
template <class T>
void prefetch_for_append(const std::vector<T>& list, std::size_t ahead = 0) {
  if (list.capacity() - list.size() <= ahead) return;
  // Reached from the end iterator: GCC 12 drops the hints altogether for
  // some element types when the slot is written as data() + size() + ahead.
  const char* slot = reinterpret_cast<const char*>(std::to_address(list.end()) + ahead);
  prefetch_bytes_for_write(slot, sizeof(T), std::make_index_sequence<sizeof(T) / cache_line + 1>());
}

}  // namespace tessal_compiler::detail
