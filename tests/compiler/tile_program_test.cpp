/*
 * Tests how a schedule becomes one program per tile. Compute steps carry input and output
 * addresses taken from the allocation list, and exchange steps carry the tile's row for each
 * lowered exchange epoch, or the idle row. Schedule::lower_tile_programs lowers the exchanges for
 * a topology and then builds the programs. The free lower_tile_programs builds programs from
 * exchanges lowered earlier. compute_input_address and home_address state the address rules on
 * their own. Further tests cover the order in which failures are reported and the log events.
 * literal_programs restates the rules as plain scans and serves as a reference for compiled
 * encoder schedules.
 */
#include "tessal_compiler/tile_program.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "schedule_fixtures.hpp"
#include "tessal_compiler/compile.hpp"
#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/exchange_lowering.hpp"
#include "tessal_compiler/schedule.hpp"
#include "tessal_exchange/topology.hpp"
#include "tessal_support/debug_text.hpp"
#include "tessal_support/logging.hpp"

namespace tessal_compiler {

// Lets failed expectations on results print the value or the error.
template <class T>
void PrintTo(const std::expected<T, CompileError>& result, std::ostream* out) {
  // gtest finds this PrintTo by argument-dependent lookup, because CompileError places
  // tessal_compiler among the associated namespaces of std::expected<T, CompileError>.
  if (result) {
    *out << "Ok(";
    tessal_support::debug_text::write(*out, *result);
  } else {
    *out << "Err(" << result.error();
  }
  *out << ')';
}

}  // namespace tessal_compiler

