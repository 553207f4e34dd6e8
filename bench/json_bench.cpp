// Times tessalc's JSON documents on the default encoder (64 tiles) and the
// 12-layer BERT-base sized stack (1472 tiles): writing the whole document,
// reading a dump back as a schedule file and as a graph file, beside
// yardsticks measured on the same bytes: copying them once, nlohmann's own
// parser walking them, or only the schedule member that a schedule file
// reads, and the plain scan (tessal_json/json_plain.hpp) over that member, each
// with a handler that keeps nothing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_json/json_input.hpp"
#include "tessal_json/json_plain.hpp"
#include "tessal_json/json_records.hpp"

namespace {

namespace tc = tessal_compiler;

struct Dump {
  tc::Graph graph;
  tc::PipelineResult result;
  std::string text;             // the --json document
  std::string_view schedule;  // its "schedule" member's value
};

// Counts what is written and keeps none of it.
class CountingBuffer final : public std::streambuf {
 public:
  std::uint64_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override {
    bytes += static_cast<std::uint64_t>(count);
    return count;
  }
  int_type overflow(int_type c) override {
    ++bytes;
    return c;
  }
};

Dump make_dump(const tc::EncoderConfig& config, std::uint64_t layers, std::uint16_t tiles) {
  Dump dump;
  auto graph = tc::encoder_stack_graph(config, layers);
  tc::CompilerOptions options;
  options.tile_count = tiles;
  auto result = graph ? tc::run_pipeline(*graph, options)
                      : std::unexpected(tc::PipelineFailure{tc::PipelineStage::Compile, graph.error(), std::nullopt});
  if (!result) {
    std::cerr << "benchmark set-up failed: " << result.error() << '\n';
    std::exit(1);
  }
  dump.graph = std::move(*graph);
  dump.result = std::move(*result);
  std::ostringstream text;
  tessal_json::write_document(text, {&dump.graph, &dump.result.schedule, dump.result.lowered_exchanges,
                                     dump.result.tile_programs, dump.result.tile_commands});
  dump.text = std::move(text).str();
  // The writer puts each member of the document on a line of its own.
  const std::size_t start = dump.text.find("\"schedule\": ") + std::string_view("\"schedule\": ").size();
  dump.schedule = std::string_view(dump.text).substr(start, dump.text.find(",\n  \"lowered_exchanges\"") - start);
  return dump;
}

const Dump& dump_for(const benchmark::State& state) {
  static const Dump encoder = make_dump(tc::EncoderConfig{}, 1, 64);
  static const Dump full_board = make_dump(tc::EncoderConfig{128, 768, 12, 3072}, 12, 1472);
  return state.range(0) == 0 ? encoder : full_board;
}

void finish(benchmark::State& state, const Dump& dump) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(dump.text.size()));
  state.SetLabel(state.range(0) == 0 ? "encoder/64 tiles" : "12 layers/1472 tiles");
}

void BM_JsonWrite(benchmark::State& state) {
  const Dump& dump = dump_for(state);
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    tessal_json::write_document(out, {&dump.graph, &dump.result.schedule, dump.result.lowered_exchanges,
                                      dump.result.tile_programs, dump.result.tile_commands});
    benchmark::DoNotOptimize(buffer.bytes);
  }
  finish(state, dump);
}

void BM_JsonReadSchedule(benchmark::State& state) {
  const Dump& dump = dump_for(state);
  for (auto _ : state) {
    auto schedule = tessal_json::read_schedule(dump.text);
    if (!schedule) state.SkipWithError("the dump does not read back");
    benchmark::DoNotOptimize(schedule);
  }
  finish(state, dump);
}

void BM_JsonReadGraph(benchmark::State& state) {
  const Dump& dump = dump_for(state);
  for (auto _ : state) {
    auto graph = tessal_json::read_graph(dump.text);
    if (!graph) state.SkipWithError("the dump does not read back");
    benchmark::DoNotOptimize(graph);
  }
  finish(state, dump);
}

// Yardstick: touching every byte of the document once.
void BM_JsonCopyBound(benchmark::State& state) {
  const Dump& dump = dump_for(state);
  for (auto _ : state) {
    std::string copy = dump.text;
    benchmark::DoNotOptimize(copy.data());
  }
  finish(state, dump);
}

// Yardstick: nlohmann's parser over the whole document, keeping nothing.
struct IgnoringHandler {
  using Json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool key(Json::string_t&) { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

void BM_JsonParseBound(benchmark::State& state) {
  const Dump& dump = dump_for(state);
  for (auto _ : state) {
    IgnoringHandler handler;
    const bool parsed = nlohmann::json::sax_parse(dump.text, &handler);
    if (!parsed) state.SkipWithError("the dump does not parse");
  }
  finish(state, dump);
}

// Yardstick: nlohmann's parser over the "schedule" member alone, keeping
// nothing: what reading a schedule file would take at the least if the
// library read it.
void BM_JsonParseScheduleBound(benchmark::State& state) {
  const Dump& dump = dump_for(state);
  for (auto _ : state) {
    IgnoringHandler handler;
    const bool parsed = nlohmann::json::sax_parse(dump.schedule, &handler);
    if (!parsed) state.SkipWithError("the schedule does not parse");
  }
  finish(state, dump);
}

// Yardstick: the plain scan over the "schedule" member alone, keeping
// nothing: what reading a schedule file cannot go below.
void BM_JsonScanScheduleBound(benchmark::State& state) {
  const Dump& dump = dump_for(state);
  for (auto _ : state) {
    IgnoringHandler handler;
    const auto end = tessal_json::json_plain::read_value(dump.schedule, handler);
    if (end != dump.schedule.size()) state.SkipWithError("the schedule is not read as plain text");
  }
  finish(state, dump);
}

BENCHMARK(BM_JsonWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadSchedule)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadGraph)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonCopyBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParseBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParseScheduleBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonScanScheduleBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
