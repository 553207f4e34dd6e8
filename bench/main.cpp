// The benchmarks' entry point. By default the allocator is asked to keep the
// memory a benchmark frees, so that every iteration after the first writes
// pages that are already mapped. Without it, whether glibc hands a freed
// 18 MB block back to the kernel, and so whether the next iteration first
// takes some 4,000 page faults, changes from run to run: a copy of the 12-layer
// tile programs then takes 2.5 ms or 8 ms. A process pays for those pages once;
// `--fresh_pages` leaves the allocator as it is, to see that cost in every
// iteration.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <climits>
#include <string_view>

int main(int argc, char** argv) {
  bool fresh_pages = false;
  int kept = 1;
  for (int index = 1; index < argc; ++index) {
    if (std::string_view(argv[index]) == "--fresh_pages") {
      fresh_pages = true;
    } else {
      argv[kept++] = argv[index];
    }
  }
  argc = kept;
  if (!fresh_pages) {
    // Every block from the heap, none mapped on its own, and the heap never trimmed.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
  }
  benchmark::AddCustomContext("freed memory", fresh_pages ? "returned as glibc decides" : "kept by the process");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
