/*
 * Checks the data block that write_html_report embeds in its page against the compiler's own
 * results. compiled runs the pipeline for an encoder stack, and view_of wraps it as a CompileRun
 * with a fixed title, command and stage timings. page_of then writes the page and data_of parses
 * the block back out. Memory profiles are compared with attribute_memory and exchange slots with
 * exchange_timeline. Further tests cover a run without a graph, failed and out-of-memory runs,
 * names and titles that hold markup or invalid UTF-8, and option windows that make the writer
 * refuse.
 */
#include "tessal_report/html_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_report/exchange_timeline.hpp"

namespace {

using namespace tessal_compiler;
using nlohmann::json;
using tessal_report::CompileRun;
using tessal_report::write_html_report;

// Keeps the graph and the pipeline result together so a CompileRun can point into them; it must
// outlive every view made from it.
struct Compiled {
  std::uint64_t layers = 1;
  Graph graph;
  CompilerOptions options;
  PipelineResult result;
};

// Fills layers, graph, options and pipeline result in one struct. A failed pipeline reports its
// error and leaves result at its default value.
Compiled compiled(const EncoderConfig& config, std::uint64_t layers, std::uint16_t tiles) {
  Compiled run;
  run.layers = layers;
  auto graph = encoder_stack_graph(config, layers);
  EXPECT_TRUE(graph.has_value());
  run.graph = std::move(*graph);
  run.options.tile_count = tiles;
  auto result = run_pipeline(run.graph, run.options);
  EXPECT_TRUE(result.has_value()) << result.error();
  if (result) run.result = std::move(*result);
  return run;
}

// The view holds pointers into run's graph and schedule, so run must stay alive while the view is
// written.
CompileRun view_of(const Compiled& run) {
  CompileRun view;
  view.title = "encoder";
  view.command = "tessalc compile --encoder";
  view.graph = &run.graph;
  view.layers = run.layers;
  view.options = run.options;
  view.stages = {{"compile", std::chrono::microseconds(1500)}, {"lower_exchanges", std::chrono::microseconds(250)}};
  view.schedule = &run.result.schedule;
  view.lowered_exchanges = run.result.lowered_exchanges;
  return view;
}

std::string page_of(const CompileRun& view) {
  std::ostringstream page;
  const auto written = write_html_report(page, view);
  EXPECT_TRUE(written.has_value()) << written.error();
  return page.str();
}

// The page's data block, parsed.
json data_of(const std::string& page) {
  const std::string open = R"(<script type="application/json" id="report-data">)";
  const std::size_t begin = page.find(open);
  if (begin == std::string::npos) {
    ADD_FAILURE() << "no data block";
    return json();
  }
  // The block ends at the first closing script tag after its opening, so the writer must keep that
  // tag out of every string it embeds.
  const std::size_t end = page.find("</script>", begin);
  return json::parse(page.substr(begin + open.size(), end - begin - open.size()));
}

// Everything the page draws of the memory comes from the data block: each
// tile's profile must hold exactly its allocations and its attribution.
void expect_memory_of_every_tile(const json& memory, const Compiled& run) {
  const Schedule& schedule = run.result.schedule;
  // attribute_memory is the reference: its summary and per-tile figures must equal what the page
  // reports.
  const auto attribution = attribute_memory(schedule, run.options, run.graph.tensors);
  ASSERT_TRUE(attribution.has_value()) << attribution.error();
  const MemorySummary& summary = attribution->summary;
  EXPECT_EQ(memory["summary"]["peak"], summary.peak_sram);
  EXPECT_EQ(memory["summary"]["tiles"], summary.tiles);
  EXPECT_EQ(memory["summary"]["allocations"], summary.allocations);
  EXPECT_EQ(memory["summary"]["totals"],
            json({summary.total_peak_sram, summary.total_staging_window, summary.total_live, summary.total_gaps}));
  EXPECT_EQ(memory["home_base"], run.options.data_base);
  EXPECT_EQ(memory["base"], run.options.exchange_base);

  // Allocations are bucketed by tile in schedule order, which must also be the column order of
  // each tile's profile.
  std::vector<std::vector<const Allocation*>> by_tile(schedule.tile_count);
  for (const Allocation& allocation : schedule.allocations) by_tile[allocation.tile].push_back(&allocation);
  const json& profiles = memory["profiles"];
  const json& tile_profile = memory["tile_profile"];
  ASSERT_EQ(tile_profile.size(), schedule.tile_count);
  std::vector<std::uint64_t> tiles_per_profile(profiles.size(), 0);
  std::size_t memory_index = 0;
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    SCOPED_TRACE("tile " + std::to_string(tile));
    if (by_tile[tile].empty()) {
      // A tile without allocations maps to profile -1 and takes no entry from the attribution
      // list.
      EXPECT_EQ(tile_profile[tile], -1);
      continue;
    }
    // attribution->tiles lists only tiles that have allocations, in tile order, so memory_index
    // advances only on those tiles.
    const TileMemory& expected = attribution->tiles.at(memory_index++);
    ASSERT_EQ(expected.tile, tile);
    // Several tiles may point at one profile; the count per profile is checked against its "tiles"
    // member after the loop.
    const std::int64_t index = tile_profile[tile];
    ASSERT_GE(index, 0);
    ++tiles_per_profile[static_cast<std::size_t>(index)];
    const json& profile = profiles[static_cast<std::size_t>(index)];
    ASSERT_EQ(profile["size"].size(), by_tile[tile].size());
    for (std::size_t k = 0; k < by_tile[tile].size(); ++k) {
      const Allocation& allocation = *by_tile[tile][k];
      EXPECT_EQ(profile["tensor"][k], allocation.tensor.index);
      EXPECT_EQ(profile["address"][k], allocation.address);
      EXPECT_EQ(profile["size"][k], allocation.size);
      EXPECT_EQ(profile["from"][k], allocation.live_from);
      // "until" is capped at the number of phases, so a live_until past the last phase is shown as
      // phases.size().
      EXPECT_EQ(profile["until"][k], std::min<std::uint64_t>(allocation.live_until, schedule.phases.size()));
      // Marked 1 when the allocation's kind is a staging kind and 0 otherwise.
      EXPECT_EQ(profile["staging"][k], allocation.kind.staging() != nullptr ? 1 : 0);
    }
    EXPECT_EQ(profile["peak"], expected.peak_sram);
    EXPECT_EQ(profile["parts"], json({expected.parts.staging_window, expected.parts.live, expected.parts.gaps}));
    EXPECT_EQ(profile["peak_phase"], expected.peak_phase);
    EXPECT_EQ(profile["free"], expected.free_bytes);
    EXPECT_EQ(profile["largest_free"], expected.largest_free_block);
    EXPECT_EQ(profile["max_live"], expected.max_live_bytes);
    EXPECT_EQ(profile["max_live_phase"], expected.max_live_phase);
    ASSERT_EQ(profile["live"].size(), expected.live_allocations.size());
    for (std::size_t k = 0; k < expected.live_allocations.size(); ++k) {
      // Each "live" entry is a column index into the profile's arrays and is resolved back to a
      // tensor and an address.
      const std::size_t at = profile["live"][k];
      EXPECT_EQ(profile["tensor"][at], expected.live_allocations[k].tensor.index);
      EXPECT_EQ(profile["address"][at], expected.live_allocations[k].address);
    }
  }
  for (std::size_t index = 0; index < profiles.size(); ++index) {
    EXPECT_EQ(profiles[index]["tiles"], tiles_per_profile[index]) << "profile " << index;
  }
}

