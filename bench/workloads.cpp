/*
 * Builds and caches, one per benchmark argument, the graph and finished pipeline result the
 * benchmarks share, so each is made once per process and outside every timed loop. The
 * default_encoder argument gives the default encoder on 64 tiles; any other argument is a layer
 * count of the BERT-base sized stack on 1472 tiles. Any set-up failure ends the process.
 */
#include "workloads.hpp"

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>

namespace tessal_bench {

namespace {

using namespace tessal_compiler;

[[noreturn]] void set_up_failed(const auto& error) {
  std::cerr << "benchmark set-up failed: " << error << '\n';
  std::exit(1);
}

std::unique_ptr<Workload> make_workload(std::int64_t argument) {
  auto made = std::make_unique<Workload>();
  const bool encoder = argument == default_encoder;
  const EncoderConfig config = encoder ? EncoderConfig{} : EncoderConfig{128, 768, 12, 3072};
  const auto layers = static_cast<std::uint64_t>(encoder ? 1 : argument);
  auto graph = encoder_stack_graph(config, layers);
  if (!graph) set_up_failed(graph.error());
  made->graph = std::move(*graph);
  made->options.tile_count = encoder ? 64 : 1472;
  auto result = run_pipeline(made->graph, made->options);
  if (!result) set_up_failed(result.error());
  made->result = std::move(*result);
  made->label = encoder ? "encoder/64 tiles" : std::to_string(layers) + " layers/1472 tiles";
  return made;
}

}  // namespace

const Workload& workload(std::int64_t argument) {
  static std::map<std::int64_t, std::unique_ptr<Workload>> workloads;
  // operator[] inserts an empty pointer for a new argument, which the next line fills; entries are
  // never removed, so returned references stay valid.
  std::unique_ptr<Workload>& entry = workloads[argument];
  if (!entry) entry = make_workload(argument);
  return *entry;
}

void workload_arguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("layers")->Arg(default_encoder)->Arg(1)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);
}

}  // namespace tessal_bench