namespace {

using tessal_compiler::Allocation;
using tessal_compiler::AllocationKind;
using tessal_compiler::CompileError;
using tessal_compiler::KernelCommand;
using tessal_compiler::LoweredComputeCommand;
using tessal_compiler::LoweredTileProgram;
using tessal_compiler::LoweredTileStep;
using tessal_compiler::OpId;
using tessal_compiler::Phase;
using tessal_compiler::Schedule;
using tessal_compiler::SpecializationKey;
using tessal_compiler::TensorId;
using tessal_compiler::Transfer;
using tessal_exchange::Topology;
using tessal_fixtures::compute_phase;
using tessal_fixtures::exchange_phase;
using tessal_fixtures::home;
using tessal_fixtures::staging;
using tessal_fixtures::transfer;
namespace logging = tessal_support::logging;

using Programs = std::vector<LoweredTileProgram>;
using AddressResult = std::expected<std::uint32_t, CompileError>;
using ProgramsResult = std::expected<Programs, CompileError>;

// A vector copy of the idle row, so it compares directly with row_for results and can be passed to
// exchange_step.
const std::vector<std::uint32_t> idle_row(tessal_compiler::idle_exchange_row.begin(),
                                          tessal_compiler::idle_exchange_row.end());

// Every key differs only in its operation name, so expected steps can rebuild exactly the key each
// command was given.
SpecializationKey key(std::string operation) {
  return SpecializationKey{
      .operation = std::move(operation), .shape = {4, 4}, .worker_count = 1, .role = "", .alignment = 16};
}

// The operation defaults to "add". Tests that do not care about keys pass only tile, output and
// inputs.
KernelCommand kernel(std::uint16_t tile, std::uint64_t output, const std::vector<std::uint64_t>& inputs,
                     const std::string& operation = "add") {
  return tessal_fixtures::kernel(tile, output, inputs, key(operation));
}

LoweredTileStep compute_step(std::uint64_t op, std::vector<std::uint32_t> inputs, std::uint32_t output,
                             const std::string& operation = "add") {
  return LoweredTileStep{LoweredComputeCommand{.op = OpId{op},
                                               .input_addresses = std::move(inputs),
                                               .output_address = output,
                                               .specialization = key(operation)}};
}

// phase is the index in schedule.phases, and epoch is the epoch's index within that lowered phase.
LoweredTileStep exchange_step(std::uint64_t phase, std::uint64_t epoch, std::vector<std::uint32_t> row) {
  return LoweredTileStep{LoweredTileStep::Exchange{.phase = phase, .epoch = epoch, .row = std::move(row)}};
}

// Matches the lowering's memory error word for word, because tests compare whole errors.
CompileError missing_home(std::uint64_t tensor, std::uint16_t tile) {
  return CompileError::memory("missing home allocation for tensor " + std::to_string(tensor) + " on tile " +
                              std::to_string(tile));
}

// Four tiles, three phases: compute phase 0 (two commands on tile 0, one on
// tile 1), exchange phase 1 (tensor 1 from tile 0 to tile 1) and compute
// phase 2 (one command on tile 1 reading the received copy, one on tile 0).
// Tiles 2 and 3 have no role at all.
Schedule three_phase_schedule() {
  Schedule schedule;
  schedule.tile_count = 4;
  // compute_phase takes the op id, not the phase index: phases 0 and 2 carry ops 0 and 1, and the
  // expected compute steps use those op numbers.
  schedule.phases = {
      compute_phase(0, {kernel(0, 1, {0}, "first"), kernel(1, 1, {0}, "first"), kernel(0, 3, {0, 1}, "second")}),
      exchange_phase({Transfer{.tensor = TensorId{1}, .bytes = 64, .source_tile = 0, .destination_tile = 1}}),
      compute_phase(1, {kernel(1, 2, {1, 0}, "third"), kernel(0, 2, {1}, "third")}),
  };
  // home takes tensor, tile and address. staging also takes three phase numbers, and the last one
  // is the compute phase that reads it (live_until). Here tile 1 reads the received copy of tensor
  // 1 at 0x50000 in phase 2.
  schedule.allocations = {
      home(0, 0, 0x58000),
      home(0, 1, 0x58100),
      home(1, 0, 0x58400),
      home(1, 1, 0x58800),
      staging(1, 1, 0x50000, 1, 1, 2),
      home(2, 0, 0x58c00),
      home(2, 1, 0x59000),
      home(3, 0, 0x59400),
  };
  return schedule;
}

TEST(TileProgramTest, EveryTileGetsItsStepsInPhaseOrderAndIdleRowsWithoutARole) {
  const Schedule schedule = three_phase_schedule();
  // Lowered on its own first, so the expected exchange steps can quote the epoch's actual rows.
  const auto lowered = schedule.lower_exchanges(Topology::m917());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  ASSERT_EQ(lowered->size(), 1U);
  ASSERT_EQ(lowered->front().epochs.size(), 1U);
  const tessal_compiler::LoweredExchangeEpoch& epoch = lowered->front().epochs.front();
  // The two taking-part tiles run real programs, not the idle row.
  ASSERT_NE(epoch.row_for(0), idle_row);
  ASSERT_NE(epoch.row_for(1), idle_row);

  // Addresses are worked out from the allocations. On tile 0, the first command reads
  // home(0,0)=0x58000 and writes home(1,0)=0x58400. The last command reads 0x58400, because tile 0
  // holds no staging copy. On tile 1, phase 2 reads the staging copy 0x50000 and
  // home(0,1)=0x58100, and writes home(2,1)=0x59000.
  const Programs expected{
      {0,
       {compute_step(0, {0x58000}, 0x58400, "first"), compute_step(0, {0x58000, 0x58400}, 0x59400, "second"),
        exchange_step(1, 0, epoch.row_for(0)), compute_step(1, {0x58400}, 0x58c00, "third")}},
      // The staging copy is read in the phase right after the exchange; inputs
      // keep operand order.
      {1,
       {compute_step(0, {0x58100}, 0x58800, "first"), exchange_step(1, 0, epoch.row_for(1)),
        compute_step(1, {0x50000, 0x58100}, 0x59000, "third")}},
      {2, {exchange_step(1, 0, idle_row)}},
      {3, {exchange_step(1, 0, idle_row)}},
  };
  EXPECT_EQ(schedule.lower_tile_programs(Topology::m917()), ProgramsResult(expected));
}

// An exchange phase with no transfers lowers to no epochs, so it adds no exchange step at all, not
// even an idle one. A tile with nothing to run still gets a program, with no steps.
TEST(TileProgramTest, ExchangePhasesWithoutEpochsContributeNoStep) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {compute_phase(0, {kernel(0, 1, {0})}), exchange_phase({}), compute_phase(1, {kernel(0, 2, {1})})};
  schedule.allocations = {home(0, 0, 0x58000), home(1, 0, 0x58100), home(2, 0, 0x58200)};

  // Tile 1 has neither commands nor exchange steps: its program is empty.
  const Programs expected{
      {0, {compute_step(0, {0x58000}, 0x58100), compute_step(1, {0x58100}, 0x58200)}},
      {1, {}},
  };
  EXPECT_EQ(schedule.lower_tile_programs(Topology::m917()), ProgramsResult(expected));
}

