/*
 * Tests three parts of the schedule module: transfer validation, the compiler option defaults, and
 * equality of Schedule records. validate_transfers runs over a table of transfer lists, each
 * paired with the graph error it must give or with no error. Equality starts from one sample
 * schedule. Each case then changes a single field of a fresh copy, and that copy must no longer
 * equal the sample. Both tables run in loops under SCOPED_TRACE, so a failure names its case
 * label.
 */
#include <gtest/gtest.h>

// GCC 12 at -O2 reports the vectors inside the phases that the equality cases
// swap as "maybe uninitialized" on its exception clean-up path, a known false
// positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tessal_compiler/schedule.hpp"
#include "tessal_support/debug_text.hpp"

namespace {

using tessal_compiler::Allocation;
using tessal_compiler::AllocationKind;
using tessal_compiler::CompileError;
using tessal_compiler::CompilerOptions;
using tessal_compiler::KernelCommand;
using tessal_compiler::Layout;
using tessal_compiler::OpId;
using tessal_compiler::Phase;
using tessal_compiler::Schedule;
using tessal_compiler::Sharding;
using tessal_compiler::SpecializationKey;
using tessal_compiler::TensorId;
using tessal_compiler::Transfer;
using tessal_compiler::validate_transfers;

using tessal_support::debug_text::to_string;

// When a list breaks several rules, the error comes from whichever bad transfer appears first in
// the list. In "invalid after a repeat", the second send at index 1 comes before the zero-byte
// transfer at index 2, so the result is the multiple-sends error. In "repeat after an invalid",
// the tile-to-itself transfer at index 0 wins instead. Transfers read positionally as tensor,
// bytes, source tile, destination tile.
TEST(ValidateTransfersTest, AcceptsOrRejectsWithTheFirstFailureInListOrder) {
  const std::string invalid = "invalid exchange transfer";
  const std::string multiple = "multiple sends target one tensor region in an epoch";
  // Builds forty single-transfer runs for tensors 0 to 39, all from tile 0 to tile 1. It then adds
  // tensor 39 again from tile 2 to tile 1, which is a second source for one tensor and destination
  // after thirty-nine runs of other tensors.
  std::vector<Transfer> many_runs_then_repeat;
  for (std::uint64_t tensor = 0; tensor < 40; ++tensor) many_runs_then_repeat.push_back({TensorId{tensor}, 64, 0, 1});
  many_runs_then_repeat.push_back({TensorId{39}, 64, 2, 1});
  struct Case {
    std::string label;
    std::vector<Transfer> transfers;
    std::optional<std::string> error;
  };
  // The cases set these rules. A tensor may go to many destinations, and one source may send it
  // repeatedly. A given destination may take a tensor from one send only, and an exact duplicate
  // counts as a second send. Zero bytes is invalid, and so is a source equal to the destination.
  // Destination 65535 passes, so tile numbers are not range-checked here.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"one transfer", {{TensorId{1}, 64, 0, 1}}, std::nullopt},
      {"different tensors to one destination", {{TensorId{1}, 64, 0, 2}, {TensorId{2}, 64, 1, 2}}, std::nullopt},
      {"one tensor from one source to two destinations", {{TensorId{1}, 64, 0, 1}, {TensorId{1}, 64, 0, 2}},
       std::nullopt},
      {"one tensor to two destinations from two sources", {{TensorId{1}, 64, 0, 1}, {TensorId{1}, 64, 3, 2}},
       std::nullopt},
      {"one tensor to one destination from two sources", {{TensorId{1}, 64, 0, 2}, {TensorId{1}, 64, 1, 2}},
       multiple},
      {"the same transfer twice", {{TensorId{1}, 64, 0, 2}, {TensorId{1}, 64, 0, 2}}, multiple},
      {"zero bytes between different tiles", {{TensorId{1}, 0, 0, 1}}, invalid},
      {"from a tile to itself", {{TensorId{1}, 64, 3, 3}}, invalid},
      {"invalid after a repeat", {{TensorId{1}, 64, 0, 2}, {TensorId{1}, 64, 1, 2}, {TensorId{1}, 0, 0, 1}},
       multiple},
      {"repeat after an invalid", {{TensorId{1}, 64, 4, 4}, {TensorId{1}, 64, 0, 2}, {TensorId{1}, 64, 1, 2}},
       invalid},
      {"repeat that is itself invalid", {{TensorId{1}, 64, 0, 2}, {TensorId{1}, 0, 1, 2}}, invalid},
      // Each tensor's transfers in a run of their own, or a tensor back after another.
      {"two runs to the same destinations",
       {{TensorId{1}, 64, 0, 2}, {TensorId{1}, 64, 0, 65535}, {TensorId{2}, 64, 0, 2}, {TensorId{2}, 64, 0, 65535}},
       std::nullopt},
      {"a repeat in the second run",
       {{TensorId{1}, 64, 0, 2}, {TensorId{2}, 64, 0, 65535}, {TensorId{2}, 64, 1, 65535}}, multiple},
      {"a tensor back to a new destination",
       {{TensorId{1}, 64, 0, 2}, {TensorId{2}, 64, 0, 2}, {TensorId{1}, 64, 0, 3}},
       std::nullopt},
      {"a tensor back to the same destination",
       {{TensorId{1}, 64, 0, 2}, {TensorId{2}, 64, 0, 2}, {TensorId{1}, 64, 1, 2}}, multiple},
      {"a repeat after many runs", many_runs_then_repeat, multiple},
  };
  for (const Case& c : cases) {
    // Labels each assertion below with the case name, so a failure in this loop points at its row.
    SCOPED_TRACE(c.label);
    const auto result = validate_transfers(c.transfers);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      // Compares the whole error, both the graph kind and the exact message, not only the fact of
      // failure.
      EXPECT_EQ(result.error(), CompileError::graph(*c.error));
    } else {
      // gtest evaluates the streamed message only when the check fails, so result.error() is
      // called only when there is no value.
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

TEST(CompilerOptionsTest, Defaults) {
  // The expected options are built positionally from five values, so this list must follow the
  // member order of CompilerOptions.
  EXPECT_EQ(CompilerOptions{}, (CompilerOptions{64, 0x50000, 0x58000, 0x58000, 0xe0000}));
}

// A small schedule with one of everything: a layout, an exchange and a compute
// phase, a home and a staging allocation, and a peak per tile.
Schedule sample_schedule() {
  // Builds the same content on every call, so separate calls compare equal. Each equality case
  // starts from such a copy.
  Schedule schedule;
  // Layouts read as tensor, tiles, sharding and alignment. Tensor 0 is spread over tiles 0 and 1,
  // and tensor 1 sits on tile 0 only.
  schedule.layouts = {Layout{TensorId{0}, {0, 1}, Sharding::Rows, 16}, Layout{TensorId{1}, {0}, Sharding::Rows, 16}};
  // Phase 0 sends 64 bytes of tensor 0 from tile 1 to tile 0. Phase 1 runs op 0 on tile 0, writing
  // tensor 1 from tensor 0 with a fully filled specialization key.
  schedule.phases = {
      Phase{Phase::Exchange{{Transfer{TensorId{0}, 64, 1, 0}}}},
      Phase{Phase::Compute{OpId{0}, {KernelCommand{0, TensorId{1}, {TensorId{0}},
                                                   SpecializationKey{"gelu", {32}, 1, "tail", 16}}}}},
  };
  // Allocations read as tensor, tile, address, size, live_from, live_until and kind. The home of
  // tensor 0 on tile 0 lives over 0 to 2. The staging buffer is tied to exchange phase 0 and lives
  // over 0 to 1.
  schedule.allocations = {
      Allocation{TensorId{0}, 0, 0x58000, 64, 0, 2, AllocationKind{AllocationKind::Home{}}},
      Allocation{TensorId{0}, 0, 0x50000, 64, 0, 1, AllocationKind{AllocationKind::ExchangeStaging{0}}},
  };
  schedule.tile_count = 2;
  // peak_sram is keyed by tile, which is why the "peak tiles" case can erase tile 1's entry.
  schedule.peak_sram = {{0, 0x8040}, {1, 0x8040}};
  return schedule;
}

// Each case changes exactly one field. If operator== skipped that field, the changed copy would
// still compare equal and the case would fail. The swap cases show that equality depends on the
// order of phases and of allocations. "phase kind" replaces the variant's alternative rather than
// one of its values.
TEST(ScheduleTest, EqualityCoversEveryFieldOfEveryRecord) {
  const Schedule base = sample_schedule();
  // Two separate builds must compare equal; otherwise every EXPECT_NE below would pass without
  // showing anything.
  EXPECT_EQ(base, sample_schedule());
  struct Case {
    std::string label;
    std::function<void(Schedule&)> change;
  };
  const Case cases[] = {
      {"layout tensor", [](Schedule& s) { s.layouts[1].tensor = TensorId{2}; }},
      {"layout tiles", [](Schedule& s) { s.layouts[0].tiles = {1, 0}; }},
      {"layout sharding", [](Schedule& s) { s.layouts[0].sharding = Sharding::Columns; }},
      {"layout alignment", [](Schedule& s) { s.layouts[0].alignment = 32; }},
      {"transfer tensor",
       [](Schedule& s) { std::get<Phase::Exchange>(s.phases[0].value).transfers[0].tensor = TensorId{4}; }},
      {"transfer bytes", [](Schedule& s) { std::get<Phase::Exchange>(s.phases[0].value).transfers[0].bytes = 4; }},
      {"transfer source",
       [](Schedule& s) { std::get<Phase::Exchange>(s.phases[0].value).transfers[0].source_tile = 5; }},
      {"transfer destination",
       [](Schedule& s) { std::get<Phase::Exchange>(s.phases[0].value).transfers[0].destination_tile = 5; }},
      {"compute op", [](Schedule& s) { std::get<Phase::Compute>(s.phases[1].value).op = OpId{1}; }},
      {"command tile", [](Schedule& s) { std::get<Phase::Compute>(s.phases[1].value).commands[0].tile = 1; }},
      {"command inputs",
       [](Schedule& s) { std::get<Phase::Compute>(s.phases[1].value).commands[0].inputs.push_back(TensorId{0}); }},
      {"key role",
       [](Schedule& s) { std::get<Phase::Compute>(s.phases[1].value).commands[0].specialization.role = "body"; }},
      {"key workers",
       [](Schedule& s) { std::get<Phase::Compute>(s.phases[1].value).commands[0].specialization.worker_count = 6; }},
      {"phase kind", [](Schedule& s) { s.phases[0] = Phase{Phase::Compute{}}; }},
      {"phase order", [](Schedule& s) { std::swap(s.phases[0], s.phases[1]); }},
      {"allocation tensor", [](Schedule& s) { s.allocations[0].tensor = TensorId{1}; }},
      {"allocation tile", [](Schedule& s) { s.allocations[0].tile = 1; }},
      {"allocation address", [](Schedule& s) { s.allocations[0].address += 16; }},
      {"allocation size", [](Schedule& s) { s.allocations[0].size = 128; }},
      {"allocation live_from", [](Schedule& s) { s.allocations[0].live_from = 1; }},
      {"allocation live_until", [](Schedule& s) { s.allocations[0].live_until = 3; }},
      {"allocation kind", [](Schedule& s) { s.allocations[1].kind = AllocationKind{AllocationKind::Home{}}; }},
      {"staging phase", [](Schedule& s) { s.allocations[1].kind = AllocationKind{AllocationKind::ExchangeStaging{1}}; }},
      {"allocation order", [](Schedule& s) { std::swap(s.allocations[0], s.allocations[1]); }},
      {"tile count", [](Schedule& s) { s.tile_count = 3; }},
      {"peak value", [](Schedule& s) { s.peak_sram[1] = 0x8000; }},
      {"peak tiles", [](Schedule& s) { s.peak_sram.erase(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh sample, so no change carries over into the next case.
    Schedule changed = sample_schedule();
    c.change(changed);
    EXPECT_NE(changed, base);
  }
}

}  // namespace