// Each lowered phase is rebuilt with exchange_timeline and compared slot by slot. The per-group
// values are parallel arrays inside each slot, indexed by group.
void expect_exchanges(const json& exchanges, const Compiled& run) {
  ASSERT_EQ(exchanges.size(), run.result.lowered_exchanges.size());
  for (std::size_t index = 0; index < exchanges.size(); ++index) {
    const tessal_report::ExchangeTimeline timeline = tessal_report::exchange_timeline(run.result.lowered_exchanges[index]);
    const json& exchange = exchanges[index];
    EXPECT_EQ(exchange["phase"], timeline.phase);
    EXPECT_EQ(exchange["cycles"], timeline.cost.estimated_cycles);
    EXPECT_EQ(exchange["payload_words"], timeline.cost.payload_words);
    ASSERT_EQ(exchange["slots"].size(), timeline.slots.size());
    for (std::size_t s = 0; s < timeline.slots.size(); ++s) {
      const json& slot = exchange["slots"][s];
      EXPECT_EQ(slot["start"], timeline.slots[s].start_cycle);
      EXPECT_EQ(slot["end"], timeline.slots[s].end_cycle);
      ASSERT_EQ(slot["source"].size(), timeline.slots[s].groups.size());
      for (std::size_t g = 0; g < timeline.slots[s].groups.size(); ++g) {
        const tessal_report::TimelineGroup& group = timeline.slots[s].groups[g];
        EXPECT_EQ(slot["source"][g], group.source_tile);
        EXPECT_EQ(slot["destinations"][g], json(group.destination_tiles));
        EXPECT_EQ(slot["tensor"][g], group.tensor.index);
        EXPECT_EQ(slot["bytes"][g], group.bytes);
        EXPECT_EQ(slot["group_end"][g], group.end_cycle);
      }
    }
  }
}

