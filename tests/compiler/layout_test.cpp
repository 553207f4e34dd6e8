/*
 * Checks the compiler's layout helpers: how many tiles `choose_layout` gives a tensor and how it
 * shards it, how many bytes `local_bytes` puts on each tile, the `worker_count` threshold, and how
 * `kernel_commands` turns an op and a layout into per-tile commands. Most tests are tables of
 * cases run in a loop, with `SCOPED_TRACE` naming the failing tensor. `make_tensor` and
 * `first_tiles` build the inputs and expected tile lists. The encoder tests rely on the default
 * encoder graph listing its tensors and ops in a fixed order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/layout.hpp"
#include "tessal_support/debug_text.hpp"

namespace {

using tessal_compiler::choose_layout;
using tessal_compiler::DType;
using tessal_compiler::encoder_graph;
using tessal_compiler::EncoderConfig;
using tessal_compiler::Graph;
using tessal_compiler::KernelCommand;
using tessal_compiler::kernel_commands;
using tessal_compiler::Layout;
using tessal_compiler::local_bytes;
using tessal_compiler::Sharding;
using tessal_compiler::SpecializationKey;
using tessal_compiler::Tensor;
using tessal_compiler::TensorId;
using tessal_compiler::TensorKind;
using tessal_compiler::worker_count;
using Shape = std::vector<std::uint64_t>;

using tessal_support::debug_text::to_string;

// Builds an F32 tensor named "t"; every test here expects the resulting layout to carry id 5
// unless another id is passed.
Tensor make_tensor(Shape shape, TensorKind kind = TensorKind::Intermediate, std::uint64_t id = 5) {
  return Tensor{TensorId{id}, "t", DType::F32, std::move(shape), kind, std::nullopt};
}

// Returns the tile indices 0 to count-1 in order, the tile list a layout is expected to start
// from.
std::vector<std::uint16_t> first_tiles(std::uint16_t count) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t tile = 0; tile < count; ++tile) tiles.push_back(tile);
  return tiles;
}

// The expected tile count is the byte size divided by 1024, rounded up and clamped to between 1
// and tile_count. For example, {1, 257} holds 257 * 4 = 1028 bytes, which rounds up to 2 tiles. A
// size whose byte count overflows 64 bits takes every tile, and a zero-element size still takes
// one. Each case expects Rows sharding and an alignment of 16.
TEST(ChooseLayoutTest, AboutOneKibPerTileFromTileZero) {
  struct Case {
    Shape shape;
    std::uint16_t tile_count;
    std::uint16_t tiles;
  };
  const std::uint64_t huge = std::uint64_t{1} << 40;
  const Case cases[] = {
      {{1, 1}, 64, 1},          // 4 bytes
      {{1, 256}, 64, 1},        // exactly 1024 bytes
      {{1, 257}, 64, 2},        // 1028 bytes
      {{16, 64}, 64, 4},        // 4096 bytes
      {{32, 256}, 64, 32},      // 32 KiB
      {{64, 256}, 64, 64},      // 64 KiB: every tile
      {{64, 512}, 64, 64},      // beyond tile_count KiB: still every tile
      {{64, 512}, 1, 1},        // one tile holds everything
      {{4, 4}, 1472, 1},
      {{1472, 256}, 1472, 1472},
      {{huge, huge}, 64, 64},   // beyond 64-bit bytes: treated as largest, never wrapped
      {{huge, 0}, 64, 1},       // no bytes at all: still one tile
  };
  for (const Case& c : cases) {
    const Tensor tensor = make_tensor(c.shape);
    SCOPED_TRACE(to_string(tensor) + " on " + std::to_string(c.tile_count));
    EXPECT_EQ(choose_layout(tensor, c.tile_count),
              (Layout{TensorId{5}, first_tiles(c.tiles), Sharding::Rows, 16}));
  }
}

// The expected sharding depends on rank and kind: rank 0 or 1 is Replicated, and rank 3 or 4 is
// Heads. At rank 2, a Weight is sharded by Columns and every other kind by Rows.
TEST(ChooseLayoutTest, ShardingFollowsKindAndRank) {
  struct Case {
    TensorKind kind;
    Shape shape;
    Sharding sharding;
  };
  const Case cases[] = {
      {TensorKind::Weight, {4, 4}, Sharding::Columns},         {TensorKind::Input, {4, 4}, Sharding::Rows},
      {TensorKind::Intermediate, {4, 4}, Sharding::Rows},      {TensorKind::Output, {4, 4}, Sharding::Rows},
      {TensorKind::Weight, {2, 2, 2}, Sharding::Heads},        {TensorKind::Input, {2, 2, 2, 2}, Sharding::Heads},
      {TensorKind::Weight, {4}, Sharding::Replicated},         {TensorKind::Input, {4}, Sharding::Replicated},
      {TensorKind::Intermediate, {}, Sharding::Replicated},
  };
  for (const Case& c : cases) {
    const Tensor tensor = make_tensor(c.shape, c.kind);
    SCOPED_TRACE(to_string(tensor));
    EXPECT_EQ(choose_layout(tensor, 64).sharding, c.sharding);
  }
}

// With zero tiles the layout keeps its id, sharding and alignment but has an empty tile list, and
// `local_bytes` then reports 0 rather than dividing by zero.
TEST(ChooseLayoutTest, NoTilesLeaveTheLayoutEmptyAndItHoldsNothing) {
  const Tensor tensor = make_tensor({32, 64});
  const Layout layout = choose_layout(tensor, 0);
  EXPECT_EQ(layout, (Layout{TensorId{5}, {}, Sharding::Rows, 16}));
  EXPECT_EQ(local_bytes(tensor, layout), 0U);
}

// Each tile's share is the element count divided by the tile count, rounded up, times 4 bytes. For
// {7, 100} on 3 tiles, 700 / 3 rounds up to 234 elements, which is 936 bytes. Splitting the 2800
// bytes directly would give 934, which is why the split is counted in elements.
TEST(LocalBytesTest, EveryTileHoldsTheSameShareOfWholeElements) {
  struct Case {
    Shape shape;
    std::uint16_t tiles;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {{10}, 4, 12},        // 10 elements over 4 tiles: 3 each
      {{257}, 2, 516},      // 129 elements each
      {{7, 100}, 3, 936},   // 2800 bytes over 3 tiles: 234 elements, not 934 bytes
      {{32, 64}, 8, 1024},  // even split
      {{3}, 1, 12},
      {{1}, 3, 4},          // one element still takes a whole word on every tile
      {{0, 5}, 2, 0},
  };
  for (const Case& c : cases) {
    const Tensor tensor = make_tensor(c.shape);
    SCOPED_TRACE(to_string(tensor));
    const Layout layout{tensor.id, first_tiles(c.tiles), Sharding::Rows, 16};
    EXPECT_EQ(local_bytes(tensor, layout), c.bytes);
  }
}

// 96 elements is the threshold: below it one worker is expected, and from it six. Only the element
// count matters, so {8, 12} behaves the same as {96}.
TEST(WorkerCountTest, SixWorkersFrom96Elements) {
  EXPECT_EQ(worker_count(make_tensor({95})), 1);
  EXPECT_EQ(worker_count(make_tensor({96})), 6);
  EXPECT_EQ(worker_count(make_tensor({8, 12})), 6);
  EXPECT_EQ(worker_count(make_tensor({1})), 1);
  EXPECT_EQ(worker_count(make_tensor({0, 500})), 1);
}

// Each tensor's expected layout id is its position in `graph->tensors`, so this table also fixes
// the order in which the encoder creates its tensors.
TEST(EncoderLayoutTest, DefaultEncoderOnSixtyFourTiles) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  struct Expected {
    std::string name;
    std::uint16_t tiles;
    Sharding sharding;
  };
  const Expected expected[] = {
      {"input", 8, Sharding::Rows},
      {"wq", 16, Sharding::Columns},
      {"wk", 16, Sharding::Columns},
      {"wv", 16, Sharding::Columns},
      {"wo", 16, Sharding::Columns},
      {"w1", 64, Sharding::Columns},
      {"w2", 64, Sharding::Columns},
      {"norm1", 8, Sharding::Rows},
      {"q", 8, Sharding::Rows},
      {"k", 8, Sharding::Rows},
      {"v", 8, Sharding::Rows},
      {"k_transpose", 8, Sharding::Rows},
      {"attention_scores", 4, Sharding::Rows},
      {"attention_softmax", 4, Sharding::Rows},
      {"attention_context", 8, Sharding::Rows},
      {"attention_projection", 8, Sharding::Rows},
      {"attention_residual", 8, Sharding::Rows},
      {"norm2", 8, Sharding::Rows},
      {"ffn_up", 32, Sharding::Rows},
      {"ffn_gelu", 32, Sharding::Rows},
      {"ffn_down", 8, Sharding::Rows},
      {"ffn_residual", 8, Sharding::Rows},
  };
  ASSERT_EQ(graph->tensors.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Tensor& tensor = graph->tensors[i];
    ASSERT_EQ(tensor.name, expected[i].name);
    // The same tile-count rule as above applied to the real tensors; weights are sharded by
    // Columns and everything else by Rows.
    EXPECT_EQ(choose_layout(tensor, 64),
              (Layout{TensorId{i}, first_tiles(expected[i].tiles), expected[i].sharding, 16}));
  }
}

// ops[11] must be ffn_up, and its output is tensor 18. By the table above, its inputs 17 and 5 are
// norm2 and w1. The layout spans 32 tiles, so there is one command per tile, and only tile 31 is
// keyed "tail".
TEST(KernelCommandsTest, FfnUpGivesOneCommandPerTileWithTheLastAsTail) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  const auto& op = graph->ops[11];
  ASSERT_EQ(op.name, "ffn_up");
  const Layout layout = choose_layout(graph->tensors[op.output.index], 64);

  std::vector<KernelCommand> expected;
  for (std::uint16_t tile = 0; tile < 32; ++tile) {
    expected.push_back(KernelCommand{
        tile, TensorId{18}, {TensorId{17}, TensorId{5}},
        SpecializationKey{"matmul", {32, 256}, 6, tile == 31 ? "tail" : "body", 16}});
  }
  EXPECT_EQ(kernel_commands(op, *graph, layout), expected);
}

// Transposing {2, 3} with order {1, 0} gives the shape {3, 2} that appears in the specialization
// key. A one-tile layout makes its only command the tail.
TEST(KernelCommandsTest, FollowTheGivenLayoutAndSingleTileIsTail) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  const TensorId y = *graph.transpose("y", x, {1, 0});
  const auto& op = graph.ops[0];

  const Layout one{y, {0}, Sharding::Rows, 16};
  EXPECT_EQ(kernel_commands(op, graph, one),
            (std::vector<KernelCommand>{{0, y, {x}, SpecializationKey{"transpose", {3, 2}, 1, "tail", 16}}}));

  // The commands follow the layout's tile order and alignment as given.
  const Layout shuffled{y, {7, 2, 5}, Sharding::Rows, 64};
  EXPECT_EQ(kernel_commands(op, graph, shuffled),
            (std::vector<KernelCommand>{{7, y, {x}, SpecializationKey{"transpose", {3, 2}, 1, "body", 64}},
                                        {2, y, {x}, SpecializationKey{"transpose", {3, 2}, 1, "body", 64}},
                                        {5, y, {x}, SpecializationKey{"transpose", {3, 2}, 1, "tail", 64}}}));
}

}  // namespace
