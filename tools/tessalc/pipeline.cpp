/*
 * Runs the library's compile and lowering pipeline for the tool, then prints what it produced.
 * compile_and_lower needs result.graph set, and lower needs result.schedule filled. Each passes a
 * StageTimer over result.timings to the library and copies a successful library result into the
 * base part of the tool's PipelineResult through keep, leaving graph and timings as they are.
 * write_summary and write_stage_lines then read the schedule, lowered exchanges, tile programs and
 * tile commands of that result, so they describe a run whose stages all succeeded.
 */
#include "tessalc/pipeline.hpp"

#include <algorithm>
#include <iomanip>
#include <string>

#include "tessal_report/exchange_timeline.hpp"

namespace tessalc {

namespace tc = tessal_compiler;

namespace {

// "0 to 7, 12, 14 to 15" for ascending tile numbers.
std::string tile_ranges(const std::vector<std::uint16_t>& tiles) {
  // Joins runs of consecutive numbers: end advances while the next tile is exactly one more. For
  // {0..7, 12, 14, 15} the runs are 0 to 7, then 12, then 14 to 15. An empty vector gives an empty
  // string.
  std::string text;
  for (std::size_t start = 0; start < tiles.size();) {
    std::size_t end = start;
    while (end + 1 < tiles.size() && tiles[end + 1] == tiles[end] + 1) ++end;
    if (!text.empty()) text += ", ";
    text += std::to_string(tiles[start]);
    // A run of a single tile prints only its number, with no "to".
    if (end > start) text += " to " + std::to_string(tiles[end]);
    start = end + 1;
  }
  return text;
}

void write_peak_sram(std::ostream& out, const tc::Schedule& schedule) {
  // An empty map means no tile holds an allocation. Returning here also keeps lowest from being
  // printed as UINT32_MAX.
  if (schedule.peak_sram.empty()) {
    out << "peak SRAM:      none (no allocations)\n";
    return;
  }
  std::uint32_t highest = 0;
  // Starts at the largest value, so the first tile's bytes always replace it.
  std::uint32_t lowest = UINT32_MAX;
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    highest = std::max(highest, bytes);
    lowest = std::min(lowest, bytes);
  }
  // A second pass is needed because the maximum is known only after the first. Every tile that
  // ties the maximum is listed, e.g. "tiles 3 to 4" or "tiles 3, 9".
  std::vector<std::uint16_t> at_peak;
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    if (bytes == highest) at_peak.push_back(tile);
  }
  out << "peak SRAM:      " << highest << " bytes on " << (at_peak.size() == 1 ? "tile " : "tiles ")
      << tile_ranges(at_peak) << '\n';
  // Only tiles with an entry in peak_sram are counted, while tile_count is the schedule's whole
  // count, as in "over 12 tiles with allocations (of 16)".
  out << "per-tile peak:  min " << lowest << ", max " << highest << " bytes over " << schedule.peak_sram.size()
      << (schedule.peak_sram.size() == 1 ? " tile" : " tiles") << " with allocations (of " << schedule.tile_count
      << ")\n";
}

}  // namespace

namespace {

std::expected<void, StageFailure> keep(PipelineResult& result,
                                       std::expected<tc::PipelineResult, tc::PipelineFailure> run) {
  // On failure, tc::stage_failure turns the library failure into the tool's StageFailure, and
  // result is not assigned.
  if (!run) return std::unexpected(tc::stage_failure(std::move(run.error())));
  // Assigns only the tessal_compiler::PipelineResult base subobject, so graph and timings, which
  // belong to the derived part, keep their values.
  static_cast<tc::PipelineResult&>(result) = std::move(*run);
  return {};
}

}  // namespace

std::expected<void, StageFailure> compile_and_lower(PipelineResult& result, const tc::CompilerOptions& options) {
  // The timer appends each stage's duration to result.timings. It lives until run_pipeline
  // returns, so the pointer passed below is valid for the whole call.
  tc::StageTimer timer(result.timings);
  // The schedule is planned and lowered against Topology::m917(). Dereferencing result.graph
  // requires a graph to be present.
  return keep(result, tc::run_pipeline(*result.graph, options, tessal_exchange::Topology::m917(), &timer));
}

std::expected<void, StageFailure> lower(PipelineResult& result) {
  tc::StageTimer timer(result.timings);
  // The schedule is moved into lower_schedule. On success, keep replaces every base member of
  // result, including the schedule, with the returned result.
  return keep(result, tc::lower_schedule(std::move(result.schedule), tessal_exchange::Topology::m917(), &timer));
}

