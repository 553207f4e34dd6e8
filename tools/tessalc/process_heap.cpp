#include "tessalc/process_heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace tessalc {

namespace {

// Address space set aside for the heap: more than the largest compile needs
// (the 24-layer stack on the whole board holds about 100 MB at its peak), and
// only what is touched becomes memory.
constexpr std::size_t reserved_bytes = std::size_t{1} << 30;
constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;
// glibc's own settings, put back when the reservation is refused.
constexpr int default_mmap_max = 65536;
constexpr int default_trim_threshold = 128 * 1024;

}  // namespace

void prepare_heap() {
  if constexpr (!TESSALC_FREES_AT_EXIT) {
    // Every block from the heap, none mapped on its own, and the heap never
    // trimmed: what is freed is kept for the next allocation, on pages
    // already in place.
    if (mallopt(M_MMAP_MAX, 0) == 0 || mallopt(M_TRIM_THRESHOLD, INT_MAX) == 0) return;
    // One block grows the heap by the whole reservation; freed, it stays as
    // the heap's free top, from which later blocks are cut in order.
    void* const block = std::malloc(reserved_bytes);
    if (block == nullptr) {
      mallopt(M_MMAP_MAX, default_mmap_max);
      mallopt(M_TRIM_THRESHOLD, default_trim_threshold);
      return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t last = (start + reserved_bytes) & ~(huge_page_bytes - 1);
    // Refused where the kernel has no transparent huge pages: the heap then
    // stays on small pages, which is only slower.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    std::free(block);
  }
}

}  // namespace tessalc
