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
  if (event["ph"] == "M") {
    EXPECT_TRUE(event.contains("args") && event["args"].is_object());
    return;
  }
  if (event["ph"] == "i") {
    EXPECT_EQ(event["s"], "t");
    EXPECT_GE(event["ts"].get<double>(), 0.0);
    return;
  }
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
    if (event.value("ph", "") == "X" && event.contains("pid") && event.contains("tid") && event.contains("dur")) {
      tracks[{event["pid"], event["tid"]}].push_back(event);
    }
  }
  return tracks;
}

// Spans of one track never overlap.
void expect_no_overlap(std::map<std::pair<std::int64_t, std::int64_t>, std::vector<json>> tracks) {
  for (auto& [track, spans] : tracks) {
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

constexpr std::int64_t stages_process = 1;
constexpr std::int64_t program_process = 2;
constexpr std::int64_t phases_thread = 0;
constexpr std::int64_t slots_thread = 1;
constexpr std::int64_t first_tile_thread = 2;

CompileRun run_of(const Graph& graph, const PipelineResult& result) {
  CompileRun run;
  run.title = "encoder";
  run.graph = &graph;
  run.stages = {{"compile", std::chrono::microseconds(1200)}, {"lower_exchanges", std::chrono::microseconds(300)}};
  run.schedule = &result.schedule;
  run.lowered_exchanges = result.lowered_exchanges;
  return run;
}

std::map<std::int64_t, std::string> process_names(const json& trace) {
  std::map<std::int64_t, std::string> names;
  for (const json& event : trace["traceEvents"]) {
    if (event["ph"] == "M" && event["name"] == "process_name") names[event["pid"]] = event["args"]["name"];
  }
  return names;
}

std::uint64_t cycles(const json& value) { return value.get<std::uint64_t>(); }

// The program's phases track against the schedule: one event per phase in the
// schedule's order, every exchange phase a span of its estimated cycles that
// begins where the one before ended, every compute phase an instant at the end
// of the exchange before it; the slots lie end to end inside their phase and
// every tile's send inside its slot.
void expect_program_timeline(const json& trace, const Graph& graph, const PipelineResult& result) {
  std::vector<json> phases;
  std::map<std::uint64_t, std::vector<json>> slots_by_phase;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<json>> sends_by_slot;
  for (const json& event : trace["traceEvents"]) {
    if (event["ph"] == "M" || event["pid"] != program_process) continue;
    if (event["tid"] == phases_thread) {
      phases.push_back(event);
    } else if (event["tid"] == slots_thread) {
      slots_by_phase[event["args"]["phase"]].push_back(event);
    } else {
      EXPECT_EQ(event["tid"].get<std::int64_t>(), first_tile_thread + event["args"]["source_tile"].get<std::int64_t>());
      sends_by_slot[{event["args"]["phase"], event["args"]["slot"]}].push_back(event);
    }
  }
  const Schedule& schedule = result.schedule;
  ASSERT_EQ(phases.size(), schedule.phases.size());
  std::map<std::uint64_t, const LoweredExchangePhase*> lowered;
  for (const LoweredExchangePhase& phase : result.lowered_exchanges) lowered[phase.phase] = &phase;

  std::uint64_t cycle = 0;
  std::size_t groups_seen = 0;
  for (std::size_t index = 0; index < phases.size(); ++index) {
    const json& event = phases[index];
    SCOPED_TRACE(event.dump());
    EXPECT_EQ(event["args"]["phase"], index);
    EXPECT_EQ(cycles(event["ts"]), cycle);
    if (const auto* compute = schedule.phases[index].compute()) {
      EXPECT_EQ(event["ph"], "i");
      EXPECT_EQ(event["args"]["op_name"], graph.ops[compute->op.index].name);
      continue;
    }
    ASSERT_EQ(event["ph"], "X");
    ASSERT_TRUE(lowered.contains(index));
    const ExchangeCost& cost = lowered[index]->cost;
    EXPECT_EQ(cycles(event["dur"]), cost.estimated_cycles);
    const std::uint64_t end = cycle + cost.estimated_cycles;
    std::uint64_t slot_floor = cycle;
    const std::vector<json>& slots = slots_by_phase[index];
    EXPECT_EQ(event["args"]["slots"], slots.size());
    for (const json& slot : slots) {
      EXPECT_GE(cycles(slot["ts"]), slot_floor) << slot.dump();
      slot_floor = cycles(slot["ts"]) + cycles(slot["dur"]);
      EXPECT_LE(slot_floor, end) << slot.dump();
      const std::vector<json>& sends = sends_by_slot[{index, slot["args"]["slot"]}];
      EXPECT_EQ(slot["args"]["groups"], sends.size());
      for (const json& send : sends) {
        EXPECT_EQ(send["ts"], slot["ts"]) << send.dump();
        EXPECT_LE(cycles(send["ts"]) + cycles(send["dur"]), slot_floor) << send.dump();
      }
      groups_seen += sends.size();
    }
    cycle = end;
  }
  std::size_t groups = 0;
  for (const LoweredExchangePhase& phase : result.lowered_exchanges) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) groups += epoch.groups.size();
  }
  EXPECT_EQ(groups_seen, groups);
}

TEST(Trace, StagesInWallTimeAndTheProgramOnItsOwnCycleAxis) {
  struct Case {
    std::string name;
    std::uint64_t layers;
  };
  for (const Case& c : {Case{"one layer", 1}, Case{"three layers", 3}}) {
    SCOPED_TRACE(c.name);
    const Graph graph = *encoder_stack_graph(EncoderConfig{}, c.layers);
    const auto result = run_pipeline(graph);
    ASSERT_TRUE(result.has_value()) << result.error();
    const json trace = trace_of(run_of(graph, *result));
    expect_no_overlap(checked_tracks(trace));
    expect_program_timeline(trace, graph, *result);

    EXPECT_EQ(trace["otherData"]["producer"], "tessal " + std::string(version));
    const auto names = process_names(trace);
    ASSERT_EQ(names.size(), 2U);
    EXPECT_NE(names.at(stages_process).find("wall time"), std::string::npos);
    EXPECT_NE(names.at(program_process).find("cycles"), std::string::npos);

    std::vector<std::pair<std::string, double>> stages;
    for (const json& event : trace["traceEvents"]) {
      if (event["ph"] != "M" && event["pid"] == stages_process) stages.emplace_back(event["name"], event["ts"]);
    }
    EXPECT_EQ(stages, (std::vector<std::pair<std::string, double>>{{"compile", 0.0}, {"lower_exchanges", 1200.0}}));
  }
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
    if (track.first != program_process || track.second < first_tile_thread) continue;
    EXPECT_EQ(track.second, first_tile_thread);  // tile 0
    for (const json& event : events) spans.emplace_back(event["args"]["slot"], event["args"]["tensor_name"]);
  }
  EXPECT_EQ(spans, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "tensor 0"}, {1, "tensor 0"}}));
}

TEST(Trace, AFailedRunHasItsStagesOnly) {
  CompileRun run;
  run.stages = {{"encoder_graph", std::chrono::microseconds(20)}, {"compile", std::chrono::microseconds(70)}};
  run.failure = tessal_report::RunFailure{"compile", CompileError::memory("tile 0 exceeds data limit allocating q"), std::nullopt};
  const json trace = trace_of(run);
  const auto tracks = checked_tracks(trace);
  ASSERT_EQ(tracks.size(), 1U);
  EXPECT_EQ(tracks.begin()->second.size(), 2U);
  EXPECT_EQ(process_names(trace).size(), 1U);
}

}  // namespace
