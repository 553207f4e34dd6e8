// Times what the report is built from and the report itself: the memory
// attribution of every tile, on the default encoder (64 tiles) and on the
// 12-layer BERT-base sized stack over all 1472 tiles.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "tessal_compiler/tessal_compiler.hpp"

namespace {

using namespace tessal_compiler;

struct Compiled {
  Graph graph;
  CompilerOptions options;
  PipelineResult result;
};

Compiled compile_or_exit(const EncoderConfig& config, std::uint64_t layers, std::uint16_t tiles) {
  Compiled compiled;
  auto graph = encoder_stack_graph(config, layers);
  if (!graph) {
    std::cerr << "benchmark set-up failed: " << graph.error() << '\n';
    std::exit(1);
  }
  compiled.graph = std::move(*graph);
  compiled.options.tile_count = tiles;
  auto result = run_pipeline(compiled.graph, compiled.options);
  if (!result) {
    std::cerr << "benchmark set-up failed: " << result.error() << '\n';
    std::exit(1);
  }
  compiled.result = std::move(*result);
  return compiled;
}

const Compiled& workload_for(benchmark::State& state) {
  static const Compiled encoder = compile_or_exit(EncoderConfig{}, 1, 64);
  static const Compiled full_board = compile_or_exit(EncoderConfig{128, 768, 12, 3072}, 12, 1472);
  state.SetLabel(state.range(0) == 0 ? "encoder/64 tiles" : "12 layers/1472 tiles");
  return state.range(0) == 0 ? encoder : full_board;
}

void BM_AttributeMemory(benchmark::State& state) {
  const Compiled& workload = workload_for(state);
  for (auto _ : state) {
    auto attribution = attribute_memory(workload.result.schedule, workload.options, workload.graph.tensors);
    benchmark::DoNotOptimize(attribution);
  }
  state.counters["allocations"] = static_cast<double>(workload.result.schedule.allocations.size());
}

BENCHMARK(BM_AttributeMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
