/*
 * Checks that write_trace turns a CompileRun into a JSON trace whose events load and whose spans
 * never overlap on one track. trace_of renders the run and parses it back. checked_tracks checks
 * each event's fields and groups the "X" spans by (pid, tid), and expect_no_overlap sorts each
 * group by start time and compares neighbours. The tests fill a run with stage timings plus a
 * schedule and its lowered exchanges, or with stages and a failure only, then count the spans of
 * each kind.
 */
#include "tessal_report/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "schedule_fixtures.hpp"
#include "tessal_compiler/tessal_compiler.hpp"

namespace {

using namespace tessal_compiler;
using nlohmann::json;
using tessal_report::CompileRun;

// Renders to text and parses it back, so the tests see what a trace file would hold; json::parse
// throws if the output is not one complete JSON document.
json trace_of(const CompileRun& run) {
  std::ostringstream text;
  tessal_report::write_trace(text, run);
  return json::parse(text.str());
}

// The fields every event needs to load, by its phase type.
void check_event(const json& event) {
  SCOPED_TRACE(event.dump());
  ASSERT_TRUE(event.contains("name") && event["name"].is_string());
  ASSERT_TRUE(event.contains("ph") && event["ph"].is_string());
  ASSERT_TRUE(event.contains("pid") && event["pid"].is_number_integer());
  ASSERT_TRUE(event.contains("tid") && event["tid"].is_number_integer());
  ASSERT_TRUE(event.contains("ts") && event["ts"].is_number());
  // Metadata events (ph "M") need only an args object; the duration and start checks below apply
  // to spans alone.
  if (event["ph"] == "M") {
    EXPECT_TRUE(event.contains("args") && event["args"].is_object());
    return;
  }
  // Any other phase fails here, and the ASSERT returns from this helper, skipping the remaining
  // checks for that event.
  ASSERT_EQ(event["ph"], "X");
  ASSERT_TRUE(event.contains("dur") && event["dur"].is_number());
  EXPECT_GE(event["dur"].get<double>(), 0.0);
  EXPECT_GE(event["ts"].get<double>(), 0.0);
}

// Checks every event; returns the spans ("X" events) grouped by track (process, thread).
std::map<std::pair<std::int64_t, std::int64_t>, std::vector<json>> checked_tracks(const json& trace) {
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<json>> tracks;
  EXPECT_TRUE(trace.contains("traceEvents") && trace["traceEvents"].is_array());
  for (const json& event : trace["traceEvents"]) {
    check_event(event);
    // The keys are tested again because a failed ASSERT in check_event only returns from
    // check_event, so a broken event still reaches this line and must not be indexed blindly.
    if (event.value("ph", "") == "X" && event.contains("pid") && event.contains("tid") && event.contains("dur")) {
      tracks[{event["pid"], event["tid"]}].push_back(event);
    }
  }
  return tracks;
}

// Spans of one track never overlap.
void expect_no_overlap(std::map<std::pair<std::int64_t, std::int64_t>, std::vector<json>> tracks) {
  for (auto& [track, spans] : tracks) {
    // After sorting by start time, any overlap shows up between neighbours: a span at ts 0 with
    // dur 5 followed by one at ts 4 fails, since 0 + 5 > 4, while spans that only touch pass.
    std::sort(spans.begin(), spans.end(),
              [](const json& a, const json& b) { return a["ts"].get<double>() < b["ts"].get<double>(); });
    for (std::size_t index = 1; index < spans.size(); ++index) {
      EXPECT_LE(spans[index - 1]["ts"].get<double>() + spans[index - 1]["dur"].get<double>(),
                spans[index]["ts"].get<double>())
          << "track " << track.first << "/" << track.second << ": " << spans[index - 1].dump() << " and "
          << spans[index].dump();
    }
  }
}

TEST(Trace, EncoderStagesAndEverySendingTileOfEachExchangePhase) {
  const Graph graph = *encoder_graph(EncoderConfig{});
  const auto result = run_pipeline(graph);
  ASSERT_TRUE(result.has_value()) << result.error();
  CompileRun run;
  run.title = "encoder";
  run.graph = &graph;
  // The stages are laid end to end, so lower_exchanges starts at ts 1200, as checked further down.
  run.stages = {{"compile", std::chrono::microseconds(1200)}, {"lower_exchanges", std::chrono::microseconds(300)}};
  run.schedule = &result->schedule;
  run.lowered_exchanges = result->lowered_exchanges;
  const json trace = trace_of(run);
  const auto tracks = checked_tracks(trace);
  expect_no_overlap(tracks);

  EXPECT_EQ(trace["otherData"]["producer"], "tessal " + std::string(version));
  // Exchange spans are measured in cycles rather than microseconds, and the document's otherData
  // must say so.
  EXPECT_NE(trace["otherData"]["exchange_time_unit"].get<std::string>().find("cycles"), std::string::npos);

  std::vector<std::pair<std::string, double>> stages;
  std::size_t exchange_spans = 0;
  std::size_t named_exchange_processes = 0;
  for (const json& event : trace["traceEvents"]) {
    // A process_name metadata event whose name mentions cycles marks an exchange process; one is
    // expected per lowered phase.
    if (event["ph"] == "M") {
      if (event["name"] == "process_name" &&
          event["args"]["name"].get<std::string>().find("cycles") != std::string::npos) {
        ++named_exchange_processes;
      }
      continue;
    }
    // Everything that is neither metadata nor a stage span counts as one exchange span.
    if (event["cat"] == "stage") {
      stages.emplace_back(event["name"], event["ts"]);
      continue;
    }
    ++exchange_spans;
    EXPECT_NE(event["name"].get<std::string>().find("(cycles)"), std::string::npos) << event.dump();
    // Each exchange span lies on the thread numbered by its sending tile.
    EXPECT_EQ(event["tid"], event["args"]["source_tile"]);
  }
  EXPECT_EQ(stages, (std::vector<std::pair<std::string, double>>{{"compile", 0.0}, {"lower_exchanges", 1200.0}}));
  std::size_t groups = 0;
  // One span is expected per group, summed over every epoch of every phase.
  for (const LoweredExchangePhase& phase : result->lowered_exchanges) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) groups += epoch.groups.size();
  }
  EXPECT_EQ(exchange_spans, groups);
  EXPECT_EQ(named_exchange_processes, result->lowered_exchanges.size());
}

