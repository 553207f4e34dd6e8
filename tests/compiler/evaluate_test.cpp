/*
 * Tests evaluate, which computes a graph's tensor values from values given per tensor id. The
 * first tests cover the interface. By default only outputs are filled and every other entry is
 * empty, while `all_tensors` returns every tensor. Missing or wrongly sized given values are
 * refused with messages that name the tensor. Graphs that fail the shape check or hold a cycle are
 * refused, and operations run after their inputs whatever order they are listed in. The last tests
 * build whole encoder layers and require the evaluated output to match the host reference
 * functions bit for bit.
 */
#include "tessal_compiler/evaluate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/reference.hpp"

namespace {

using tessal_compiler::CompileError;
using tessal_compiler::EncoderConfig;
using tessal_compiler::EncoderWeights;
using tessal_compiler::EvaluateOptions;
using tessal_compiler::Graph;
using tessal_compiler::OpKind;
using tessal_compiler::TensorId;
using tessal_compiler::TensorValues;

// Compares bit patterns rather than floats, so equality means identical results: -0 and +0 differ,
// and a NaN matches a NaN with the same bits, which float `==` would never report.
std::vector<std::uint32_t> bits(std::span<const float> values) {
  std::vector<std::uint32_t> result;
  result.reserve(values.size());
  for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
  return result;
}

// Values lie in [-1, 1). A given seed reproduces the same inputs from run to run with the same
// standard library.
std::vector<float> random_values(std::mt19937& random, std::size_t count) {
  std::uniform_real_distribution<float> distribution(-1.0F, 1.0F);
  std::vector<float> values(count);
  for (float& value : values) value = distribution(random);
  return values;
}

// Values by tensor id, as evaluate takes them.
struct Given {
  // One vector per tensor, indexed by `TensorId::index`; an empty vector is how a test leaves a
  // tensor without a value.
  std::vector<std::vector<float>> owned;

  // Sized to the tensor count so that any id can be set. Tests that want fewer entries than
  // tensors shrink `owned` afterwards.
  explicit Given(const Graph& graph) : owned(graph.tensors.size()) {}
  void set(TensorId id, std::vector<float> values) { owned[id.index] = std::move(values); }
  // The spans view `owned`, so they are only usable while this `Given` lives and `owned` is not
  // resized or reassigned. The tests build them inside the evaluate call.
  [[nodiscard]] std::vector<std::span<const float>> spans() const {
    // Each `std::vector<float>` converts implicitly to `std::span<const float>` in the
    // iterator-range construction.
    return {owned.begin(), owned.end()};
  }
};

// Unwraps a result, recording a non-fatal failure that prints the error when there is no value.
// Fixture building can then stay inline in expressions.
template <class T>
T must(std::expected<T, CompileError> result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  return std::move(*result);
}

// x [2, 3] and w [3, 2]; y = x w, z = gelu(y) marked as output.
struct Small {
  // Built in the order x, w, y, z, so their indices are 0 to 3; tests index `owned` and read error
  // messages by these numbers.
  Graph graph;
  TensorId x, w, y, z;

  Small() {
    x = graph.input("x", {2, 3});
    w = graph.weight("w", {3, 2});
    // [2, 3] times [3, 2] gives y the shape [2, 2].
    y = must(graph.matmul("y", x, w));
    z = must(graph.gelu("z", y));
    EXPECT_TRUE(graph.mark_output(z).has_value());
  }
};

TEST(EvaluateTest, KeepsTheOutputsOrEveryTensor) {
  Small small;
  Given given(small.graph);
  // Row-major: x = [[1, 2, 3], [4, 5, 6]] and w = [[1, 0], [0, 1], [1, 1]], so each y column adds
  // x's third column to its first or second: row 0 gives [1+3, 2+3] = [4, 5], row 1 gives [4+6,
  // 5+6] = [10, 11].
  given.set(small.x, {1, 2, 3, 4, 5, 6});
  given.set(small.w, {1, 0, 0, 1, 1, 1});
  const std::vector<float> y{4, 5, 10, 11};
  std::vector<float> z;
  for (const float value : y) z.push_back(tessal_compiler::gelu(value));

  const TensorValues outputs = must(tessal_compiler::evaluate(small.graph, given.spans()));
  // Without options only the marked output z is returned; the entries of x, w and y are empty.
  EXPECT_EQ(outputs, (TensorValues{{}, {}, {}, z}));

  const TensorValues all = must(tessal_compiler::evaluate(small.graph, given.spans(), EvaluateOptions{.all_tensors = true}));
  // With `all_tensors` the given input and weight come back unchanged alongside the computed y.
  EXPECT_EQ(all, (TensorValues{given.owned[0], given.owned[1], y, z}));
}

TEST(EvaluateTest, RefusesMissingAndMisshapenValuesNamingTheTensor) {
  Small small;
  struct Case {
    std::string label;
    std::function<void(Given&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no value for the weight", [](Given& g) { g.owned[1].clear(); },
       "tensor 1 (w): no value given; its shape [3, 2] holds 6 elements"},
      {"fewer entries than tensors", [](Given& g) { g.owned.resize(1); },
       "tensor 1 (w): no value given; its shape [3, 2] holds 6 elements"},
      {"too few elements", [](Given& g) { g.owned[0].pop_back(); },
       "tensor 0 (x): the value given has 5 elements; its shape [2, 3] holds 6"},
      {"too many elements", [](Given& g) { g.owned[1].push_back(1); },
       "tensor 1 (w): the value given has 7 elements; its shape [3, 2] holds 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Given given(small.graph);
    given.set(small.x, std::vector<float>(6, 1.0F));
    given.set(small.w, std::vector<float>(6, 1.0F));
    // Both values start valid, so each case breaks exactly one thing and its error is the only one
    // expected.
    c.change(given);
    const auto result = tessal_compiler::evaluate(small.graph, given.spans());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.error));
  }

