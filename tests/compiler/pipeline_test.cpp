#include "tessal_compiler/pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "schedule_fixtures.hpp"
#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/memory_diagnosis.hpp"
#include "tessal_compiler/tile_commands.hpp"
#include "tessal_compiler/tile_program.hpp"
#include "tessal_support/debug_text.hpp"
#include "tessal_support/logging.hpp"

namespace {

using tessal_compiler::CompileError;
using tessal_compiler::CompilerOptions;
using tessal_compiler::EncoderConfig;
using tessal_compiler::Graph;
using tessal_compiler::PipelineFailure;
using tessal_compiler::PipelineResult;
using tessal_compiler::PipelineStage;
using tessal_compiler::Schedule;
namespace logging = tessal_support::logging;

Graph encoder_stack(const EncoderConfig& config, std::uint64_t layers) {
  auto graph = tessal_compiler::encoder_stack_graph(config, layers);
  EXPECT_TRUE(graph.has_value()) << graph.error();
  return graph.value_or(Graph{});
}

// FNV-1a over every character written to it.
class DigestBuffer : public std::streambuf {
 public:
  [[nodiscard]] std::uint64_t digest() const { return digest_; }

 protected:
  int_type overflow(int_type character) override {
    if (!traits_type::eq_int_type(character, traits_type::eof())) add(traits_type::to_char_type(character));
    return traits_type::not_eof(character);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) add(text[i]);
    return count;
  }

 private:
  void add(char character) {
    digest_ ^= static_cast<unsigned char>(character);
    digest_ *= 0x100000001B3ULL;
  }
  std::uint64_t digest_ = 0xCBF29CE484222325ULL;
};

// The digest of the debug text of every record the pipeline returns: the
// schedule, the lowered exchanges, the tile programs and every tile's commands.
std::uint64_t result_digest(const PipelineResult& result) {
  DigestBuffer buffer;
  std::ostream out(&buffer);
  tessal_support::debug_text::write(out, result.schedule);
  tessal_support::debug_text::write(out, result.lowered_exchanges);
  tessal_support::debug_text::write(out, result.tile_programs);
  tessal_support::debug_text::write(out, result.tile_commands);
  return buffer.digest();
}

// The whole result of the encoder and of a stacked model, pinned: any change
// to any field of any record the pipeline returns changes the digest.
TEST(PipelineTest, ResultsMatchTheirPinnedDigests) {
  struct Case {
    std::string name;
    Graph graph;
    CompilerOptions options;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {"encoder on 64 tiles", encoder_stack({}, 1), {}, 0x2764658E73DF9371ULL},
      {"three layers on 128 tiles", encoder_stack({}, 3), {.tile_count = 128}, 0x489CBD48AE2457D3ULL},
  };
  for (const Case& c : cases) {
    const auto result = tessal_compiler::run_pipeline(c.graph, c.options);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result_digest(*result), c.digest)
        << c.name << ": 0x" << std::hex << std::uppercase << result_digest(*result);
  }
}

// Tells what it sees as "+stage" and "-stage".
class StageLog final : public tessal_compiler::PipelineObserver {
 public:
  void stage_started(PipelineStage stage) override { note('+', stage); }
  void stage_finished(PipelineStage stage) override { note('-', stage); }
  std::vector<std::string> seen;

 private:
  // Appended rather than "+" + name: GCC 12 warns falsely (-Wrestrict) on that form at -O2.
  void note(char sign, PipelineStage stage) {
    std::string text(1, sign);
    text += stage_name(stage);
    seen.push_back(std::move(text));
  }
};

// Each pass runs once, in order, and logs once: tile programs are built on
// the exchanges already lowered.
TEST(PipelineTest, EveryStageRunsOnceInOrder) {
  StageLog stages;
  logging::EventRecorder recorder;
  {
    logging::ScopedSubscriber guard(recorder);
    ASSERT_TRUE(tessal_compiler::run_pipeline(encoder_stack({}, 1), {}, tessal_exchange::Topology::m917(), &stages));
  }
  EXPECT_EQ(stages.seen, (std::vector<std::string>{"+compile", "-compile", "+lower_exchanges", "-lower_exchanges",
                                                   "+lower_tile_programs", "-lower_tile_programs", "+tile_commands",
                                                   "-tile_commands"}));
  std::vector<std::string> lowering_events;
  for (const logging::RecordedEvent& event : recorder.events()) {
    if (event.message.starts_with("lowered")) lowering_events.push_back(event.message);
  }
  EXPECT_EQ(lowering_events, (std::vector<std::string>{"lowered exchange schedule", "lowered per-tile programs"}));
}

