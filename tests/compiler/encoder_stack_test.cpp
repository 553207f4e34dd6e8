/*
 * Tests `encoder_stack_graph` and `encoder_stack_weights`. One layer is repeated N times after a
 * single shared input. The tests check the tensor and op counts, that each layer reads the
 * previous layer's final residual, the per-layer name suffixes and weight ids, and that only the
 * last result is an output. They also check that every layer matches the single-layer graph op for
 * op, that bad layer counts and dimensions are rejected, and that the stack's weight list follows
 * the graph's weight tensors in name, order and size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/reference.hpp"

namespace tessal_compiler {
namespace {

// With the one shared input, 3 layers give 1 + 3·21 = 64 tensors.
constexpr std::uint64_t tensors_per_layer = 21;  // six weights and fifteen operation results
constexpr std::uint64_t ops_per_layer = 15;

// Linear search by name. On a miss it records a failure and returns a static default Tensor, so
// the caller gets a valid reference and the test continues.
const Tensor& named(const Graph& graph, const std::string& name) {
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.name == name) return tensor;
  }
  ADD_FAILURE() << "no tensor named " << name;
  static const Tensor none;
  return none;
}

TEST(EncoderStackGraph, LayersChainThroughTheirResiduals) {
  const EncoderConfig config;
  const auto graph = encoder_stack_graph(config, 3);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  ASSERT_TRUE(graph->validate().has_value());

  EXPECT_EQ(graph->tensors.size(), 1 + 3 * tensors_per_layer);
  EXPECT_EQ(graph->ops.size(), 3 * ops_per_layer);

  const Tensor& input = named(*graph, "input");
  EXPECT_EQ(input.id, TensorId{0});
  EXPECT_EQ(input.kind, TensorKind::Input);

  // Layer l reads layer l-1's result both in its first norm and in its attention residual.
  for (std::uint64_t layer = 0; layer < 3; ++layer) {
    std::string suffix = "_";
    suffix += std::to_string(layer);
    // Layer 0 reads the shared input. Layer l reads `ffn_residual_{l−1}`, the previous layer's
    // last result.
    const TensorId layer_input = layer == 0 ? input.id : named(*graph, "ffn_residual_" + std::to_string(layer - 1)).id;
    const Tensor& norm1 = named(*graph, "norm1" + suffix);
    const Tensor& residual = named(*graph, "attention_residual" + suffix);
    ASSERT_TRUE(norm1.producer.has_value());
    ASSERT_TRUE(residual.producer.has_value());
    EXPECT_EQ(graph->ops[norm1.producer->index].inputs, std::vector<TensorId>{layer_input}) << suffix;
    EXPECT_EQ(graph->ops[residual.producer->index].inputs.front(), layer_input) << suffix;

    // Each layer has its own weights.
    const Tensor& wq = named(*graph, "wq" + suffix);
    EXPECT_EQ(wq.kind, TensorKind::Weight);
    // Each layer's weights open its block of 21 tensors, after the single input. So wq sits at id
    // 1 for layer 0 and at id 43 for layer 2.
    EXPECT_EQ(wq.id, TensorId{1 + layer * tensors_per_layer});
    const Tensor& q = named(*graph, "q" + suffix);
    EXPECT_EQ(graph->ops[q.producer->index].inputs, (std::vector<TensorId>{norm1.id, wq.id})) << suffix;
  }

  // Only the last layer's result is an output; earlier results stay intermediates.
  const Tensor& last = named(*graph, "ffn_residual_2");
  EXPECT_EQ(graph->outputs, std::vector<TensorId>{last.id});
  EXPECT_EQ(last.kind, TensorKind::Output);
  // 3·21 = 63 is the id of the very last tensor.
  EXPECT_EQ(last.id, TensorId{3 * tensors_per_layer});
  EXPECT_EQ(named(*graph, "ffn_residual_1").kind, TensorKind::Intermediate);
}

TEST(EncoderStackGraph, EveryLayerRepeatsTheFirstLayersStructure) {
  const EncoderConfig config{4, 8, 2, 16};
  const auto single = encoder_graph(config);
  const auto stacked = encoder_stack_graph(config, 12);
  ASSERT_TRUE(single.has_value()) << single.error();
  ASSERT_TRUE(stacked.has_value()) << stacked.error();
  ASSERT_EQ(stacked->ops.size(), 12 * ops_per_layer);

  for (std::uint64_t layer = 0; layer < 12; ++layer) {
    for (std::uint64_t position = 0; position < ops_per_layer; ++position) {
      // Op `position` of layer `layer` sits at `layer·15 + position` and must match the
      // single-layer op at `position` in kind and output shape, named with the suffix "_layer".
      const Op& op = stacked->ops[layer * ops_per_layer + position];
      const Op& original = single->ops[position];
      EXPECT_EQ(op.name, original.name + "_" + std::to_string(layer));
      EXPECT_EQ(op.kind, original.kind) << op.name;
      EXPECT_EQ(stacked->tensors[op.output.index].shape, single->tensors[original.output.index].shape) << op.name;
    }
  }
}

TEST(EncoderStackGraph, RejectsZeroLayersAndBadDimensions) {
  struct Case {
    EncoderConfig config;
    std::uint64_t layers;
    std::string message;
  };
  // A layer count of 0 is rejected with a message of its own. Each dimension fault, including
  // heads 3 for hidden 64, is rejected as invalid dimensions.
  const std::vector<Case> cases = {
      {EncoderConfig{}, 0, "invalid encoder layer count"},
      {EncoderConfig{32, 64, 3, 256}, 2, "invalid encoder dimensions"},
      {EncoderConfig{0, 64, 4, 256}, 2, "invalid encoder dimensions"},
      {EncoderConfig{32, 0, 4, 256}, 1, "invalid encoder dimensions"},
      {EncoderConfig{32, 64, 0, 256}, 3, "invalid encoder dimensions"},
  };
  for (const Case& c : cases) {
    const auto graph = encoder_stack_graph(c.config, c.layers);
    ASSERT_FALSE(graph.has_value()) << c.config << " layers " << c.layers;
    EXPECT_EQ(graph.error(), CompileError::graph(c.message));
  }
}

// The stack's weights are named as its graph names them, in its tensor order,
// and every layer's are the one layer's deterministic matrices.
TEST(EncoderStackGraph, WeightsAreNamedAsTheGraphNamesThem) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  // Checks both a single-layer stack and a three-layer stack.
  for (const std::uint64_t layers : {std::uint64_t{1}, std::uint64_t{3}}) {
    SCOPED_TRACE(layers);
    const auto graph = encoder_stack_graph(config, layers);
    ASSERT_TRUE(graph.has_value()) << graph.error();
    std::vector<std::string> graph_weights;
    std::vector<std::uint64_t> sizes;
    for (const Tensor& tensor : graph->tensors) {
      if (tensor.kind != TensorKind::Weight) continue;
      graph_weights.push_back(tensor.name);
      sizes.push_back(tensor.elements());
    }
    std::vector<std::string> names;
    std::vector<std::uint64_t> given;
    for (const EncoderStackWeight& weight : encoder_stack_weights(weights, layers)) {
      names.push_back(weight.name);
      given.push_back(weight.values.size());
      if (weight.name.starts_with("w2")) {
        // The test requires each layer's w2 entry to view the same storage as `weights.w2`, not a
        // copy of it.
        EXPECT_EQ(weight.values.data(), weights.w2.data()) << weight.name;
      }
    }
    EXPECT_EQ(names, graph_weights);
    EXPECT_EQ(given, sizes);
  }
}

}  // namespace
}  // namespace tessal_compiler
