#pragma once

// The workloads every benchmark runs on, each prepared once per process: the
// default encoder layer on 64 tiles, and stacks of 1, 12 and 24 BERT-base
// sized layers (sequence 128, hidden 768, 12 heads, feed-forward 3072) on all
// 1472 tiles of the board.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tessal_compiler/tessal_compiler.hpp"

namespace tessal_bench {

// Benchmark argument of the default encoder; any other argument is a layer count.
inline constexpr std::int64_t default_encoder = 0;

struct Workload {
  std::string label;  // "encoder/64 tiles", "12 layers/1472 tiles"
  tessal_compiler::Graph graph;
  tessal_compiler::CompilerOptions options;
  tessal_compiler::PipelineResult result;  // the whole pipeline's output
};

// The workload of `argument`, built on first use.
[[nodiscard]] const Workload& workload(std::int64_t argument);

// Registers the workload arguments: the default encoder, 1, 12 and 24 layers.
void workload_arguments(benchmark::internal::Benchmark* benchmark);

}  // namespace tessal_bench
