#pragma once

// How tessalc's own process uses memory. A compile touches tens of megabytes
// of fresh records once; on 4 KiB pages most of its time would go to the
// kernel handing them out one by one, so the tool puts its heap on huge pages
// where the system offers them. And since the process ends right after the
// results are written, the largest records are left for the system to reclaim
// instead of being freed one by one. The libraries know nothing of this: they
// allocate and free as they always do.
//
// Under the address sanitizer neither applies: the heap stays the sanitizer's,
// and everything is freed so that leaks are still found.

#include <cstddef>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define TESSALC_FREES_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSALC_FREES_AT_EXIT 1
#endif
#endif
#ifndef TESSALC_FREES_AT_EXIT
#define TESSALC_FREES_AT_EXIT 0
#endif

namespace tessalc {

// Call first in main, before the heap holds much. Reserves address space at
// the top of the heap, asks for huge pages on it and has the allocator take
// every block from the heap (none mapped on its own) and keep what is freed,
// so that later allocations reuse pages already touched. Where any step is
// refused (no transparent huge pages, a tight address-space limit, the
// sanitizer's heap), the heap stays as it was.
void prepare_heap();

// Leaves `value` undestroyed until the process ends: it is moved to the heap
// and never freed. Only for what a command holds when it has written its
// results. Destroyed at once where everything must be freed.
template <class T>
void keep_until_exit(T value) {
  if constexpr (!TESSALC_FREES_AT_EXIT) {
    // Deliberately never deleted.
    [[maybe_unused]] const T* const kept = new T(std::move(value));
  }
}

}  // namespace tessalc