TEST(HtmlReport, DataBlockHoldsEveryTilesMemoryAndEveryExchangeSlot) {
  struct Case {
    std::string name;
    EncoderConfig config;
    std::uint64_t layers;
    std::uint16_t tiles;
  };
  for (const Case& c : {Case{"encoder", EncoderConfig{}, 1, 64},
                        Case{"two full-board layers", EncoderConfig{128, 768, 12, 3072}, 2, 1472}}) {
    SCOPED_TRACE(c.name);
    const Compiled run = compiled(c.config, c.layers, c.tiles);
    const json data = data_of(page_of(view_of(run)));
    EXPECT_EQ(data["producer"], "tessal " + std::string(version));
    EXPECT_EQ(data["graph"], json({{"source", "graph"},
                                   {"tensors", run.graph.tensors.size()},
                                   {"operations", run.graph.ops.size()},
                                   {"layers", c.layers}}));
    // Stage durations become milliseconds, so 1500 microseconds is 1.5 and 250 microseconds is
    // 0.25.
    EXPECT_EQ(data["stages"], json({{"name", {"compile", "lower_exchanges"}}, {"ms", {1.5, 0.25}}}));
    EXPECT_TRUE(data["failure"].is_null());
    ASSERT_EQ(data["phases"]["exchange"].size(), run.result.schedule.phases.size());
    for (std::size_t phase = 0; phase < run.result.schedule.phases.size(); ++phase) {
      const Phase::Compute* compute = run.result.schedule.phases[phase].compute();
      // Phases without a compute part are exchange phases, marked 1 with an empty op name; compute
      // phases carry their graph operation's name.
      EXPECT_EQ(data["phases"]["exchange"][phase], compute == nullptr ? 1 : 0);
      EXPECT_EQ(data["phases"]["op"][phase], compute == nullptr ? "" : run.graph.ops[compute->op.index].name);
    }
    expect_memory_of_every_tile(data["memory"], run);
    expect_exchanges(data["exchanges"], run);
  }
}

// The 1472 tiles must collapse to at most 16 profiles, because tiles whose allocation columns are
// equal share one profile.
TEST(HtmlReport, FullBoardTilesWithEqualAllocationsShareOneProfile) {
  const Compiled run = compiled(EncoderConfig{128, 768, 12, 3072}, 2, 1472);
  const json data = data_of(page_of(view_of(run)));
  // Tiles differ only by which layouts reach them and what they receive.
  EXPECT_LE(data["memory"]["profiles"].size(), 16U);
}

