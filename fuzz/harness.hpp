#pragma once

// What every harness shares: the entry point libFuzzer calls with one input,
// and the check that stops a run when a property of the result does not hold.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tessal_fuzz {

// A broken property is a finding like a crash: the fuzzer keeps the input.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace tessal_fuzz
