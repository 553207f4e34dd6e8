#pragma once

// Cache hints for output appended to lists that were reserved whole.

#include <cstddef>
#include <vector>

namespace tessal_compiler::detail {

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
  const char* slot = reinterpret_cast<const char*>(list.data() + list.size() + ahead);
  constexpr std::size_t line = 64;
  for (std::size_t offset = 0; offset < sizeof(T); offset += line) __builtin_prefetch(slot + offset, 1);
  if constexpr (sizeof(T) % line != 0) __builtin_prefetch(slot + sizeof(T) - 1, 1);
}

}  // namespace tessal_compiler::detail