  // A tensor that names a producer which does not make it would never be computed.
  {
    Small orphan;
    // The copy keeps z's name and shape but claims op 0, the matmul, whose output is y, so the
    // producer link does not hold.
    orphan.graph.tensors.push_back(orphan.graph.tensors[orphan.z.index]);
    orphan.graph.tensors.back().id = TensorId{4};
    orphan.graph.tensors.back().producer = tessal_compiler::OpId{0};
    Given given(orphan.graph);
    given.set(orphan.x, std::vector<float>(6, 1.0F));
    given.set(orphan.w, std::vector<float>(6, 1.0F));
    const auto result = tessal_compiler::evaluate(orphan.graph, given.spans());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph("tensor 4 (z): names op 0 as its producer, which does not produce it"));
  }

  // A value given for a computed tensor is ignored, whatever its size.
  Given given(small.graph);
  given.set(small.x, std::vector<float>(6, 1.0F));
  given.set(small.w, std::vector<float>(6, 1.0F));
  // y has shape [2, 2] but is given a single element; it still succeeds because given values of
  // produced tensors are not checked.
  given.set(small.y, {1.0F});
  EXPECT_TRUE(tessal_compiler::evaluate(small.graph, given.spans()).has_value());
}

TEST(EvaluateTest, RefusesInconsistentGraphsWithTheShapeCheckMessage) {
  Small small;
  // The matmul still produces [2, 2], so the stored [2, 3] disagrees with it.
  small.graph.tensors[small.y.index].shape = {2, 3};
  Given given(small.graph);
  given.set(small.x, std::vector<float>(6, 1.0F));
  given.set(small.w, std::vector<float>(6, 1.0F));
  const auto result = tessal_compiler::evaluate(small.graph, given.spans());
  ASSERT_FALSE(result.has_value());
  // Evaluate must report exactly the error `check_shapes` gives for the same graph.
  EXPECT_EQ(result.error(), small.graph.check_shapes().error());
}

TEST(EvaluateTest, OperationsListedOutOfOrderRunAfterTheirInputsAndCyclesAreRefused) {
  // b = gelu(a) listed before a = x + x.
  Graph graph;
  const TensorId x = graph.input("x", {3});
  // Tensor 1 (b) claims op 0 and tensor 2 (a) claims op 1, so the op producing b is listed before
  // the op producing its input.
  graph.tensors.push_back({TensorId{1}, "b", {}, {3}, tessal_compiler::TensorKind::Intermediate, tessal_compiler::OpId{0}});
  graph.tensors.push_back({TensorId{2}, "a", {}, {3}, tessal_compiler::TensorKind::Intermediate, tessal_compiler::OpId{1}});
  graph.ops.push_back({tessal_compiler::OpId{0}, "b", {OpKind::Gelu{}}, {TensorId{2}}, TensorId{1}});
  graph.ops.push_back({tessal_compiler::OpId{1}, "a", {OpKind::Add{}}, {x, x}, TensorId{2}});
  ASSERT_TRUE(graph.mark_output(TensorId{1}).has_value());
  Given given(graph);
  // a = x + x = [1, -2, 4], so b is gelu of those three values.
  given.set(x, {0.5F, -1.0F, 2.0F});
  const TensorValues values = must(tessal_compiler::evaluate(graph, given.spans()));
  EXPECT_EQ(values[1], (std::vector<float>{tessal_compiler::gelu(1.0F), tessal_compiler::gelu(-2.0F),
                                           tessal_compiler::gelu(4.0F)}));

  // a = x + b makes a cycle through both operations.
  graph.ops[1].inputs = {x, TensorId{1}};
  const auto cycle = tessal_compiler::evaluate(graph, given.spans());
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error(), CompileError::graph("op 0 (b) depends on a cycle of operations"));
}

