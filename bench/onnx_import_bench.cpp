// Times the ONNX import of the sample models, read into memory once: parsing,
// the ONNX checker, shape inference and the translation into a Tessal graph.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tessal_onnx/tessal_onnx.hpp"

namespace {

// A model file name, resolved against TESSAL_EXAMPLES_DIR, and the import options it is read with.
struct Sample {
  const char* file;
  tessal_onnx::ImportOptions options;
};

const std::vector<Sample>& samples() {
  // Built once, on the first call; a benchmark's argument indexes this list, so its order must
  // match the DenseRange below.
  static const std::vector<Sample> list = [] {
    // Only the two-layer model has named dimensions fixed (batch 1, sequence 32) and its batch
    // dimension squeezed.
    tessal_onnx::ImportOptions batched;
    batched.dimensions = {{"batch", 1}, {"sequence", 32}};
    batched.squeeze_batch = true;
    return std::vector<Sample>{{"encoder.onnx", {}}, {"encoder_2_layers.onnx", batched}, {"encoder_mirror.onnx", {}}};
  }();
  return list;
}

std::vector<std::byte> read_sample(const char* file) {
  std::ifstream in(std::string(TESSAL_EXAMPLES_DIR) + "/" + file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // An empty read, whether from a missing or an empty file, ends the process before any benchmark
  // runs.
  if (text.empty()) {
    std::cerr << "benchmark set-up failed: cannot read " << file << '\n';
    std::exit(1);
  }
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

void BM_ImportModel(benchmark::State& state) {
  const Sample& sample = samples().at(static_cast<std::size_t>(state.range(0)));
  // Read before the timed loop, so iterations time import_model on bytes already in memory.
  const std::vector<std::byte> bytes = read_sample(sample.file);
  state.SetLabel(sample.file);
  for (auto _ : state) {
    auto imported = tessal_onnx::import_model(bytes, sample.options);
    if (!imported) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(imported);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Arguments 0, 1 and 2 pick the three samples.
BENCHMARK(BM_ImportModel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
