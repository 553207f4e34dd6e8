/*
 * Checks the text a CompileRun writes to a stream. A run holding a title, a command, a graph, one
 * layer, two stage timings and a compile-stage memory failure must print as one exact debug line.
 * Stage durations are shown in nanoseconds, and the graph pointer is left out of the line.
 */
#include "tessal_report/compile_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "tessal_compiler/tessal_compiler.hpp"

namespace {

using namespace tessal_compiler;
using tessal_report::CompileRun;

// Renders any streamable value through its operator<<, so the whole debug line can be compared as
// one string.
std::string text_of(const auto& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The debug text names what was run and how it went, durations in
// nanoseconds; the graph and schedule it points to are left out.
TEST(CompileRun, DebugTextShowsTheRunAndItsFailure) {
  const Graph graph = *encoder_graph(EncoderConfig{});
  CompileRun run;
  run.title = "encoder";
  run.command = "tessalc compile";
  run.graph = &graph;
  run.layers = 1;
  // The two stages use different units on purpose: 15 microseconds must print as 15000ns and 2500
  // nanoseconds as 2500ns.
  run.stages = {{"graph load", std::chrono::microseconds(15)}, {"compile", std::chrono::nanoseconds(2500)}};
  run.failure = tessal_report::RunFailure{"compile", CompileError::memory("tile 0 exceeds data limit allocating q"),
                                          std::nullopt};
  EXPECT_EQ(text_of(run),
            "CompileRun { title: \"encoder\", command: \"tessalc compile\", layers: Some(1), options: CompilerOptions "
            "{ tile_count: 64, exchange_base: 327680, exchange_limit: 360448, data_base: 360448, data_limit: 917504 }, "
            "stages: [StageTime { stage: \"graph load\", duration: 15000ns }, StageTime { stage: \"compile\", "
            "duration: 2500ns }], failure: Some(StageFailure { stage: \"compile\", error: Memory(\"tile 0 exceeds "
            "data limit allocating q\"), diagnosis: None }) }");
}


}  // namespace