// compute_input_address returns the first staging allocation of this tensor and tile whose
// live_until equals the phase, and otherwise the home address. home_address returns the first home
// allocation of the tensor on the tile. Each fails with the missing-home error when it finds no
// such allocation.
TEST(TileProgramTest, ResolvesStagingOnlyInTheComputePhaseWhereItsLifetimeEnds) {
  // Tensor 5 read on tile 2 in compute phase 4.
  constexpr std::uint64_t tensor = 5;
  constexpr std::uint16_t tile = 2;
  constexpr std::uint64_t phase = 4;
  struct Case {
    std::string name;
    std::vector<Allocation> allocations;
    AddressResult input;  // compute_input_address
    AddressResult home;   // home_address
  };
  const Case cases[] = {
      {"staging read in this phase wins over home",
       {home(tensor, tile, 0x58000), staging(tensor, tile, 0x50000, 3, 3, phase)},
       0x50000,
       0x58000},
      {"staging read in another phase leaves home",
       {staging(tensor, tile, 0x50000, 2, 2, 3), home(tensor, tile, 0x58000), staging(tensor, tile, 0x50100, 4, 4, 5)},
       0x58000,
       0x58000},
      // Neither the staging buffer's own phase nor its live_from is compared.
      {"staging phase and live_from are not compared",
       {home(tensor, tile, 0x58000), Allocation{.tensor = TensorId{tensor},
                                                .tile = tile,
                                                .address = 0x50200,
                                                .size = 64,
                                                .live_from = 7,
                                                .live_until = phase,
                                                .kind = AllocationKind{AllocationKind::ExchangeStaging{9}}}},
       0x50200,
       0x58000},
      {"first of two homes", {home(tensor, tile, 0x58000), home(tensor, tile, 0x5a000)}, 0x58000, 0x58000},
      {"first of two matching staging buffers",
       {staging(tensor, tile, 0x50300, 3, 3, phase), home(tensor, tile, 0x58000),
        staging(tensor, tile, 0x50000, 3, 3, phase)},
       0x50300,
       0x58000},
      {"regions of other tiles and tensors do not count",
       {home(tensor, 1, 0x58000), staging(tensor, 3, 0x50000, 3, 3, phase), home(6, tile, 0x5a000),
        staging(6, tile, 0x50100, 3, 3, phase), home(tensor, tile, 0x5c000)},
       0x5c000,
       0x5c000},
      {"only staging of another phase and no home",
       {staging(tensor, tile, 0x50000, 2, 2, 3)},
       std::unexpected(missing_home(tensor, tile)),
       std::unexpected(missing_home(tensor, tile))},
      {"only staging of this phase and no home",
       {staging(tensor, tile, 0x50000, 3, 3, phase)},
       0x50000,
       std::unexpected(missing_home(tensor, tile))},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    // Three tiles, so tile 2 is in range and tiles 0 and 1 get empty programs.
    schedule.tile_count = 3;
    schedule.allocations = c.allocations;
    EXPECT_EQ(schedule.compute_input_address(TensorId{tensor}, tile, phase), c.input) << c.name;
    EXPECT_EQ(schedule.home_address(TensorId{tensor}, tile), c.home) << c.name;

    // The same rules inside the lowering: the command reads tensor 5 and
    // writes it, so the output goes to the home region even where a staging
    // buffer is read in the same phase.
    for (std::uint64_t op = 0; op < phase; ++op) schedule.phases.push_back(compute_phase(op, {}));
    schedule.phases.push_back(compute_phase(phase, {kernel(tile, tensor, {tensor})}));
    // Without a home region the output fails first; with one, the input always resolves.
    const ProgramsResult expected =
        c.home ? ProgramsResult(Programs{{0, {}}, {1, {}}, {tile, {compute_step(phase, {*c.input}, *c.home)}}})
               : ProgramsResult(std::unexpected(c.home.error()));
    EXPECT_EQ(schedule.lower_tile_programs(Topology::m917()), expected) << c.name;
  }
}

