// Times what the report is built from and the report itself: the memory
// attribution of every tile, the HTML report and the trace, on the default
// encoder (64 tiles) and on the 12-layer BERT-base sized stack over all 1472
// tiles. The counters give the sizes written.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_report/tessal_report.hpp"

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

tessal_report::CompileRun run_of(const Compiled& workload) {
  tessal_report::CompileRun run;
  run.title = "encoder";
  run.graph = &workload.graph;
  run.options = workload.options;
  run.schedule = &workload.result.schedule;
  run.lowered_exchanges = workload.result.lowered_exchanges;
  return run;
}

void BM_HtmlReport(benchmark::State& state) {
  const tessal_report::CompileRun run = run_of(workload_for(state));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream page;
    if (!tessal_report::write_html_report(page, run)) state.SkipWithError("the report failed");
    bytes = page.view().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_Trace(benchmark::State& state) {
  const tessal_report::CompileRun run = run_of(workload_for(state));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream trace;
    tessal_report::write_trace(trace, run);
    bytes = trace.view().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["trace_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_AttributeMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlReport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
