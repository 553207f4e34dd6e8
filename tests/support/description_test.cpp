// The descriptions of records and enumerations, through what every record
// prints: its debug text, walked from its description.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_support/debug_text.hpp"
#include "tessal_exchange/tessal_exchange.hpp"
#include "tessal_report/exchange_timeline.hpp"

namespace {

using namespace tessal_compiler;
using tessal_exchange::ExchangeRow;
using tessal_exchange::MulticastPlan;
using tessal_exchange::PlanProgramBuilder;
using tessal_support::debug_text::to_string;

// One specialization key serves both the lowered compute command case and the kernel command case,
// so both expected strings spell out its five fields in the same order.
const SpecializationKey matmul_key{"matmul", {32, 256}, 6, "tail", 16};

// The smallest graph with an op: input x of shape [2] feeding one Gelu, giving tensors 0 and 1 and
// op 0 in the Graph case.
Graph gelu_graph() {
  Graph graph;
  // The expected text shows this input with dtype F32 although none is passed, and with producer
  // None.
  const TensorId x = graph.input("x", {2});
  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros return from the enclosing
  // function and cannot be used in one that returns a Graph. Marking the Gelu's tensor as an
  // output is what makes it print with kind Output and appear in outputs.
  EXPECT_TRUE(graph.mark_output(*graph.gelu("g", x)).has_value());
  return graph;
}

// A schedule built by hand rather than compiled: one exchange phase moving 4 bytes of tensor 0
// from tile 0 to tile 1, with a matching home allocation on tile 1.
Schedule one_transfer_schedule() {
  Schedule schedule;
  schedule.layouts = {Layout{TensorId{0}, {0}, Sharding::Replicated, 16}};
  schedule.phases = {Phase{Phase::Exchange{{Transfer{TensorId{0}, 4, 0, 1}}}}};
  // The positional fields are tensor, tile, address, size, live_from, live_until and kind, in the
  // order the expected text prints them: address 16, size 4, live from 0 until 1.
  schedule.allocations = {Allocation{TensorId{0}, 1, 16, 4, 0, 1, AllocationKind{AllocationKind::Home{}}}};
  // A tile_count of 2 covers tiles 0 and 1, the two tiles the transfer names.
  schedule.tile_count = 2;
  // Given with tile 1 first, yet expected as {0: 8, 1: 20}: the printed map must come out in key
  // order.
  schedule.peak_sram = {{1, 20}, {0, 8}};
  return schedule;
}

// Each case renders a value and gives the exact text expected, so a renamed field, a reordered
// field or a changed separator fails that case. Records print as Name { field: value, ... } with
// fields in declaration order. Nested records print inline, so the Schedule case contains full
// Layout, Transfer and Allocation texts, and TileMemory's three numbers appear as a PeakParts
// record.
TEST(DebugTextTest, EveryRecordPrintsItsTypeAndFieldsInOrder) {
  // Both members are strings, so a failing EXPECT_EQ prints the rendered and the expected text in
  // full.
  struct Case {
    // Rendered when the vector is built, so every to_string call has run before the first
    // comparison.
    std::string text;
    // Numbers are spelled in decimal, e.g. 0x50000 as 327680, 0x50400 as 328704 and 0x5a000 as
    // 368640. CompilerOptions{.tile_count = 1472} shows its other four fields with the same values
    // as CompilerOptions{}.
    std::string expected;
  };
  // The cases cover wrappers printed as Name(value) and enumerators printed by name. An
  // out-of-range TensorKind 9 prints as TensorKind(9), and PipelineStage prints in lower case,
  // such as lower_tile_programs. Variant alternatives print their own name, with fields only when
  // they have any: Home and Gelu against LayerNorm { epsilon: 1e-05 }. Sequences print in
  // brackets, maps in braces, strings in quotes and optionals as Some(...) or None. A default
  // ExchangeRow prints as nine zeros.
  const std::vector<Case> cases = {
      // Wrappers, enumerations and variants.
      {to_string(TensorId{3}), "TensorId(3)"},
      {to_string(OpId{3}), "OpId(3)"},
      {to_string(DType{DType::F32}), "F32"},
      {to_string(DType::F32), "F32"},
      {to_string(TensorKind::Intermediate), "Intermediate"},
      {to_string(static_cast<TensorKind>(9)), "TensorKind(9)"},
      {to_string(Sharding::Columns), "Columns"},
      {to_string(ExchangeAddressing::Relative), "Relative"},
      {to_string(MemoryPlacement::Low), "Low"},
      {to_string(PipelineStage::LowerTilePrograms), "lower_tile_programs"},
      {to_string(OpKind{OpKind::MatMul{}}), "MatMul"},
      {to_string(OpKind{OpKind::Gelu{}}), "Gelu"},
      {to_string(OpKind{OpKind::LayerNorm{1e-5F}}), "LayerNorm { epsilon: 1e-05 }"},
      {to_string(OpKind{OpKind::Transpose{{1, 0}}}), "Transpose { permutation: [1, 0] }"},
      {to_string(OpKind{OpKind::Softmax{1}}), "Softmax { axis: 1 }"},
      {to_string(OpKind{OpKind::Reshape{{4, 2}}}), "Reshape { shape: [4, 2] }"},
      {to_string(AllocationKind{AllocationKind::Home{}}), "Home"},
      {to_string(AllocationKind{AllocationKind::ExchangeStaging{7}}), "ExchangeStaging { phase: 7 }"},
      {to_string(Phase{Phase::Exchange{}}), "Exchange { transfers: [] }"},
      {to_string(Phase{Phase::Compute{OpId{2}, {}}}), "Compute { op: OpId(2), commands: [] }"},
      // A compute step is named apart from its record.
      {to_string(LoweredTileProgram{3,
                                    {LoweredTileStep{LoweredComputeCommand{OpId{1}, {16, 32}, 64, matmul_key}},
                                     LoweredTileStep{LoweredTileStep::Exchange{2, 0, {7, 8}}}}}),
       "LoweredTileProgram { tile: 3, steps: [Compute(LoweredComputeCommand { op: OpId(1), input_addresses: "
       "[16, 32], output_address: 64, specialization: SpecializationKey { operation: \"matmul\", shape: [32, 256], "
       "worker_count: 6, role: \"tail\", alignment: 16 } }), Exchange { phase: 2, epoch: 0, row: [7, 8] }] }"},

      // Records of the graph.
      {to_string(gelu_graph()),
       "Graph { tensors: ["
       "Tensor { id: TensorId(0), name: \"x\", dtype: F32, shape: [2], kind: Input, producer: None }, "
       "Tensor { id: TensorId(1), name: \"g\", dtype: F32, shape: [2], kind: Output, producer: Some(OpId(0)) }], "
       "ops: [Op { id: OpId(0), name: \"g\", kind: Gelu, inputs: [TensorId(0)], output: TensorId(1) }], "
       "outputs: [TensorId(1)] }"},
      {to_string(EncoderConfig{}), "EncoderConfig { sequence: 32, hidden: 64, heads: 4, feed_forward: 256 }"},

      // Records of the schedule.
      {to_string(Layout{TensorId{3}, {0, 1}, Sharding::Rows, 16}),
       "Layout { tensor: TensorId(3), tiles: [0, 1], sharding: Rows, alignment: 16 }"},
      {to_string(KernelCommand{31, TensorId{18}, {TensorId{17}, TensorId{5}}, matmul_key}),
       "KernelCommand { tile: 31, output: TensorId(18), inputs: [TensorId(17), TensorId(5)], "
       "specialization: SpecializationKey { operation: \"matmul\", shape: [32, 256], worker_count: 6, "
       "role: \"tail\", alignment: 16 } }"},
      {to_string(CompilerOptions{}),
       "CompilerOptions { tile_count: 64, exchange_base: 327680, exchange_limit: 360448, data_base: 360448, "
       "data_limit: 917504 }"},
      {to_string(Transfer{TensorId{3}, 256, 1, 2}),
       "Transfer { tensor: TensorId(3), bytes: 256, source_tile: 1, destination_tile: 2 }"},
      {to_string(Allocation{TensorId{3}, 0, 360448, 64, 2, 5, AllocationKind{AllocationKind::ExchangeStaging{1}}}),
       "Allocation { tensor: TensorId(3), tile: 0, address: 360448, size: 64, live_from: 2, live_until: 5, "
       "kind: ExchangeStaging { phase: 1 } }"},
      {to_string(one_transfer_schedule()),
       "Schedule { layouts: [Layout { tensor: TensorId(0), tiles: [0], sharding: Replicated, alignment: 16 }], "
       "phases: [Exchange { transfers: [Transfer { tensor: TensorId(0), bytes: 4, source_tile: 0, "
       "destination_tile: 1 }] }], "
       "allocations: [Allocation { tensor: TensorId(0), tile: 1, address: 16, size: 4, live_from: 0, "
       "live_until: 1, kind: Home }], "
       "tile_count: 2, peak_sram: {0: 8, 1: 20} }"},
      {to_string(MemoryConstraint{0x50000, 0x54000, 32, MemoryPlacement::High}),
       "MemoryConstraint { base: 327680, limit: 344064, alignment: 32, placement: High }"},
      {to_string(MemoryDiagnosis{4, TensorId{13}, "s", 1024, 7, 8, MemoryWindow::Staging, 0x50000, 0x50100, 256,
                                 {LiveAllocation{TensorId{2}, "k", AllocationKind{AllocationKind::ExchangeStaging{7}},
                                                 0x50000, 64, 7, 8}},
                                 64, 192, 192, false, 768, 0x50400, true, 4, 64, false,
                                 CompilerOptions{.tile_count = 1472}, 96}),
       "MemoryDiagnosis { tile: 4, tensor: TensorId(13), tensor_name: \"s\", size: 1024, live_from: 7, "
       "live_until: 8, window: Staging, window_base: 327680, window_limit: 327936, window_bytes: 256, "
       "live: [LiveAllocation { tensor: TensorId(2), name: \"k\", kind: ExchangeStaging { phase: 7 }, "
       "address: 327680, size: 64, live_from: 7, live_until: 8 }], live_bytes: 64, free_bytes: 192, "
       "largest_free_block: 192, fragmentation: false, bytes_short: 768, fitting_limit: Some(328704), "
       "fitting_limit_compiles: true, tensor_tiles: 4, tile_count: 64, more_tiles_help: false, "
       "fitting_options: Some(CompilerOptions { tile_count: 1472, exchange_base: 327680, exchange_limit: 360448, "
       "data_base: 360448, data_limit: 917504 }), bytes_past_board: 96 }"},

      // Records of the lowering.
      {to_string(ExchangeCost{1, 94, 48}), "ExchangeCost { launches: 1, estimated_cycles: 94, payload_words: 48 }"},
      {to_string(LoweredExchangeGroup{0, {1, 2}, TensorId{3}, 8, ExchangeAddressing::Absolute,
                                      ExchangeRow{1, 2, 3, 4, 5, 6, 7, 8, 9}, {ExchangeRow{}}}),
       "LoweredExchangeGroup { source_tile: 0, destination_tiles: [1, 2], tensor: TensorId(3), bytes: 8, "
       "addressing: Absolute, sender: [1, 2, 3, 4, 5, 6, 7, 8, 9], receivers: [[0, 0, 0, 0, 0, 0, 0, 0, 0]] }"},
      {to_string(LoweredExchangeEpoch{{}, {{4, {7, 8}}}, ExchangeCost{}}),
       "LoweredExchangeEpoch { groups: [], tile_rows: {4: [7, 8]}, cost: ExchangeCost { launches: 0, "
       "estimated_cycles: 0, payload_words: 0 } }"},
      {to_string(LoweredExchangePhase{2, {}, {}}),
       "LoweredExchangePhase { phase: 2, epochs: [], cost: ExchangeCost { launches: 0, estimated_cycles: 0, "
       "payload_words: 0 } }"},
      {to_string(EncodedTileCommand{{255, 0, 0, 0, 0, 0, 0, 0}}),
       "EncodedTileCommand { words: [255, 0, 0, 0, 0, 0, 0, 0] }"},
      {to_string(PipelineFailure{PipelineStage::Compile, CompileError::graph("graph has no outputs"), std::nullopt}),
       "PipelineFailure { stage: compile, error: Graph(\"graph has no outputs\"), diagnosis: None }"},
      {to_string(TileMemory{3, 41984, {32768, 8192, 1024}, 5,
                            {PeakAllocation{TensorId{8}, "q", AllocationKind{AllocationKind::Home{}}, 0x5a000, 1024, 1,
                                            5}},
                            512, 256, 9216, 1}),
       "TileMemory { tile: 3, peak_sram: 41984, parts: PeakParts { staging_window: 32768, live: 8192, gaps: 1024 }, "
       "peak_phase: 5, live_allocations: [PeakAllocation { tensor: TensorId(8), tensor_name: \"q\", kind: Home, "
       "address: 368640, size: 1024, live_from: 1, live_until: 5 }], free_bytes: 512, largest_free_block: 256, "
       "max_live_bytes: 9216, max_live_phase: 1 }"},
      {to_string(MemoryAttribution{{}, MemorySummary{41984, {0, 1}, {{34816, 2}, {41984, 2}}, 4, 388, 153600,
                                                     131072, 22528, 0}}),
       "MemoryAttribution { tiles: [], summary: MemorySummary { peak_sram: 41984, peak_tiles: [0, 1], tiles_by_peak: "
       "{34816: 2, 41984: 2}, tiles: 4, allocations: 388, total_peak_sram: 153600, total_staging_window: 131072, "
       "total_live: 22528, total_gaps: 0 } }"},
      {to_string(tessal_report::ExchangeTimeline{7, ExchangeCost{1, 320, 1024},
                                                 {{0, 320, {{0, {4}, TensorId{13}, 1024, 318}}}}}),
       "ExchangeTimeline { phase: 7, cost: ExchangeCost { launches: 1, estimated_cycles: 320, payload_words: 1024 }, "
       "slots: [TimelineSlot { start_cycle: 0, end_cycle: 320, groups: [TimelineGroup { source_tile: 0, "
       "destination_tiles: [4], tensor: TensorId(13), bytes: 1024, end_cycle: 318 }] }] }"},

      // Records of the exchange library.
      {to_string(MulticastPlan{{1, 2, 0, 0, 0, 0, 0, 0, 0}, {{3, 0, 0, 0, 0, 0, 0, 0, 0}}}),
       "MulticastPlan { sender: [1, 2, 0, 0, 0, 0, 0, 0, 0], receivers: [[3, 0, 0, 0, 0, 0, 0, 0, 0]] }"},
      {to_string(PlanProgramBuilder{{0x41800003, 5}, 6}),
       "PlanProgramBuilder { words: [1098907651, 5], event_cycles: 6 }"},
  };
  // Every case is compared even after a mismatch; the failure output carries no case label, so the
  // expected text itself shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