// Failures come in this order. Exchange lowering comes first. Then tiles in ascending order, then
// phases in order within a tile, then the command's output before its inputs in operand order. A
// tile at or beyond tile_count, whether from a command or a transfer end, is reported only after
// every in-range tile has lowered. The error names the lowest such tile, not the first one met in
// phase order.
TEST(TileProgramTest, ReportsTheFirstFailureInTileThenPhaseThenOperandOrder) {
  struct Case {
    std::string name;
    Schedule schedule;
    Topology topology;
    CompileError error;
  };
  auto schedule_of = [](std::uint16_t tile_count, std::vector<Phase> phases, std::vector<Allocation> allocations) {
    Schedule schedule;
    schedule.tile_count = tile_count;
    schedule.phases = std::move(phases);
    schedule.allocations = std::move(allocations);
    return schedule;
  };
  // One exchange phase sending tensor 0 from `source` to `destination`, which lowers.
  auto one_transfer = [&](std::uint16_t tile_count, std::uint16_t source, std::uint16_t destination) {
    // A home on the source and a staging buffer on the destination, read in phase 1, let the
    // exchange lower, so only the tile range can fail.
    return schedule_of(tile_count, {exchange_phase({transfer(0, 4, source, destination)})},
                       {home(0, source, 0x58000), staging(0, destination, 0x50000, 0, 0, 1)});
  };
  // The schedule followed by a compute phase with the one command.
  auto with_command = [](Schedule schedule, KernelCommand command) {
    // Appends the command as compute phase 1, after the exchange at phase 0.
    schedule.phases.push_back(compute_phase(1, {std::move(command)}));
    return schedule;
  };
  const Case cases[] = {
      {"tile 0 before tile 3, whatever the command order",
       schedule_of(4, {compute_phase(0, {kernel(3, 1, {0}), kernel(0, 1, {0})})},
                   {home(0, 0, 0x58000), home(0, 3, 0x58000)}),
       Topology::m917(), missing_home(1, 0)},
      {"output before inputs", schedule_of(1, {compute_phase(0, {kernel(0, 7, {8})})}, {}), Topology::m917(),
       missing_home(7, 0)},
      {"inputs in operand order", schedule_of(1, {compute_phase(0, {kernel(0, 7, {9, 8})})}, {home(7, 0, 0x58000)}),
       Topology::m917(), missing_home(9, 0)},
      {"earlier phase first",
       schedule_of(1, {compute_phase(0, {kernel(0, 10, {})}), compute_phase(1, {kernel(0, 11, {})})}, {}),
       Topology::m917(), missing_home(10, 0)},
      // The exchange lowering runs before any tile is visited.
      {"exchange lowering first", schedule_of(4, {compute_phase(0, {kernel(0, 1, {})})}, {}), Topology{{0, 1}},
       CompileError::graph("exchange topology has too few tiles")},
      // A command on a tile beyond tile_count is not dropped; tiles that have a
      // program are reported first.
      {"command beyond the tile count",
       schedule_of(2, {compute_phase(0, {kernel(5, 1, {})}), compute_phase(1, {kernel(3, 1, {})})}, {}),
       Topology::m917(), CompileError::graph("tile 3 is out of range")},
      {"in-range tiles before a command beyond the tile count",
       schedule_of(2, {compute_phase(0, {kernel(5, 1, {}), kernel(1, 1, {})})}, {}), Topology::m917(),
       missing_home(1, 1)},
      {"tile 0 in a later phase before tile 3 in an earlier one",
       schedule_of(4, {compute_phase(0, {kernel(3, 1, {})}), compute_phase(1, {kernel(0, 2, {})})}, {}),
       Topology::m917(), missing_home(2, 0)},
      // A transfer end beyond tile_count would get an exchange row but no program.
      {"transfer to a tile beyond the tile count", one_transfer(4, 0, 1000), Topology::m917(),
       CompileError::graph("tile 1000 is out of range")},
      {"transfer from a tile beyond the tile count", one_transfer(4, 7, 1), Topology::m917(),
       CompileError::graph("tile 7 is out of range")},
      {"the lowest of kernel commands and transfer ends", with_command(one_transfer(4, 0, 6), kernel(9, 2, {})),
       Topology::m917(), CompileError::graph("tile 6 is out of range")},
      {"in-range tiles before a transfer beyond the tile count",
       with_command(one_transfer(4, 0, 1000), kernel(1, 2, {})), Topology::m917(), missing_home(2, 1)},
  };
  for (const Case& c : cases) {
    // The subscriber is scoped to the call alone, so only the lowering's events are recorded.
    logging::EventRecorder recorder;
    ProgramsResult result;
    {
      logging::ScopedSubscriber guard(recorder);
      result = c.schedule.lower_tile_programs(c.topology);
    }
    EXPECT_EQ(result, ProgramsResult(std::unexpected(c.error))) << c.name;
    for (const logging::RecordedEvent& event : recorder.events()) {
      // A failed lowering must never log the message that announces success.
      EXPECT_NE(event.message, "lowered per-tile programs") << c.name;
    }
  }
}

