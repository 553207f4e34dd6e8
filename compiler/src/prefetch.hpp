#pragma once

// Cache hints for output written to many lists in turn.

#include <cstddef>
#include <vector>

namespace tessal_compiler::detail {

// Asks for the cache lines of the slot a list's next element will be written
// to. Work handed out tile by tile appends to some 1,500 lists in turn, too
// many streams for the hardware to follow, so each append would otherwise
// wait for its lines to come from memory. A list's next append comes only
// after the other lists have had theirs, by which time the lines are in the
// cache. Does nothing for a full list: its next slot lies outside its storage.
template <class T>
void prefetch_next_slot(const std::vector<T>& list) {
  if (list.size() == list.capacity()) return;
  const char* next = reinterpret_cast<const char*>(list.data() + list.size());
  constexpr std::size_t line = 64;
  for (std::size_t offset = 0; offset < sizeof(T); offset += line) __builtin_prefetch(next + offset, 1);
  if constexpr (sizeof(T) % line != 0) __builtin_prefetch(next + sizeof(T) - 1, 1);
}

}  // namespace tessal_compiler::detail