// Without a graph, the source becomes "schedule", tensor 13 is named "tensor 13" and phases are
// named by kernel. The counts 22 and 15 are those the default encoder's schedule yields.
TEST(HtmlReport, ALoweredScheduleWithoutGraphNamesTensorsAndKernelsFromTheSchedule) {
  const Compiled run = compiled(EncoderConfig{}, 1, 64);
  CompileRun view = view_of(run);
  view.graph = nullptr;
  view.layers.reset();
  const json data = data_of(page_of(view));
  EXPECT_EQ(data["graph"]["source"], "schedule");
  EXPECT_EQ(data["graph"]["tensors"], 22);
  EXPECT_EQ(data["graph"]["operations"], 15);
  EXPECT_TRUE(data["graph"]["layers"].is_null());
  EXPECT_EQ(data["tensors"]["name"][13], "tensor 13");
  EXPECT_EQ(data["phases"]["kernel"][0], "layer_norm");
  expect_memory_of_every_tile(data["memory"], run);
}

// A failure with no schedule gives a null memory member and empty exchange and phase arrays. The
// failure member carries the stage, the error kind, the message, the debug text and a null
// diagnosis.
TEST(HtmlReport, AFailedRunShowsTheFailureAndNoMemory) {
  Graph graph = *encoder_graph(EncoderConfig{});
  CompileRun view;
  view.title = "encoder";
  view.graph = &graph;
  view.stages = {{"compile", std::chrono::microseconds(80)}};
  view.failure = tessal_report::RunFailure{"compile", CompileError::memory("tile 0 exceeds data limit allocating q"),
                                           std::nullopt};
  const json data = data_of(page_of(view));
  EXPECT_EQ(data["failure"], json({{"stage", "compile"},
                                   {"kind", "Memory"},
                                   {"message", "tile 0 exceeds data limit allocating q"},
                                   {"debug", R"(Memory("tile 0 exceeds data limit allocating q"))"},
                                   {"diagnosis", nullptr}}));
  EXPECT_TRUE(data["memory"].is_null());
  EXPECT_EQ(data["exchanges"], json::array());
  EXPECT_EQ(data["phases"]["exchange"], json::array());
}

TEST(HtmlReport, AnOutOfMemoryRunCarriesItsDiagnosis) {
  Graph graph = *encoder_graph(EncoderConfig{});
  CompilerOptions options;
  // With this data limit, diagnose_memory must return a diagnosis that has live allocations; the
  // test also dereferences its fitting_limit.
  options.data_limit = 0x5a000;
  const std::optional<MemoryDiagnosis> diagnosis = diagnose_memory(graph, options);
  ASSERT_TRUE(diagnosis);
  ASSERT_FALSE(diagnosis->live.empty());
  CompileRun view;
  view.graph = &graph;
  view.options = options;
  view.failure = tessal_report::RunFailure{"compile", CompileError::memory("tile 0 exceeds data limit allocating q"),
                                           diagnosis};
  const json shown = data_of(page_of(view))["failure"]["diagnosis"];
  EXPECT_EQ(shown["tile"], diagnosis->tile);
  EXPECT_EQ(shown["tensor"], diagnosis->tensor.index);
  EXPECT_EQ(shown["tensor_name"], diagnosis->tensor_name);
  EXPECT_EQ(shown["window"], "Home");
  EXPECT_EQ(shown["window_base"], diagnosis->window_base);
  EXPECT_EQ(shown["window_limit"], diagnosis->window_limit);
  EXPECT_EQ(shown["bytes_short"], diagnosis->bytes_short);
  EXPECT_EQ(shown["fitting_limit"], *diagnosis->fitting_limit);
  EXPECT_EQ(shown["text"], memory_diagnosis_text(*diagnosis));
  // The allocations as columns, in the diagnosis's order.
  std::vector<std::string> names;
  std::vector<std::uint64_t> ends;
  for (const LiveAllocation& allocation : diagnosis->live) {
    names.push_back(allocation.name);
    // Only each allocation's end, address plus size, is compared, with the address widened to 64
    // bits before the sum.
    ends.push_back(std::uint64_t{allocation.address} + allocation.size);
  }
  EXPECT_EQ(shown["live"]["name"].get<std::vector<std::string>>(), names);
  std::vector<std::uint64_t> shown_ends;
  for (std::size_t i = 0; i < names.size(); ++i) {
    shown_ends.push_back(shown["live"]["address"][i].get<std::uint64_t>() +
                         shown["live"]["size"][i].get<std::uint64_t>());
  }
  EXPECT_EQ(shown_ends, ends);
}

