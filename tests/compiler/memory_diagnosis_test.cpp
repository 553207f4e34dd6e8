/*
 * Checks diagnose_memory and memory_diagnosis_text on graphs that fail to compile for lack of
 * memory. Each test builds the encoder graph or a one-GELU graph and then shrinks a window or the
 * tile count. It compares the returned MemoryDiagnosis against expected values: the failing tile,
 * tensor and window, the allocations live with it, its free and missing bytes, and its hints.
 * expect_consistent then reruns compile: the original options must fail with the matching error,
 * the hinted limit must compile when the diagnosis says so, and one byte less must fail. The text
 * tests pin the printed report, and graphs that compile or fail for other reasons yield no
 * diagnosis.
 */
#include "tessal_compiler/memory_diagnosis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/memory_planner.hpp"

namespace {

using namespace tessal_compiler;

// Builds the encoder graph for a test. A build error is recorded as a non-fatal failure and an
// empty Graph is returned, so the helper can be used in initializers, where ASSERT cannot return a
// value.
Graph encoder(const EncoderConfig& config = {}) {
  auto graph = encoder_graph(config);
  EXPECT_TRUE(graph) << graph.error();
  return graph ? *graph : Graph{};
}

// Renders anything that has an operator<< to a string, used to print a compile error after a
// failed expectation.
std::string text_of(const auto& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The expected live record of a 1024-byte home region in the given slot above 0x58000, live from
// phase 0 to `until`. Slot 3, for example, lies at 0x58000 + 3 * 0x400 = 0x58c00, as the text test
// prints for wv.
LiveAllocation home_slot(std::uint64_t tensor, const char* name, std::uint32_t slot, std::uint64_t until) {
  return LiveAllocation{TensorId{tensor}, name, AllocationKind{AllocationKind::Home{}}, 0x58000 + slot * 0x400, 1024,
                        0, until};
}

// The options with the failing window's limit set to `limit`.
CompilerOptions with_limit(CompilerOptions options, MemoryWindow window, std::uint32_t limit) {
  (window == MemoryWindow::Home ? options.data_limit : options.exchange_limit) = limit;
  return options;
}

// What every diagnosis must hold, whatever the graph: it names the region
// compile's error names, its byte counts add up, its allocations are live with
// the region and ordered largest first, and its hinted limit is the smallest
// that compiles.
void expect_consistent(const Graph& graph, const CompilerOptions& options, const MemoryDiagnosis& diagnosis) {
  // The diagnosis only means something for options that still fail, so compile is rerun first and
  // must fail.
  const auto failed = compile(graph, options);
  ASSERT_FALSE(failed) << "compile succeeds, yet a diagnosis came back";
  // Home failures are labelled with the tensor's name and staging failures with its index, the
  // same label the planner puts in its data-limit error.
  const std::string label = diagnosis.window == MemoryWindow::Home
                                ? diagnosis.tensor_name
                                : "tensor " + std::to_string(diagnosis.tensor.index) + " exchange staging";
  // An address overflow error carries no tile or label, so only other failures are matched against
  // the full message.
  const bool overflow = failed.error() == CompileError::memory("address overflow");
  if (!overflow) {
    EXPECT_EQ(failed.error(), CompileError::memory("tile " + std::to_string(diagnosis.tile) +
                                                   " exceeds data limit allocating " + label));
  }
  EXPECT_EQ(diagnosis.tensor_name, graph.tensors[diagnosis.tensor.index].name);
  // The limit is widened before the base is subtracted, so the difference is taken in 64 bits.
  EXPECT_EQ(diagnosis.window_bytes, std::uint64_t{diagnosis.window_limit} - diagnosis.window_base);
  EXPECT_EQ(diagnosis.live_bytes + diagnosis.free_bytes, diagnosis.window_bytes);
  EXPECT_LE(diagnosis.largest_free_block, diagnosis.free_bytes);
  // Fragmentation is set exactly when the free bytes together would hold the region and yet it
  // failed, that is, when no free block is large enough.
  EXPECT_EQ(diagnosis.fragmentation, diagnosis.free_bytes >= diagnosis.size);
  EXPECT_GT(diagnosis.bytes_short, 0U);
  // Largest first, by projecting each allocation onto its size under a greater-than comparison.
  EXPECT_TRUE(std::ranges::is_sorted(diagnosis.live, std::ranges::greater{}, &LiveAllocation::size));
  for (const LiveAllocation& allocation : diagnosis.live) {
    // Each reported allocation must share at least one phase with the failing region; on a
    // mismatch the allocation itself is printed.
    EXPECT_TRUE(lifetimes_overlap(diagnosis.live_from, diagnosis.live_until, allocation.live_from,
                                  allocation.live_until))
        << allocation;
  }
  // With no hinted limit, as for a window at its ceiling or an address past 32 bits, there is
  // nothing more to check.
  if (!diagnosis.fitting_limit) return;
  // The hint covers at least the region's own shortfall above the current limit. It may be higher
  // because regions placed later also need room.
  EXPECT_GE(std::uint64_t{*diagnosis.fitting_limit}, std::uint64_t{diagnosis.window_limit} + diagnosis.bytes_short);
  const auto hinted = compile(graph, with_limit(options, diagnosis.window, *diagnosis.fitting_limit));
  // Growing the window to the hint may still fail elsewhere, so whether it compiles must match the
  // flag the diagnosis reports.
  EXPECT_EQ(hinted.has_value(), diagnosis.fitting_limit_compiles) << (hinted ? "" : text_of(hinted.error()));
  // One byte below the hint must still fail with a memory error, which is what makes the hint the
  // smallest limit.
  const auto tighter = compile(graph, with_limit(options, diagnosis.window, *diagnosis.fitting_limit - 1));
  ASSERT_FALSE(tighter) << "the hinted limit is not the smallest";
  EXPECT_EQ(tighter.error().kind, CompileError::Kind::Memory);
}

// ---------------------------------------------------------------------------
// Graphs that do not fit

TEST(DiagnoseMemoryTest, HomeWindowShortageOnTheEncoder) {
  const Graph graph = encoder();
  // 0x59000 - 0x58000 = 4096 bytes, four 1024-byte slots. wo, the fifth home region on tile 0,
  // finds all four held, so bytes_short is its whole 1024 bytes.
  const CompilerOptions options{.data_limit = 0x59000};
  const std::optional<MemoryDiagnosis> diagnosis = diagnose_memory(graph, options);
  ASSERT_TRUE(diagnosis);
  // Four slots of 1024 bytes hold input, wq, wk and wv, all live from phase 0
  // like wo; the smallest limit at which every home region fits is the
  // encoder's peak, nine slots above the base.
  const MemoryDiagnosis expected{
      .tile = 0,
      .tensor = TensorId{4},
      .tensor_name = "wo",
      .size = 1024,
      .live_from = 0,
      .live_until = 9,
      .window = MemoryWindow::Home,
      .window_base = 0x58000,
      .window_limit = 0x59000,
      .window_bytes = 4096,
      .live = {home_slot(0, "input", 0, 10), home_slot(1, "wq", 1, 1), home_slot(2, "wk", 2, 2),
               home_slot(3, "wv", 3, 3)},
      .live_bytes = 4096,
      .free_bytes = 0,
      .largest_free_block = 0,
      .fragmentation = false,
      .bytes_short = 1024,
      .fitting_limit = 0x58000 + 9 * 1024,
      .fitting_limit_compiles = true,
      .tensor_tiles = 16,
      .tile_count = 64,
      .more_tiles_help = false,
      .fitting_options = std::nullopt,
      .bytes_past_board = 0,
  };
  EXPECT_EQ(*diagnosis, expected);
  expect_consistent(graph, options, *diagnosis);
}

TEST(DiagnoseMemoryTest, EveryLoweredLimitOfTheEncoderIsDiagnosedAndItsHintCompiles) {
  const Graph graph = encoder();
  int diagnosed = 0;
  // Limits run from 16 bytes above the base to just below the peak 0x5a400, stepping 0x130 bytes
  // so they land at many offsets within a 1024-byte slot; that makes 31 limits.
  for (std::uint32_t limit = 0x58010; limit < 0x58000 + 9 * 1024; limit += 0x130) {
    const CompilerOptions options{.data_limit = limit};
    SCOPED_TRACE(::testing::Message() << "data limit 0x" << std::hex << limit);
    const std::optional<MemoryDiagnosis> diagnosis = diagnose_memory(graph, options);
    ASSERT_TRUE(diagnosis);
    EXPECT_EQ(diagnosis->window_limit, limit);
    // The hint is the same peak however far the limit was lowered.
    EXPECT_EQ(diagnosis->fitting_limit, std::optional<std::uint32_t>{0x58000 + 9 * 1024});
    expect_consistent(graph, options, *diagnosis);
    ++diagnosed;
  }
  EXPECT_GT(diagnosed, 20);
}

TEST(DiagnoseMemoryTest, FragmentationWhenFreeBytesSufficeButNoBlockDoes) {
  // A wider feed-forward on 16 tiles: ffn_up needs 4096 bytes on tile 0 while
  // 5120 are free in two runs, the largest 3072 bytes long.
  const Graph graph = encoder(EncoderConfig{32, 64, 4, 512});
  // 0x5dc00 - 0x58000 = 23552 bytes of home window per tile.
  const CompilerOptions options{.tile_count = 16, .data_limit = 0x5dc00};
  const std::optional<MemoryDiagnosis> diagnosis = diagnose_memory(graph, options);
  ASSERT_TRUE(diagnosis);
  EXPECT_EQ(diagnosis->tensor_name, "ffn_up");
  EXPECT_EQ(diagnosis->size, 4096U);
  EXPECT_TRUE(diagnosis->fragmentation);
  EXPECT_EQ(diagnosis->free_bytes, 5120U);
  EXPECT_EQ(diagnosis->largest_free_block, 3072U);
  EXPECT_EQ(diagnosis->bytes_short, 2048U);
  // 0x5e400 lies 0x800 = 2048 bytes above the current limit, exactly the reported shortfall.
  EXPECT_EQ(diagnosis->fitting_limit, std::optional<std::uint32_t>{0x5e400});
  EXPECT_TRUE(diagnosis->more_tiles_help);
  expect_consistent(graph, options, *diagnosis);
}

TEST(DiagnoseMemoryTest, StagingWindowTooSmall) {
  const Graph graph = encoder();
  struct Case {
    const char* name;
    CompilerOptions options;
    std::uint32_t base;
    std::optional<std::uint32_t> fitting_limit;
  };
  // Both windows hold 256 bytes while attention_softmax's staging region needs 1024. Only the
  // first window can grow, to 0x50000 + 1024 = 0x50400.
  const Case cases[] = {
      // The staging window can grow up to the home window.
      {"room to grow", {.exchange_limit = 0x50100}, 0x50000, 0x50400},
      // It cannot: the window already ends at the home window.
      {"at the ceiling", {.exchange_base = 0x57f00}, 0x57f00, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<MemoryDiagnosis> diagnosis = diagnose_memory(graph, c.options);
    ASSERT_TRUE(diagnosis);
    EXPECT_EQ(diagnosis->window, MemoryWindow::Staging);
    EXPECT_EQ(diagnosis->tile, 4);
    EXPECT_EQ(diagnosis->tensor_name, "attention_softmax");
    EXPECT_EQ(diagnosis->live_from, 7U);
    EXPECT_EQ(diagnosis->live_until, 8U);
    EXPECT_EQ(diagnosis->window_base, c.base);
    EXPECT_EQ(diagnosis->window_bytes, 256U);
    // Counted within the staging window, not past the home regions above it.
    EXPECT_EQ(diagnosis->bytes_short, 768U);
    EXPECT_EQ(diagnosis->fitting_limit, c.fitting_limit);
    expect_consistent(graph, c.options, *diagnosis);
  }
}

TEST(DiagnoseMemoryTest, RegionsPastTheAddressRange) {
  // Three shares fill the window up to its last address; the fourth would
  // end past 32 bits, where no data limit can reach.
  const Graph graph = encoder();
  // The window runs 0xfffff000..0xffffffff, 4095 bytes. Three 1024-byte shares end at 0xfffffc00,
  // and the fourth would end at 0x1_0000_0000, one byte past the limit, hence bytes_short 1.
  const CompilerOptions options{.data_base = 0xfffff000, .data_limit = 0xffffffff};
  ASSERT_EQ(compile(graph, options).error(), CompileError::memory("address overflow"));
  const std::optional<MemoryDiagnosis> overflow = diagnose_memory(graph, options);
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->tensor_name, "wv");
  EXPECT_EQ(overflow->bytes_short, 1U);
  EXPECT_EQ(overflow->fitting_limit, std::nullopt);
  expect_consistent(graph, options, *overflow);

  // A share beyond 32 bits is refused before anything is placed.
  Graph huge;
  // 0x3fffffff f32 values make 0xfffffffc bytes, which 16-byte alignment would round to
  // 0x1_0000_0000. Nothing is placed, so the region's lifetime reads 0 to 0 and no allocation is
  // listed.
  const TensorId big = huge.input("big", {0x3fffffff});
  ASSERT_TRUE(huge.gelu("y", big));
  ASSERT_TRUE(huge.mark_output(TensorId{1}));
  const CompilerOptions one_tile{.tile_count = 1, .data_limit = 0xffffffff};
  const std::optional<MemoryDiagnosis> oversized = diagnose_memory(huge, one_tile);
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->tensor_name, "big");
  EXPECT_EQ(oversized->size, 0xfffffffcU);
  EXPECT_EQ(oversized->live_from, 0U);
  EXPECT_EQ(oversized->live_until, 0U);
  EXPECT_TRUE(oversized->live.empty());
  EXPECT_EQ(oversized->fitting_limit, std::nullopt);
  EXPECT_TRUE(oversized->more_tiles_help);
  expect_consistent(huge, one_tile, *oversized);
}

// A graph of one large activation: `rows` x 1024 f32 in and out of a GELU.
Graph wide_gelu(std::uint64_t rows) {
  // Each row is 1024 f32 values, 4096 bytes, so x takes rows * 4096 bytes and y the same again.
  Graph graph;
  const auto y = graph.gelu("y", graph.input("x", {rows, 1024}));
  EXPECT_TRUE(y);
  EXPECT_TRUE(graph.mark_output(y.value_or(TensorId{0})));
  return graph;
}

// Every failing configuration, from a window a little too small to a model
// no tile count and no window of the board can hold: each hint the diagnosis
// gives is within the board and compiles, and when none can, it says that the
// model exceeds the board.
TEST(DiagnoseMemoryTest, EveryHintIsWithinTheBoardAndCompiles) {
  struct Case {
    const char* name;
    Graph graph;
    CompilerOptions options;
    bool exceeds_board;
  };
  const Graph bert_layer = encoder(EncoderConfig{128, 768, 12, 3072});
  // 1472 * 256 rows over all 1472 tiles leave 256 rows, 1 MiB, each of x and y per tile, far past
  // the 557056-byte home window. 1 << 21 rows on one tile make 8 GiB, past 32 bits.
  const std::vector<Case> cases = {
      {"home window a little short", encoder(), {.data_limit = 0x59000}, false},
      {"home window short", encoder(), {.data_limit = 0x5a000}, false},
      {"fragmentation", encoder(EncoderConfig{32, 64, 4, 512}), {.tile_count = 16, .data_limit = 0x5dc00}, false},
      {"staging window short", encoder(), {.exchange_limit = 0x50100}, false},
      {"staging window at its ceiling", encoder(), {.exchange_base = 0x57f00}, false},
      {"home window moved up to the SRAM's end", encoder(), {.data_base = 0xdfc00}, false},
      {"a layer on too few tiles", bert_layer, {.tile_count = 4}, false},
      {"a layer on too few tiles with a short window", bert_layer, {.tile_count = 4, .data_limit = 0x60000}, false},
      {"too large for the board on few tiles", wide_gelu(1472 * 256), {.tile_count = 64}, true},
      {"too large for the whole board", wide_gelu(1472 * 256), {.tile_count = board_tile_count}, true},
      {"a share past 32 bits", wide_gelu(1U << 21), {.tile_count = 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<MemoryDiagnosis> diagnosis = diagnose_memory(c.graph, c.options);
    ASSERT_TRUE(diagnosis);
    expect_consistent(c.graph, c.options, *diagnosis);
    const std::string text = memory_diagnosis_text(*diagnosis);
    SCOPED_TRACE(text);

    if (diagnosis->fitting_limit) {
      // A home hint may reach the end of a tile's SRAM. A staging hint may reach neither the
      // staging window's highest end nor the home window's base above it.
      const std::uint32_t ceiling = diagnosis->window == MemoryWindow::Home
                                        ? tile_sram_end
                                        : std::min(staging_window_limit, c.options.data_base);
      EXPECT_LE(*diagnosis->fitting_limit, ceiling);
    }
    // The limit that compiles is more than the region's own shortfall: one line says why.
    const bool above_shortfall =
        diagnosis->fitting_limit && *diagnosis->fitting_limit - diagnosis->window_limit > diagnosis->bytes_short;
    EXPECT_EQ(text.find("  why more than ") != std::string::npos, above_shortfall);

    // Whole options are offered only when growing the one window cannot compile. They must stay
    // within the board's tile count and windows, must compile, and must appear in the text as
    // flags.
    if (const std::optional<CompilerOptions>& options = diagnosis->fitting_options) {
      EXPECT_FALSE(diagnosis->fitting_limit_compiles) << "a second hint beside one that compiles";
      EXPECT_LE(options->tile_count, board_tile_count);
      EXPECT_LE(options->data_limit, tile_sram_end);
      EXPECT_GE(options->exchange_base, staging_window_base);
      EXPECT_LE(options->exchange_limit, staging_window_limit);
      const auto hinted = compile(c.graph, *options);
      EXPECT_TRUE(hinted) << *options << ": " << hinted.error();
      EXPECT_NE(text.find("--tiles " + std::to_string(options->tile_count) + " --exchange-base"), std::string::npos);
    }

    // When neither hint compiles, the model exceeds the board: even every tile of the board fails,
    // and no --tiles flag is proposed.
    const bool exceeds = !diagnosis->fitting_limit_compiles && !diagnosis->fitting_options;
    EXPECT_EQ(exceeds, c.exceeds_board);
    EXPECT_EQ(text.find("the model exceeds the board") != std::string::npos, exceeds);
    if (exceeds) {
      EXPECT_FALSE(compile(c.graph, CompilerOptions{.tile_count = board_tile_count}));
      EXPECT_EQ(text.find("--tiles"), std::string::npos);
    }
    // What the text proposes, the board has.
    for (std::size_t at = text.find("--data-limit 0x"); at != std::string::npos;
         at = text.find("--data-limit 0x", at + 1)) {
      EXPECT_LE(std::stoul(text.substr(at + 15), nullptr, 16), tile_sram_end);
    }
    // Help from more tiles is given only as a concrete --tiles option, never as that phrase.
    EXPECT_EQ(text.find("more tiles would"), std::string::npos);
  }
}

// One graph has no outputs, and another has an Add that reads x twice. Each case below either
// compiles or fails for a reason other than memory, so diagnose_memory returns nothing, even under
// a 16-byte data limit.
TEST(DiagnoseMemoryTest, NothingWhenCompileDoesNotRunOutOfMemory) {
  Graph without_outputs;
  ASSERT_TRUE(without_outputs.gelu("y", without_outputs.input("x", {4, 4})));
  Graph twice;
  const TensorId x = twice.input("x", {4, 4});
  ASSERT_TRUE(twice.mark_output(*twice.op("doubled", OpKind{OpKind::Add{}}, {x, x}, {2, 256})));
  struct Case {
    const char* name;
    Graph graph;
    CompilerOptions options;
  };
  const Case cases[] = {
      {"compiles", encoder(), {}},
      {"invalid options", encoder(), {.tile_count = 0, .data_limit = 0x58400}},
      {"no outputs", without_outputs, {.data_limit = 0x58010}},
      {"duplicate transfer", twice, {.data_limit = 0x58010}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagnose_memory(c.graph, c.options), std::nullopt) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Text

TEST(MemoryDiagnosisTextTest, NamesTheRegionTheWindowTheCauseAndTheHint) {
  // 0x5a400 is 5120 bytes above 0x59000: wo's own 1024 plus 4096 for the regions placed after it,
  // which is why the "why more than" line appears.
  const std::optional<MemoryDiagnosis> shortage = diagnose_memory(encoder(), {.data_limit = 0x59000});
  ASSERT_TRUE(shortage);
  EXPECT_EQ(memory_diagnosis_text(*shortage),
            "tile 0 has no room in its home window for wo (tensor 4): 1024 bytes in phases 0 to 9\n"
            "  home window 0x58000..0x59000: 4096 bytes, 4096 held by 4 allocations live then, 0 free, "
            "largest free block 0 bytes\n"
            "  shortage: 1024 bytes more are needed than are free\n"
            "  hint: the window needs 1024 more bytes for it; --data-limit 0x5a400 (5120 bytes more) compiles\n"
            "  why more than 1024 bytes: the regions placed after wo need another 4096 bytes of the window\n"
            "  largest allocations live then:\n"
            "    input (tensor 0, home) at 0x58000, 1024 bytes, phases 0 to 10\n"
            "    wq (tensor 1, home) at 0x58400, 1024 bytes, phases 0 to 1\n"
            "    wk (tensor 2, home) at 0x58800, 1024 bytes, phases 0 to 2\n"
            "    wv (tensor 3, home) at 0x58c00, 1024 bytes, phases 0 to 3\n");

  const std::optional<MemoryDiagnosis> fragmented =
      diagnose_memory(encoder(EncoderConfig{32, 64, 4, 512}), {.tile_count = 16, .data_limit = 0x5dc00});
  ASSERT_TRUE(fragmented);
  // The free bytes here suffice, so the report names fragmentation rather than a plain shortage.
  const std::string text = memory_diagnosis_text(*fragmented);
  EXPECT_NE(text.find("  fragmentation: enough bytes are free, but no free block takes 4096 bytes\n"),
            std::string::npos)
      << text;
  // Its limit compiles: no other hint, and none of more tiles.
  EXPECT_EQ(text.find("--tiles"), std::string::npos) << text;

  // With the staging window at 0x57f00..0x58000, no --exchange-limit fits, so the text falls back
  // to whole options.
  const std::optional<MemoryDiagnosis> staging = diagnose_memory(encoder(), {.exchange_base = 0x57f00});
  ASSERT_TRUE(staging);
  EXPECT_EQ(memory_diagnosis_text(*staging),
            "tile 4 has no room in its staging window for attention_softmax (tensor 13): 1024 bytes in phases 7 "
            "to 8\n"
            "  staging window 0x57f00..0x58000: 256 bytes, 0 held by 0 allocations live then, 256 free, "
            "largest free block 256 bytes\n"
            "  shortage: 768 bytes more are needed than are free\n"
            "  hint: the window needs 768 more bytes for it; no --exchange-limit up to the staging window's highest "
            "end fits; --tiles 64 --exchange-base 0x50000 --exchange-limit 0x58000 --data-base 0x58000 "
            "--data-limit 0xe0000 compiles\n");

  // Nothing the board has compiles a layer this wide: x and y, a MiB each per
  // tile, together end 0x178000 bytes past the SRAM.
  const std::optional<MemoryDiagnosis> beyond = diagnose_memory(wide_gelu(1472 * 256), {.tile_count = 1472});
  ASSERT_TRUE(beyond);
  // The window is 0xe0000 - 0x58000 = 557056 bytes. x's 1048576 bytes exceed it by 491520, and x
  // and y together, 2097152 bytes, end 1540096 = 0x178000 bytes past the SRAM's end.
  EXPECT_EQ(memory_diagnosis_text(*beyond),
            "tile 0 has no room in its home window for x (tensor 0): 1048576 bytes in phase 0\n"
            "  home window 0x58000..0xe0000: 557056 bytes, 0 held by 0 allocations live then, 557056 free, "
            "largest free block 557056 bytes\n"
            "  shortage: 491520 bytes more are needed than are free\n"
            "  hint: the window needs 491520 more bytes for it; no --data-limit up to the end of a tile's SRAM "
            "(0xe0000) fits\n"
            "  the model exceeds the board by 1540096 bytes per tile past the end of its SRAM on all 1472 tiles: "
            "fewer layers or a shorter sequence would shrink what each tile holds\n");
}

}  // namespace
