// Times what the report is built from and the report itself: the memory
// attribution of every tile, the HTML report and the trace, on the shared
// workloads. The counters give the sizes written.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <sstream>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_report/tessal_report.hpp"
#include "workloads.hpp"

namespace {

using namespace tessal_compiler;
using tessal_bench::workload;
using tessal_bench::workload_arguments;
using tessal_bench::Workload;

// Fetches the shared workload for the benchmark's argument and labels the run with it; each
// benchmark calls it before its timed loop, so set-up is never timed.
const Workload& labelled_workload(benchmark::State& state) {
  const Workload& chosen = workload(state.range(0));
  state.SetLabel(chosen.label);
  return chosen;
}

// Only attribute_memory is timed, over the schedule the pipeline already produced; the allocations
// counter shows how the time scales with the schedule's size.
void BM_AttributeMemory(benchmark::State& state) {
  const Workload& chosen = labelled_workload(state);
  for (auto _ : state) {
    auto attribution = attribute_memory(chosen.result.schedule, chosen.options, chosen.graph.tensors);
    benchmark::DoNotOptimize(attribution);
  }
  state.counters["allocations"] = static_cast<double>(chosen.result.schedule.allocations.size());
}

// The run holds pointers into the workload, which stays alive in the shared cache for the whole
// process; both report benchmarks build it once, outside their timed loops.
tessal_report::CompileRun run_of(const Workload& chosen) {
  tessal_report::CompileRun run;
  run.title = chosen.label;
  run.graph = &chosen.graph;
  run.options = chosen.options;
  run.schedule = &chosen.result.schedule;
  run.lowered_exchanges = chosen.result.lowered_exchanges;
  return run;
}

// Each iteration writes into a fresh stream, so no page accumulates across iterations; the counter
// reports the size of the last page written.
void BM_HtmlReport(benchmark::State& state) {
  const tessal_report::CompileRun run = run_of(labelled_workload(state));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream page;
    if (!tessal_report::write_html_report(page, run)) state.SkipWithError("the report failed");
    bytes = page.view().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

// Same pattern as the HTML report, with the trace's size reported instead.
void BM_Trace(benchmark::State& state) {
  const tessal_report::CompileRun run = run_of(labelled_workload(state));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream trace;
    tessal_report::write_trace(trace, run);
    bytes = trace.view().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["trace_bytes"] = static_cast<double>(bytes);
}

// Each runs on the default encoder and on 1, 12 and 24 layers, as workload_arguments registers
// them.
BENCHMARK(BM_AttributeMemory)->Apply(workload_arguments);
BENCHMARK(BM_HtmlReport)->Apply(workload_arguments);
BENCHMARK(BM_Trace)->Apply(workload_arguments);

}  // namespace
