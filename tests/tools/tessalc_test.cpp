// Runs the real tessalc binary on good and bad inputs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/memory_diagnosis.hpp"
#include "tessal_compiler/version.hpp"
#include "tessalc_runner.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessal_fixtures::Outcome;
using tessal_fixtures::read_text;
using tessal_fixtures::shell_quoted;

// Binary mode writes the text byte for byte. This matters for the raw float32 input file and for
// the deliberately malformed JSON.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Counts newline characters. A single message ending in '\n' counts as one line, and a message
// without a final newline counts as zero.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each test works in a directory of its own under the test temp dir.
class Tessalc : public tessal_fixtures::TessalcRun {
 protected:
  Tessalc() : TessalcRun("tessalc_test") {}

  // The encoder graph as a graph file, for the bad-input cases to change.
  json encoder_graph_json() const {
    // Compiles the default encoder with --json and returns only the "graph" member of the written
    // document. The bad-input tests change this graph one field at a time.
    return run_json({"compile", "--encoder", "--json", "encoder.json"}, "encoder.json")["graph"];
  }

};

// These are the figures of the default encoder on 64 tiles: 17 phases split into 15 compute and 2
// exchange, and 388 allocations split into 360 home and 28 staging. The last three fragments only
// check that those lines exist, not their numbers.
TEST_F(Tessalc, EncoderSummaryShowsTheScheduleFigures) {
  const Outcome result = run({"compile", "--encoder"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  for (const std::string expected : {
           "tensors:        22\n",
           "operations:     15\n",
           "phases:         17 (15 compute, 2 exchange)\n",
           "allocations:    388 (360 home, 28 staging)\n",
           "peak SRAM:      41984 bytes on tiles 0 to 7\n",
           "over 64 tiles with allocations (of 64)\n",
           " launches, ",
           " estimated cycles, ",
           " payload words\n",
       }) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\nin\n" << result.out;
  }
  // Each stage name must appear indented by two spaces and followed by a space. That matches a
  // line of the stage table rather than the word anywhere in the output.
  for (const std::string stage :
       {"encoder_graph", "compile", "lower_exchanges", "lower_tile_programs", "tile_commands"}) {
    EXPECT_NE(result.out.find("  " + stage + " "), std::string::npos) << stage;
  }
}

// Two layers give 43 tensors (2 × 22 − 1) and 30 operations (2 × 15). --tiles 0x20 is 32 in
// hexadecimal, which the tile line confirms.
TEST_F(Tessalc, StackedLayersAndOptionsReachTheCompiler) {
  const Outcome result = run({"compile", "--encoder", "--layers", "2", "--tiles", "0x20", "--data-limit", "917504"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("tensors:        43\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("operations:     30\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("over 32 tiles with allocations (of 32)"), std::string::npos) << result.out;
}

TEST_F(Tessalc, DumpedGraphCompilesToTheSameSchedule) {
  const json first = run_json({"compile", "--encoder", "--json", "out.json"}, "out.json");
  // 17 phases, and one command list for each of the 64 tiles of the default tile count.
  EXPECT_EQ(first["schedule"]["phases"].size(), 17U);
  EXPECT_EQ(first["tile_commands"].size(), 64U);
  // Only the "graph" member is written back, so the second compile starts from the dumped graph
  // alone.
  write_text(path("graph.json"), first["graph"].dump());

  const json again = run_json({"compile", "graph.json", "--json", "again.json"}, "again.json");
  EXPECT_EQ(again["schedule"], first["schedule"]);
  // The whole document must match, not just the schedule, so every later stage is reproduced from
  // the dumped graph.
  EXPECT_EQ(again, first);

  // A whole document serves as a graph file, and as a schedule file for lowering.
  EXPECT_EQ(run_json({"compile", "out.json", "--json", "whole.json"}, "whole.json"), first);
  // lower reads only the schedule and leaves "graph" null. Restoring the graph makes the document
  // equal to the compile's, so lowering produces nothing the compile did not.
  json lowered = run_json({"lower", "out.json", "--json", "lowered.json"}, "lowered.json");
  EXPECT_TRUE(lowered["graph"].is_null());
  lowered["graph"] = first["graph"];
  EXPECT_EQ(lowered, first);
}

TEST_F(Tessalc, JsonToStandardOutput) {
  // "-" sends the JSON to standard output, which must hold nothing but the document for the parse
  // to succeed.
  const Outcome result = run({"compile", "--encoder", "--json", "-"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json document = json::parse(result.out);
  EXPECT_EQ(document["schedule"]["tile_count"], 64);
  // Two lowered exchanges, one for each exchange phase of the default schedule.
  EXPECT_EQ(document["lowered_exchanges"].size(), 2U);
}

// The schedule is written by hand with four tiles, one exchange phase and one compute phase, so
// the lowered results can be checked against exact numbers.
TEST_F(Tessalc, LowersAHandWrittenSchedule) {
  // Tensor 0 goes from tile 0 to tiles 1 and 2, tensor 1 from tile 3 to tile 1.
  write_text(path("schedule.json"), R"j({
    "layouts": [], "tile_count": 4, "peak_sram": {},
    "phases": [
      {"kind": "Exchange", "transfers": [
        {"tensor": 0, "bytes": 64, "source_tile": 0, "destination_tile": 1},
        {"tensor": 0, "bytes": 64, "source_tile": 0, "destination_tile": 2},
        {"tensor": 1, "bytes": 128, "source_tile": 3, "destination_tile": 1}]},
      {"kind": "Compute", "op": 0, "commands": [
        {"tile": 1, "output": 2, "inputs": [0, 1],
         "specialization": {"operation": "add", "shape": [4, 4], "worker_count": 1, "role": "tail", "alignment": 16}}]}],
    "allocations": [
      {"tensor": 0, "tile": 0, "address": 360448, "size": 64, "live_from": 0, "live_until": 1, "kind": {"kind": "Home"}},
      {"tensor": 1, "tile": 3, "address": 360448, "size": 128, "live_from": 0, "live_until": 1, "kind": {"kind": "Home"}},
      {"tensor": 0, "tile": 1, "address": 327680, "size": 64, "live_from": 0, "live_until": 1,
       "kind": {"kind": "ExchangeStaging", "phase": 0}},
      {"tensor": 0, "tile": 2, "address": 327680, "size": 64, "live_from": 0, "live_until": 1,
       "kind": {"kind": "ExchangeStaging", "phase": 0}},
      {"tensor": 1, "tile": 1, "address": 327744, "size": 128, "live_from": 0, "live_until": 1,
       "kind": {"kind": "ExchangeStaging", "phase": 0}},
      {"tensor": 2, "tile": 1, "address": 360448, "size": 64, "live_from": 1, "live_until": 2, "kind": {"kind": "Home"}}]
  })j");
  const json document = run_json({"lower", "schedule.json", "--json", "out.json"}, "out.json");
  EXPECT_TRUE(document["graph"].is_null());

  // The single exchange phase of the schedule gives a single lowered exchange.
  ASSERT_EQ(document["lowered_exchanges"].size(), 1U);
  const json& phase = document["lowered_exchanges"][0];
  // All three transfers share one exchange phase and are lowered into a single launch.
  EXPECT_EQ(phase["cost"]["launches"], 1);
  // The payload is counted in 32-bit words: 64 bytes of tensor 0 are 16 words, and 128 bytes of
  // tensor 1 are 32 words. Tensor 0 reaches tiles 1 and 2 but is counted once in the expected
  // total of 48.
  EXPECT_EQ(phase["cost"]["payload_words"], 16 + 32);
  ASSERT_EQ(phase["epochs"].size(), 1U);
  EXPECT_EQ(phase["epochs"][0]["groups"].size(), 2U);
  std::vector<std::string> rows;
  // tile_rows is a JSON object keyed by tile number as a string, and its items come back in key
  // order. Every tile 0 to 3 must have a row, including tile 0, which only sends, and tile 2,
  // which only receives.
  for (const auto& [tile, row] : phase["epochs"][0]["tile_rows"].items()) rows.push_back(tile);
  EXPECT_EQ(rows, (std::vector<std::string>{"0", "1", "2", "3"}));

  ASSERT_EQ(document["tile_programs"].size(), 4U);
  // Tile 1 has two steps. The second is its compute, which reads its inputs from the staging
  // addresses 0x50000 (327680) and 0x50040 (327744), where tensors 0 and 1 were placed. Its output
  // goes to tensor 2's home at 0x58000 (360448).
  const json& tile1 = document["tile_programs"][1]["steps"];
  ASSERT_EQ(tile1.size(), 2U);
  EXPECT_EQ(tile1[1],
            json::parse(R"j({"kind":"Compute","op":0,"input_addresses":[327680,327744],"output_address":360448,
      "specialization":{"operation":"add","shape":[4,4],"worker_count":1,"role":"tail","alignment":16}})j"));

  ASSERT_EQ(document["tile_commands"].size(), 4U);
  // Tile 1's command list is pinned word for word: four commands of eight 32-bit words each.
  EXPECT_EQ(document["tile_commands"][1],
            json::parse("[[1,0,0,1,0,64,0,0],[1,0,3,1,1,128,0,0],[2,1,0,2,2,0,1,0],[255,0,0,0,0,0,0,0]]"));
}

TEST_F(Tessalc, CommandFilesHoldEachTilesLittleEndianCommands) {
  // --commands writes one binary file per tile. The JSON document of the same run supplies the
  // expected words.
  const json document = run_json({"compile", "--encoder", "--json", "out.json", "--commands", "commands"}, "out.json");
  const json& tiles = document["tile_commands"];
  ASSERT_EQ(tiles.size(), 64U);
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    const std::string bytes = read_text(path("commands") / ("tile-" + std::to_string(tile) + ".bin"));
    // Each command takes 32 bytes, eight 32-bit words.
    ASSERT_EQ(bytes.size(), tiles[tile].size() * 32) << tile;
    for (std::size_t word = 0; word < bytes.size() / 4; ++word) {
      std::uint32_t value = 0;
      // Rebuilds each word from byte 3 down to byte 0, so byte 0 of the file is the least
      // significant: the files are little-endian whatever the host. The word index divided by 8
      // gives the command, and the remainder gives the field within it.
      for (int byte = 3; byte >= 0; --byte) value = (value << 8) | static_cast<unsigned char>(bytes[word * 4 + byte]);
      ASSERT_EQ(value, tiles[tile][word / 8][word % 8].get<std::uint32_t>()) << "tile " << tile << " word " << word;
    }
  }
}

TEST_F(Tessalc, ReferenceChecksumAndOutputs) {
  const std::vector<std::string> config = {"reference", "--sequence",     "4", "--hidden", "8", "--heads",
                                           "2",         "--feed-forward", "16"};
  std::vector<std::string> ramp = config;
  ramp.insert(ramp.end(), {"--input", "ramp", "--output", "ramp.bin"});
  const Outcome result = run(ramp);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto at = result.out.find("checksum:");
  ASSERT_NE(at, std::string::npos) << result.out;
  // Reads the number that follows the 9 characters of "checksum:". std::stof skips the leading
  // spaces.
  const float checksum = std::stof(result.out.substr(at + 9));
  // The checksum of the ramp input at these sizes, allowing 0.0001 for rounding.
  EXPECT_LT(std::fabs(checksum - 107.46423F), 0.0001F) << result.out;
  EXPECT_NE(result.out.find("first values:"), std::string::npos) << result.out;
  // The output holds sequence × hidden = 4 × 8 = 32 floats, which is 128 bytes.
  EXPECT_EQ(read_text(path("ramp.bin")).size(), 32U * 4U);

  // The same ramp read from a file of little-endian f32 gives the same outputs.
  std::string input;
  for (int index = 0; index < 32; ++index) {
    // Rebuilds the ramp as (index − 9) / 16 for index 0 to 31, so index 0 gives −0.5625 and index
    // 9 gives 0. Each float's bits are written least significant byte first.
    const auto word = std::bit_cast<std::uint32_t>((static_cast<float>(index) - 9.0F) / 16.0F);
    for (int byte = 0; byte < 4; ++byte) input += static_cast<char>((word >> (8 * byte)) & 0xFF);
  }
  write_text(path("input.bin"), input);
  std::vector<std::string> from_file = config;
  from_file.insert(from_file.end(), {"--input", "input.bin", "--output", "file.bin"});
  const Outcome again = run(from_file);
  ASSERT_EQ(again.status, 0) << again.err;
  // Identical output files show that the file input gives the same 32 values as the built-in ramp.
  EXPECT_EQ(read_text(path("file.bin")), read_text(path("ramp.bin")));

  // An input file of the wrong size is an input error.
  write_text(path("short.bin"), input.substr(4));
  std::vector<std::string> short_input = config;
  short_input.insert(short_input.end(), {"--input", "short.bin"});
  const Outcome rejected = run(short_input);
  EXPECT_EQ(rejected.status, 2);
  // The message gives the size received, the size required, and how that size is formed.
  EXPECT_EQ(rejected.err,
            "tessalc: short.bin: holds 124 bytes, expected 128 (sequence x hidden little-endian f32 values)\n");
}

// -v: one line per stage saying what it decided; -vv: every library event.
TEST_F(Tessalc, VerbosityLevels) {
  // Without -v, a successful run writes nothing to standard error.
  const Outcome quiet = run({"compile", "--encoder", "--json", "out.json"});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  // One line for each stage after encoder_graph, each with that stage's figures, matched exactly.
  // The JSON goes to a file, so standard output stays empty.
  const std::string stage_lines =
      "compile: 15 operations on 64 of 64 tiles, 17 phases (15 compute, 2 exchange), 388 allocations, "
      "peak 41984 bytes per tile\n"
      "lower_exchanges: 2 exchange phases, 2 launches, 2 slots, 664 estimated cycles\n"
      "lower_tile_programs: 64 tile programs, 288 steps\n"
      "tile_commands: 280 commands over 64 tiles\n";
  // -v and --verbose must be interchangeable.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"-v"}, {"--verbose"}}) {
    std::vector<std::string> arguments = flags;
    arguments.insert(arguments.end(), {"compile", "--encoder", "--json", "out.json"});
    const Outcome verbose = run(arguments);
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "");
    EXPECT_EQ(verbose.err, stage_lines);
  }
  // A lowered schedule has no compile stage.
  const Outcome lowered = run({"-v", "lower", "out.json", "--json", "lowered.json"});
  ASSERT_EQ(lowered.status, 0) << lowered.err;
  // lower starts from the schedule in out.json, so its lines are the stage lines from
  // lower_exchanges onwards, with the same figures as the compile.
  EXPECT_EQ(lowered.err, stage_lines.substr(stage_lines.find("lower_exchanges")));

  // Three layers on 256 tiles: still a line per stage, where the events are
  // a line per multicast.
  const Outcome stack = run({"-v", "compile", "--encoder", "--layers", "3", "--tiles", "256", "--json", "stack.json"});
  ASSERT_EQ(stack.status, 0) << stack.err;
  // Four stage lines (compile, lower_exchanges, lower_tile_programs and tile_commands), however
  // many multicasts the larger stack assembles.
  EXPECT_EQ(line_count(stack.err), 4U) << stack.err;

  // -vv and a repeated -v must select the same detailed level.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"-vv"}, {"-v", "-v"}}) {
    std::vector<std::string> arguments = flags;
    arguments.insert(arguments.end(), {"compile", "--encoder", "--json", "out.json"});
    const Outcome detailed = run(arguments);
    ASSERT_EQ(detailed.status, 0) << detailed.err;
    // At this level, library log events reach standard error with their level and target,
    // including DEBUG events from the exchange lowering.
    for (const std::string expected : {"INFO tessal_compiler: compiling graph operations=15 tensors=22 tiles=64\n",
                                       "INFO tessal_compiler: graph compilation completed phases=17 allocations=388 "
                                       "peak_bytes=41984\n",
                                       "INFO tessal_compiler: lowered per-tile programs tiles=64\n",
                                       "DEBUG tessal_exchange: assembled multicast exchange"}) {
      // flags.size() tells the "-vv" pass (1) apart from the "-v -v" pass (2) in a failure
      // message.
      EXPECT_NE(detailed.err.find(expected), std::string::npos) << flags.size() << ": " << expected;
    }
  }
}

