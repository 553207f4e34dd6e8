/*
 * Tests `compile()` on the encoder graph and on small hand-built graphs. A fixture compiles the
 * default encoder once while a recorder listens for log events, and its tests check the phase
 * order, the exchange transfers, the layouts, the per-tile SRAM peaks, the log events and that a
 * second compile gives the same result. Further tests pin the order of the checks: graph checks
 * come before option checks, and failures emit only the first event. Other cases cover option
 * windows, transfer ordering, shape and size failures, and the rounding of shares to whole
 * elements through `run_pipeline`.
 */
#include "tessal_compiler/compile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/memory_planner.hpp"
#include "tessal_compiler/pipeline.hpp"
#include "tessal_support/logging.hpp"

namespace {

using namespace tessal_compiler;
namespace logging = tessal_support::logging;

// Uses EXPECT rather than ASSERT because this helper returns a value. On failure it records a
// non-fatal failure and returns an empty Graph, so the calling test keeps running and fails later
// on its own checks.
Graph encoder() {
  auto graph = encoder_graph({});
  EXPECT_TRUE(graph) << graph.error();
  return graph ? *graph : Graph{};
}

// Turns a compile result into one string: "compiled" for success, otherwise the error's streamed
// text. This lets the valid and invalid cases share a single EXPECT_EQ.
std::string error_text(const std::expected<Schedule, CompileError>& result) {
  std::ostringstream text;
  if (result) {
    text << "compiled";
  } else {
    text << result.error();
  }
  return text.str();
}

std::string error_text(const CompileError& error) {
  std::ostringstream text;
  text << error;
  return text.str();
}

// The first event `compile` emits. Each count is compared as a decimal string, matching how the
// recorder stores fields.
logging::RecordedEvent compiling_event(std::uint64_t operations, std::uint64_t tensors, std::uint64_t tiles) {
  return {"compiling graph",
          logging::Level::Info,
          "tessal_compiler",
          {{"operations", std::to_string(operations)},
           {"tensors", std::to_string(tensors)},
           {"tiles", std::to_string(tiles)}}};
}

// ---------------------------------------------------------------------------
// The encoder graph with the default options

class EncoderCompileTest : public ::testing::Test {
 protected:
  // The subscriber guard lives only inside SetUp. `recorder_` therefore holds just the events of
  // this one compile, and the second compile in `CompilingAgainGivesAnEqualSchedule` adds nothing
  // to it.
  void SetUp() override {
    graph_ = encoder();
    logging::ScopedSubscriber guard(recorder_);
    auto schedule = compile(graph_, {});
    ASSERT_TRUE(schedule) << schedule.error();
    schedule_ = std::move(*schedule);
  }