// ---- Whole graphs against the host reference ----

// The weights of one layer by the names the encoder graph gives them.
void give_weights(Given& given, const Graph& graph, const EncoderWeights& weights, const std::string& suffix = "") {
  // Each tensor whose name equals one of these plus `suffix` gets that weight; tensors with other
  // names are left unset.
  const std::pair<std::string, const std::vector<float>*> named[] = {
      {"wq", &weights.wq}, {"wk", &weights.wk}, {"wv", &weights.wv},
      {"wo", &weights.wo}, {"w1", &weights.w1}, {"w2", &weights.w2},
  };
  for (const auto& tensor : graph.tensors) {
    for (const auto& [name, values] : named) {
      if (tensor.name == name + suffix) given.set(tensor.id, *values);
    }
  }
}

// The encoder graph has no heads and no score scaling: it is the reference's
// building blocks chained in its order.
TEST(EvaluateEncoderTest, TheEncoderGraphIsTheReferenceBuildingBlocksInItsOrder) {
  // heads = 3 divides hidden = 12, but the encoder graph splits no heads; s = 6, h = 12 and f = 20
  // drive the shapes below.
  const EncoderConfig config{.sequence = 6, .hidden = 12, .heads = 3, .feed_forward = 20};
  const std::uint64_t s = config.sequence, h = config.hidden, f = config.feed_forward;
  const Graph graph = must(tessal_compiler::encoder_graph(config));
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  std::mt19937 random(3);
  const std::vector<float> input = random_values(random, s * h);
  Given given(graph);
  // Tensor 0 is taken to be the graph's input.
  given.set(TensorId{0}, input);
  give_weights(given, graph, weights);
  const TensorValues values = must(tessal_compiler::evaluate(graph, given.spans()));

  namespace tc = tessal_compiler;
  const auto norm1 = must(tc::layer_norm(input, s, h, tc::layer_norm_epsilon));
  const auto q = must(tc::matmul(norm1, weights.wq, s, h, h));
  const auto k = must(tc::matmul(norm1, weights.wk, s, h, h));
  const auto v = must(tc::matmul(norm1, weights.wv, s, h, h));
  // Transposes k from [s, h] to [h, s]: element (r, c) moves to (c, r), i.e. index c * s + r. The
  // scores then come from a plain matmul.
  std::vector<float> k_transpose(h * s);
  for (std::size_t r = 0; r < s; ++r) {
    for (std::size_t c = 0; c < h; ++c) k_transpose[c * s + r] = k[r * h + c];
  }
  // Raw q k^T scores of shape [s, s], with no division by any head size.
  auto scores = must(tc::matmul(q, k_transpose, s, h, s));
  // Normalises each of the s rows of s scores in place.
  ASSERT_TRUE(tc::softmax_rows(scores, s, s).has_value());
  const auto context = must(tc::matmul(scores, v, s, s, h));
  const auto projection = must(tc::matmul(context, weights.wo, s, h, h));
  std::vector<float> residual(s * h);
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projection[i];
  const auto norm2 = must(tc::layer_norm(residual, s, h, tc::layer_norm_epsilon));
  auto up = must(tc::matmul(norm2, weights.w1, s, h, f));
  for (float& value : up) value = tc::gelu(value);
  const auto down = must(tc::matmul(up, weights.w2, s, f, h));
  std::vector<float> expected(s * h);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = residual[i] + down[i];

  // Bitwise equality holds only if evaluate performs the same float operations in the same order
  // as these reference calls.
  EXPECT_EQ(bits(values[graph.outputs[0].index]), bits(expected));
}

