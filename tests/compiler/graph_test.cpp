/*
 * Tests for the tensor-graph builders. They check the output shape each builder works out and the
 * exact messages when a builder refuses its operands. They also cover how ids are handed out,
 * output marking, overflow-safe element and byte counts, the order in which `validate` and
 * `check_shapes` report faults, and the tensor, rank and operation limits. Most tests use the same
 * pattern: copy a fixture or freshly built graph, apply one builder call or one deliberate change,
 * then compare the result with the untouched copy. `to_string` from the debug-text support turns
 * tensors, operations and graphs into the text used for traces and NaN-safe comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/limits.hpp"
#include "tessal_support/debug_text.hpp"

namespace {

using tessal_compiler::CompileError;
using tessal_compiler::DType;
using tessal_compiler::Graph;
using tessal_compiler::Op;
using tessal_compiler::OpId;
using tessal_compiler::OpKind;
using tessal_compiler::Tensor;
using tessal_compiler::TensorId;
using tessal_compiler::TensorKind;
using Shape = std::vector<std::uint64_t>;

using tessal_support::debug_text::to_string;

// Operands of every builder case: tensor ids 0..6 in this order.
class GraphBuilderTest : public ::testing::Test {
 protected:
  // The shapes are picked so each rule can be hit. `a` and `b` share [32, 64], so they add but do
  // not multiply. `wide` has `a`'s transposed shape. `row` is a [1, 64] that must not broadcast.
  // `vector` is rank 1, `cube` is rank 3, and only `square` is a weight.
  void SetUp() override {
    a = graph.input("a", {32, 64});
    square = graph.weight("square", {64, 64});
    wide = graph.input("wide", {64, 32});
    b = graph.input("b", {32, 64});
    row = graph.input("row", {1, 64});
    vector = graph.input("vector", {64});
    cube = graph.input("cube", {2, 3, 4});
  }

  // Cases never build on this graph directly; each one works on a copy, so every case starts from
  // the same seven tensors and no operations.
  Graph graph;
  TensorId a, square, wide, b, row, vector, cube;
};

using Build = std::function<std::expected<TensorId, CompileError>(Graph&)>;

// Each case names the kind, inputs and shape it expects, and the loop checks both new records
// field by field against them.
TEST_F(GraphBuilderTest, EveryBuilderAppliesItsShapeRule) {
  struct Case {
    std::string label;
    Build build;
    OpKind kind;
    std::vector<TensorId> inputs;
    Shape shape;
  };
  // The `op` cases given an explicit shape store it as is, for example [7] for a matmul of two
  // [32, 64] operands. Without a shape, `op` infers it: a reshape of [2, 3, 4] to {4, 6}, or a
  // transpose {2, 0, 1} of [2, 3, 4] giving [4, 2, 3]. The batched matmul first adds `c`, which
  // becomes tensor 7, and [2, 3, 4] x [2, 4, 5] gives [2, 3, 5].
  const Case cases[] = {
      {"matmul", [&](Graph& g) { return g.matmul("r", a, square); }, {OpKind::MatMul{}}, {a, square}, {32, 64}},
      {"matmul to new width", [&](Graph& g) { return g.matmul("r", a, wide); }, {OpKind::MatMul{}}, {a, wide},
       {32, 32}},
      {"add", [&](Graph& g) { return g.add("r", a, b); }, {OpKind::Add{}}, {a, b}, {32, 64}},
      {"binary mul", [&](Graph& g) { return g.binary("r", {OpKind::Mul{}}, b, a); }, {OpKind::Mul{}}, {b, a},
       {32, 64}},
      {"transpose", [&](Graph& g) { return g.transpose("r", a, {1, 0}); }, {OpKind::Transpose{{1, 0}}}, {a},
       {64, 32}},
      {"transpose identity", [&](Graph& g) { return g.transpose("r", a, {0, 1}); }, {OpKind::Transpose{{0, 1}}}, {a},
       {32, 64}},
      {"transpose rank 3", [&](Graph& g) { return g.transpose("r", cube, {2, 0, 1}); },
       {OpKind::Transpose{{2, 0, 1}}}, {cube}, {4, 2, 3}},
      {"softmax axis 0", [&](Graph& g) { return g.softmax("r", a, 0); }, {OpKind::Softmax{0}}, {a}, {32, 64}},
      {"softmax axis 1", [&](Graph& g) { return g.softmax("r", a, 1); }, {OpKind::Softmax{1}}, {a}, {32, 64}},
      {"layer_norm", [&](Graph& g) { return g.layer_norm("r", cube, 1e-5F); }, {OpKind::LayerNorm{1e-5F}}, {cube},
       {2, 3, 4}},
      {"gelu", [&](Graph& g) { return g.gelu("r", vector); }, {OpKind::Gelu{}}, {vector}, {64}},
      {"op reshape", [&](Graph& g) { return g.op("r", {OpKind::Reshape{{64, 32}}}, {a}, {64, 32}); },
       {OpKind::Reshape{{64, 32}}}, {a}, {64, 32}},
      {"op takes the given shape unchecked", [&](Graph& g) { return g.op("r", {OpKind::MatMul{}}, {a, b}, {7}); },
       {OpKind::MatMul{}}, {a, b}, {7}},
      {"op without inputs", [&](Graph& g) { return g.op("r", {OpKind::Gelu{}}, {}, {3}); }, {OpKind::Gelu{}}, {}, {3}},
      {"batched matmul", [&](Graph& g) { return g.matmul("r", cube, g.input("c", {2, 4, 5})); }, {OpKind::MatMul{}},
       {cube, TensorId{7}}, {2, 3, 5}},
      {"mul", [&](Graph& g) { return g.mul("r", a, b); }, {OpKind::Mul{}}, {a, b}, {32, 64}},
      {"op infers its shape", [&](Graph& g) { return g.op("r", {OpKind::Reshape{{4, 6}}}, {cube}); },
       {OpKind::Reshape{{4, 6}}}, {cube}, {4, 6}},
      {"op infers a transpose", [&](Graph& g) { return g.op("r", {OpKind::Transpose{{2, 0, 1}}}, {cube}); },
       {OpKind::Transpose{{2, 0, 1}}}, {cube}, {4, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy per case keeps ids stable: whatever a case appends starts at tensor 7 and
    // operation 0.
    Graph g = graph;
    const auto result = c.build(g);
    ASSERT_TRUE(result.has_value()) << result.error();
    // A case may add an operand of its own first.
    const TensorId output{g.tensors.size() - 1};
    // The fixture has no operations, so the new operation's id is always 0.
    const OpId op{graph.ops.size()};
    EXPECT_EQ(*result, output);
    ASSERT_EQ(g.ops.size(), graph.ops.size() + 1);
    // Every builder result is an F32 intermediate whose producer is the new operation, stored
    // under the name given to the builder.
    EXPECT_EQ(g.tensors.back(), (Tensor{output, "r", DType::F32, c.shape, TensorKind::Intermediate, op}));
    EXPECT_EQ(g.ops.back(), (Op{op, "r", c.kind, c.inputs, output}));
  }
}

// Each case must fail with the expected message, and the graph must compare equal to the fixture
// afterwards.
TEST_F(GraphBuilderTest, EveryBuilderRejectionHasItsMessageAndLeavesTheGraphUnchanged) {
  // The fixture holds only ids 0 to 6, so 99 names no tensor.
  const TensorId unknown{99};
  struct Case {
    std::string label;
    Build build;
    std::string error;
  };
  // The unknown-`op` case uses tensor 7, one past the fixture's last id. The batch-mismatch case
  // adds `c` before the call fails. The epsilon messages show how each float is printed: nan, inf,
  // 0 and -0.25.
  const Case cases[] = {
      {"matmul inner mismatch", [&](Graph& g) { return g.matmul("r", a, b); },
       "r: incompatible matmul [32, 64] x [32, 64]"},
      {"matmul rank 1", [&](Graph& g) { return g.matmul("r", vector, square); },
       "r: incompatible matmul [64] x [64, 64]"},
      {"matmul rank 3", [&](Graph& g) { return g.matmul("r", a, cube); },
       "r: incompatible matmul [32, 64] x [2, 3, 4]"},
      {"matmul unknown", [&](Graph& g) { return g.matmul("r", a, unknown); }, "r: unknown input"},
      {"add transposed shapes", [&](Graph& g) { return g.add("r", a, wide); }, "r: binary shapes differ"},
      {"add no broadcasting", [&](Graph& g) { return g.add("r", row, a); }, "r: binary shapes differ"},
      {"add rank differs", [&](Graph& g) { return g.add("r", vector, row); }, "r: binary shapes differ"},
      {"add unknown", [&](Graph& g) { return g.add("r", unknown, a); }, "r: unknown input"},
      {"binary unknown", [&](Graph& g) { return g.binary("r", {OpKind::Mul{}}, a, unknown); }, "r: unknown input"},
      {"transpose repeated", [&](Graph& g) { return g.transpose("r", a, {0, 0}); }, "r: invalid transpose permutation"},
      {"transpose short", [&](Graph& g) { return g.transpose("r", a, {1}); }, "r: invalid transpose permutation"},
      {"transpose long", [&](Graph& g) { return g.transpose("r", a, {0, 1, 2}); }, "r: invalid transpose permutation"},
      {"transpose out of rank", [&](Graph& g) { return g.transpose("r", a, {0, 2}); },
       "r: invalid transpose permutation"},
      {"transpose unknown", [&](Graph& g) { return g.transpose("r", unknown, {1, 0}); }, "r: unknown input"},
      {"softmax axis 2", [&](Graph& g) { return g.softmax("r", a, 2); }, "r: softmax axis out of range"},
      {"softmax unknown", [&](Graph& g) { return g.softmax("r", unknown, 0); }, "r: unknown input"},
      {"layer_norm unknown", [&](Graph& g) { return g.layer_norm("r", unknown, 1e-5F); }, "r: unknown input"},
      {"gelu unknown", [&](Graph& g) { return g.gelu("r", unknown); }, "r: unknown input"},
      {"op unknown", [&](Graph& g) { return g.op("r", {OpKind::Add{}}, {a, TensorId{7}}, {32, 64}); },
       "r: unknown input"},
      {"batched matmul batch mismatch", [&](Graph& g) { return g.matmul("r", cube, g.input("c", {3, 4, 5})); },
       "r: incompatible matmul [2, 3, 4] x [3, 4, 5]"},
      {"mul shapes differ", [&](Graph& g) { return g.mul("r", a, wide); }, "r: binary shapes differ"},
      {"op inferring, operand count", [&](Graph& g) { return g.op("r", {OpKind::Add{}}, {a}); },
       "r: takes 2 inputs, found 1"},
      {"op inferring, element count", [&](Graph& g) { return g.op("r", {OpKind::Reshape{{7}}}, {cube}); },
       "r: reshape of [2, 3, 4] to [7] changes the element count"},
      {"op inferring, unknown", [&](Graph& g) { return g.op("r", {OpKind::Gelu{}}, {unknown}); }, "r: unknown input"},
      {"layer_norm epsilon NaN", [&](Graph& g) { return g.layer_norm("r", a, std::numeric_limits<float>::quiet_NaN()); },
       "r: epsilon nan must be finite and positive"},
      {"layer_norm epsilon infinite", [&](Graph& g) { return g.layer_norm("r", a, std::numeric_limits<float>::infinity()); },
       "r: epsilon inf must be finite and positive"},
      {"layer_norm epsilon zero", [&](Graph& g) { return g.layer_norm("r", a, 0.0F); },
       "r: epsilon 0 must be finite and positive"},
      {"layer_norm epsilon negative", [&](Graph& g) { return g.layer_norm("r", a, -0.25F); },
       "r: epsilon -0.25 must be finite and positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph g = graph;
    const auto result = c.build(g);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.error));
    // Only what the case itself added before the call.
    g.tensors.resize(std::min(g.tensors.size(), graph.tensors.size()));
    // With the case's own tensors trimmed, equality means the refused call left the operation
    // list, the output list and the fixture's seven tensors as they were.
    EXPECT_EQ(g, graph) << "a failed builder call changed the graph";
  }
}

// Every message starts with the name passed to the builder, here a longer one than the "r" used
// elsewhere.
TEST_F(GraphBuilderTest, MessagesCarryTheNamePassedToTheBuilder) {
  const auto result = graph.matmul("attention_scores", a, b);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("attention_scores: incompatible matmul [32, 64] x [32, 64]"));
}

// Marking works on a weight as well as on an intermediate. The intermediate keeps its producer,
// and marking `product` a second time adds a second entry to `outputs`.
TEST_F(GraphBuilderTest, MarkOutputTurnsAnyKindIntoOutputAndListsEveryMark) {
  const TensorId product = *graph.matmul("product", a, square);
  ASSERT_TRUE(graph.mark_output(product).has_value());
  ASSERT_TRUE(graph.mark_output(square).has_value());
  ASSERT_TRUE(graph.mark_output(product).has_value());
  EXPECT_EQ(graph.tensors[product.index].kind, TensorKind::Output);
  EXPECT_EQ(graph.tensors[product.index].producer, std::optional<OpId>(OpId{0}));
  EXPECT_EQ(graph.tensors[square.index].kind, TensorKind::Output);
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{product, square, product}));
}

// The message prints the raw index of the unknown id, and the graph must compare equal to the copy
// taken before the call.
TEST_F(GraphBuilderTest, MarkOutputOfAnUnknownTensorNamesItAndChangesNothing) {
  const Graph before = graph;
  const auto result = graph.mark_output(TensorId{7});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("mark_output: unknown tensor 7"));
  EXPECT_EQ(graph, before);
}

// Inputs, weights, explicit tensors and operation results all draw from one tensor counter, in
// creation order.
TEST(GraphIdsTest, IdsFollowCreationOrderWhicheverBuilderMadeThem) {
  Graph graph;
  EXPECT_EQ(graph, Graph{});
  EXPECT_EQ(graph.input("x", {4, 4}), TensorId{0});
  EXPECT_EQ(graph.weight("w", {4, 4}), TensorId{1});
  EXPECT_EQ(*graph.matmul("y", TensorId{0}, TensorId{1}), TensorId{2});
  // `tensor` takes a producer as given, even `OpId{5}`, which names no operation here, and adds no
  // operation of its own.
  EXPECT_EQ(graph.tensor("z", {2}, TensorKind::Intermediate, OpId{5}), TensorId{3});
  EXPECT_EQ(*graph.gelu("g", TensorId{2}), TensorId{4});
  EXPECT_EQ(graph.input("late", {1}), TensorId{5});

  // Tensor ids and operation ids advance independently.
  ASSERT_EQ(graph.ops.size(), 2U);
  EXPECT_EQ(graph.ops[0].id, OpId{0});
  EXPECT_EQ(graph.ops[0].output, TensorId{2});
  EXPECT_EQ(graph.ops[1].id, OpId{1});
  EXPECT_EQ(graph.ops[1].output, TensorId{4});
  // Each tensor's id equals its position in `tensors`.
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) EXPECT_EQ(graph.tensors[i].id, TensorId{i});

  EXPECT_EQ(graph.tensors[3], (Tensor{TensorId{3}, "z", DType::F32, {2}, TensorKind::Intermediate, OpId{5}}));
  // A weight is F32, has the weight kind and has no producer.
  EXPECT_EQ(graph.tensors[1], (Tensor{TensorId{1}, "w", DType::F32, {4, 4}, TensorKind::Weight, std::nullopt}));
}

TEST(GraphIdsTest, AnOperationMayBeNamedByAStringHeldInTheSameGraph) {
  Graph graph;
  // A short name is stored inside the tensor record, so it moves with the record.
  const TensorId x = graph.input("in", {4});
  graph.tensors.shrink_to_fit();  // the next tensor moves every existing one
  // The name argument refers to a string inside `graph.tensors`, the very vector the builder
  // grows. The checks below show that both new records still read "in" after the move.
  const auto y = graph.gelu(graph.tensors[x.index].name, x);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(graph.tensors[y->index].name, "in");
  EXPECT_EQ(graph.ops[0].name, "in");
}

// `elements` saturates at the largest `uint64_t`, and `byte_size` returns no value when the byte
// count does not fit in 64 bits.
TEST(TensorTest, ElementsAndByteSizeNeverWrap) {
  constexpr std::uint64_t two_32 = std::uint64_t{1} << 32;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Shape shape;
    std::uint64_t elements;
    std::optional<std::uint64_t> bytes;
  };
  // An empty shape counts as one element of 4 bytes. 2^61 x 2 = 2^62 elements fits, but 2^62 x 4
  // bytes = 2^64 does not. 2^32 x 2^32 = 2^64 elements saturates to max, and any zero extent makes
  // the count 0 regardless of the order of extents.
  const Case cases[] = {
      {{}, 1, 4},
      {{32, 64}, 2048, 8192},
      {{0, 4}, 0, 0},
      {{7}, 7, 28},
      {{std::uint64_t{1} << 61, 2}, std::uint64_t{1} << 62, std::nullopt},  // bytes alone overflow
      {{two_32, two_32}, max, std::nullopt},                                // elements overflow
      {{two_32, two_32, 0}, 0, 0},                                          // a zero extent wins
  };
  for (const Case& c : cases) {
    Tensor tensor{TensorId{0}, "t", DType::F32, c.shape, TensorKind::Input, std::nullopt};
    SCOPED_TRACE(to_string(tensor));
    EXPECT_EQ(tensor.elements(), c.elements);
    EXPECT_EQ(tensor.byte_size(), c.bytes);
  }
  // `DType{}` has size 4, which is the per-element byte count the table above assumes.
  EXPECT_EQ(DType{}.size(), 4U);
}

// A small valid graph: x [2, 2], w [2, 2], y = x * w marked as output.
Graph valid_graph() {
  Graph graph;
  const TensorId x = graph.input("x", {2, 2});
  const TensorId w = graph.weight("w", {2, 2});
  const TensorId y = *graph.matmul("y", x, w);
  (void)graph.mark_output(y);
  return graph;
}

// Each case damages a copy of the valid graph. The ordered cases at the end show that tensors are
// checked before operations and operations before outputs, and that the first failure in list
// order is the one reported.
TEST(GraphValidateTest, ChecksTensorsThenOperationsThenOutputs) {
  struct Case {
    std::string label;
    std::function<void(Graph&)> damage;
    std::optional<std::string> error;
  };
  // An empty shape passes `elements` as one element but fails `validate`. The wrong ids point one
  // past the three tensors or away from the list position. A producer of none or `OpId{1}` breaks
  // the link between y and operation 0. The final case makes y an intermediate; that change
  // reports nothing, so only the empty output list is reported.
  const Case cases[] = {
      {"valid", [](Graph&) {}, std::nullopt},
      {"empty graph", [](Graph& g) { g = Graph{}; }, "graph has no outputs"},
      {"no outputs", [](Graph& g) { g.outputs.clear(); }, "graph has no outputs"},
      {"zero extent", [](Graph& g) { g.tensors[1].shape = {0, 4}; }, "invalid tensor w"},
      {"empty shape", [](Graph& g) { g.tensors[0].shape = {}; }, "invalid tensor x"},
      {"wrong tensor id", [](Graph& g) { g.tensors[1].id = TensorId{0}; }, "invalid tensor w"},
      {"bytes overflow 64 bits", [](Graph& g) { g.tensors[0].shape = {std::uint64_t{1} << 62, 4}; },
       "invalid tensor x"},
      {"elements overflow 64 bits",
       [](Graph& g) { g.tensors[1].shape = {std::uint64_t{1} << 40, std::uint64_t{1} << 40}; }, "invalid tensor w"},
      {"wrong op id", [](Graph& g) { g.ops[0].id = OpId{3}; }, "invalid op y"},
      {"op input unknown", [](Graph& g) { g.ops[0].inputs.push_back(TensorId{3}); }, "invalid op y"},
      {"op output unknown", [](Graph& g) { g.ops[0].output = TensorId{3}; }, "invalid op y"},
      {"output not produced by its op", [](Graph& g) { g.tensors[2].producer = std::nullopt; }, "invalid op y"},
      {"output produced by another op", [](Graph& g) { g.tensors[2].producer = OpId{1}; }, "invalid op y"},
      {"outputs entry names no tensor", [](Graph& g) { g.outputs.push_back(TensorId{3}); },
       "graph output names unknown tensor 3"},
      {"first failing tensor in list order", [](Graph& g) {
         g.tensors[0].shape = {};
         g.tensors[1].shape = {0};
       },
       "invalid tensor x"},
      {"tensors before ops", [](Graph& g) {
         g.ops[0].id = OpId{9};
         g.tensors[2].shape = {0};
       },
       "invalid tensor y"},
      {"ops before missing outputs", [](Graph& g) {
         g.ops[0].id = OpId{9};
         g.outputs.clear();
       },
       "invalid op y"},
      {"missing outputs before nothing else", [](Graph& g) {
         g.tensors[2].kind = TensorKind::Intermediate;
         g.outputs.clear();
       },
       "graph has no outputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph = valid_graph();
    c.damage(graph);
    // The copy is taken after the damage, so the equality below checks only that `validate` itself
    // changed nothing.
    const Graph before = graph;
    const auto result = graph.validate();
    EXPECT_EQ(graph, before);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::graph(*c.error));
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

// `input` and `mark_output` accept an extent of 0; only `validate` refuses it.
TEST(GraphValidateTest, ATensorWithAZeroExtentCanBeBuiltButNotValidated) {
  Graph graph;
  const TensorId empty = graph.input("empty", {0, 4});
  ASSERT_TRUE(graph.mark_output(empty).has_value());
  EXPECT_EQ(graph.validate().error(), CompileError::graph("invalid tensor empty"));
}

// One operation made through Graph::op over the given operands, so that any
// shape can be written, consistent or not.
struct OneOp {
  // Each shape becomes an input named in0, in1 and so on, with ids 0, 1 and so on in that order.
  std::vector<Shape> operands;
  OpKind kind;
  // Passed to `op` as the explicit shape, so it is stored without any check.
  Shape output;
};

// EXPECT rather than ASSERT is used here because gtest's ASSERT macros can only return from
// functions that return void. The single operation gets id 0, and its output gets the id that
// follows the inputs.
Graph one_op_graph(const OneOp& op, const std::string& name) {
  Graph graph;
  std::vector<TensorId> inputs;
  for (std::size_t index = 0; index < op.operands.size(); ++index) {
    inputs.push_back(graph.input("in" + std::to_string(index), op.operands[index]));
  }
  const auto output = graph.op(name, op.kind, inputs, op.output);
  EXPECT_TRUE(output.has_value());
  EXPECT_TRUE(graph.mark_output(*output).has_value());
  return graph;
}

TEST(GraphCheckShapesTest, ConsistentOperationsOfAnyRankPass) {
  // A shape of exactly `max_tensor_rank` ones passes, so the rank limit includes its own value.
  const Shape rank_limit(tessal_compiler::max_tensor_rank, 1);
  const OneOp cases[] = {
      {{{2, 3}, {3, 7}}, {OpKind::MatMul{}}, {2, 7}},
      {{{4, 2, 3}, {4, 3, 5}}, {OpKind::MatMul{}}, {4, 2, 5}},
      {{{2, 4, 8, 16}, {2, 4, 16, 3}}, {OpKind::MatMul{}}, {2, 4, 8, 3}},
      {{{2, 3, 4}, {2, 3, 4}}, {OpKind::Add{}}, {2, 3, 4}},
      {{{5}, {5}}, {OpKind::Mul{}}, {5}},
      {{{2, 3, 4}}, {OpKind::Reshape{{6, 4}}}, {6, 4}},
      {{{24}}, {OpKind::Reshape{{2, 3, 4}}}, {2, 3, 4}},
      {{{2, 3, 4, 5}}, {OpKind::Transpose{{3, 1, 0, 2}}}, {5, 3, 2, 4}},
      {{{2, 3, 4}}, {OpKind::Softmax{2}}, {2, 3, 4}},
      {{{2, 3, 4}}, {OpKind::LayerNorm{1e-5F}}, {2, 3, 4}},
      {{{7}}, {OpKind::Gelu{}}, {7}},
      {{rank_limit}, {OpKind::Gelu{}}, rank_limit},
  };
  for (const OneOp& c : cases) {
    const Graph graph = one_op_graph(c, "op");
    SCOPED_TRACE(to_string(graph.ops[0]));
    const auto checked = graph.check_shapes();
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

TEST(GraphCheckShapesTest, GraphsOfTheSpecialisedBuildersPass) {
  // The default encoder configuration, built with one layer and with three, must give graphs that
  // `check_shapes` accepts.
  for (const std::uint64_t layers : {1, 3}) {
    const auto graph = tessal_compiler::encoder_stack_graph(tessal_compiler::EncoderConfig{}, layers);
    ASSERT_TRUE(graph.has_value());
    const auto checked = graph->check_shapes();
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

// Messages take the form "op <id> (<kind> <name>): ...". Extent lists too long to print are shown
// as a count of entries, as with 40 and 5000.
TEST(GraphCheckShapesTest, AnInconsistentOperationIsNamedWithWhatDisagrees) {
  struct Case {
    OneOp op;
    std::string error;
  };
  // 5000 references to tensor 0, used for the operand-count check at the end.
  const std::vector<TensorId> many(5000, TensorId{0});
  const Case cases[] = {
      // The four graphs that used to compile.
      {{{{2, 3}, {5, 7}}, {OpKind::MatMul{}}, {1}}, "op 0 (matmul bad): inner extents differ: [2, 3] x [5, 7]"},
      {{{{2, 3}}, {OpKind::Transpose{{7, 7, 7, 7}}}, {3, 2}},
       "op 0 (transpose bad): invalid transpose permutation [7, 7, 7, 7] for input [2, 3]"},
      {{{{2, 3}}, {OpKind::Softmax{99}}, {2, 3}}, "op 0 (softmax bad): softmax axis 99 out of range for input [2, 3]"},
      {{{}, {OpKind::Gelu{}}, {2, 3}}, "op 0 (gelu bad): takes 1 input, found 0"},

      {{{{2, 3}, {3, 7}}, {OpKind::MatMul{}}, {2, 3}},
       "op 0 (matmul bad): output shape [2, 3] differs from the expected [2, 7]"},
      {{{{3}, {3, 7}}, {OpKind::MatMul{}}, {7}},
       "op 0 (matmul bad): needs operands of rank 2 or more, found [3] x [3, 7]"},
      {{{{4, 2, 3}, {3, 7}}, {OpKind::MatMul{}}, {4, 2, 7}},
       "op 0 (matmul bad): operand ranks differ: [4, 2, 3] x [3, 7]"},
      {{{{4, 2, 3}, {5, 3, 7}}, {OpKind::MatMul{}}, {4, 2, 7}},
       "op 0 (matmul bad): batch extents differ: [4, 2, 3] x [5, 3, 7]"},
      {{{{4, 2, 3}, {4, 3, 7}}, {OpKind::MatMul{}}, {2, 7}},
       "op 0 (matmul bad): output shape [2, 7] differs from the expected [4, 2, 7]"},
      {{{{2, 3}}, {OpKind::MatMul{}}, {2, 3}}, "op 0 (matmul bad): takes 2 inputs, found 1"},
      {{{{2, 3}, {3, 2}}, {OpKind::Add{}}, {2, 3}}, "op 0 (add bad): input shapes differ: [2, 3] and [3, 2]"},
      {{{{1, 3}, {2, 3}}, {OpKind::Mul{}}, {2, 3}}, "op 0 (mul bad): input shapes differ: [1, 3] and [2, 3]"},
      {{{{2, 3}, {2, 3}}, {OpKind::Mul{}}, {6}}, "op 0 (mul bad): output shape [6] differs from the expected [2, 3]"},
      {{{{2, 3}, {2, 3}, {2, 3}}, {OpKind::Add{}}, {2, 3}}, "op 0 (add bad): takes 2 inputs, found 3"},
      {{{{2, 3}}, {OpKind::Reshape{{4, 2}}}, {4, 2}},
       "op 0 (reshape bad): reshape of [2, 3] to [4, 2] changes the element count"},
      {{{{2, 3}}, {OpKind::Reshape{{6}}}, {3, 2}},
       "op 0 (reshape bad): output shape [3, 2] differs from the reshape's shape [6]"},
      {{{{2, 3}}, {OpKind::Reshape{Shape(40, 1)}}, {6}},
       "op 0 (reshape bad): output shape [6] differs from the reshape's shape of 40 entries"},
      {{{{2, 3}}, {OpKind::Transpose{{1, 0}}}, {2, 3}},
       "op 0 (transpose bad): output shape [2, 3] differs from the expected [3, 2]"},
      {{{{2, 3, 4}}, {OpKind::Transpose{{0, 1}}}, {2, 3}},
       "op 0 (transpose bad): invalid transpose permutation [0, 1] for input [2, 3, 4]"},
      {{{{2, 3}}, {OpKind::Transpose{Shape(5000, 0)}}, {2, 3}},
       "op 0 (transpose bad): invalid transpose permutation of 5000 entries for input [2, 3]"},
      {{{{2, 3}}, {OpKind::Softmax{1}}, {3, 2}},
       "op 0 (softmax bad): output shape [3, 2] differs from the expected [2, 3]"},
      {{{{2, 3}}, {OpKind::LayerNorm{1e-5F}}, {2, 4}},
       "op 0 (layer_norm bad): output shape [2, 4] differs from the expected [2, 3]"},
      {{{{2, 3}, {2, 3}}, {OpKind::Gelu{}}, {2, 3}}, "op 0 (gelu bad): takes 1 input, found 2"},
      {{{{2, 3}}, {OpKind::LayerNorm{std::numeric_limits<float>::quiet_NaN()}}, {2, 3}},
       "op 0 (layer_norm bad): epsilon nan must be finite and positive"},
      {{{{2, 3}}, {OpKind::LayerNorm{-std::numeric_limits<float>::infinity()}}, {2, 3}},
       "op 0 (layer_norm bad): epsilon -inf must be finite and positive"},
      {{{{2, 3}}, {OpKind::LayerNorm{-1e-5F}}, {2, 3}},
       "op 0 (layer_norm bad): epsilon -1e-05 must be finite and positive"},
  };
  for (const Case& c : cases) {
    const Graph graph = one_op_graph(c.op, "bad");
    SCOPED_TRACE(to_string(graph.ops[0]));
    const Graph before = graph;
    const auto checked = graph.check_shapes();
    // The text comparison stands in for `==` because the NaN-epsilon case would never compare
    // equal to itself.
    EXPECT_EQ(to_string(graph), to_string(before)) << "compared as text: a NaN epsilon equals nothing";
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), CompileError::graph(c.error));
  }

  // Thousands of operands are refused by the count, whatever they name.
  Graph graph;
  graph.input("x", {2, 3});
  ASSERT_TRUE(graph.op("sum", {OpKind::Add{}}, many, {2, 3}).has_value());
  EXPECT_EQ(graph.check_shapes().error(), CompileError::graph("op 0 (add sum): takes 2 inputs, found 5000"));
}

// Operation 0 is consistent, while operations 1 and 2 are both wrong. Only operation 1 is
// reported, because operations are checked in list order.
TEST(GraphCheckShapesTest, TensorRanksFirstThenOperationsInListOrder) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  const TensorId fine = *graph.gelu("fine", x);
  const TensorId first = *graph.op("first", {OpKind::Gelu{}}, {fine}, {3, 2});
  ASSERT_TRUE(graph.op("second", {OpKind::Softmax{5}}, {first}, {3, 2}).has_value());
  EXPECT_EQ(graph.check_shapes().error(),
            CompileError::graph("op 1 (gelu first): output shape [3, 2] differs from the expected [2, 3]"));

  // A rank past the limit is refused before any operation is looked at.
  graph.input("", Shape(20001, 1));
  EXPECT_EQ(graph.check_shapes().error(), CompileError::graph("tensor 4: rank 20001 exceeds the limit of 32"));
  // Tensor 1 is now also over the limit (33 = `max_tensor_rank` + 1). It is reported ahead of
  // tensor 4, so tensors are checked in index order.
  graph.tensors[1].shape = Shape(tessal_compiler::max_tensor_rank + 1, 2);
  EXPECT_EQ(graph.check_shapes().error(), CompileError::graph("tensor 1 (fine): rank 33 exceeds the limit of 32"));
}

// Each `gelu` adds one tensor and one operation. The loop therefore stops at 65536 tensors and
// 65535 operations, which is exactly at both limits.
TEST(GraphCheckShapesTest, TensorAndOperationCountsAreBounded) {
  Graph graph;
  TensorId last = graph.input("x", {2});
  while (graph.tensors.size() < tessal_compiler::max_graph_tensors) last = *graph.gelu("g", last);
  // As many tensors as the limit allows, then one more.
  ASSERT_TRUE(graph.check_shapes().has_value());
  graph.input("y", {2});
  EXPECT_EQ(graph.check_shapes().error(),
            CompileError::graph("the graph has 65537 tensors, more than the limit of 65536"));
  // Operations listed past the limit, which no builder makes without tensors.
  graph.tensors.pop_back();
  // Dropping y brings the tensors back to the limit, and two copies of the last operation bring
  // the operations to 65537. The operation count is reported on its own.
  graph.ops.insert(graph.ops.end(), 2, graph.ops.back());
  EXPECT_EQ(graph.check_shapes().error(),
            CompileError::graph("the graph has 65537 operations, more than the limit of 65536"));
}

// Out-of-range input and output ids are reported with their position and value instead of being
// used to index `tensors`.
TEST(GraphCheckShapesTest, IdsOutOfRangeAreReportedNotRead) {
  Graph graph = one_op_graph({{{2, 3}, {2, 3}}, {OpKind::Add{}}, {2, 3}}, "sum");
  graph.ops[0].inputs[1] = TensorId{99};
  EXPECT_EQ(graph.check_shapes().error(),
            CompileError::graph("op 0 (add sum): input 1 names tensor 99, which does not exist"));
  // The input is set back to a valid id so that only the bad output id is left to report.
  graph.ops[0].inputs[1] = TensorId{0};
  graph.ops[0].output = TensorId{7};
  EXPECT_EQ(graph.check_shapes().error(),
            CompileError::graph("op 0 (add sum): its output names tensor 7, which does not exist"));
}

TEST(OperationNameTest, NamesEveryKind) {
  struct Case {
    OpKind kind;
    std::string_view name;
  };
  const Case cases[] = {
      {{OpKind::MatMul{}}, "matmul"},          {{OpKind::Add{}}, "add"},
      {{OpKind::Mul{}}, "mul"},                {{OpKind::Reshape{{1}}}, "reshape"},
      {{OpKind::Transpose{{1, 0}}}, "transpose"}, {{OpKind::LayerNorm{1e-5F}}, "layer_norm"},
      {{OpKind::Softmax{1}}, "softmax"},       {{OpKind::Gelu{}}, "gelu"},
  };
  // The case table lists the kinds in the variant's own alternative order, so each kind's index
  // must equal its row number.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].kind.value.index(), i) << "variant order";
    EXPECT_EQ(tessal_compiler::operation_name(cases[i].kind), cases[i].name);
  }
  // Fixes the underlying values of the first and last tensor kinds, with `Output` as 3.
  EXPECT_EQ(static_cast<int>(TensorKind::Input), 0);
  EXPECT_EQ(static_cast<int>(TensorKind::Output), 3);
}

}  // namespace