TEST(HtmlReport, NamesCannotBreakOutOfThePageAndNothingIsFetched) {
  Compiled run = compiled(EncoderConfig{}, 1, 64);
  // The name closes the script element and opens another. It must come back unchanged in the
  // parsed data, while the raw text "alert(1)</script>" never appears in the page.
  const std::string hostile = "</script><script>alert(1)</script><!--";
  run.graph.tensors[13].name = hostile;
  CompileRun view = view_of(run);
  view.title = "<b>\"model\" & co</b>";
  view.command = "tessalc compile '</script>'";
  const std::string page = page_of(view);

  const json data = data_of(page);
  EXPECT_EQ(data["tensors"]["name"][13], hostile);
  EXPECT_EQ(data["title"], view.title);
  EXPECT_EQ(data["command"], view.command);
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  // The title is escaped in the page's title element: angle brackets, quotes and the ampersand
  // become entities.
  EXPECT_NE(page.find("<title>&lt;b&gt;&quot;model&quot; &amp; co&lt;/b&gt; · Tessal compile report</title>"),
            std::string::npos);
  // Three scripts: the error catcher, the data and the drawing.
  std::size_t scripts = 0;
  // Counting closing script tags shows that no embedded string added one; exactly three must be
  // present.
  for (std::size_t at = page.find("</script>"); at != std::string::npos; at = page.find("</script>", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 3U);
  // None of these markers may appear, so the page refers to no outside resource.
  for (const std::string reference : {"http:", "https:", "<link", " src=", "@import", "url(", "@font-face"}) {
    EXPECT_EQ(page.find(reference), std::string::npos) << reference;
  }
}

// Names from an ONNX model may hold any bytes: the data block stays valid
// JSON, each byte of an ill-formed sequence becoming U+FFFD, and well-formed
// text is kept as it is.
TEST(HtmlReport, NamesThatAreNoUtf8BecomeReplacementCharacters) {
  const std::string replacement = "\xef\xbf\xbd";
  // Each name is paired with the text expected in the parsed block; the last pair must come back
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> names{
      {"stray\xff", "stray" + replacement},
      {"cut\xe2\x82", "cut" + replacement + replacement},
      {"surrogate\xed\xa0\x80", "surrogate" + replacement + replacement + replacement},
      {"overlong\xc0\xaf", "overlong" + replacement + replacement},
      {"kept \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "kept \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  Compiled run = compiled(EncoderConfig{}, 1, 64);
  // The first five tensors are renamed before the view is built, so their new names reach the
  // page.
  for (std::size_t index = 0; index < names.size(); ++index) run.graph.tensors[index].name = names[index].first;
  CompileRun view = view_of(run);
  view.title = "model\xff.onnx";
  const std::string page = page_of(view);

  const json data = data_of(page);
  for (std::size_t index = 0; index < names.size(); ++index) {
    EXPECT_EQ(data["tensors"]["name"][index], names[index].second) << index;
  }
  EXPECT_EQ(data["title"], "model" + replacement + ".onnx");
  EXPECT_NE(page.find("<title>model" + replacement + ".onnx"), std::string::npos);
  // No raw 0xff byte may remain anywhere in the page, the title included.
  EXPECT_EQ(page.find('\xff'), std::string::npos);
}

TEST(HtmlReport, APeakThatDoesNotMatchTheWindowsWritesNothing) {
  const Compiled run = compiled(EncoderConfig{}, 1, 64);
  CompileRun view = view_of(run);
  // With this exchange_base, write_html_report must refuse the run with a Graph error and leave
  // the stream empty.
  view.options.exchange_base = 0x51000;
  std::ostringstream page;
  const auto written = write_html_report(page, view);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, CompileError::Kind::Graph);
  EXPECT_EQ(page.str(), "");
}

}  // namespace