// The free function builds on the lowered exchanges it is given and lowers
// nothing again: rows that no exchange lowering would make reach the programs.
TEST(TileProgramTest, ProgramsCarryTheGivenLoweredExchanges) {
  const Schedule schedule = three_phase_schedule();
  const std::vector<std::uint32_t> made_up_row{0x41800003, 0x40A00010, 0x43A00000};
  // A single lowered form for phase 1, with one epoch that gives a row only to tile 2.
  const std::vector<tessal_compiler::LoweredExchangePhase> lowered{
      {1, {tessal_compiler::LoweredExchangeEpoch{{}, {{2, made_up_row}}, {}}}, {}}};

  logging::EventRecorder recorder;
  ProgramsResult programs;
  {
    logging::ScopedSubscriber guard(recorder);
    programs = tessal_compiler::lower_tile_programs(schedule, lowered);
  }
  ASSERT_TRUE(programs.has_value()) << programs.error();
  std::vector<std::vector<std::uint32_t>> rows;
  for (const LoweredTileProgram& program : *programs) {
    for (const LoweredTileStep& step : program.steps) {
      if (const LoweredTileStep::Exchange* exchange = step.exchange()) rows.push_back(exchange->row.to_vector());
    }
  }
  // One exchange step per tile, in tile order. Tile 2 gets the made-up row, and tiles 0, 1 and 3
  // get the idle row from row_for.
  EXPECT_EQ(rows, (std::vector<std::vector<std::uint32_t>>{idle_row, idle_row, made_up_row, idle_row}));
  std::vector<std::string> messages;
  for (const logging::RecordedEvent& event : recorder.events()) messages.push_back(event.message);
  // Only the per-tile message is logged, with no exchange lowering event, which shows that the
  // given forms were used as they stand.
  EXPECT_EQ(messages, std::vector<std::string>{"lowered per-tile programs"});
}

// An exchange phase without its lowered form fails where tile 0 meets it;
// failures of tile 0 in earlier phases come first, every other tile's after.
TEST(TileProgramTest, AMissingLoweredPhaseFailsAtTileZero) {
  struct Case {
    std::string name;
    std::vector<KernelCommand> first_phase;  // compute phase 0
    std::vector<KernelCommand> last_phase;   // compute phase 2, after exchange phase 1
    CompileError error;
  };
  // The error quotes the schedule's phase index that has no lowered form.
  const CompileError missing_phase = CompileError::graph("missing lowered exchange phase 1");
  const Case cases[] = {
      {"no other failure", {}, {}, missing_phase},
      {"tile 3 fails before it", {kernel(3, 5, {})}, {}, missing_phase},
      {"tile 0 fails after it", {}, {kernel(0, 5, {})}, missing_phase},
      {"tile 0 fails before it", {kernel(0, 5, {})}, {}, missing_home(5, 0)},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.phases = {compute_phase(0, c.first_phase), exchange_phase({transfer(1, 64, 0, 1)}),
                       compute_phase(1, c.last_phase)};
    // Lowered forms of other phases do not stand in for phase 1.
    const std::vector<tessal_compiler::LoweredExchangePhase> lowered{{0, {}, {}}, {2, {}, {}}, {7, {}, {}}};
    EXPECT_EQ(tessal_compiler::lower_tile_programs(schedule, lowered), ProgramsResult(std::unexpected(c.error)))
        << c.name;
  }
}

TEST(TileProgramTest, LogsTheProgramCountAfterTheExchangeLowering) {
  logging::EventRecorder recorder;
  {
    logging::ScopedSubscriber guard(recorder);
    // The schedule method lowers the exchanges itself, so its event comes before the per-tile one.
    ASSERT_TRUE(three_phase_schedule().lower_tile_programs(Topology::m917()).has_value());
  }
  std::vector<std::string> compiler_events;
  for (const logging::RecordedEvent& event : recorder.events()) {
    // Events from other targets are ignored, so only the compiler's own messages are checked for
    // order.
    if (event.target == "tessal_compiler") compiler_events.push_back(event.message);
  }
  EXPECT_EQ(compiler_events, (std::vector<std::string>{"lowered exchange schedule", "lowered per-tile programs"}));
  ASSERT_FALSE(recorder.events().empty());
  // The last event of all is the per-tile message. Its tiles field holds the program count as
  // text, 4 here.
  EXPECT_EQ(recorder.events().back(), (logging::RecordedEvent{.message = "lowered per-tile programs",
                                                              .level = logging::Level::Info,
                                                              .target = "tessal_compiler",
                                                              .fields = {{"tiles", "4"}}}));
}

