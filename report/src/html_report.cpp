/*
 * Writes the compile report page. It first attributes the schedule's SRAM, so that a failure
 * returns before any output, then copies the page template and replaces each marker with the
 * title, the inline style and script, or the JSON data block. The data block is written section by
 * section through JsonWriter, mostly as parallel arrays whose entries at one index describe one
 * item. Tiles whose allocation lists match on every key field are folded into one profile, which
 * points at the attribution entry of its first tile. Exchange phases are turned into timelines by
 * exchange_timeline and written slot by slot.
 */
#include "tessal_report/html_report.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include "json_writer.hpp"
#include "page_assets.hpp"
#include "tessal_compiler/memory_attribution.hpp"
#include "tessal_compiler/version.hpp"
#include "tessal_report/exchange_timeline.hpp"
#include "tessal_support/utf8.hpp"

namespace tessal_report {

namespace {

namespace tc = tessal_compiler;

// ---- Tiles that share a profile ----

// An allocation as two tiles must agree on it to share a profile.
using AllocationKey = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, bool,
                                 std::uint64_t>;

// Every field of the allocation except its tile. The phase is 0 for a Home allocation, so the bool
// is what tells Home apart from staging for phase 0.
AllocationKey key_of(const tc::Allocation& allocation) {
  const tc::AllocationKind::ExchangeStaging* staging = allocation.kind.staging();
  return {allocation.tensor.index, allocation.address, allocation.size, allocation.live_from,
          allocation.live_until, staging != nullptr, staging != nullptr ? staging->phase : 0};
}

// One group of tiles whose allocations are identical apart from the tile number.
struct Profile {
  std::uint16_t first_tile = 0;
  std::uint32_t tiles = 0;
  std::vector<std::uint32_t> allocations;  // the first tile's, as indexes into Schedule.allocations, in list order
  // Points into the caller's attribution, so it is valid only while that attribution lives.
  const tc::TileMemory* memory = nullptr;
};

struct TileProfiles {
  std::vector<std::int64_t> of_tile;  // profile index per tile, -1 for a tile without allocations
  std::vector<Profile> profiles;      // in the order of their first tile
};

// tile_bound starts at tile_count and widens to cover any allocation on a higher tile, so indexing
// by_tile stays in range. For example, tile_count 4 with an allocation on tile 6 gives 7.
TileProfiles group_tiles(const tc::Schedule& schedule, const tc::MemoryAttribution& attribution) {
  std::size_t tile_bound = schedule.tile_count;
  for (const tc::Allocation& allocation : schedule.allocations) {
    tile_bound = std::max<std::size_t>(tile_bound, allocation.tile + 1U);
  }
  std::vector<std::vector<std::uint32_t>> by_tile(tile_bound);
  // Each tile's indexes are kept in the order of Schedule.allocations, so two tiles match only
  // when their lists agree in that order too.
  for (std::uint32_t index = 0; index < schedule.allocations.size(); ++index) {
    by_tile[schedule.allocations[index].tile].push_back(index);
  }

  TileProfiles grouped{std::vector<std::int64_t>(tile_bound, -1), {}};
  std::map<std::vector<AllocationKey>, std::size_t> known;  // only looked up
  std::size_t memory_index = 0;
  // memory_index counts only tiles with allocations, so it steps through attribution.tiles in
  // lockstep with the tiles visited.
  for (std::size_t tile = 0; tile < tile_bound; ++tile) {
    if (by_tile[tile].empty()) continue;
    std::vector<AllocationKey> key;
    key.reserve(by_tile[tile].size());
    for (const std::uint32_t index : by_tile[tile]) key.push_back(key_of(schedule.allocations[index]));
    // try_emplace inserts only for the first tile with this key list, giving it the next profile
    // index; later tiles with the same list find that entry.
    const auto [entry, inserted] = known.try_emplace(std::move(key), grouped.profiles.size());
    if (inserted) {
      // The attribution lists exactly the tiles with allocations, in ascending order.
      grouped.profiles.push_back(Profile{static_cast<std::uint16_t>(tile), 0, std::move(by_tile[tile]),
                                         &attribution.tiles[memory_index]});
    }
    // Counts every tile of the profile, its first tile included, so `tiles` is at least 1.
    ++grouped.profiles[entry->second].tiles;
    grouped.of_tile[tile] = static_cast<std::int64_t>(entry->second);
    ++memory_index;
  }
  return grouped;
}

// ---- The data block ----

std::string tensor_label(const tc::Graph* graph, tc::TensorId tensor) {
  // Falls back to a numbered label when there is no graph or the index is past its tensors: index
  // 5 gives "tensor 5".
  if (graph != nullptr && tensor.index < graph->tensors.size()) return graph->tensors[tensor.index].name;
  return "tensor " + std::to_string(tensor.index);
}

// The return after the switch covers a value outside the named enumerators.
std::string_view kind_name(tc::CompileError::Kind kind) {
  switch (kind) {
    case tc::CompileError::Kind::Graph: return "Graph";
    case tc::CompileError::Kind::Memory: return "Memory";
    case tc::CompileError::Kind::Exchange: return "Exchange";
  }
  return "Graph";
}

// As with kind_name, the return after the switch covers a value outside the named enumerators.
std::string_view tensor_kind_name(tc::TensorKind kind) {
  switch (kind) {
    case tc::TensorKind::Input: return "Input";
    case tc::TensorKind::Weight: return "Weight";
    case tc::TensorKind::Intermediate: return "Intermediate";
    case tc::TensorKind::Output: return "Output";
  }
  return "Input";
}

// Captures whatever a type's operator<< prints as a string.
template <class T>
std::string debug_text(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Ascending tile numbers as [first, last] runs.
void write_tile_runs(JsonWriter& json, const std::vector<std::uint16_t>& tiles) {
  // Folds consecutive numbers into one run: [3, 4, 5, 9] gives [[3, 5], [9, 9]], and an empty list
  // gives []. A repeated number starts a new run.
  json.begin_array();
  for (std::size_t start = 0; start < tiles.size();) {
    std::size_t end = start;
    while (end + 1 < tiles.size() && tiles[end + 1] == tiles[end] + 1) ++end;
    json.begin_array().value(tiles[start]).value(tiles[end]).end_array();
    start = end + 1;
  }
  json.end_array();
}

void write_graph(JsonWriter& json, const CompileRun& run) {
  json.key("graph");
  // With a graph, the counts come from it. A schedule lowered as it stands has no graph, so its
  // tensors are counted from the layouts and its operations from the compute phases.
  if (run.graph != nullptr) {
    json.begin_object()
        .member("source", "graph")
        .member("tensors", std::uint64_t{run.graph->tensors.size()})
        .member("operations", std::uint64_t{run.graph->ops.size()});
  } else if (run.schedule != nullptr) {
    const auto compute = static_cast<std::uint64_t>(std::count_if(
        run.schedule->phases.begin(), run.schedule->phases.end(), [](const tc::Phase& p) { return p.compute(); }));
    json.begin_object()
        .member("source", "schedule")
        .member("tensors", std::uint64_t{run.schedule->layouts.size()})
        .member("operations", compute);
  } else {
    // Without a graph or a schedule, "graph" is null; the return skips "layers", since no object
    // is open.
    json.null();
    return;
  }
  json.key("layers");
  if (run.layers) {
    json.value(*run.layers);
  } else {
    json.null();
  }
  json.end_object();
}

void write_options(JsonWriter& json, const tc::CompilerOptions& options) {
  json.key("options")
      .begin_object()
      .member("tile_count", options.tile_count)
      .member("exchange_base", options.exchange_base)
      .member("exchange_limit", options.exchange_limit)
      .member("data_base", options.data_base)
      .member("data_limit", options.data_limit)
      .end_object();
}

void write_stages(JsonWriter& json, const CompileRun& run) {
  json.key("stages").begin_object().key("name").begin_array();
  // The stages are written as two parallel arrays; entry i of "name" and entry i of "ms" are the
  // same stage.
  for (const StageTime& stage : run.stages) json.value(stage.stage);
  json.end_array().key("ms").begin_array();
  for (const StageTime& stage : run.stages) {
    // Converted to fractional milliseconds with three decimals: 1500 µs gives 1.500.
    json.fixed(std::chrono::duration<double, std::milli>(stage.duration).count(), 3);
  }
  json.end_array().end_object();
}

// The region that did not fit and what held its window: the record's own
// fields, its text, and the allocations as columns like a profile's.
void write_diagnosis(JsonWriter& json, const tc::MemoryDiagnosis& diagnosis) {
  json.begin_object()
      .fields(diagnosis, [](std::string_view name) { return name == "live"; })
      .member("text", tc::memory_diagnosis_text(diagnosis));
  json.key("live").begin_object();
  // Each call writes one array over the same allocations in the same order, so index i of every
  // column is one allocation.
  const auto column = [&](std::string_view name, auto field) {
    json.key(name).begin_array();
    for (const tc::LiveAllocation& allocation : diagnosis.live) json.value(field(allocation));
    json.end_array();
  };
  column("tensor", [](const tc::LiveAllocation& a) { return a.tensor.index; });
  column("name", [](const tc::LiveAllocation& a) { return std::string_view(a.name); });
  // The flag is written as 0 or 1.
  column("staging", [](const tc::LiveAllocation& a) { return std::uint64_t{a.kind.staging() != nullptr}; });
  column("address", [](const tc::LiveAllocation& a) { return a.address; });
  column("size", [](const tc::LiveAllocation& a) { return a.size; });
  column("from", [](const tc::LiveAllocation& a) { return a.live_from; });
  column("until", [](const tc::LiveAllocation& a) { return a.live_until; });
  json.end_object().end_object();
}

void write_failure(JsonWriter& json, const CompileRun& run) {
  json.key("failure");
  // A run without a failure writes null, so the key is always present.
  if (!run.failure) {
    json.null();
    return;
  }
  const tc::CompileError& error = run.failure->error;
  json.begin_object()
      .member("stage", run.failure->stage)
      .member("kind", kind_name(error.kind))
      .member("message", error.kind == tc::CompileError::Kind::Exchange ? debug_text(error.exchange) : error.message)
      .member("debug", debug_text(error));
  json.key("diagnosis");
  if (run.failure->diagnosis) {
    write_diagnosis(json, *run.failure->diagnosis);
  } else {
    json.null();
  }
  json.end_object();
}

void write_tensors(JsonWriter& json, const CompileRun& run) {
  std::size_t count = 0;
  // The count is taken from the graph, else from the schedule's layouts, else 0, which leaves both
  // arrays empty.
  if (run.graph != nullptr) {
    count = run.graph->tensors.size();
  } else if (run.schedule != nullptr) {
    count = run.schedule->layouts.size();
  }
  json.key("tensors").begin_object().key("name").begin_array();
  for (std::size_t index = 0; index < count; ++index) json.value(tensor_label(run.graph, tc::TensorId{index}));
  json.end_array().key("kind").begin_array();
  for (std::size_t index = 0; index < count; ++index) {
    // Without a graph, every tensor's kind is the empty string.
    json.value(run.graph != nullptr ? tensor_kind_name(run.graph->tensors[index].kind) : std::string_view());
  }
  json.end_array().end_object();
}

void write_phases(JsonWriter& json, const CompileRun& run) {
  json.key("phases").begin_object();
  // Without a schedule the span is empty, so the three arrays are written empty rather than left
  // out.
  const std::span<const tc::Phase> phases =
      run.schedule != nullptr ? std::span<const tc::Phase>(run.schedule->phases) : std::span<const tc::Phase>();
  json.key("exchange").begin_array();
  // The exchange flag is 0 or 1 per phase; the op and kernel arrays hold an empty string at
  // exchange phases, so all three stay aligned by phase.
  for (const tc::Phase& phase : phases) json.value(std::uint64_t{phase.exchange() != nullptr});
  // For a compute phase, its operation's name and kind (from the graph, or the
  // kernels' key when the schedule stands alone).
  json.end_array().key("op").begin_array();
  for (const tc::Phase& phase : phases) {
    const tc::Phase::Compute* compute = phase.compute();
    if (compute == nullptr) {
      json.value("");
    } else if (run.graph != nullptr && compute->op.index < run.graph->ops.size()) {
      json.value(run.graph->ops[compute->op.index].name);
    } else {
      json.value("operation " + std::to_string(compute->op.index));
    }
  }
  json.end_array().key("kernel").begin_array();
  for (const tc::Phase& phase : phases) {
    const tc::Phase::Compute* compute = phase.compute();
    if (compute == nullptr) {
      json.value("");
    } else if (run.graph != nullptr && compute->op.index < run.graph->ops.size()) {
      json.value(tc::operation_name(run.graph->ops[compute->op.index].kind));
    } else {
      // The kernel's operation is read from the first command's specialization, and is empty when
      // the phase has no commands.
      json.value(compute->commands.empty() ? std::string_view()
                                           : compute->commands.front().specialization.operation.view());
    }
  }
  json.end_array().end_object();
}

void write_memory_summary(JsonWriter& json, const tc::MemorySummary& summary) {
  json.key("summary").begin_object().member("peak", summary.peak_sram).key("peak_tiles");
  write_tile_runs(json, summary.peak_tiles);
  // Highest peak first.
  json.key("tiles_by_peak").begin_array();
  // Reverse iteration over tiles_by_peak; each entry is written as a pair [first, second].
  for (auto entry = summary.tiles_by_peak.rbegin(); entry != summary.tiles_by_peak.rend(); ++entry) {
    json.begin_array().value(entry->first).value(entry->second).end_array();
  }
  // totals is a fixed-position array: total peak, staging window, live bytes, gaps.
  json.end_array()
      .member("tiles", summary.tiles)
      .member("allocations", summary.allocations)
      .key("totals")
      .begin_array()
      .value(summary.total_peak_sram)
      .value(summary.total_staging_window)
      .value(summary.total_live)
      .value(summary.total_gaps)
      .end_array()
      .end_object();
}

// One profile: its tiles' attribution and its allocations as columns.
// Lifetimes past the last phase mean "to the end"; cutting them there keeps
// every number within what a script reads exactly.
void write_profile(JsonWriter& json, const tc::Schedule& schedule, const Profile& profile) {
  // Phase numbers are clamped to the number of phases. With 10 phases, a lifetime ending at the
  // largest uint64_t is written as 10.
  const std::uint64_t phase_end = schedule.phases.size();
  const auto cut = [phase_end](std::uint64_t phase) { return std::min(phase, phase_end); };
  const tc::TileMemory& memory = *profile.memory;
  json.begin_object()
      .member("first_tile", profile.first_tile)
      .member("tiles", profile.tiles)
      .member("peak", memory.peak_sram)
      .key("parts")
      .begin_array()
      .value(memory.parts.staging_window)
      .value(memory.parts.live)
      .value(memory.parts.gaps)
      .end_array()
      .member("peak_phase", cut(memory.peak_phase))
      .member("free", memory.free_bytes)
      .member("largest_free", memory.largest_free_block)
      .member("max_live", memory.max_live_bytes)
      .member("max_live_phase", cut(memory.max_live_phase));

  // The allocations live at the peak, largest first, as positions in the profile's list.
  std::map<AllocationKey, std::uint64_t> position;
  // Maps each allocation's key to its position in the profile's list; for a repeated key,
  // try_emplace keeps the first position.
  for (std::size_t index = 0; index < profile.allocations.size(); ++index) {
    position.try_emplace(key_of(schedule.allocations[profile.allocations[index]]), index);
  }
  json.key("live").begin_array();
  for (const tc::PeakAllocation& live : memory.live_allocations) {
    // A PeakAllocation is rebuilt as an Allocation on the profile's tile so key_of can match it
    // against the list; an entry with no match is left out.
    const tc::Allocation allocation{live.tensor,    memory.tile,     live.address, live.size,
                                    live.live_from, live.live_until, live.kind};
    if (const auto found = position.find(key_of(allocation)); found != position.end()) json.value(found->second);
  }
  json.end_array();

  const auto column = [&](std::string_view name, auto field) {
    json.key(name).begin_array();
    for (const std::uint32_t index : profile.allocations) json.value(field(schedule.allocations[index]));
    json.end_array();
  };
  column("tensor", [](const tc::Allocation& a) { return a.tensor.index; });
  column("address", [](const tc::Allocation& a) { return a.address; });
  column("size", [](const tc::Allocation& a) { return a.size; });
  column("from", [&](const tc::Allocation& a) { return cut(a.live_from); });
  // Clamping `until` to at least `from` keeps every span's length from going negative.
  column("until", [&](const tc::Allocation& a) { return cut(std::max(a.live_until, a.live_from)); });
  column("staging", [](const tc::Allocation& a) { return std::uint64_t{a.kind.staging() != nullptr}; });
  json.end_object();
}

void write_memory(JsonWriter& json, const CompileRun& run, const tc::MemoryAttribution* attribution) {
  json.key("memory");
  // Only a run with a schedule has an attribution, so `memory` is null for a run without one.
  if (attribution == nullptr) {
    json.null();
    return;
  }
  json.begin_object()
      .member("base", std::min(run.options.exchange_base, run.options.data_base))
      .member("home_base", run.options.data_base)
      .member("home_limit", run.options.data_limit)
      .member("staging_base", run.options.exchange_base)
      .member("staging_limit", run.options.exchange_limit);
  write_memory_summary(json, attribution->summary);
  // run.schedule is non-null here, because an attribution is only built from a schedule.
  const TileProfiles grouped = group_tiles(*run.schedule, *attribution);
  json.key("tile_profile").numbers(grouped.of_tile);
  json.key("profiles").begin_array();
  for (const Profile& profile : grouped.profiles) write_profile(json, *run.schedule, profile);
  json.end_array().end_object();
}

void write_exchanges(JsonWriter& json, const CompileRun& run) {
  json.key("exchanges").begin_array();
  for (const tc::LoweredExchangePhase& phase : run.lowered_exchanges) {
    // Each lowered phase becomes one object. Its slots are written as columns over their groups,
    // plus one array of destination tiles per group.
    const ExchangeTimeline timeline = exchange_timeline(phase);
    json.begin_object()
        .member("phase", timeline.phase)
        .member("launches", timeline.cost.launches)
        .member("cycles", timeline.cost.estimated_cycles)
        .member("payload_words", timeline.cost.payload_words);
    json.key("slots").begin_array();
    for (const TimelineSlot& slot : timeline.slots) {
      json.begin_object().member("start", slot.start_cycle).member("end", slot.end_cycle);
      const auto column = [&](std::string_view name, auto field) {
        json.key(name).begin_array();
        for (const TimelineGroup& group : slot.groups) json.value(field(group));
        json.end_array();
      };
      column("source", [](const TimelineGroup& g) { return g.source_tile; });
      column("tensor", [](const TimelineGroup& g) { return g.tensor.index; });
      column("bytes", [](const TimelineGroup& g) { return g.bytes; });
      column("group_end", [](const TimelineGroup& g) { return g.end_cycle; });
      json.key("destinations").begin_array();
      // destination_tiles is written as a plain list of tile numbers, not as [first, last] runs.
      for (const TimelineGroup& group : slot.groups) json.numbers(group.destination_tiles);
      json.end_array().end_object();
    }
    json.end_array().end_object();
  }
  json.end_array();
}

// Every member written here is listed in report/DATA-BLOCK.md with its type
// (tests/report/html_report_data_block_test.cpp holds the two together).
void write_data(std::ostream& out, const CompileRun& run, const tc::MemoryAttribution* attribution) {
  JsonWriter json(out);
  // The sections follow in a fixed order after the header members; format is 1.
  json.begin_object()
      .member("format", std::uint64_t{1})
      .member("producer", "tessal " + std::string(tc::version))
      .member("title", run.title)
      .member("command", run.command);
  write_graph(json, run);
  write_options(json, run.options);
  write_stages(json, run);
  write_failure(json, run);
  write_tensors(json, run);
  write_phases(json, run);
  write_memory(json, run, attribution);
  write_exchanges(json, run);
  json.end_object();
}

// ---- The page ----

// Text for the page, with bytes that are no UTF-8 as replacement characters.
void write_html_text(std::ostream& out, std::string_view text) {
  for (std::size_t index = 0; index < text.size();) {
    // decode_utf8 gives the length of the sequence starting here, or 0 when the bytes are not
    // valid UTF-8.
    const std::size_t length = tessal_support::decode_utf8(text.substr(index)).length;
    if (length == 0) {
      // An invalid byte becomes U+FFFD, and the loop moves on by one byte, so "a\xFFb" gives "a",
      // U+FFFD, "b".
      out << "\uFFFD";
      ++index;
      continue;
    }
    // Only single-byte characters can be markup: "a<b" gives "a&lt;b". Multi-byte sequences are
    // copied whole.
    switch (text[index]) {
      case '&': out << "&amp;"; break;
      case '<': out << "&lt;"; break;
      case '>': out << "&gt;"; break;
      case '"': out << "&quot;"; break;
      default: out << text.substr(index, length);
    }
    index += length;
  }
}

}  // namespace

std::expected<void, tc::CompileError> write_html_report(std::ostream& out, const CompileRun& run) {
  std::optional<tc::MemoryAttribution> attribution;
  // Attribution runs before any output, so that a failure leaves `out` untouched. Without a graph
  // it gets an empty tensor list.
  if (run.schedule != nullptr) {
    auto attributed = tc::attribute_memory(*run.schedule, run.options,
                                           run.graph != nullptr ? std::span<const tc::Tensor>(run.graph->tensors)
                                                                : std::span<const tc::Tensor>());
    if (!attributed) return std::unexpected(std::move(attributed.error()));
    attribution = std::move(*attributed);
  }

  // The template's markers, each replaced by its part, in the order they appear.
  std::string_view rest = page::html;
  while (!rest.empty()) {
    const std::size_t open = rest.find("{{");
    // "}}" is searched only after "{{". With no "{{" left, `close` stays npos and the rest is
    // copied.
    const std::size_t close = open == std::string_view::npos ? open : rest.find("}}", open);
    // An opening "{{" with no "}}" after it is also copied as it stands, together with the rest.
    if (close == std::string_view::npos) {
      out << rest;
      break;
    }
    out << rest.substr(0, open);
    // The text between the braces: "{{data}}" gives "data".
    const std::string_view marker = rest.substr(open + 2, close - open - 2);
    if (marker == "title") {
      // An empty title is written as "compile report".
      write_html_text(out, run.title.empty() ? std::string_view("compile report") : std::string_view(run.title));
    } else if (marker == "style") {
      out << page::style;
    } else if (marker == "script") {
      out << page::script;
    } else if (marker == "data") {
      write_data(out, run, attribution ? &*attribution : nullptr);
    } else {
      // An unknown marker is written back unchanged, braces included.
      out << rest.substr(open, close + 2 - open);
    }
    // Everything up to and including "}}" has been written, so the scan continues after it.
    rest.remove_prefix(close + 2);
  }
  return {};
}

}  // namespace tessal_report