// A failure: its exit status, a fragment of its one line on standard error,
// and no output files.
struct BadRun {
  // A label used only in failure messages; it is not passed to tessalc.
  std::string name;
  std::vector<std::string> arguments;
  int status;
  // A fragment that must appear inside the single error line, not the whole line.
  std::string message;
};

// Checks the form of a refusal: the expected status, exactly one line on standard error starting
// with "tessalc: " and containing the fragment, and nothing on standard output.
void expect_rejected(const Outcome& result, const BadRun& bad) {
  EXPECT_EQ(result.status, bad.status) << bad.name << ": " << result.err;
  EXPECT_EQ(line_count(result.err), 1U) << bad.name << ": " << result.err;
  EXPECT_TRUE(result.err.starts_with("tessalc: ")) << bad.name << ": " << result.err;
  EXPECT_NE(result.err.find(bad.message), std::string::npos) << bad.name << ": " << result.err;
  EXPECT_EQ(result.out, "") << bad.name;
}

TEST_F(Tessalc, UsageErrors) {
  // Numbers are read only as unsigned decimal or 0x hexadecimal, so signs, empty values and "0x"
  // without digits are refused. Limits follow the field widths: 65535 for the 16-bit tile count
  // and 4294967295 for 32-bit addresses. 0x100000000 squared is 2^64 elements, which overflows a
  // 64-bit size. The window cases keep staging inside 0x50000..0x58000 and home below 0xe0000,
  // with no overlap.
  const std::vector<BadRun> cases = {
      {"tile count beyond 16 bits",
       {"compile", "--encoder", "--tiles", "65536", "--json", "out.json"},
       2,
       "--tiles: '65536' is out of range (at most 65535)"},
      {"address beyond 32 bits",
       {"compile", "--encoder", "--data-limit", "0x100000000", "--json", "out.json"},
       2,
       "--data-limit: '0x100000000' is out of range (at most 4294967295)"},
      {"not a number",
       {"compile", "--encoder", "--tiles", "abc", "--json", "out.json"},
       2,
       "--tiles: 'abc' is not a number (decimal or 0x hexadecimal)"},
      {"signed number",
       {"compile", "--encoder", "--exchange-base", "-1", "--json", "out.json"},
       2,
       "--exchange-base: '-1' is not a number"},
      {"plus sign",
       {"compile", "--encoder", "--tiles", "+5", "--json", "out.json"},
       2,
       "--tiles: '+5' is not a number (decimal or 0x hexadecimal)"},
      {"empty hexadecimal",
       {"compile", "--encoder", "--data-base", "0x", "--json", "out.json"},
       2,
       "--data-base: '0x' is not a number"},
      {"encoder dimension beyond 64 bits",
       {"compile", "--encoder", "--hidden", "18446744073709551616"},
       2,
       "--hidden: '18446744073709551616' is out of range"},
      {"empty value",
       {"compile", "--encoder", "--tiles", "", "--json", "out.json"},
       2,
       "--tiles: an empty value is not allowed"},
      {"no layers",
       {"compile", "--encoder", "--layers", "0", "--json", "out.json"},
       2,
       "--layers: '0' is out of range"},
      {"encoder sizes past 64 bits",
       {"compile", "--encoder", "--sequence", "0x100000000", "--hidden", "0x100000000"},
       2,
       "encoder dimensions too large: the size of tensor \"input\""},
      {"no graph", {"compile", "--json", "out.json"}, 2, "compile: give a graph file or --encoder"},
      {"two graphs",
       {"compile", "graph.json", "--encoder", "--json", "out.json"},
       2,
       "compile: give either a graph file or --encoder, not both"},
      {"encoder option without encoder", {"compile", "graph.json", "--heads", "2"}, 2, "--heads requires --encoder"},
      {"commands to standard output", {"compile", "--encoder", "--commands", "-"}, 2, "--commands: give a directory"},
      {"unknown command", {"link", "graph.json"}, 2, "unknown command 'link'"},
      // The option is what is wrong, not its value read as a command.
      {"option before the command", {"--tiles", "4", "compile", "--encoder", "--json", "out.json"}, 2, "--tiles"},
      {"unknown option", {"compile", "--encoder", "--fast"}, 2,
       "unknown option --fast (see tessalc compile --help)"},
      {"unknown option with a value", {"compile", "--encoder", "--fast=1"}, 2, "unknown option --fast (see"},
      {"unknown option before the command", {"--bogus"}, 2, "unknown option --bogus ("},
      {"extra argument", {"compile", "a.json", "b.json"}, 2, "unexpected argument 'b.json'"},
      {"no command", {}, 2, "give a command: compile, import, lower, run or reference"},
      {"no tiles", {"compile", "--encoder", "--tiles", "0", "--json", "out.json"}, 2,
       "--tiles 0: give at least 1 tile"},
      {"more tiles than the board", {"compile", "--encoder", "--tiles", "2000", "--json", "out.json"}, 2,
       "--tiles 2000: the board has 1472 tiles"},
      {"home window past the SRAM", {"compile", "--encoder", "--data-limit", "0x200000", "--json", "out.json"}, 2,
       "--data-limit 0x200000: past the end of a tile's SRAM at 0xe0000"},
      {"home window reversed",
       {"compile", "--encoder", "--data-base", "0x60000", "--data-limit", "0x58000", "--json", "out.json"},
       2,
       "--data-base 0x60000 --data-limit 0x58000: the home window must end after it starts"},
      {"empty staging window",
       {"compile", "--encoder", "--exchange-base", "0x54000", "--exchange-limit", "0x54000"},
       2,
       "--exchange-base 0x54000 --exchange-limit 0x54000: the staging window must end after it starts"},
      {"windows overlapping",
       {"compile", "--encoder", "--exchange-limit", "0x58000", "--data-base", "0x57000"},
       2,
       "--exchange-limit 0x58000 --data-base 0x57000: the windows overlap"},
      {"staging window below the receive window",
       {"compile", "--encoder", "--exchange-base", "0x4ffff"},
       2,
       "--exchange-base 0x4ffff: the staging window starts at 0x50000 or above"},
      {"staging window past the receive window",
       {"compile", "--encoder", "--exchange-limit", "0x58001", "--data-base", "0x58004"},
       2,
       "--exchange-limit 0x58001: the staging window ends at 0x58000 or below"},
      {"windows of a lowered schedule", {"lower", "absent.json", "--report", "r.html", "--data-limit", "0xe0001"}, 2,
       "--data-limit 0xe0001: past the end of a tile's SRAM"},
      {"heads that do not divide the width", {"compile", "--encoder", "--heads", "3"}, 2,
       "--heads 3 does not divide --hidden 64"},
      {"no sequence", {"compile", "--encoder", "--sequence", "0"}, 2,
       "--sequence 0: the encoder needs at least 1 token row"},
      {"no feed-forward width", {"compile", "--encoder", "--feed-forward", "0"}, 2,
       "--feed-forward 0: the encoder needs at least a width of 1"},
      {"schedule file missing", {"lower"}, 2, "schedule is required"},
      {"two outputs to standard output",
       {"compile", "--encoder", "--json", "-", "--report", "-"},
       2,
       "--json and --report cannot both write to standard output"},
      // A schedule's windows serve its report only.
      {"windows of a lowered schedule without a report",
       {"lower", "absent.json", "--data-base", "0x58000", "--json", "out.json"},
       2,
       "--data-base requires --report"},
  };
  // No refusal may leave an out.json behind, although most cases name it as their output. The
  // cases naming absent.json expect an option error rather than a missing-file error, so options
  // are checked before the schedule file is read.
  for (const BadRun& bad : cases) {
    expect_rejected(run(bad.arguments), bad);
    EXPECT_FALSE(fs::exists(path("out.json"))) << bad.name;
  }
}