TEST(Trace, ATileSendingInTwoSlotsHasTwoSpansOnItsTrackOneAfterTheOther) {
  // One tensor from tile 0 with two byte counts: two groups that share their
  // sender, so two slots.
  const Schedule schedule = tessal_fixtures::exchange_schedule(
      {Transfer{TensorId{0}, 64, 0, 1}, Transfer{TensorId{0}, 128, 0, 2}});
  const auto lowered = schedule.lower_exchanges(tessal_exchange::Topology::m917());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  CompileRun run;
  run.schedule = &schedule;
  run.lowered_exchanges = *lowered;
  const json trace = trace_of(run);
  const auto tracks = checked_tracks(trace);
  expect_no_overlap(tracks);
  std::vector<std::pair<std::uint64_t, std::string>> spans;
  for (const auto& [track, events] : tracks) {
    if (track.first == 1) continue;  // the stages
    // Both groups send from tile 0, so every exchange span shares thread 0.
    EXPECT_EQ(track.second, 0);
    for (const json& event : events) spans.emplace_back(event["args"]["slot"], event["args"]["tensor_name"]);
  }
  // expect_no_overlap sorted only a copy, so this is the order in which the trace lists the spans:
  // slot 0, then slot 1.
  EXPECT_EQ(spans, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "tensor 0"}, {1, "tensor 0"}}));
}

TEST(Trace, AFailedRunHasItsStagesOnly) {
  CompileRun run;
  run.stages = {{"encoder_graph", std::chrono::microseconds(20)}, {"compile", std::chrono::microseconds(70)}};
  run.failure = tessal_report::RunFailure{"compile", CompileError::memory("tile 0 exceeds data limit allocating q"), std::nullopt};
  const json trace = trace_of(run);
  const auto tracks = checked_tracks(trace);
  // With no schedule the only track is the stages' track, holding one span for each recorded
  // stage.
  ASSERT_EQ(tracks.size(), 1U);
  EXPECT_EQ(tracks.begin()->second.size(), 2U);
}

}  // namespace