void write_summary(std::ostream& out, const PipelineResult& result) {
  const tc::Schedule& schedule = result.schedule;
  // A lowered schedule file comes with no graph, so the tensor and operation counts are printed
  // only when there is one.
  if (result.graph) {
    out << "tensors:        " << result.graph->tensors.size() << '\n';
    out << "operations:     " << result.graph->ops.size() << '\n';
  } else {
    out << "graph:          none (a schedule file was lowered)\n";
  }

  // A phase counts as exchange when exchange() is non-null. Every other phase is compute, so
  // compute is the total minus the exchange count.
  const auto exchange_phases =
      static_cast<std::size_t>(std::count_if(schedule.phases.begin(), schedule.phases.end(),
                                             [](const tc::Phase& phase) { return phase.exchange() != nullptr; }));
  out << "phases:         " << schedule.phases.size() << " (" << schedule.phases.size() - exchange_phases
      << " compute, " << exchange_phases << " exchange)\n";

  // Any allocation whose kind is not home counts as staging. For example, 40 allocations with 6
  // non-home print "34 home, 6 staging".
  const auto staging = static_cast<std::size_t>(
      std::count_if(schedule.allocations.begin(), schedule.allocations.end(),
                    [](const tc::Allocation& allocation) { return !allocation.kind.is_home(); }));
  out << "allocations:    " << schedule.allocations.size() << " (" << schedule.allocations.size() - staging << " home, "
      << staging << " staging)\n";
  write_peak_sram(out, schedule);

  // Sums launches, cycles and payload words over every lowered exchange phase, starting from a
  // default-constructed ExchangeCost.
  tc::ExchangeCost total;
  for (const tc::LoweredExchangePhase& phase : result.lowered_exchanges) {
    total.launches += phase.cost.launches;
    total.estimated_cycles += phase.cost.estimated_cycles;
    total.payload_words += phase.cost.payload_words;
  }
  out << "exchange:       " << total.launches << (total.launches == 1 ? " launch, " : " launches, ")
      << total.estimated_cycles << " estimated cycles, " << total.payload_words << " payload words\n";

  std::size_t commands = 0;
  for (const auto& tile : result.tile_commands) commands += tile.size();
  out << "tile commands:  " << commands << " over " << result.tile_commands.size() << " tiles\n";

  out << "stage times:\n";
  for (const StageTime& time : result.timings) {
    // Converted to fractional milliseconds, so a 1500 µs stage prints as 1.500.
    const double milliseconds = std::chrono::duration<double, std::milli>(time.duration).count();
    out << "  " << std::left << std::setw(20) << time.stage << std::right << std::fixed << std::setprecision(3)
        << std::setw(12) << milliseconds << " ms\n";
  }
  // Clears the fixed notation set above, so later floating-point output on the caller's stream is
  // not forced into it.
  out.unsetf(std::ios::floatfield);
}

void write_stage_lines(std::ostream& out, const PipelineResult& result) {
  const tc::Schedule& schedule = result.schedule;
  // Only a compiled graph gets the compile line. Lowering a schedule file starts the output at
  // lower_exchanges.
  if (result.graph) {
    const auto exchange_phases =
        static_cast<std::size_t>(std::ranges::count_if(schedule.phases, [](const tc::Phase& phase) {
          return phase.exchange() != nullptr;
        }));
    std::uint32_t peak = 0;
    // Peak is the largest per-tile value, and 0 when no tile has allocations.
    for (const auto& [tile, bytes] : schedule.peak_sram) peak = std::max(peak, bytes);
    out << "compile: " << result.graph->ops.size() << " operations on " << schedule.peak_sram.size() << " of "
        << schedule.tile_count << " tiles, " << schedule.phases.size() << " phases ("
        << schedule.phases.size() - exchange_phases << " compute, " << exchange_phases << " exchange), "
        << schedule.allocations.size() << " allocations, peak " << peak << " bytes per tile\n";
  }
  tc::ExchangeCost total;
  std::size_t slots = 0;
  for (const tc::LoweredExchangePhase& phase : result.lowered_exchanges) {
    total.launches += phase.cost.launches;
    total.estimated_cycles += phase.cost.estimated_cycles;
    // Slots are counted from the tessal_report exchange timeline built for each phase.
    slots += tessal_report::exchange_timeline(phase).slots.size();
  }
  out << "lower_exchanges: " << result.lowered_exchanges.size() << " exchange phases, " << total.launches
      << (total.launches == 1 ? " launch, " : " launches, ") << slots << " slots, " << total.estimated_cycles
      << " estimated cycles\n";
  std::size_t steps = 0;
  // Steps are summed over all tile programs.
  for (const tc::LoweredTileProgram& program : result.tile_programs) steps += program.steps.size();
  out << "lower_tile_programs: " << result.tile_programs.size() << " tile programs, " << steps << " steps\n";
  std::size_t commands = 0;
  for (const auto& tile : result.tile_commands) commands += tile.size();
  out << "tile_commands: " << commands << " commands over " << result.tile_commands.size() << " tiles\n";
}

}  // namespace tessalc