  Graph graph_;
  Schedule schedule_;
  logging::EventRecorder recorder_;
};

// 15 operations plus 2 exchanges give 17 phases. Each compute phase must carry exactly the
// commands `kernel_commands` derives from its op and the layout of the op's output.
TEST_F(EncoderCompileTest, OneComputePhasePerOperationAndExchangesAtSevenAndTwelve) {
  ASSERT_EQ(schedule_.phases.size(), 17U);
  std::vector<std::uint64_t> compute_ops;
  std::vector<std::size_t> exchange_indexes;
  for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
    if (const Phase::Compute* compute = schedule_.phases[p].compute()) {
      compute_ops.push_back(compute->op.index);
      EXPECT_EQ(compute->commands, kernel_commands(graph_.ops[compute->op.index], graph_,
                                                   schedule_.layouts[graph_.ops[compute->op.index].output.index]))
          << "phase " << p;
    } else {
      exchange_indexes.push_back(p);
    }
  }
  // The ops appear in graph order, so the exchanges fall before op 7 (attention_context) and op 11
  // (ffn_up). Phases 0–6 are ops 0–6, phase 7 is an exchange, phases 8–11 are ops 7–10, phase 12
  // is an exchange, and phases 13–16 are ops 11–14.
  EXPECT_EQ(compute_ops, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(exchange_indexes, (std::vector<std::size_t>{7, 12}));
}

TEST_F(EncoderCompileTest, ExchangePhasesCopyWholeSharesToTheWiderLayouts) {
  std::vector<Transfer> softmax;
  // Tensor 13 is the softmax output: 32×32 floats is 4096 bytes. It comes from tiles 0–3 in
  // 1024-byte shares, and tile t (4..7) receives the share of tile t−4.
  for (std::uint16_t tile = 4; tile <= 7; ++tile) {
    softmax.push_back(Transfer{TensorId{13}, 1024, static_cast<std::uint16_t>(tile - 4), tile});
  }
  std::vector<Transfer> norm2;
  // Tensor 17 is the norm2 output: 32×64 floats is 8192 bytes on source tiles 0–7, so 1024 bytes
  // each. Tiles 8–31 each receive the share of tile t % 8, which makes 24 transfers.
  for (std::uint16_t tile = 8; tile <= 31; ++tile) {
    norm2.push_back(Transfer{TensorId{17}, 1024, static_cast<std::uint16_t>(tile % 8), tile});
  }
  ASSERT_EQ(schedule_.phases.size(), 17U);
  EXPECT_EQ(schedule_.phases[7], (Phase{Phase::Exchange{softmax}}));
  EXPECT_EQ(schedule_.phases[12], (Phase{Phase::Exchange{norm2}}));
}

TEST_F(EncoderCompileTest, LayoutsTileCountAndPeakSram) {
  std::vector<Layout> layouts;
  // The schedule must use exactly the layout that `choose_layout` picks for each tensor on 64
  // tiles, in tensor order.
  for (const Tensor& tensor : graph_.tensors) layouts.push_back(choose_layout(tensor, 64));
  EXPECT_EQ(schedule_.layouts, layouts);
  EXPECT_EQ(schedule_.tile_count, 64);
  EXPECT_EQ(schedule_.allocations.size(), 388U);

  ASSERT_EQ(schedule_.peak_sram.size(), 64U);
  constexpr std::uint32_t widest_peak = 0x8000 + 9 * 1024;
  // Tiles 0–7 must all reach the same, highest peak.
  for (std::uint16_t tile = 0; tile < 8; ++tile) EXPECT_EQ(schedule_.peak_sram.at(tile), widest_peak) << tile;
  // The peak of every tile is the highest end of its regions, from the staging window's base.
  std::map<std::uint16_t, std::uint32_t> highest_end;
  for (const Allocation& allocation : schedule_.allocations) {
    // `operator[]` starts each tile's entry at 0, so the first allocation on a tile sets its end.
    // The subtraction is unsigned, so it assumes every allocation lies at or above 0x50000.
    std::uint32_t& end = highest_end[allocation.tile];
    end = std::max(end, allocation.address + allocation.size - 0x50000);
  }
  EXPECT_EQ(schedule_.peak_sram, highest_end);
}

TEST_F(EncoderCompileTest, LogsStartPlanningAndCompletion) {
  constexpr std::uint32_t peak = 0x8000 + 9 * 1024;
  // Exactly three events, in order. The Info start event reports 15 ops, 22 tensors and 64 tiles.
  // The Debug planning event reports the highest per-tile peak. The Info completion event reports
  // the phase and allocation counts checked in the tests above.
  const std::vector<logging::RecordedEvent> expected{
      compiling_event(15, 22, 64),
      {"planned tile SRAM", logging::Level::Debug, "tessal_compiler", {{"peak_bytes", std::to_string(peak)}}},
      {"graph compilation completed",
       logging::Level::Info,
       "tessal_compiler",
       {{"phases", "17"}, {"allocations", "388"}, {"peak_bytes", std::to_string(peak)}}},
  };
  EXPECT_EQ(recorder_.events(), expected);
}

TEST_F(EncoderCompileTest, CompilingAgainGivesAnEqualSchedule) {
  // Compiles the same graph with the same options and expects a schedule equal to the fixture's,
  // so compilation is deterministic.
  const auto again = compile(graph_, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, schedule_);
}

// ---------------------------------------------------------------------------
// Options and the order of the checks

TEST(CompileOptionsTest, RejectsInvalidWindowsAndTileCount) {
  // Every invalid combination yields the same "invalid compiler options" graph error. The accepted
  // edge cases show that the staging window may end exactly where the home window starts, and that
  // the home window may reach 0xffffffff.
  const Graph graph = encoder();
  struct Case {
    const char* name;
    CompilerOptions options;
    bool valid;
  };
  // "staging end above 0x58000" also moves `data_base` to 0x58001. That keeps the home window from
  // starting inside the staging window, so only the staging limit is at fault.
  const Case cases[] = {
      {"defaults", {}, true},
      {"tile count 0", {.tile_count = 0}, false},
      {"staging below 0x50000", {.exchange_base = 0x4ffff}, false},
      {"staging end above 0x58000", {.exchange_limit = 0x58001, .data_base = 0x58001}, false},
      {"staging window empty", {.exchange_base = 0x54000, .exchange_limit = 0x54000}, false},
      {"home window starts inside the staging window", {.data_base = 0x57ff0}, false},
      {"home window empty", {.data_base = 0x60000, .data_limit = 0x60000}, false},
      {"home window reversed", {.data_base = 0x60000, .data_limit = 0x5ffff}, false},
      {"staging ends where the home window starts", {.exchange_limit = 0x54000, .data_base = 0x54000}, true},
      {"home window up to the last address", {.data_limit = 0xffffffff}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(compile(graph, c.options)),
              c.valid ? "compiled" : error_text(CompileError::graph("invalid compiler options")))
        << c.name;
  }
}

TEST(CompileOptionsTest, GraphIsCheckedBeforeOptionsAndOnlyTheFirstEventIsEmitted) {
  // A graph with one op and no marked output, compiled with tile_count 0. Both the graph and the
  // options are invalid.
  Graph graph;
  const TensorId x = graph.input("x", {4, 4});
  ASSERT_TRUE(graph.gelu("y", x));

  logging::EventRecorder recorder;
  logging::ScopedSubscriber guard(recorder);
  const auto result = compile(graph, CompilerOptions{.tile_count = 0});
  EXPECT_EQ(error_text(result), error_text(CompileError::graph("graph has no outputs")));
  // The graph error wins over the options error. Only the start event is logged, and it reports
  // the requested 0 tiles, which shows that event is emitted before any check.
  EXPECT_EQ(recorder.events(), (std::vector<logging::RecordedEvent>{compiling_event(1, 2, 0)}));
}

TEST(CompileOptionsTest, FailureAfterTheChecksEmitsOnlyTheFirstEvent) {
  logging::EventRecorder recorder;
  logging::ScopedSubscriber guard(recorder);
  // A data limit of 0x58400 passes validation but leaves too little room for the first weight on
  // tile 0. Planning fails, so neither the planning event nor the completion event is logged.
  const auto result = compile(encoder(), CompilerOptions{.data_limit = 0x58400});
  EXPECT_EQ(error_text(result), error_text(CompileError::memory("tile 0 exceeds data limit allocating wq")));
  EXPECT_EQ(recorder.events(), (std::vector<logging::RecordedEvent>{compiling_event(15, 22, 64)}));
}

// ---------------------------------------------------------------------------
// Phases and failures on small graphs

TEST(CompilePhasesTest, ElementwiseChainKeepsLayoutsAndNeedsNoExchange) {
  // gelu, layer_norm and add all keep the 32×64 shape of x. The expected phases are therefore one
  // compute per op, in order, with no exchange phase.
  Graph graph;
  const TensorId x = graph.input("x", {32, 64});
  const auto a = graph.gelu("a", x);
  ASSERT_TRUE(a) << a.error();
  const auto b = graph.layer_norm("b", *a, 1e-5F);
  ASSERT_TRUE(b) << b.error();
  const auto c = graph.add("c", *b, x);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(graph.mark_output(*c));

  const auto schedule = compile(graph, {});
  ASSERT_TRUE(schedule) << schedule.error();
  std::vector<Phase> expected;
  for (const Op& op : graph.ops) {
    expected.push_back(Phase{Phase::Compute{op.id, kernel_commands(op, graph, schedule->layouts[op.output.index])}});
  }
  EXPECT_EQ(schedule->phases, expected);
}

TEST(CompilePhasesTest, OneTileHoldsEverythingAndEveryCommandIsTheTail) {
  // With one tile every tensor lives on tile 0, so no exchange is needed and the 15 ops give 15
  // compute phases. Each phase holds a single command whose role is "tail".
  const auto schedule = compile(encoder(), CompilerOptions{.tile_count = 1});
  ASSERT_TRUE(schedule) << schedule.error();
  EXPECT_EQ(schedule->tile_count, 1);
  EXPECT_EQ(schedule->phases.size(), 15U);
  for (const Layout& layout : schedule->layouts) EXPECT_EQ(layout.tiles, std::vector<std::uint16_t>{0});
  for (const Phase& phase : schedule->phases) {
    const Phase::Compute* compute = phase.compute();
    ASSERT_NE(compute, nullptr) << phase;
    ASSERT_EQ(compute->commands.size(), 1U) << phase;
    EXPECT_EQ(compute->commands[0].tile, 0);
    EXPECT_EQ(compute->commands[0].specialization.role, "tail");
  }
  EXPECT_EQ(schedule->peak_sram.size(), 1U);
  EXPECT_TRUE(schedule->peak_sram.contains(0));
}

TEST(CompilePhasesTest, TransfersFollowOperandThenOutputTileOrder) {
  // Both inputs sit on 1 tile, the output on 3: every input goes to tiles 1 and 2.
  Graph graph;
  const TensorId left = graph.input("left", {192, 1});
  const TensorId right = graph.input("right", {1, 4});
  const auto out = graph.matmul("wide", left, right);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(graph.mark_output(*out));

  const auto schedule = compile(graph, {});
  ASSERT_TRUE(schedule) << schedule.error();
  ASSERT_EQ(schedule->phases.size(), 2U);
  // `left` is 192 floats, so 768 bytes. `right` is 4 floats, so 16 bytes. Both shares come from
  // tile 0, listed by operand first and then by destination tile.
  const std::vector<Transfer> expected{{left, 768, 0, 1}, {left, 768, 0, 2}, {right, 16, 0, 1}, {right, 16, 0, 2}};
  EXPECT_EQ(schedule->phases[0], (Phase{Phase::Exchange{expected}}));
  ASSERT_NE(schedule->phases[1].compute(), nullptr);
}

TEST(CompilePhasesTest, FailuresOfTransfersAndPlanning) {
  // One input listed twice for a wider output would send the same share
  // twice to one tile; its shapes disagree, which is found first.
  Graph twice;
  const TensorId x = twice.input("x", {4, 4});
  // Declares an output shape of {2, 256} for an add whose operands are both 4×4. Shape validation
  // rejects this before any transfer is built.
  const auto doubled = twice.op("doubled", OpKind{OpKind::Add{}}, {x, x}, {2, 256});
  ASSERT_TRUE(doubled) << doubled.error();
  ASSERT_TRUE(twice.mark_output(*doubled));

  // A share whose aligned size does not fit 32 bits: 0xfffffffc bytes on one tile.
  Graph huge;
  const TensorId big = huge.input("big", {0x3fffffff});
  ASSERT_TRUE(huge.gelu("y", big));
  // Tensor 1 is the gelu output, since `big` is tensor 0.
  ASSERT_TRUE(huge.mark_output(TensorId{1}));

  // 2^33 bytes, beyond 32 bits before alignment.
  Graph larger;
  const TensorId larger_input = larger.input("larger", {std::uint64_t{1} << 31});
  ASSERT_TRUE(larger.gelu("y", larger_input));
  ASSERT_TRUE(larger.mark_output(TensorId{1}));

  // Both faults at once: the shapes are checked before the oversized share is
  // found.
  Graph both = twice;
  // Adds an oversized input to the faulty `twice` graph. The shape error of op 0 is still the one
  // reported.
  const TensorId wide_input = both.input("wide", {std::uint64_t{1} << 31, 2});
  ASSERT_TRUE(both.gelu("wide_out", wide_input));

  struct Case {
    const char* name;
    Graph graph;
    CompilerOptions options;
    CompileError error;
  };
  // The cases set `data_limit` to 0xffffffff so that the failure comes from the share's size and
  // not from a low limit. The last case ends the staging window at 0x50100, which is too small for
  // the 1024-byte softmax share staged on tile 4, the first receiving tile.
  const Case cases[] = {
      {"duplicate operand", twice, {},
       CompileError::graph("op 0 (add doubled): output shape [2, 256] differs from the expected [4, 4]")},
      {"inconsistent shapes before a share beyond 32 bits", both, {.tile_count = 2},
       CompileError::graph("op 0 (add doubled): output shape [2, 256] differs from the expected [4, 4]")},
      {"aligned share beyond 32 bits", huge, {.tile_count = 1, .data_limit = 0xffffffff},
       CompileError::memory("tile 0 exceeds data limit allocating big")},
      {"share beyond 32 bits", larger, {.tile_count = 1, .data_limit = 0xffffffff},
       CompileError::memory("tile 0 exceeds data limit allocating larger")},
      {"staging window too small", encoder(), {.exchange_limit = 0x50100},
       CompileError::memory("tile 4 exceeds data limit allocating tensor 13 exchange staging")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(compile(c.graph, c.options)), error_text(c.error)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Shares of whole elements

TEST(CompileSharesTest, OddEncodersSendWholeWordsAndLowerThroughEveryStage) {
  // 7 x 100 floats are 2800 bytes over 3 tiles: shares of 934 bytes would be
  // rejected by exchange lowering; 234 elements make 936. The other two split
  // "norm2" and "ffn_gelu" into shares that are not whole words by bytes.
  const EncoderConfig configs[] = {{7, 100, 4, 260}, {13, 52, 4, 260}, {13, 68, 4, 40}};
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(::testing::Message() << "sequence " << config.sequence << ", hidden " << config.hidden);
    const auto graph = encoder_graph(config);
    ASSERT_TRUE(graph) << graph.error();
    const auto result = run_pipeline(*graph);
    ASSERT_TRUE(result) << result.error();
    std::size_t transfers = 0;
    for (const Phase& phase : result->schedule.phases) {
      const Phase::Exchange* exchange = phase.exchange();
      if (exchange == nullptr) continue;
      for (const Transfer& transfer : exchange->transfers) {
        const Layout& layout = result->schedule.layouts[transfer.tensor.index];
        const std::uint64_t elements = graph->tensors[transfer.tensor.index].elements();
        // Each transfer must carry ceil(elements / tiles) whole floats times 4 bytes. For example,
        // 2800 bytes over 3 tiles gives 234 elements, so 936 bytes, not 934.
        EXPECT_EQ(transfer.bytes, (elements + layout.tiles.size() - 1) / layout.tiles.size() * 4) << transfer;
        ++transfers;
      }
    }
    // Guards against a vacuous pass: every configuration must lower to at least one exchange.
    EXPECT_GT(transfers, 0U);
  }
}

}  // namespace