// Leading zeros are decimal, never octal; hexadecimal needs its 0x.
TEST_F(Tessalc, NumbersAreDecimalOrHexadecimal) {
  // "010" must mean ten, not eight. "0x0a" and "0X0A" show that both cases of the prefix and of
  // the hex digits are read.
  for (const std::string tiles : {"010", "10", "0x0a", "0X0A"}) {
    const Outcome result = run({"compile", "--encoder", "--tiles", tiles});
    ASSERT_EQ(result.status, 0) << tiles << ": " << result.err;
    EXPECT_NE(result.out.find("tiles:          10\n"), std::string::npos) << tiles << ":\n" << result.out;
  }
}

// A repeated option takes its last value; only the last output is written.
TEST_F(Tessalc, TheLastOfARepeatedOptionWins) {
  // Both options are repeated: --tiles 4 then 0x0a, and --json first.json then last.json.
  const Outcome result =
      run({"compile", "--encoder", "--tiles", "4", "--tiles", "0x0a", "--json", "first.json", "--json", "last.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The earlier --json value is dropped entirely; it is neither written nor replaced later.
  EXPECT_FALSE(fs::exists(path("first.json")));
  EXPECT_EQ(json::parse(read_text(path("last.json")))["schedule"]["tile_count"], 10);
  // A value that is no number is refused wherever it stands.
  expect_rejected(run({"compile", "--encoder", "--tiles", "abc", "--tiles", "4"}),
                  {"refused first value", {}, 2, "--tiles: 'abc' is not a number"});
}

// Every output path is checked before anything is written: a run refused for
// one output leaves every other one as it was.
TEST_F(Tessalc, OutputPathsAreCheckedBeforeAnythingIsWritten) {
  // A file and a directory that the cases aim outputs at.
  write_text(path("file.txt"), "a file");
  fs::create_directories(path("folder"));
  // Where a path cannot be created or opened, the message carries the system error text, such as
  // "No such file or directory". The "json to a directory" case names a schedule file that does
  // not exist, so the output check must come before the input is read.
  const std::vector<BadRun> cases = {
      {"commands to a device",
       {"compile", "--encoder", "--json", "out.json", "--commands", "/dev/null"},
       2,
       "--commands: /dev/null is not a directory"},
      {"commands to a file",
       {"compile", "--encoder", "--json", "out.json", "--commands", "file.txt"},
       2,
       "--commands: file.txt is not a directory"},
      {"commands under a file",
       {"compile", "--encoder", "--json", "out.json", "--commands", "file.txt/commands"},
       2,
       "--commands: cannot create directory file.txt/commands: Not a directory"},
      {"json in a missing directory",
       {"compile", "--encoder", "--commands", "commands", "--json", "absent/out.json"},
       2,
       "--json: cannot write absent/out.json: No such file or directory"},
      {"json to a directory",
       {"lower", "absent.json", "--commands", "commands", "--json", "folder"},
       2,
       "--json: cannot write folder: it is a directory"},
      {"report to a directory",
       {"compile", "--encoder", "--json", "out.json", "--report", "folder"},
       2,
       "--report: cannot write folder: it is a directory"},
      {"trace in a missing directory",
       {"compile", "--encoder", "--json", "out.json", "--trace", "absent/trace.json"},
       2,
       "--trace: cannot write absent/trace.json: No such file or directory"},
      {"reference output in a missing directory",
       {"reference", "--output", "absent/out.bin"},
       2,
       "--output: cannot write absent/out.bin: No such file or directory"},
  };
  for (const BadRun& bad : cases) {
    // out.json is reset before each case, so the check below shows that a refused run did not
    // overwrite it, even when a different output is the one at fault.
    write_text(path("out.json"), "old");
    expect_rejected(run(bad.arguments), bad);
    EXPECT_EQ(read_text(path("out.json")), "old") << bad.name;
    // No refused run leaves a commands directory, including the cases whose --commands names it.
    EXPECT_FALSE(fs::exists(path("commands"))) << bad.name;
    EXPECT_EQ(read_text(path("file.txt")), "a file") << bad.name;
  }
}

// Dimensions whose weights and activations would exceed the stated bound are
// refused before anything is allocated.
TEST_F(Tessalc, ReferenceRefusesDimensionsBeyondItsBound) {
  // Each set of sizes pushes the weights and activations past 256 MiB. The first uses
  // 18446744073709551615, the largest 64-bit value, and must still get the bound message.
  const std::vector<std::vector<std::string>> cases = {
      {"--feed-forward", "18446744073709551615"},
      {"--hidden", "16384"},
      {"--sequence", "1", "--hidden", "65536", "--heads", "1"},
      {"--sequence", "8193", "--hidden", "1", "--heads", "1", "--feed-forward", "1"},
  };
  for (const std::vector<std::string>& dimensions : cases) {
    std::vector<std::string> arguments = {"reference"};
    arguments.insert(arguments.end(), dimensions.begin(), dimensions.end());
    // The first option and its value label the case, as in "--hidden 16384".
    const std::string name = dimensions[0] + " " + dimensions[1];
    const Outcome result = run(arguments);
    // The message names the sizes from "sequence " onwards and states the 256 MiB bound checked
    // below.
    expect_rejected(result, {name, {}, 2, "tessalc: reference: the weights and activations of sequence "});
    EXPECT_NE(result.err.find("exceed 256 MiB"), std::string::npos) << name;
  }
  // The bound is stated where the options are listed.
  const Outcome help = run({"reference", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("at most 256 MiB"), std::string::npos) << help.out;
}

TEST_F(Tessalc, UnreadableAndMalformedFiles) {
  // A JSON text cut off inside the tensors array, and a valid JSON value that is an array rather
  // than an object.
  write_text(path("broken.json"), "{\"tensors\": [");
  write_text(path("list.json"), "[1, 2]");
  fs::create_directories(path("folder"));
  // The broken text is 13 characters long, so the parser reports column 14, just past its end.
  const std::vector<BadRun> cases = {
      {"missing file",
       {"compile", "absent.json", "--json", "out.json"},
       2,
       "cannot read absent.json: No such file or directory"},
      {"directory", {"lower", "folder", "--json", "out.json"}, 2, "cannot read folder: it is a directory"},
      {"invalid JSON",
       {"compile", "broken.json", "--json", "out.json"},
       2,
       "broken.json: invalid JSON: parse error at line 1, column 14"},
      {"no object",
       {"lower", "list.json", "--json", "out.json"},
       2,
       "list.json: expected a schedule object or a whole document, found array"},
      {"reference input missing",
       {"reference", "--input", "absent.bin", "--output", "out.json"},
       2,
       "cannot read absent.bin"},
  };
  for (const BadRun& bad : cases) {
    expect_rejected(run(bad.arguments), bad);
    EXPECT_FALSE(fs::exists(path("out.json"))) << bad.name;
  }
}

// Each bad graph file is the encoder graph with one change; the message names the JSON path.
TEST_F(Tessalc, BadGraphFilesNameTheJsonPath) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
  };
  // Each change breaks one thing, and the message gives its JSON path with array indices. Tensor
  // 22 is out of range because the encoder graph has 22 tensors, with ids 0 to 21.
  const std::vector<Case> cases = {
      {"missing field", [](json& g) { g["ops"][3].erase("inputs"); }, "graph.json: ops[3].inputs: missing field"},
      {"mistyped field", [](json& g) { g["tensors"][5]["shape"] = "[64, 256]"; },
       "graph.json: tensors[5].shape: expected an array, found string"},
      {"unknown kind", [](json& g) { g["ops"][0]["kind"]["kind"] = "RmsNorm"; },
       "graph.json: ops[0].kind.kind: unknown operation kind \"RmsNorm\""},
      {"id out of range", [](json& g) { g["ops"][3]["inputs"][1] = 99; },
       "graph.json: ops[3].inputs[1]: tensor 99 does not exist"},
      {"output out of range", [](json& g) { g["outputs"][0] = 22; },
       "graph.json: outputs[0]: tensor 22 does not exist"},
      {"element count overflow",
       [](json& g) {
         // 2^40 × 2^40 is 2^80 elements, beyond 64 bits even before multiplying by 4 bytes.
         g["tensors"][1]["shape"] = {1ULL << 40, 1ULL << 40};
       },
       "graph.json: tensors[1].shape: the size of [1099511627776, 1099511627776] (elements x 4 bytes) overflows 64 "
       "bits"},
  };
  // The graph is fetched once, and each case changes its own copy, so the changes never
  // accumulate.
  const json graph = encoder_graph_json();
  for (const Case& c : cases) {
    json changed = graph;
    c.change(changed);
    write_text(path("graph.json"), changed.dump());
    // --commands is given so that the check below shows a rejected graph also writes no command
    // files.
    expect_rejected(run({"compile", "graph.json", "--json", "out.json", "--commands", "commands"}),
                    {c.name, {}, 2, c.message});
    EXPECT_FALSE(fs::exists(path("out.json"))) << c.name;
    EXPECT_FALSE(fs::exists(path("commands"))) << c.name;
  }
}

// Names and tokens from a file are echoed escaped: the error stays one line
// and no control character or stray byte reaches the terminal.
TEST_F(Tessalc, ErrorsEscapeWhatIsNotPrintable) {
  struct Case {
    std::string name;
    // Builds the file text from the encoder graph. The first case ignores the graph and writes raw
    // bytes.
    std::function<std::string(json)> file;  // from the encoder graph
    std::string message;
  };
  const std::vector<Case> cases = {
      {"byte that is no UTF-8",
       [](const json&) { return std::string("{\"tensors\": [{\"id\": 0, \"name\": \"a\xff\"}]}"); },
       "graph.json: invalid JSON: parse error at line 1, column 34: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"a\\xff'"},
      {"control characters in a name",
       [](json g) {
         g["tensors"][8]["name"] = "q\u001b[2J\n\u0085";
         return g.dump();
       },
       "graph.json: tensors[8].name: \"q\\u001b[2J\\n\\u0085\" differs from its producer's name \"q\""},
      {"control characters in a kind",
       [](json g) {
         g["ops"][0]["kind"]["kind"] = "Mat\rMul\u007f";
         return g.dump();
       },
       "graph.json: ops[0].kind.kind: unknown operation kind \"Mat\\rMul\\u007f\""},
  };
  const json graph = encoder_graph_json();
  for (const Case& c : cases) {
    write_text(path("graph.json"), c.file(graph));
    const Outcome result = run({"compile", "graph.json"});
    expect_rejected(result, {c.name, {}, 2, c.message});
    // Every byte except the final newline must be printable ASCII, 0x20 to 0x7e.
    const bool printable = std::all_of(result.err.begin(), result.err.end() - 1, [](char byte) {
      return byte >= 0x20 && byte < 0x7F;
    });
    EXPECT_TRUE(printable) << c.name << ": " << result.err;
  }
}

TEST_F(Tessalc, BadScheduleFilesNameTheJsonPath) {
  // The default schedule is taken from a compile, and then one field is changed.
  json schedule = run_json({"compile", "--encoder", "--json", "encoder.json"}, "encoder.json")["schedule"];
  // 70000 is past 65535, the largest value of the 16-bit tile field.
  schedule["phases"][7]["transfers"][0]["destination_tile"] = 70000;
  write_text(path("schedule.json"), schedule.dump());
  expect_rejected(
      run({"lower", "schedule.json", "--json", "out.json"}),
      {"tile out of range",
       {},
       2,
       "schedule.json: phases[7].transfers[0].destination_tile: 70000 does not fit an unsigned 16-bit value"});
  EXPECT_FALSE(fs::exists(path("out.json")));
}

// Values that fit their types reach the compiler; what it rejects is a compile
// failure with exit status 1 and the error document in place of the result.
TEST_F(Tessalc, CompilerRejectionsGiveTheErrorDocument) {
  json graph = encoder_graph_json();
  // A sequence of no tokens: every shape stays consistent, but the tensors hold nothing.
  for (json& tensor : graph["tensors"]) {
    // Every extent of 32, the default sequence length as the report title below shows, becomes 0,
    // and other extents are kept. The file still parses and its shapes stay consistent, so the
    // compiler itself has to refuse it.
    for (json& extent : tensor["shape"]) extent = extent == 32 ? 0 : extent.get<int>();
  }
  write_text(path("zero.json"), graph.dump());
  json schedule = run_json({"compile", "--encoder", "--json", "encoder.json"}, "encoder.json")["schedule"];
  // 6 bytes is not a whole number of 4-byte words. lower_exchanges refuses it and names tensor 13.
  schedule["phases"][7]["transfers"][0]["bytes"] = 6;
  write_text(path("uneven.json"), schedule.dump());

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    json error;
  };
  const std::vector<Case> cases = {
      {"zero extent",
       {"compile", "zero.json"},
       {{"stage", "compile"},
        {"kind", "Graph"},
        {"message", "invalid tensor input"},
        {"debug", "Graph(\"invalid tensor input\")"}}},
      {"transfer of no whole words",
       {"lower", "uneven.json"},
       {{"stage", "lower_exchanges"},
        {"kind", "Graph"},
        {"message", "tensor 13 exchange size is not whole words"},
        {"debug", "Graph(\"tensor 13 exchange size is not whole words\")"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // Every case also asks for commands, so the test can show they are not written on failure.
    arguments.insert(arguments.end(), {"--json", "out.json", "--commands", "commands"});
    const Outcome result = run(arguments);
    // A compiler rejection exits with 1, not the 2 used for refused input. Standard error carries
    // the stage and the error's debug form.
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.err;
    EXPECT_EQ(result.err, "tessalc: " + c.error["stage"].get<std::string>() +
                              " failed: " + c.error["debug"].get<std::string>() + "\n")
        << c.name;
    // out.json holds only {"error": ...} in place of the result.
    EXPECT_EQ(json::parse(read_text(path("out.json"))), (json{{"error", c.error}})) << c.name;
    EXPECT_FALSE(fs::exists(path("commands"))) << c.name;
    // Removed so that the next case starts with no out.json.
    fs::remove(path("out.json"));
  }
}

TEST_F(Tessalc, FailedWritesLeaveNoFileBehind) {
  fs::create_directories(path("taken"));
  // Writing the JSON to an existing directory fails with status 2.
  const Outcome result = run({"compile", "--encoder", "--json", "taken"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("cannot write taken"), std::string::npos) << result.err;
  std::vector<fs::path> left;
  // After the failure the directory holds only "taken", so no temporary or partial file remains
  // beside it.
  for (const auto& entry : fs::directory_iterator(directory_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"taken"});
}

TEST_F(Tessalc, WritesThroughSymbolicLinksToTheirTargets) {
  fs::create_directories(path("sub"));
  write_text(path("old.json"), "old");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it points at
    std::string written;
  };
  const std::vector<Case> cases = {
      {"to an existing file", {{"existing.json", "old.json"}}, "old.json"},
      {"dangling", {{"dangling.json", "sub/new.json"}}, "sub/new.json"},
      {"chain ending dangling", {{"chain.json", "sub/link.json"}, {"sub/link.json", "last.json"}}, "sub/last.json"},
  };
  for (const Case& c : cases) {
    // Link targets are relative to the link's own directory. sub/link.json pointing at last.json
    // therefore resolves to sub/last.json, which is where the chain case expects the document.
    for (const auto& [link, target] : c.links) fs::create_symlink(target, path(link));
    const Outcome result = run({"compile", "--encoder", "--json", c.links.front().first});
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
    for (const auto& [link, target] : c.links) {
      // The links must survive as links: the document goes to the final target, not in place of
      // the link.
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path(link)))) << c.name << ": " << link;
    }
    EXPECT_EQ(json::parse(read_text(path(c.written)))["schedule"]["tile_count"], 64) << c.name;
  }
}

// The data block of a report page.
json report_data(const std::string& page) {
  // The report page embeds its data in a JSON script block with this id.
  const std::string open = R"(<script type="application/json" id="report-data">)";
  const std::size_t begin = page.find(open);
  // A page without the block yields a null json, so the field checks fail instead of the parse
  // throwing.
  if (begin == std::string::npos) return json();
  const std::size_t end = page.find("</script>", begin);
  // Parses only the text between the opening tag and the next closing script tag.
  return json::parse(page.substr(begin + open.size(), end - begin - open.size()));
}

TEST_F(Tessalc, VersionComesFromTheProject) {
  const Outcome result = run({"--version"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The printed version must equal the compiler library's version constant, followed by one
  // newline.
  EXPECT_EQ(result.out, "tessalc " + std::string(tessal_compiler::version) + "\n");
}

TEST_F(Tessalc, ReportAndTraceOfACompiledAndOfALoweredSchedule) {
  Outcome result = run({"compile", "--encoder", "--json", "encoder.json", "--report", "report.html", "--trace",
                        "trace.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Both outputs go to files, so standard output stays empty.
  EXPECT_EQ(result.out, "");
  json data = report_data(read_text(path("report.html")));
  // The title is built from the default encoder's options: sequence 32, hidden 64, heads 4,
  // feed-forward 256 and one layer.
  EXPECT_EQ(data["title"], "encoder, sequence 32, hidden 64, heads 4, feed_forward 256, 1 layer");
  // The command is echoed with the program name and every argument as given.
  EXPECT_EQ(data["command"],
            "tessalc compile --encoder --json encoder.json --report report.html --trace trace.json");
  EXPECT_EQ(data["graph"]["layers"], 1);
  EXPECT_EQ(data["memory"]["summary"]["peak"], 41984);
  // data["stages"]["name"] is an array of stage names in the order the stages ran.
  std::vector<std::string> stages = data["stages"]["name"];
  EXPECT_EQ(stages, (std::vector<std::string>{"encoder_graph", "compile", "lower_exchanges", "lower_tile_programs",
                                              "tile_commands"}));
  const json trace = json::parse(read_text(path("trace.json")));
  // The trace names its producer with the same version constant.
  EXPECT_EQ(trace["otherData"]["producer"], "tessal " + std::string(tessal_compiler::version));

  // The dump's schedule, lowered with its windows named; its graph is not read.
  result = run({"lower", "encoder.json", "--report", "lowered.html", "--data-limit", "0xe0000"});
  ASSERT_EQ(result.status, 0) << result.err;
  data = report_data(read_text(path("lowered.html")));
  // For a lowered schedule, the title is the file name and the graph section says that it came
  // from the schedule.
  EXPECT_EQ(data["title"], "encoder.json");
  EXPECT_EQ(data["graph"]["source"], "schedule");
  EXPECT_EQ(data["memory"]["summary"]["peak"], 41984);
  EXPECT_EQ(data["options"]["tile_count"], 64);
}

TEST_F(Tessalc, AReportThatCannotBeMadeLeavesNoFiles) {
  ASSERT_EQ(run({"compile", "--encoder", "--json", "encoder.json"}).status, 0);
  // The staging window is moved up to 0x51000. Tile 0's 41984-byte peak ends at 0x5a400, which is
  // 0x9400 = 37888 bytes above the new base, so the report cannot place that peak in either
  // window.
  const BadRun bad{"windows other than the schedule's",
                   {"lower", "encoder.json", "--json", "out.json", "--report", "report.html", "--exchange-base",
                    "0x51000"},
                   2,
                   "--report: cannot attribute peak_sram in the windows 0x51000..0x58000 and 0x58000..0xe0000: "
                   "peak_sram of tile 0 is 41984 bytes; its allocations end at 0x5a400, 37888 bytes above the "
                   "window base 0x51000"};
  expect_rejected(run(bad.arguments), bad);
  // Neither output exists, so the refusal comes before the JSON is written.
  EXPECT_FALSE(fs::exists(path("out.json")));
  EXPECT_FALSE(fs::exists(path("report.html")));
}

TEST_F(Tessalc, AFailedCompileStillWritesItsReportAndTrace) {
  // A data limit of 0x5a000 is too small for the default encoder, so the compile fails with status
  // 1.
  const Outcome result = run({"compile", "--encoder", "--data-limit", "0x5a000", "--report", "report.html", "--trace",
                              "trace.json"});
  EXPECT_EQ(result.status, 1) << result.err;
  const json data = report_data(read_text(path("report.html")));
  EXPECT_EQ(data["failure"]["stage"], "compile");
  EXPECT_EQ(data["failure"]["message"], "tile 0 exceeds data limit allocating q");
  // The report has no memory section, since the compile never finished.
  EXPECT_TRUE(data["memory"].is_null());
  const json trace = json::parse(read_text(path("trace.json")));
  std::vector<std::string> spans;
  for (const json& event : trace["traceEvents"]) {
    // "X" events are complete spans. Only the stages reached before the failure appear, followed
    // by the memory diagnosis.
    if (event["ph"] == "X") spans.push_back(event["name"]);
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"encoder_graph", "compile", "memory diagnosis"}));
}

// The encoder's default options with the limit of one window lowered.
tessal_compiler::CompilerOptions lowered_limit(const std::string& option, std::uint32_t limit) {
  // Starts from the library's default options and lowers exactly one limit. The test relies on
  // these options matching what tessalc uses when no window option is given.
  tessal_compiler::CompilerOptions options;
  (option == "--data-limit" ? options.data_limit : options.exchange_limit) = limit;
  return options;
}

// Lower-case hexadecimal with a 0x prefix, a form tessalc accepts. For example, 0x5a000 prints as
// "0x5a000".
std::string hex_text(std::uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

TEST_F(Tessalc, AnOutOfMemoryCompileIsDiagnosedAndItsHintCompiles) {
  struct Case {
    std::string name;
    std::string option;  // the window's limit, lowered until the encoder fails
    std::uint32_t limit;
    std::string error;  // compile's one-line error, unchanged
  };
  const std::vector<Case> cases = {
      {"home window", "--data-limit", 0x5a000, "tile 0 exceeds data limit allocating q"},
      {"staging window", "--exchange-limit", 0x50100, "tile 4 exceeds data limit allocating tensor 13 exchange staging"},
  };
  // The default encoder is built in-process so the test can compute the diagnosis tessalc should
  // print.
  const auto graph = tessal_compiler::encoder_graph(tessal_compiler::EncoderConfig{});
  ASSERT_TRUE(graph);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected diagnosis comes from the library with the same lowered limit, and it must
    // include a limit that fits.
    const auto expected = tessal_compiler::diagnose_memory(*graph, lowered_limit(c.option, c.limit));
    ASSERT_TRUE(expected);
    ASSERT_TRUE(expected->fitting_limit);

    const Outcome result = run({"compile", "--encoder", c.option, hex_text(c.limit), "--json", "error.json",
                                "--report", "report.html", "--commands", "commands"});
    EXPECT_EQ(result.status, 1) << result.err;
    // Standard error is exactly the one-line compile error followed by the diagnosis text.
    EXPECT_EQ(result.err, "tessalc: compile failed: Memory(\"" + c.error + "\")\n" +
                              tessal_compiler::memory_diagnosis_text(*expected));
    EXPECT_FALSE(fs::exists(path("commands")));

    // The error member as before, the diagnosis beside it, walked field by field.
    const json document = json::parse(read_text(path("error.json")));
    EXPECT_EQ(document["error"], (json{{"stage", "compile"},
                                       {"kind", "Memory"},
                                       {"message", c.error},
                                       {"debug", "Memory(\"" + c.error + "\")"}}));
    // The document holds just two members: the error and the diagnosis.
    EXPECT_EQ(document.size(), 2U);
    const json& diagnosis = document["diagnosis"];
    EXPECT_EQ(diagnosis["tile"], expected->tile);
    EXPECT_EQ(diagnosis["tensor"], expected->tensor.index);
    EXPECT_EQ(diagnosis["tensor_name"], expected->tensor_name);
    // The window is named after the limit that was lowered.
    EXPECT_EQ(diagnosis["window"], c.option == "--data-limit" ? "Home" : "Staging");
    EXPECT_EQ(diagnosis["window_limit"], c.limit);
    EXPECT_EQ(diagnosis["bytes_short"], expected->bytes_short);
    EXPECT_EQ(diagnosis["fitting_limit"], *expected->fitting_limit);
    EXPECT_EQ(diagnosis["fitting_limit_compiles"], expected->fitting_limit_compiles);
    ASSERT_EQ(diagnosis["live"].size(), expected->live.size());
    for (std::size_t i = 0; i < expected->live.size(); ++i) {
      EXPECT_EQ(diagnosis["live"][i]["name"], expected->live[i].name);
      EXPECT_EQ(diagnosis["live"][i]["address"], expected->live[i].address);
      // Each live allocation's kind is compared as Home or ExchangeStaging.
      EXPECT_EQ(diagnosis["live"][i]["kind"]["kind"], expected->live[i].kind.is_home() ? "Home" : "ExchangeStaging");
    }

    // The report's data block carries the same diagnosis for the page to draw.
    const json data = report_data(read_text(path("report.html")));
    EXPECT_EQ(data["failure"]["diagnosis"]["tile"], expected->tile);
    EXPECT_EQ(data["failure"]["diagnosis"]["fitting_limit"], *expected->fitting_limit);
    // In the report, the length of the live allocations' "size" array must equal the number of
    // live allocations.
    EXPECT_EQ(data["failure"]["diagnosis"]["live"]["size"].size(), expected->live.size());
    EXPECT_EQ(data["failure"]["diagnosis"]["text"], tessal_compiler::memory_diagnosis_text(*expected));

    // The hinted limit compiles, and one byte less does not.
    const Outcome hinted = run({"compile", "--encoder", c.option, hex_text(*expected->fitting_limit)});
    EXPECT_EQ(hinted.status, 0) << hinted.err;
    const Outcome tighter = run({"compile", "--encoder", c.option, hex_text(*expected->fitting_limit - 1)});
    EXPECT_EQ(tighter.status, 1) << tighter.out;
    // Removed so that the next case's checks read fresh files.
    for (const char* file : {"error.json", "report.html"}) fs::remove(path(file));
  }
}

TEST_F(Tessalc, TheDiagnosisEscapesNamesFromTheGraphFile) {
  json graph = encoder_graph_json();
  // The name carries ESC, which the diagnosis must print escaped.
  const std::string name = "q\u001b[2J";
  graph["tensors"][8]["name"] = name;
  // The producer operation is renamed too, because a tensor whose name differs from its producer's
  // is refused, as the escaping test above shows.
  graph["ops"][graph["tensors"][8]["producer"].get<std::size_t>()]["name"] = name;
  write_text(path("graph.json"), graph.dump());
  // This limit makes q fail to fit, as in the out-of-memory test, so the diagnosis names the
  // renamed tensor.
  const Outcome result = run({"compile", "graph.json", "--data-limit", "0x5a000"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("has no room in its home window for q\\u001b[2J (tensor 8)"), std::string::npos)
      << result.err;
  // The diagnosis runs over several lines, so newlines are allowed, and every other byte must be
  // printable ASCII.
  EXPECT_TRUE(std::all_of(result.err.begin(), result.err.end(),
                          [](char byte) { return byte == '\n' || (byte >= 0x20 && byte < 0x7F); }))
      << result.err;
}

}  // namespace
