// Every stage of the pipeline and the whole of it on each workload, and the
// lower bounds each stage is read against, measured in the same run:
//   - one pass over the schedule's allocations (what any lookup index costs),
//   - bucketing every kernel command and transfer end by tile (what handing
//     each tile its own work costs),
//   - copying the bytes of the lowered output as laid out in memory (what
//     writing the result at all costs),
// and, beside them, copies of the finished schedule, lowered exchanges and
// tile programs: what building each stage's records costs, whatever
// computes them; the whole
// pipeline with cold caches, as a compile in a fresh process meets it; and
// what copying a block costs per byte as it outgrows the caches, which is
// what the stages' growth from 12 to 24 layers is read against.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessal_compiler/tessal_compiler.hpp"
#include "workloads.hpp"

namespace {

using namespace tessal_compiler;
using tessal_bench::workload;
using tessal_bench::workload_arguments;

// The measured stages, each run as its benchmark below runs it, its result
// destroyed before the next run.
enum class Stage { compile, lower_exchanges, lower_tile_programs, tile_commands, pipeline };

void run_stage(Stage stage, const tessal_bench::Workload& load, const tessal_exchange::Topology& topology) {
  switch (stage) {
    case Stage::compile: {
      auto schedule = compile(load.graph, load.options);
      benchmark::DoNotOptimize(schedule);
      return;
    }
    case Stage::lower_exchanges: {
      auto lowered = load.result.schedule.lower_exchanges(topology);
      benchmark::DoNotOptimize(lowered);
      return;
    }
    case Stage::lower_tile_programs: {
      auto programs = lower_tile_programs(load.result.schedule, load.result.lowered_exchanges);
      benchmark::DoNotOptimize(programs);
      return;
    }
    case Stage::tile_commands: {
      auto commands = all_tile_commands(load.result.schedule);
      benchmark::DoNotOptimize(commands);
      return;
    }
    case Stage::pipeline: {
      auto result = run_pipeline(load.graph, load.options);
      benchmark::DoNotOptimize(result);
      return;
    }
  }
}

void BM_Stage(benchmark::State& state, Stage stage) {
  const tessal_bench::Workload& load = workload(state.range(0));
  const auto topology = tessal_exchange::Topology::m917();
  for (auto _ : state) run_stage(stage, load, topology);
  if (stage == Stage::compile) {
    state.counters["allocations"] = static_cast<double>(load.result.schedule.allocations.size());
  }
  state.SetLabel(load.label);
}

void BM_Compile(benchmark::State& state) { BM_Stage(state, Stage::compile); }
void BM_LowerExchanges(benchmark::State& state) { BM_Stage(state, Stage::lower_exchanges); }
void BM_LowerTilePrograms(benchmark::State& state) { BM_Stage(state, Stage::lower_tile_programs); }
void BM_TileCommands(benchmark::State& state) { BM_Stage(state, Stage::tile_commands); }
void BM_Pipeline(benchmark::State& state) { BM_Stage(state, Stage::pipeline); }

// The shape check compile runs before anything else, alone: what it adds to
// BM_Compile and BM_Pipeline.
void BM_CheckShapes(benchmark::State& state) {
  const tessal_bench::Workload& load = workload(state.range(0));
  for (auto _ : state) {
    auto checked = load.graph.check_shapes();
    benchmark::DoNotOptimize(checked);
  }
  state.SetLabel(load.label);
}

// glibc keeps the small blocks a run frees aside and merges them only when a
// later request asks for a large block, which the next run makes first. A
// request for one at the end of each run charges that merge to the run that
// freed the blocks, rather than to whichever run comes next.
void merge_freed_blocks() {
  void* block = std::malloc(std::size_t{4} << 10);
  benchmark::DoNotOptimize(block);
  std::free(block);
}

// A stage's growth between two workloads, measured in one run: each
// iteration runs the stage on the smaller workload and then on the larger,
// so that both meet the same stretch of the machine's load, and the ratio of
// their total times is reported beside each one's mean. Unlike the
// benchmarks above, a run never finds its own previous run's data in the
// caches: each follows a run on the other workload, as a compile follows
// whatever ran before it.
void BM_Growth(benchmark::State& state, Stage stage) {
  const tessal_bench::Workload& smaller = workload(state.range(0));
  const tessal_bench::Workload& larger = workload(state.range(1));
  const auto topology = tessal_exchange::Topology::m917();
  using Clock = std::chrono::steady_clock;
  Clock::duration smaller_total{};
  Clock::duration larger_total{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    run_stage(stage, smaller, topology);
    merge_freed_blocks();
    const Clock::time_point middle = Clock::now();
    run_stage(stage, larger, topology);
    merge_freed_blocks();
    const Clock::time_point end = Clock::now();
    smaller_total += middle - start;
    larger_total += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  const auto milliseconds = [](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count();
  };
  state.counters["smaller ms"] = benchmark::Counter(milliseconds(smaller_total), benchmark::Counter::kAvgIterations);
  state.counters["larger ms"] = benchmark::Counter(milliseconds(larger_total), benchmark::Counter::kAvgIterations);
  state.counters["growth"] = milliseconds(larger_total) / milliseconds(smaller_total);
  state.SetLabel(smaller.label + " -> " + larger.label);
}

// Bound: one pass over the allocations.
void BM_BoundAllocationPass(benchmark::State& state) {
  const tessal_bench::Workload& load = workload(state.range(0));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const Allocation& allocation : load.result.schedule.allocations) {
      sum += allocation.address + allocation.tile + allocation.tensor.index;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(load.label);
}

// Bound: every kernel command and both ends of every transfer put in its
// tile's bucket, as a count per tile and one scatter.
void BM_BoundBucketByTile(benchmark::State& state) {
  const tessal_bench::Workload& load = workload(state.range(0));
  const Schedule& schedule = load.result.schedule;
  const auto for_each_tile_of_work = [&schedule](auto&& visit) {
    std::uint32_t item = 0;
    for (const Phase& phase : schedule.phases) {
      if (const Phase::Compute* compute = phase.compute()) {
        for (const KernelCommand& command : compute->commands) visit(command.tile, item++);
      } else if (const Phase::Exchange* exchange = phase.exchange()) {
        for (const Transfer& transfer : exchange->transfers) {
          visit(transfer.source_tile, item);
          visit(transfer.destination_tile, item++);
        }
      }
    }
  };
  for (auto _ : state) {
    std::vector<std::uint32_t> first(schedule.tile_count + 1U, 0);
    for_each_tile_of_work([&](std::uint16_t tile, std::uint32_t) { ++first[tile + 1U]; });
    for (std::size_t tile = 0; tile < schedule.tile_count; ++tile) first[tile + 1] += first[tile];
    std::vector<std::uint32_t> buckets(first.back());
    for_each_tile_of_work([&](std::uint16_t tile, std::uint32_t item) { buckets[first[tile]++] = item; });
    benchmark::DoNotOptimize(buckets.data());
  }
  state.SetLabel(load.label);
}

// The bytes the lowered output occupies: its records and every list they own.
std::size_t lowered_output_bytes(const PipelineResult& result) {
  std::size_t bytes = 0;
  for (const LoweredExchangePhase& phase : result.lowered_exchanges) {
    bytes += sizeof(phase);
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      bytes += sizeof(epoch);
      for (const LoweredExchangeGroup& group : epoch.groups) {
        bytes += sizeof(group) + group.destination_tiles.size() * sizeof(std::uint16_t) +
                 group.receivers.size() * sizeof(tessal_exchange::ExchangeRow);
      }
      for (const auto& [tile, words] : epoch.tile_rows) bytes += sizeof(tile) + words.size() * sizeof(std::uint32_t);
    }
  }
  for (const LoweredTileProgram& program : result.tile_programs) {
    bytes += sizeof(program) + program.steps.size() * sizeof(LoweredTileStep);
    for (const LoweredTileStep& step : program.steps) {
      if (const LoweredComputeCommand* compute = step.compute()) {
        bytes += compute->input_addresses.size() * sizeof(std::uint32_t) +
                 compute->specialization.shape.size() * sizeof(std::uint64_t);
      } else if (const LoweredTileStep::Exchange* exchange = step.exchange()) {
        bytes += exchange->row.size() * sizeof(std::uint32_t);
      }
    }
  }
  for (const auto& commands : result.tile_commands) bytes += commands.size() * sizeof(EncodedTileCommand);
  return bytes;
}

// Bound: one copy of the lowered output's bytes.
void BM_BoundCopyOutput(benchmark::State& state) {
  const tessal_bench::Workload& load = workload(state.range(0));
  const std::size_t bytes = lowered_output_bytes(load.result);
  const std::vector<char> source(bytes, 1);
  for (auto _ : state) {
    std::vector<char> copy(bytes);
    std::memcpy(copy.data(), source.data(), bytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.SetLabel(load.label);
}

// Not targets of their own, but the floors the record layouts set: a copy of
// one part of the finished result, which allocates every list in it anew and
// frees it again, as a stage that makes that part does.
template <class Part>
void copy_result(benchmark::State& state, Part PipelineResult::*part) {
  const tessal_bench::Workload& load = workload(state.range(0));
  for (auto _ : state) {
    Part copy = load.result.*part;
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(load.label);
}

// What compile makes.
void BM_CopySchedule(benchmark::State& state) { copy_result(state, &PipelineResult::schedule); }
// What lower_exchanges makes.
void BM_CopyLoweredExchanges(benchmark::State& state) { copy_result(state, &PipelineResult::lowered_exchanges); }
// What lower_tile_programs makes.
void BM_CopyTilePrograms(benchmark::State& state) { copy_result(state, &PipelineResult::tile_programs); }

// The bytes a read must cover to leave none of a workload's data in the
// caches: twice the last-level cache the system reports, at least 256 MiB.
std::size_t eviction_bytes() {
  const long reported = sysconf(_SC_LEVEL3_CACHE_SIZE);
  const std::size_t floor = std::size_t{256} << 20;
  return reported > 0 ? std::max(floor, 2 * static_cast<std::size_t>(reported)) : floor;
}

// The whole pipeline with none of its data in the caches as it starts: before
// each iteration, untimed, one read of every line of a block larger than the
// last-level cache. In BM_Pipeline each iteration finds what the one before
// left in the caches, which at 12 layers (about 41 MB) is most of its data
// and at 24 layers (about 81 MB) little of it.
void BM_PipelineColdCaches(benchmark::State& state) {
  const tessal_bench::Workload& load = workload(state.range(0));
  const auto topology = tessal_exchange::Topology::m917();
  static const std::vector<std::uint64_t> evict(eviction_bytes() / sizeof(std::uint64_t), 1);
  constexpr std::size_t line = 64 / sizeof(std::uint64_t);
  for (auto _ : state) {
    state.PauseTiming();
    std::uint64_t sum = 0;
    for (std::size_t word = 0; word < evict.size(); word += line) sum += evict[word];
    benchmark::DoNotOptimize(sum);
    state.ResumeTiming();
    run_stage(Stage::pipeline, load, topology);
  }
  state.counters["evicted MiB"] = static_cast<double>(evict.size() * sizeof(std::uint64_t) >> 20);
  state.SetLabel(load.label);
}

// The machine's own curve: one copy of a block of the given MiB into another,
// both already written. The time per byte stays flat while source and copy
// fit in the caches and steps up where they stop fitting; a stage that
// touches 41 MB at 12 layers and 81 MB at 24 can straddle that step.
void BM_BoundCopyBlock(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const std::vector<char> source(bytes, 1);
  std::vector<char> copy(bytes, 2);
  for (auto _ : state) {
    std::memcpy(copy.data(), source.data(), bytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_EncoderReference(benchmark::State& state) {
  const EncoderConfig config{static_cast<std::uint64_t>(state.range(0)), 768, 12, 3072};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 97) - 48.0F) / 64.0F;
  for (auto _ : state) {
    auto output = encoder_reference(config, input, weights);
    benchmark::DoNotOptimize(output);
  }
}

BENCHMARK(BM_Compile)->Apply(workload_arguments);
BENCHMARK(BM_LowerExchanges)->Apply(workload_arguments);
BENCHMARK(BM_LowerTilePrograms)->Apply(workload_arguments);
BENCHMARK(BM_TileCommands)->Apply(workload_arguments);
BENCHMARK(BM_Pipeline)->Apply(workload_arguments);
BENCHMARK(BM_CheckShapes)->Apply(workload_arguments);
BENCHMARK(BM_BoundAllocationPass)->Apply(workload_arguments);
BENCHMARK(BM_BoundBucketByTile)->Apply(workload_arguments);
BENCHMARK(BM_BoundCopyOutput)->Apply(workload_arguments);
BENCHMARK(BM_CopySchedule)->Apply(workload_arguments);
BENCHMARK(BM_CopyLoweredExchanges)->Apply(workload_arguments);
BENCHMARK(BM_CopyTilePrograms)->Apply(workload_arguments);
// A fixed count: the untimed eviction takes longer than most iterations.
BENCHMARK(BM_PipelineColdCaches)->Apply(workload_arguments)->Iterations(10);
BENCHMARK(BM_BoundCopyBlock)
    ->ArgName("MiB")
    ->Arg(4)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Arg(48)->Arg(64)->Arg(96)->Arg(128)
    ->Unit(benchmark::kMillisecond);
// Every stage from 1 to 12 layers and from 12 to 24.
void growth_arguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"from", "to"})->Args({1, 12})->Args({12, 24})->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_Growth, compile, Stage::compile)->Apply(growth_arguments);
BENCHMARK_CAPTURE(BM_Growth, lower_exchanges, Stage::lower_exchanges)->Apply(growth_arguments);
BENCHMARK_CAPTURE(BM_Growth, lower_tile_programs, Stage::lower_tile_programs)->Apply(growth_arguments);
BENCHMARK_CAPTURE(BM_Growth, tile_commands, Stage::tile_commands)->Apply(growth_arguments);
BENCHMARK_CAPTURE(BM_Growth, pipeline, Stage::pipeline)->Apply(growth_arguments);
BENCHMARK(BM_EncoderReference)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
