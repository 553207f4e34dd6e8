// Host evaluation of BERT-base sized encoder graphs (sequence 128, hidden
// 768, feed-forward 3072): one layer and the 12-layer stack, every layer
// with the deterministic weights of one layer. Beside them, the matmuls of
// one layer alone through the reference's matmul, which is what
// bench/evaluate_numpy.py times NumPy doing on the same machine.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessal_compiler/tessal_compiler.hpp"

namespace {

using namespace tessal_compiler;

constexpr EncoderConfig bert_base{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};

// The stack's graph and a value for every input and weight, by tensor id.
struct EvaluationWorkload {
  Graph graph;
  std::vector<std::vector<float>> owned;
  std::vector<std::span<const float>> values;
};

EvaluationWorkload make_workload(std::uint64_t layers) {
  EvaluationWorkload load;
  load.graph = *encoder_stack_graph(bert_base, layers);
  const EncoderWeights weights = EncoderWeights::deterministic(bert_base);
  load.owned.resize(load.graph.tensors.size());
  for (const Tensor& tensor : load.graph.tensors) {
    if (tensor.producer) continue;
    const std::string base = tensor.name.substr(0, tensor.name.find('_'));
    std::vector<float>& value = load.owned[tensor.id.index];
    if (base == "wq") value = weights.wq;
    if (base == "wk") value = weights.wk;
    if (base == "wv") value = weights.wv;
    if (base == "wo") value = weights.wo;
    if (base == "w1") value = weights.w1;
    if (base == "w2") value = weights.w2;
    if (base == "input") {
      value.resize(static_cast<std::size_t>(tensor.elements()));
      for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<float>(i % 97) / 48.0F - 1.0F;
    }
  }
  load.values.assign(load.owned.begin(), load.owned.end());
  return load;
}

void BM_Evaluate(benchmark::State& state) {
  const EvaluationWorkload load = make_workload(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto values = evaluate(load.graph, load.values);
    if (!values) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_Evaluate)->ArgName("layers")->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

// The eight matmuls of one layer: q, k, v, the scores, the context, the
// projection and the two of the feed-forward block.
void BM_EvaluateLayerMatmuls(benchmark::State& state) {
  const std::uint64_t s = bert_base.sequence, h = bert_base.hidden, f = bert_base.feed_forward;
  struct Product {
    std::uint64_t rows, inner, columns;
  };
  const Product products[] = {{s, h, h}, {s, h, h}, {s, h, h}, {s, h, s}, {s, s, h}, {s, h, h}, {s, h, f}, {s, f, h}};
  std::vector<float> left(s * f, 0.5F);
  std::vector<float> right(h * f, 0.25F);
  for (auto _ : state) {
    for (const Product& p : products) {
      auto product = matmul(left, right, p.rows, p.inner, p.columns);
      benchmark::DoNotOptimize(product);
    }
  }
}
BENCHMARK(BM_EvaluateLayerMatmuls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
