#pragma once

// Cache hints for lists read or appended to in a known order.

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tessal_compiler::detail {

constexpr std::size_t cache_line = 64;

// Every line of the `size` bytes at `first`, to be read (`Write` 0) or
// written (1). The calls are written out: the compiler may delete a loop
// that does nothing but prefetch.
template <int Write, std::size_t... Line>
void prefetch_bytes(const char* first, std::size_t size, std::index_sequence<Line...>) {
  (__builtin_prefetch(first + Line * cache_line, Write), ...);
  __builtin_prefetch(first + size - 1, Write);
}

template <int Write, class T>
void prefetch_element(const T* element) {
  prefetch_bytes<Write>(reinterpret_cast<const char*>(element), sizeof(T),
                        std::make_index_sequence<sizeof(T) / cache_line + 1>());
}

// The element `ahead` places after `position` in a list, or none past its end.
template <class T>
[[nodiscard]] const T* element_ahead(std::span<const T> list, std::size_t position, std::size_t ahead) {
  if (list.size() - position <= ahead) return nullptr;
  return std::to_address(list.begin() + static_cast<std::ptrdiff_t>(position + ahead));
}

// Asks for the element `ahead` places after `position` in a list read front
// to back, when there is one. Long records read in order cross a page every
// few dozen, where the hardware's own prefetching stops and starts again.
template <class T>
void prefetch_for_read(std::span<const T> list, std::size_t position, std::size_t ahead) {
  if (const T* element = element_ahead(list, position, ahead)) prefetch_element<0>(element);
}

// As prefetch_for_read, for a pass that reads only the fields in the
// element's first cache line.
template <class T>
void prefetch_front_for_read(std::span<const T> list, std::size_t position, std::size_t ahead) {
  if (const T* element = element_ahead(list, position, ahead)) __builtin_prefetch(element, 0);
}

// Asks for the slot `ahead` places past the end of a list, to be written
// to. Does nothing when that slot lies outside the list's storage.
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
  prefetch_element<1>(std::to_address(list.end()) + ahead);
}

}  // namespace tessal_compiler::detail