// A failure names its stage, and no later stage starts.
TEST(PipelineTest, AFailureEndsThePipelineAtItsStage) {
  struct Case {
    std::string name;
    CompilerOptions options;
    Schedule schedule;  // lowered as it stands when it has phases, else the encoder is compiled
    PipelineFailure failure;
    std::vector<std::string> stages;
    bool compiles;  // whether "compiling graph" is logged
  };
  // One transfer per exchange phase on every tile of the board: each tile
  // program would hold one exchange step per phase.
  Schedule many_phases{.layouts = {}, .phases = {}, .allocations = {}, .tile_count = 1472, .peak_sram = {}};
  for (std::uint64_t phase = 0; phase < 5000; ++phase) {
    many_phases.phases.push_back(tessal_fixtures::exchange_phase({tessal_fixtures::transfer(phase, 4, 0, 1)}));
    many_phases.allocations.push_back(tessal_fixtures::home(phase, 0, 0x58000));
    many_phases.allocations.push_back(tessal_fixtures::staging(phase, 1, 0x50000, phase, phase, phase + 1));
  }
  Schedule sends_off_the_board = tessal_fixtures::exchange_schedule({tessal_fixtures::transfer(0, 4, 0, 1)});
  sends_off_the_board.tile_count = 1473;

  const Case cases[] = {
      {"more tiles than the board, before compiling",
       {.tile_count = 1473},
       {},
       {PipelineStage::Compile, CompileError::graph("exchange topology has too few tiles"), std::nullopt},
       {"+compile", "-compile"},
       false},
      {"a schedule for more tiles than the board",
       {},
       sends_off_the_board,
       {PipelineStage::LowerExchanges, CompileError::graph("exchange topology has too few tiles"), std::nullopt},
       {"+lower_exchanges", "-lower_exchanges"},
       false},
      {"5000 exchange phases on every tile",
       {},
       many_phases,
       {PipelineStage::LowerTilePrograms,
        CompileError::graph("tile programs would hold 7360000 exchange steps (5000 launches on 1472 tiles), more "
                            "than 1048576"),
        std::nullopt},
       {"+lower_exchanges", "-lower_exchanges", "+lower_tile_programs", "-lower_tile_programs"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageLog stages;
    logging::EventRecorder recorder;
    std::expected<PipelineResult, PipelineFailure> result;
    {
      logging::ScopedSubscriber guard(recorder);
      result = c.schedule.phases.empty()
                   ? tessal_compiler::run_pipeline(encoder_stack({}, 1), c.options, tessal_exchange::Topology::m917(),
                                                   &stages)
                   : tessal_compiler::lower_schedule(c.schedule, tessal_exchange::Topology::m917(), &stages);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.failure);
    EXPECT_EQ(stages.seen, c.stages);
    bool compiled = false;
    for (const logging::RecordedEvent& event : recorder.events())
      compiled = compiled || event.message == "compiling graph";
    EXPECT_EQ(compiled, c.compiles);
  }
}

// A graph of one operation as a file could describe it: the operands and the
// output with the shapes given, whatever the operation's kind demands.
Graph one_operation(tessal_compiler::OpKind kind, const std::vector<std::vector<std::uint64_t>>& operands,
                    std::vector<std::uint64_t> output) {
  Graph graph;
  std::vector<tessal_compiler::TensorId> inputs;
  for (const auto& shape : operands) inputs.push_back(graph.input("in" + std::to_string(inputs.size()), shape));
  const tessal_compiler::OpId op{0};
  const auto result = graph.tensor("out", std::move(output), tessal_compiler::TensorKind::Intermediate, op);
  graph.ops.push_back({.id = op, .name = "bad", .kind = std::move(kind), .inputs = inputs, .output = result});
  graph.outputs.push_back(result);
  return graph;
}

// The library refuses what tessalc refuses in a graph file, with the same
// message, before anything is compiled: a graph built field by field (as
// Python's builders and readers can) never reaches the planner unchecked.
TEST(PipelineTest, GraphsWithInconsistentShapesFailBeforeCompiling) {
  using Kind = tessal_compiler::OpKind;
  struct Case {
    Graph graph;
    std::string message;
  };
  Graph deep = one_operation({Kind::Gelu{}}, {{4}}, {4});
  deep.tensors[0].shape.assign(100'000, 1);
  const Case cases[] = {
      {one_operation({Kind::MatMul{}}, {{32, 64}, {16, 8}}, {32, 8}),
       "op 0 (matmul bad): inner extents differ: [32, 64] x [16, 8]"},
      {one_operation({Kind::Transpose{{7, 9}}}, {{4, 8}}, {8, 4}),
       "op 0 (transpose bad): invalid transpose permutation [7, 9] for input [4, 8]"},
      {one_operation({Kind::Add{}}, {{4, 8}}, {4, 8}), "op 0 (add bad): takes 2 inputs, found 1"},
      {one_operation({Kind::Gelu{}}, {{4, 8}, {4, 8}, {4, 8}}, {4, 8}), "op 0 (gelu bad): takes 1 input, found 3"},
      {one_operation({Kind::Softmax{std::uint64_t{1} << 40}}, {{4, 8}}, {4, 8}),
       "op 0 (softmax bad): softmax axis 1099511627776 out of range for input [4, 8]"},
      {one_operation({Kind::Reshape{{4, 4}}}, {{4, 8}}, {4, 4}),
       "op 0 (reshape bad): reshape of [4, 8] to [4, 4] changes the element count"},
      {deep, "tensor 0 (in0): rank 100000 exceeds the limit of 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(c.graph.check_shapes().has_value());
    StageLog stages;
    const auto result = tessal_compiler::run_pipeline(c.graph, {}, tessal_exchange::Topology::m917(), &stages);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (PipelineFailure{PipelineStage::Compile, CompileError::graph(c.message), std::nullopt}));
    EXPECT_EQ(stages.seen, (std::vector<std::string>{"+compile", "-compile"}));
  }
}

// A compile that runs out of memory fails with the diagnosis that says why,
// timed as a step of its own after compile; any other failure has none.
TEST(PipelineTest, AnOutOfMemoryFailureCarriesItsDiagnosis) {
  const Graph graph = tessal_compiler::encoder_graph({}).value();
  const CompilerOptions options{.data_limit = 0x59000};
  std::vector<tessal_compiler::StageTime> times;
  tessal_compiler::StageTimer timer(times);
  const auto result = tessal_compiler::run_pipeline(graph, options, tessal_exchange::Topology::m917(), &timer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().stage, PipelineStage::Compile);
  EXPECT_EQ(result.error().error.kind, CompileError::Kind::Memory);
  ASSERT_TRUE(result.error().diagnosis.has_value());
  EXPECT_EQ(result.error().diagnosis, tessal_compiler::diagnose_memory(graph, options));
  std::vector<std::string> steps;
  for (const tessal_compiler::StageTime& time : times) steps.push_back(time.stage);
  EXPECT_EQ(steps, (std::vector<std::string>{"compile", "memory diagnosis"}));

  const tessal_compiler::StageFailure failure = tessal_compiler::stage_failure(result.error());
  EXPECT_EQ(failure.stage, "compile");
  EXPECT_EQ(failure.diagnosis, result.error().diagnosis);

  const auto too_many_tiles = tessal_compiler::run_pipeline(graph, {.tile_count = 1473});
  ASSERT_FALSE(too_many_tiles.has_value());
  EXPECT_FALSE(too_many_tiles.error().diagnosis.has_value());
}

// The stages one by one, through the public functions, each building its own
// allocation index: what lower_schedule, which builds one for both lowerings,
// must give.
std::expected<PipelineResult, PipelineFailure> stage_by_stage(const Schedule& schedule) {
  const auto topology = tessal_exchange::Topology::m917();
  auto lowered = schedule.lower_exchanges(topology);
  if (!lowered) return std::unexpected(PipelineFailure{PipelineStage::LowerExchanges, lowered.error(), std::nullopt});
  auto programs = tessal_compiler::lower_tile_programs(schedule, *lowered);
  if (!programs) return std::unexpected(PipelineFailure{PipelineStage::LowerTilePrograms, programs.error(), std::nullopt});
  return PipelineResult{schedule, std::move(*lowered), std::move(*programs),
                        tessal_compiler::all_tile_commands(schedule)};
}

// Lowering a schedule gives what its stages give one by one, on schedules
// whose lookups take every path of the index: runs, a tensor in many short
// runs, staging read by a kernel, held staging sent on, tensors that no
// transfer moves; and fails where they fail.
TEST(PipelineTest, LoweringAScheduleGivesWhatItsStagesGiveOneByOne) {
  using tessal_fixtures::compute_phase;
  using tessal_fixtures::exchange_phase;
  using tessal_fixtures::home;
  using tessal_fixtures::kernel;
  using tessal_fixtures::staging;
  using tessal_fixtures::transfer;

  Schedule hand_written{.layouts = {}, .phases = {}, .allocations = {}, .tile_count = 16, .peak_sram = {}};
  // 0: tensor 1 from tensor 0 on tiles 0 to 3.
  // 1: tensor 1 to tiles 5 and 6; 2: the kernel on tile 5 reads its staging
  //    copy; tile 6 holds its copy on.
  // 3: tensor 4 from tensor 3 on tiles 0 to 9, both listed tile by tile in
  //    turn, so that each is in ten runs of one.
  // 4: tile 6 sends its held copy of tensor 1 on to tile 7; tile 2 sends tensor 3 to tile 12.
  std::vector<tessal_compiler::KernelCommand> first;
  for (std::uint16_t tile = 0; tile < 4; ++tile) first.push_back(kernel(tile, 1, {0}));
  std::vector<tessal_compiler::KernelCommand> third;
  for (std::uint16_t tile = 0; tile < 10; ++tile) third.push_back(kernel(tile, 4, {3}));
  hand_written.phases = {compute_phase(0, first),
                         exchange_phase({transfer(1, 64, 0, 5), transfer(1, 64, 1, 6)}),
                         compute_phase(1, {kernel(5, 2, {1})}),
                         compute_phase(2, third),
                         exchange_phase({transfer(1, 64, 6, 7), transfer(3, 64, 2, 12)})};
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    hand_written.allocations.push_back(home(0, tile, 0x60000, 0, 1));
    hand_written.allocations.push_back(home(1, tile, 0x61000, 0, 2));
  }
  hand_written.allocations.push_back(staging(1, 5, 0x52000, 1, 1, 2));
  hand_written.allocations.push_back(staging(1, 6, 0x52000, 1, 1, 5));
  hand_written.allocations.push_back(home(2, 5, 0x62000, 2, 3));
  for (std::uint16_t tile = 0; tile < 10; ++tile) {
    hand_written.allocations.push_back(home(3, tile, 0x63000, 0, 5));
    hand_written.allocations.push_back(home(4, tile, 0x64000, 3, 4));
  }
  hand_written.allocations.push_back(staging(1, 7, 0x53000, 4, 4, 5));
  hand_written.allocations.push_back(staging(3, 12, 0x54000, 4, 4, 5));

  Schedule no_staging = hand_written;
  std::erase_if(no_staging.allocations, [](const tessal_compiler::Allocation& allocation) {
    return allocation.tile == 12 && allocation.tensor.index == 3;
  });
  Schedule no_input = hand_written;
  std::erase_if(no_input.allocations, [](const tessal_compiler::Allocation& allocation) {
    return allocation.tile == 7 && allocation.tensor.index == 3;
  });

  const auto compiled = tessal_compiler::compile(encoder_stack({}, 2), {});
  ASSERT_TRUE(compiled.has_value()) << compiled.error();

  struct Case {
    std::string name;
    const Schedule* schedule;
    std::optional<PipelineStage> fails_at;
  };
  const Case cases[] = {
      {"the compiled encoder, two layers", &*compiled, std::nullopt},
      {"a hand-written schedule", &hand_written, std::nullopt},
      {"a staging buffer missing", &no_staging, PipelineStage::LowerExchanges},
      {"a kernel input missing", &no_input, PipelineStage::LowerTilePrograms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = stage_by_stage(*c.schedule);
    EXPECT_EQ(tessal_compiler::lower_schedule(*c.schedule, tessal_exchange::Topology::m917()), expected);
    if (c.fails_at) {
      ASSERT_FALSE(expected.has_value());
      EXPECT_EQ(expected.error().stage, *c.fails_at);
    } else {
      EXPECT_TRUE(expected.has_value()) << expected.error();
    }
  }
}

}  // namespace