// encoder_reference itself, as a graph: the heads split by reshape and
// transpose, the scores of all heads in one batched matmul, scaled by the
// reciprocal of sqrt(head size). With a head size of 4, 16 or 64 that divisor
// is a power of two, so the multiplication gives the bits of the reference's
// division.
Graph reference_layer_graph(const EncoderConfig& config) {
  const std::uint64_t s = config.sequence, h = config.hidden, f = config.feed_forward, heads = config.heads;
  // Integer division, so the reshapes below only fit when heads divides hidden. The test configs
  // give d = 4, 16 and 64.
  const std::uint64_t d = h / heads;
  Graph g;
  const TensorId input = g.input("input", {s, h});
  const TensorId wq = g.weight("wq", {h, h}), wk = g.weight("wk", {h, h}), wv = g.weight("wv", {h, h});
  const TensorId wo = g.weight("wo", {h, h}), w1 = g.weight("w1", {h, f}), w2 = g.weight("w2", {f, h});
  // Declared after the input and six weights, so it is tensor 7, the id the test fills with the
  // scale.
  const TensorId scale = g.weight("scale", {heads, s, s});
  const float epsilon = tessal_compiler::layer_norm_epsilon;
  const TensorId norm1 = must(g.layer_norm("norm1", input, epsilon));
  // Projects the normalised input to [s, h], views it as [s, heads, d] and reorders the axes by
  // `permutation`.
  const auto heads_of = [&](const std::string& name, TensorId weight, std::vector<std::uint64_t> permutation) {
    const TensorId projected = must(g.matmul(name, norm1, weight));
    const TensorId split = must(g.op(name + "_split", {OpKind::Reshape{{s, heads, d}}}, {projected}));
    return must(g.transpose(name + "_heads", split, std::move(permutation)));
  };
  const TensorId q = heads_of("q", wq, {1, 0, 2});  // [heads, s, d]
  // The permutation {1, 2, 0} yields k already transposed per head, so the batched matmul below
  // needs no separate transpose.
  const TensorId k = heads_of("k", wk, {1, 2, 0});  // [heads, d, s]
  const TensorId v = heads_of("v", wv, {1, 0, 2});  // [heads, s, d]
  // [heads, s, d] times [heads, d, s] gives one [heads, s, s] score matrix per head.
  const TensorId scores = must(g.matmul("scores", q, k));
  // Element-wise product with a full [heads, s, s] tensor, every element of which is the same
  // factor.
  const TensorId scaled = must(g.mul("scaled", scores, scale));
  // Axis 2 is the last one, so each head's rows are normalised separately.
  const TensorId weights = must(g.softmax("softmax", scaled, 2));
  const TensorId context = must(g.matmul("context", weights, v));
  // Moves the heads back behind the sequence axis, so the reshape to [s, h] concatenates each
  // position's heads along the hidden axis.
  const TensorId merged = must(g.transpose("merged", context, {1, 0, 2}));
  const TensorId joined = must(g.op("joined", {OpKind::Reshape{{s, h}}}, {merged}));
  const TensorId attended = must(g.matmul("attended", joined, wo));
  const TensorId residual = must(g.add("residual", input, attended));
  const TensorId norm2 = must(g.layer_norm("norm2", residual, epsilon));
  const TensorId up = must(g.gelu("up", must(g.matmul("expanded", norm2, w1))));
  const TensorId down = must(g.matmul("down", up, w2));
  EXPECT_TRUE(g.mark_output(must(g.add("output", residual, down))).has_value());
  return g;
}

TEST(EvaluateEncoderTest, AGraphBuiltAsTheReferenceComputesGivesItsBits) {
  const EncoderConfig configs[] = {
      {.sequence = 5, .hidden = 8, .heads = 2, .feed_forward = 16},
      {.sequence = 9, .hidden = 64, .heads = 4, .feed_forward = 40},
      {.sequence = 3, .hidden = 64, .heads = 1, .feed_forward = 8},
  };
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(testing::PrintToString(config.hidden) + " wide, " + testing::PrintToString(config.heads) + " heads");
    const Graph graph = reference_layer_graph(config);
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    // The seed follows the width, so the two 64-wide configs draw from the same stream but take
    // different lengths of input.
    std::mt19937 random(static_cast<unsigned>(config.hidden));
    const std::vector<float> input = random_values(random, config.sequence * config.hidden);
    const float head_size = static_cast<float>(config.hidden / config.heads);
    Given given(graph);
    given.set(TensorId{0}, input);
    give_weights(given, graph, weights);
    // Head sizes 4, 16 and 64 give factors 0.5, 0.25 and 0.125, all exact in float. Multiplying by
    // them therefore matches the reference's division bit for bit.
    given.set(TensorId{7}, std::vector<float>(config.heads * config.sequence * config.sequence,
                                              1.0F / std::sqrt(head_size)));
    const TensorValues values = must(tessal_compiler::evaluate(graph, given.spans()));
    const auto expected = must(tessal_compiler::encoder_reference(config, input, weights));
    EXPECT_EQ(bits(values[graph.outputs[0].index]), bits(expected));
  }
}

}  // namespace