// The address rules read literally: a scan of the whole allocation list in
// which the first match wins.
std::uint32_t literal_home(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  // Scans the whole list and returns the first home match. If none exists, it records a failure
  // and returns 0, so the program comparison still runs and fails.
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == tensor && allocation.tile == tile && allocation.kind.is_home()) return allocation.address;
  }
  ADD_FAILURE() << "no home of tensor " << tensor.index << " on tile " << tile;
  return 0;
}

std::uint32_t literal_input(const Schedule& schedule, TensorId tensor, std::uint16_t tile, std::uint64_t phase) {
  for (const Allocation& allocation : schedule.allocations) {
    // A staging buffer is matched on live_until alone. Its staging phase and live_from are not
    // checked, and the home is the fallback.
    if (allocation.tensor == tensor && allocation.tile == tile && allocation.live_until == phase &&
        allocation.kind.staging() != nullptr) {
      return allocation.address;
    }
  }
  return literal_home(schedule, tensor, tile);
}

// The programs of a compiled schedule rebuilt the slow way: every tile walks
// every phase, every address comes from its own scan.
Programs literal_programs(const Schedule& schedule, const std::vector<tessal_compiler::LoweredExchangePhase>& lowered) {
  // Builds the programs tile by tile. Each compute phase adds this tile's commands in command
  // order. Each other phase adds one step per epoch of every lowered phase with that index, using
  // row_for. The phase index p drives the staging lookup, while the step's op comes from
  // compute->op.
  Programs programs;
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    LoweredTileProgram program{tile, {}};
    for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
      if (const Phase::Compute* compute = schedule.phases[p].compute()) {
        for (const KernelCommand& command : compute->commands) {
          if (command.tile != tile) continue;
          LoweredComputeCommand step{.op = compute->op,
                                     .input_addresses = {},
                                     .output_address = literal_home(schedule, command.output, tile),
                                     .specialization = command.specialization};
          for (const TensorId input : command.inputs) {
            step.input_addresses.push_back(literal_input(schedule, input, tile, p));
          }
          program.steps.push_back(LoweredTileStep{std::move(step)});
        }
        // Skips the exchange lookup for compute phases.
        continue;
      }
      for (const auto& phase : lowered) {
        if (phase.phase != p) continue;
        for (std::uint64_t e = 0; e < phase.epochs.size(); ++e) {
          program.steps.push_back(exchange_step(p, e, phase.epochs[e].row_for(tile)));
        }
      }
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

TEST(TileProgramTest, CompiledProgramsMatchTheLiteralRules) {
  struct Case {
    std::string name;
    tessal_compiler::EncoderConfig config;
    std::uint64_t layers;
    std::uint16_t tiles;
  };
  const Case cases[] = {
      {"encoder", {}, 1, 64},
      {"two stacked layers", {}, 2, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One-layer and two-layer encoder stacks on 64 tiles, so compiled schedules include exchanges
    // and staging reads.
    const auto graph = tessal_compiler::encoder_stack_graph(c.config, c.layers);
    ASSERT_TRUE(graph.has_value()) << graph.error();
    const auto schedule = tessal_compiler::compile(*graph, {.tile_count = c.tiles});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const auto lowered = schedule->lower_exchanges(Topology::m917());
    ASSERT_TRUE(lowered.has_value()) << lowered.error();

    const ProgramsResult programs = tessal_compiler::lower_tile_programs(*schedule, *lowered);
    ASSERT_TRUE(programs.has_value()) << programs.error();
    // Both sides are built from the same lowered exchanges, so any difference lies in the address
    // rules or in step order.
    EXPECT_TRUE(*programs == literal_programs(*schedule, *lowered));

    // Received copies are read: the staging rule is exercised.
    bool reads_staging = false;
    for (const LoweredTileProgram& program : *programs) {
      for (const LoweredTileStep& step : program.steps) {
        if (const LoweredComputeCommand* compute = step.compute()) {
          for (const std::uint32_t address : compute->input_addresses) {
            reads_staging = reads_staging || (address >= 0x50000 && address < 0x58000);
          }
        }
      }
    }
    EXPECT_TRUE(reads_staging);
  }
}

}  // namespace
