// Prints, as one JSON object, the figures a report page must show for the
// built-in encoder compiled with the given options, straight from the
// libraries: the browser tests compare the page against them.
//
//   report_facts [--tiles N] [--data-limit ADDRESS]

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_report/exchange_timeline.hpp"

namespace {

namespace tc = tessal_compiler;
using nlohmann::json;

// Builds the facts for a successful compile from the memory attribution of its schedule. If
// attribution fails, the process exits with status 1 before any JSON is printed.
json schedule_facts(const tc::Graph& graph, const tc::CompilerOptions& options, const tc::PipelineResult& result) {
  const auto attribution = tc::attribute_memory(result.schedule, options, graph.tensors);
  if (!attribution) {
    std::cerr << "report_facts: " << attribution.error() << '\n';
    std::exit(1);
  }
  const tc::MemorySummary& summary = attribution->summary;
  const std::uint16_t peak_tile = summary.peak_tiles.front();
  const tc::TileMemory* memory = nullptr;
  // Keeps the last entry whose tile is the reported peak tile. The "parts" array below reads from
  // it.
  for (const tc::TileMemory& tile : attribution->tiles) {
    if (tile.tile == peak_tile) memory = &tile;
  }
  json slots = json::object();
  // JSON object keys are strings, so each phase number becomes a key mapped to its timeline's slot
  // count, as in {"3": 4}.
  for (const tc::LoweredExchangePhase& phase : result.lowered_exchanges) {
    slots[std::to_string(phase.phase)] = tessal_report::exchange_timeline(phase).slots.size();
  }
  std::size_t exchange_phases = 0;
  // Counts only the phases that carry an exchange; each bool adds 0 or 1.
  for (const tc::Phase& phase : result.schedule.phases) exchange_phases += phase.exchange() != nullptr;
  return {{"peak", summary.peak_sram},
          {"peak_tile", peak_tile},
          {"parts", {memory->parts.staging_window, memory->parts.live, memory->parts.gaps}},
          {"tiles", summary.tiles},
          {"allocations", summary.allocations},
          {"phases", result.schedule.phases.size()},
          {"exchange_phases", exchange_phases},
          {"slots", slots}};
}

}  // namespace

int main(int argc, char** argv) {
  tc::CompilerOptions options;
  // Options are read in pairs, and a last option without a value is skipped. strtoull with base 0
  // accepts 0x prefixes, text that does not parse yields 0, and the casts truncate, so --tiles
  // 65537 becomes 1.
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string_view option = argv[index];
    const auto value = std::strtoull(argv[index + 1], nullptr, 0);
    if (option == "--tiles") {
      options.tile_count = static_cast<std::uint16_t>(value);
    } else if (option == "--data-limit") {
      options.data_limit = static_cast<std::uint32_t>(value);
    } else {
      std::cerr << "report_facts: unknown option " << option << '\n';
      return 2;
    }
  }
  const auto graph = tc::encoder_graph(tc::EncoderConfig{});
  if (!graph) {
    std::cerr << "report_facts: " << graph.error() << '\n';
    return 1;
  }
  const auto result = tc::run_pipeline(*graph, options);
  json facts;
  // A pipeline failure still prints an object and exits 0. The object records the failing stage
  // and message, plus a diagnosis when diagnose_memory succeeds.
  if (result) {
    facts = schedule_facts(*graph, options, *result);
  } else {
    facts = {{"failure", {{"stage", tc::stage_name(result.error().stage)}, {"message", result.error().error.message}}}};
    if (const auto diagnosis = tc::diagnose_memory(*graph, options)) {
      // fitting_limit is JSON null when the diagnosis found no limit that fits.
      json hint = nullptr;
      if (diagnosis->fitting_limit) hint = *diagnosis->fitting_limit;
      facts["failure"]["diagnosis"] = {{"tile", diagnosis->tile},
                                       {"tensor_name", diagnosis->tensor_name},
                                       {"size", diagnosis->size},
                                       {"window_bytes", diagnosis->window_bytes},
                                       {"live_bytes", diagnosis->live_bytes},
                                       {"free_bytes", diagnosis->free_bytes},
                                       {"largest_free_block", diagnosis->largest_free_block},
                                       {"live", diagnosis->live.size()},
                                       {"fitting_limit", hint}};
    }
  }
  // The object is printed with two-space indentation, followed by a newline.
  std::cout << facts.dump(2) << '\n';
  return 0;
}
