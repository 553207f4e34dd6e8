// The JSON form of the records as written and read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_json/json_input.hpp"
#include "tessal_json/json_records.hpp"

namespace {

namespace tc = tessal_compiler;
using nlohmann::json;
using tessal_json::InputError;

// A value as written, as a tree to change or compare.
template <class T>
json written(const T& value) {
  // Parses the text json_text produces back into a tree, so tests can compare records by structure
  // or edit single members before reading them again; member order in the text is lost, since json
  // keeps object keys sorted.
  return json::parse(tessal_json::json_text(value));
}

// Builds an encoder stack of the given depth with the default config. A failed build records a
// failure through EXPECT_TRUE but still returns an empty Graph, so the calling test goes on and
// fails on its own comparison.
tc::Graph encoder(std::uint64_t layers) {
  auto graph = tc::encoder_stack_graph(tc::EncoderConfig{}, layers);
  EXPECT_TRUE(graph.has_value());
  return graph.value_or(tc::Graph{});
}

TEST(JsonRecords, GraphRoundTripsThroughTheBuilder) {
  // One layer and three layers, so both a single block and a repeated stack must survive writing
  // and reading.
  for (const std::uint64_t layers : {1, 3}) {
    const tc::Graph graph = encoder(layers);
    // read_graph rebuilds the graph from text alone; equality with the source needs every tensor,
    // operation and output to come back unchanged.
    const auto read = tessal_json::read_graph(tessal_json::json_text(graph));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, graph);
  }
}

TEST(JsonRecords, EveryOperationKindRoundTrips) {
  tc::Graph graph;
  // The one input every operation below reads.
  const tc::TensorId input = graph.input("input", {2, 3});
  const std::vector<tc::OpKind> kinds = {
      {tc::OpKind::MatMul{}},
      {tc::OpKind::Add{}},
      {tc::OpKind::Mul{}},
      {tc::OpKind::Reshape{{3, 2}}},
      {tc::OpKind::Transpose{{1, 0}}},
      {tc::OpKind::LayerNorm{1e-5F}},
      {tc::OpKind::Softmax{1}},
      {tc::OpKind::Gelu{}},
  };
  // Every operation reads the one input twice and declares shape {2, 3}, whatever its kind; only
  // the record form of each kind and its payload is under test, so payloads need not suit the
  // shapes.
  for (const tc::OpKind& kind : kinds) ASSERT_TRUE(graph.op("op", kind, {input, input}, {2, 3}).has_value());
  // Marking an output makes the outputs list non-empty, so that member is written and read as
  // well; tensor 3 is one of the results the eight operations create.
  ASSERT_TRUE(graph.mark_output(tc::TensorId{3}).has_value());

  const auto read = tessal_json::read_graph(tessal_json::json_text(graph));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, graph);
}

TEST(JsonRecords, EpsilonIsWrittenAsTheExactDoubleOfItsFloat) {
  // Worked number: the float 1e-5F, widened to double, has the exact value 9.999999747378752e-06,
  // and that is what is written rather than the shorter 1e-05. Reading it back and narrowing gives
  // the same float.
  const std::string text = tessal_json::json_text(tc::OpKind{tc::OpKind::LayerNorm{1e-5F}});
  EXPECT_EQ(text, R"j({"kind":"LayerNorm","epsilon":9.999999747378752e-06})j");
}

TEST(JsonRecords, ScheduleRoundTrips) {
  // A two-layer encoder compiled with default options; the read schedule must equal the compiled
  // one.
  const auto schedule = tc::compile(encoder(2), tc::CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const auto read = tessal_json::read_schedule(tessal_json::json_text(*schedule));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, *schedule);
}

TEST(JsonRecords, TaggedVariantsKeyedMapsAndSignedNumbers) {
  struct Case {
    std::string name;
    std::string written;
    std::string expected;
  };
  // peak_sram keys 2 and 12 pin numeric key order: std::map places 2 before 12, although as text
  // "12" sorts before "2".
  tc::Schedule schedule;
  schedule.tile_count = 12;
  schedule.peak_sram = {{2, 64}, {12, 128}};
  tc::LoweredExchangeEpoch epoch;
  // Tile rows keyed 0 and 10 follow the same numeric order. The three cost values appear in the
  // expected text as launches, estimated_cycles and payload_words.
  epoch.tile_rows = {{0, {1, 2}}, {10, {3}}};
  epoch.cost = {1, 40, 16};

  // Each case pairs actual written text with exact expected text, so member order, number form and
  // escaping are all pinned. Variants are objects holding a "kind" tag plus their payload members,
  // a Home allocation holds only the tag, and an absent producer is written as null.
  const std::vector<Case> cases = {
      {"staging allocation",
       tessal_json::json_text(tc::Allocation{tc::TensorId{3}, 4, 0x50000, 64, 7, 8,
                                             tc::AllocationKind{tc::AllocationKind::ExchangeStaging{7}}}),
       R"j({"tensor":3,"tile":4,"address":327680,"size":64,"live_from":7,"live_until":8,)j"
       R"j("kind":{"kind":"ExchangeStaging","phase":7}})j"},
      {"home allocation", tessal_json::json_text(tc::Allocation{}),
       R"j({"tensor":0,"tile":0,"address":0,"size":0,"live_from":0,"live_until":0,"kind":{"kind":"Home"}})j"},
      {"payload-free operation", tessal_json::json_text(tc::OpKind{tc::OpKind::MatMul{}}), R"j({"kind":"MatMul"})j"},
      {"exchange phase",
       tessal_json::json_text(tc::Phase{tc::Phase::Exchange{{tc::Transfer{tc::TensorId{13}, 1024, 0, 4}}}}),
       R"j({"kind":"Exchange","transfers":[{"tensor":13,"bytes":1024,"source_tile":0,"destination_tile":4}]})j"},
      {"tensor without producer",
       tessal_json::json_text(tc::Tensor{tc::TensorId{1}, "wq", {}, {64, 64}, tc::TensorKind::Weight, {}}),
       R"j({"id":1,"name":"wq","dtype":"F32","shape":[64,64],"kind":"Weight","producer":null})j"},
      {"peak sram keyed by decimal tile", tessal_json::json_text(schedule.peak_sram), R"j({"2":64,"12":128})j"},
      {"name that needs escaping",
       tessal_json::json_text(tc::Tensor{tc::TensorId{0}, "a\"b\\c\n", {}, {}, {}, tc::OpId{4}}),
       R"j({"id":0,"name":"a\"b\\c\n","dtype":"F32","shape":[],"kind":"Input","producer":4})j"},
      {"epoch", tessal_json::json_text(epoch),
       R"j({"groups":[],"tile_rows":{"0":[1,2],"10":[3]},"cost":{"launches":1,"estimated_cycles":40,"payload_words":16}})j"},
      {"compute step",
       tessal_json::json_text(
           tc::LoweredTileStep{tc::LoweredComputeCommand{tc::OpId{2}, {16, 32}, 48, {"add", {4}, 1, "tail", 16}}}),
       R"j({"kind":"Compute","op":2,"input_addresses":[16,32],"output_address":48,)j"
       R"j("specialization":{"operation":"add","shape":[4],"worker_count":1,"role":"tail","alignment":16}})j"},
      {"exchange step", tessal_json::json_text(tc::LoweredTileStep{tc::LoweredTileStep::Exchange{7, 0, {5, 6}}}),
       R"j({"kind":"Exchange","phase":7,"epoch":0,"row":[5,6]})j"},
      {"text-keyed map, keys escaped",
       tessal_json::json_text(std::map<std::string, std::uint64_t>{{"a\"b", 1}, {"", 2}, {"n\x01", 3}}),
       R"j({"":2,"a\"b":1,"n\u0001":3})j"},
      {"signed numbers",
       tessal_json::json_text(std::vector<std::int64_t>{-7, 0, std::numeric_limits<std::int64_t>::min()}),
       "[-7,0,-9223372036854775808]"},
  };
  // EXPECT rather than ASSERT, so one run reports every mismatching case, labelled by its name.
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(JsonRecords, ErrorDocumentCarriesStageKindMessageAndDebugText) {
  struct Case {
    tc::CompileError error;
    std::string expected;
  };
  // Each error becomes stage, kind, message and debug. For an exchange error the message is the
  // inner error's debug text, while debug wraps that once more in Exchange(...).
  const std::vector<Case> cases = {
      {tc::CompileError::graph("invalid compiler options"),
       R"j({"error":{"stage":"compile","kind":"Graph","message":"invalid compiler options",)j"
       R"j("debug":"Graph(\"invalid compiler options\")"}})j"},
      {tc::CompileError(tessal_exchange::ExchangeError::schedule("multicast start cycle")),
       R"j({"error":{"stage":"compile","kind":"Exchange","message":"Schedule(\"multicast start cycle\")",)j"
       R"j("debug":"Exchange(Schedule(\"multicast start cycle\"))"}})j"},
      {tc::CompileError(tessal_exchange::ExchangeError::tile(1472)),
       R"j({"error":{"stage":"compile","kind":"Exchange","message":"Tile(1472)","debug":"Exchange(Tile(1472))"}})j"},
  };
  // dump() without indentation gives compact text, so the expected strings must match byte for
  // byte.
  for (const Case& c : cases) EXPECT_EQ(tessal_json::error_document("compile", c.error).dump(), c.expected);
}

// The streamed document holds the same values as the record-by-record form.
TEST(JsonRecords, StreamedDocumentMatchesTheRecords) {
  // A one-layer encoder compiled once, then lowered in every form the whole document carries.
  const tc::Graph graph = encoder(1);
  const auto schedule = tc::compile(graph, tc::CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const tessal_exchange::Topology topology = tessal_exchange::Topology::m917();
  // Both lowerings take the same topology, so the lowered exchanges and tile programs describe one
  // machine.
  const auto lowered = schedule->lower_exchanges(topology);
  const auto programs = schedule->lower_tile_programs(topology);
  ASSERT_TRUE(lowered.has_value() && programs.has_value());
  std::vector<std::vector<tc::EncodedTileCommand>> commands;
  // Collects the encoded commands of each tile from 0 up to tile_count, dereferencing each result,
  // in tile order so position i in the list is tile i.
  for (std::uint16_t tile = 0; tile < schedule->tile_count; ++tile) commands.push_back(*schedule->tile_commands(tile));

  std::ostringstream text;
  // The graph and schedule are handed over as pointers, the lowered exchanges, programs and
  // commands beside them; the document is streamed into text, then parsed as a whole.
  tessal_json::write_document(text, {&graph, &*schedule, *lowered, *programs, commands});
  const json document = json::parse(text.str());

  // Each member of the streamed document must equal the same record written on its own.
  EXPECT_EQ(document["graph"], written(graph));
  EXPECT_EQ(document["schedule"], written(*schedule));
  ASSERT_EQ(document["lowered_exchanges"].size(), lowered->size());
  EXPECT_EQ(document["lowered_exchanges"][1], written((*lowered)[1]));
  // 64 entries, one per tile of this schedule, as the command list gathered above also has.
  ASSERT_EQ(document["tile_programs"].size(), 64U);
  EXPECT_EQ(document["tile_programs"][5], written((*programs)[5]));
  ASSERT_EQ(document["tile_commands"].size(), 64U);
  // The last command of tile 63 is compared with a fixed eight-number list.
  EXPECT_EQ(document["tile_commands"][63].back(), json::parse("[255,0,0,0,0,0,0,0]"));

  std::ostringstream lowered_only;
  // A null graph pointer and empty lists still give every member: the graph as null, the command
  // lists as an empty array.
  tessal_json::write_document(lowered_only, {nullptr, &*schedule, {}, {}, {}});
  const json without_graph = json::parse(lowered_only.str());
  EXPECT_TRUE(without_graph["graph"].is_null());
  EXPECT_EQ(without_graph["tile_commands"], json::array());
}

TEST(JsonRecords, WholeDocumentsAreReadThroughTheirMembers) {
  const tc::Graph graph = encoder(1);
  const auto schedule = tc::compile(graph, tc::CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  // Members that the file kind does not read are skipped whatever they hold.
  json document = {{"graph", written(graph)},
                   {"schedule", written(*schedule)},
                   {"tile_programs", {{{"tile", "zero"}}}},
                   {"tile_commands", json::array({json::array({255})})}};

  // Each reader picks the member of its own file kind out of the whole document.
  EXPECT_EQ(tessal_json::read_graph(document.dump()), graph);
  EXPECT_EQ(tessal_json::read_schedule(document.dump()), *schedule);

  // A null graph gets a message of its own; a null schedule gets the ordinary type error at path
  // "schedule".
  document["graph"] = nullptr;
  EXPECT_EQ(tessal_json::read_graph(document.dump()).error(),
            (InputError{"graph", "the document holds no graph (it was made by lowering a schedule file)"}));
  document["schedule"] = nullptr;
  EXPECT_EQ(tessal_json::read_schedule(document.dump()).error(),
            (InputError{"schedule", "expected an object, found null"}));
}

// Objects are unordered: a variant's "kind" may follow the members it decides
// the meaning of, members come in any order, and unknown ones are skipped.
TEST(JsonRecords, MembersAreReadInAnyOrder) {
  // A compiled one-layer schedule, written, then rewritten with every object's members reversed.
  const auto schedule = tc::compile(encoder(1), tc::CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  // Every object written with its members in reverse order, plus a member nobody reads.
  using Ordered = nlohmann::ordered_json;
  // A generic lambda calls itself through its self parameter, since a lambda cannot name itself.
  // Arrays are rebuilt entry by entry and scalars return unchanged.
  const auto reversed = [](const auto& self, const Ordered& value) -> Ordered {
    if (value.is_array()) {
      Ordered list = Ordered::array();
      for (const Ordered& entry : value) list.push_back(self(self, entry));
      return list;
    }
    if (!value.is_object()) return value;
    // ordered_json keeps insertion order, so inserting "comment" first and then members from last
    // to first makes the dumped object reversed, behind an extra leading member.
    Ordered object = Ordered::object();
    // Not in the tile-keyed maps, whose keys are all tile numbers.
    if (!value.contains("0")) object["comment"] = Ordered::parse(R"j([[{"kind": 7}], {}])j");
    std::vector<std::pair<std::string, Ordered>> members;
    for (const auto& [key, member] : value.items()) members.emplace_back(key, self(self, member));
    for (auto member = members.rbegin(); member != members.rend(); ++member) object[member->first] = member->second;
    return object;
  };
  // The lambda is handed itself for its recursive calls.
  const std::string text = reversed(reversed, Ordered::parse(tessal_json::json_text(*schedule))).dump();
  // Proves some Exchange phase now has "kind" after its transfers, so the reader had to hold those
  // members until the tag arrived; on failure the first 400 characters are shown.
  ASSERT_NE(text.find(R"j(}],"kind":"Exchange"})j"), std::string::npos) << text.substr(0, 400);
  EXPECT_EQ(tessal_json::read_schedule(text), *schedule);
}

// The commands of an operation share its output shape; read back, equal
// shapes written one after another share their storage again.
TEST(JsonRecords, EqualShapesAreReadBackShared) {
  const auto schedule = tc::compile(encoder(1), tc::CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  // The compiled schedule as a tree, to change one command's shape.
  json changed = written(*schedule);
  // A command of another shape between two of the same one.
  changed["phases"][0]["commands"][1]["specialization"]["shape"] = {7, 9};
  const auto read = tessal_json::read_schedule(changed.dump());
  ASSERT_TRUE(read.has_value()) << read.error();
  // Phase 0 is taken as a Compute phase; std::get throws if the read value holds another
  // alternative.
  const auto& commands = std::get<tc::Phase::Compute>(read->phases[0].value).commands;
  ASSERT_GE(commands.size(), 4U);
  EXPECT_EQ(commands[1].specialization.shape.vector(), (std::vector<std::uint64_t>{7, 9}));
  // Equal values with a differing shape between them: compared by value only, since storage is
  // shared only between neighbours.
  EXPECT_EQ(commands[0].specialization.shape, commands[2].specialization.shape);
  // Different shapes never share storage.
  EXPECT_NE(commands[0].specialization.shape.data(), commands[1].specialization.shape.data());
  // Commands 2 and 3 are adjacent with equal shapes, so the reader hands them the same storage,
  // seen as equal data() pointers.
  EXPECT_EQ(commands[2].specialization.shape.data(), commands[3].specialization.shape.data());
}

// The compiler names a kernel's operation after its kind; a schedule file
// may name any other, which is read and written back as it stands.
TEST(JsonRecords, OperationNamesTheCompilerDoesNotGiveAreKept) {
  const auto schedule = tc::compile(encoder(1), tc::CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  json changed = written(*schedule);
  // A name longer than the compiler ever gives and an empty name, both kept as written.
  changed["phases"][0]["commands"][1]["specialization"]["operation"] = "fused_matmul_with_a_name_past_inline_storage";
  changed["phases"][0]["commands"][2]["specialization"]["operation"] = "";
  const auto read = tessal_json::read_schedule(changed.dump());
  ASSERT_TRUE(read.has_value()) << read.error();
  const auto& commands = std::get<tc::Phase::Compute>(read->phases[0].value).commands;
  // Command 0 is untouched and keeps the compiler's name.
  EXPECT_EQ(commands[0].specialization.operation, "layer_norm");
  EXPECT_EQ(commands[1].specialization.operation, "fused_matmul_with_a_name_past_inline_storage");
  EXPECT_TRUE(commands[2].specialization.operation.empty());
  // Writing the read schedule reproduces the changed tree exactly, so both names survive a full
  // round trip.
  EXPECT_EQ(written(*read), changed);
}

TEST(JsonRecords, AMemberGivenTwiceKeepsItsLastValue) {
  // Duplicate keys inside a layout, at the schedule's top level and inside the peak_sram map.
  const std::string text =
      R"j({"layouts": [{"tensor": 0, "tiles": [1, 2], "tiles": [3], "sharding": "Rows", "alignment": 16}],)j"
      R"j( "phases": [], "allocations": [], "tile_count": 5, "tile_count": 4, "peak_sram": {"3": 1, "3": 2}})j";
  // Each duplicate keeps its last value: tiles [3], tile_count 4 and a peak of 2 for tile 3.
  const tc::Schedule expected{{tc::Layout{tc::TensorId{0}, {3}, tc::Sharding::Rows, 16}}, {}, {}, 4, {{3, 2}}};
  EXPECT_EQ(tessal_json::read_schedule(text), expected);
}

// Nesting in members nobody reads is skipped without limit; a variant holds
// its members until its "kind" comes, and refuses to hold a value nested
// deeper than any record.
TEST(JsonRecords, DeepNestingIsSkippedOrRefused) {
  // 100000 nested empty arrays, far deeper than any record nests.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string schedule =
      R"j("phases": [], "allocations": [], "tile_count": 1, "peak_sram": {}, "layouts": [)j";
  // At the top level the deep value is an unread member and is skipped, so the schedule reads.
  EXPECT_TRUE(tessal_json::read_schedule("{\"unread\": " + deep + ", " + schedule + "]}").has_value());

  // The same value inside a phase before its "kind": the reader must hold members until the tag
  // decides their meaning, and refuses one this deep.
  const auto held = tessal_json::read_schedule(R"j({"phases": [{"unread": )j" + deep + R"j(, "kind": "Exchange"}], )j" +
                                           R"j("allocations": [], "tile_count": 1, "peak_sram": {}, "layouts": []})j");
  ASSERT_FALSE(held.has_value());
  // The error names the held member, not the phase or its tag.
  EXPECT_EQ(held.error().path, "phases[0].unread");
  // Only the start of the message is checked.
  EXPECT_EQ(held.error().message.substr(0, 13), "nesting deepe");
}

// Each case changes the encoder graph// Each case changes the encoder graph's JSON and names the path and message expected.
TEST(JsonRecords, GraphFileErrorsNameThePath) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    InputError expected;
  };
  // With one layer the encoder has 22 tensors and 15 operations, the counts the messages quote.
  // Each case breaks one rule and expects the found value stated beside the expected one, at the
  // path of the member that breaks it.
  const std::vector<Case> cases = {
      {"missing field", [](json& g) { g["tensors"][3].erase("shape"); }, {"tensors[3].shape", "missing field"}},
      {"missing list", [](json& g) { g.erase("ops"); }, {"ops", "missing field"}},
      {"mistyped list",
       [](json& g) { g["ops"][2]["inputs"] = "q"; },
       {"ops[2].inputs", "expected an array, found string \"q\""}},
      {"mistyped name",
       [](json& g) { g["tensors"][0]["name"] = 5; },
       {"tensors[0].name", "expected a string, found number 5"}},
      {"negative id",
       [](json& g) { g["tensors"][0]["id"] = -1; },
       {"tensors[0].id", "expected an unsigned integer, found number -1"}},
      {"integer past 64 bits",
       [](json& g) { g["tensors"][1]["shape"][0] = json::parse("18446744073709551616"); },
       {"tensors[1].shape[0]",
        "expected an unsigned integer, found 1.8446744073709552e+19, which does not fit 64 bits"}},
      {"fractional extent",
       [](json& g) { g["tensors"][0]["shape"][1] = 1.5; },
       {"tensors[0].shape[1]", "expected an unsigned integer, found number 1.5"}},
      {"unknown operation kind",
       [](json& g) { g["ops"][4]["kind"]["kind"] = "Conv"; },
       {"ops[4].kind.kind",
        "unknown operation kind \"Conv\" (expected MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu, Relu or GeluErf)"}},
      {"unknown tensor kind",
       [](json& g) { g["tensors"][1]["kind"] = "Parameter"; },
       {"tensors[1].kind", "unknown tensor kind \"Parameter\" (expected Input, Weight, Intermediate or Output)"}},
      {"unknown dtype",
       [](json& g) { g["tensors"][1]["dtype"] = "F16"; },
       {"tensors[1].dtype", "unknown dtype \"F16\" (expected F32)"}},
      {"payload missing", [](json& g) { g["ops"][6]["kind"].erase("axis"); }, {"ops[6].kind.axis", "missing field"}},
      {"epsilon beyond f32",
       [](json& g) { g["ops"][0]["kind"]["epsilon"] = 1e300; },
       {"ops[0].kind.epsilon", "1e+300 is outside the range of a 32-bit float"}},
      {"input not yet created",
       [](json& g) { g["ops"][3]["inputs"][0] = 40; },
       {"ops[3].inputs[0]",
        "tensor 40 does not exist when the operation is created (only 10 tensors precede its output)"}},
      {"output out of range",
       [](json& g) { g["outputs"][0] = 22; },
       {"outputs[0]", "tensor 22 does not exist (the graph has 22 tensors)"}},
      {"ids out of order",
       [](json& g) { g["tensors"][2]["id"] = 5; },
       {"tensors[2].id", "expected 2, found 5 (tensors are listed in id order)"}},
      {"producer out of order",
       [](json& g) { g["tensors"][8]["producer"] = 3; },
       {"tensors[8].producer",
        "expected operation 1, found 3 (operations are created in the order of the tensors they produce)"}},
      {"producer out of range",
       [](json& g) { g["tensors"][8]["producer"] = 15; },
       {"tensors[8].producer", "operation 15 does not exist (ops has 15 entries)"}},
      {"operation creates another tensor",
       [](json& g) { g["ops"][1]["output"] = 9; },
       {"ops[1].output", "expected tensor 8, the tensor that names this operation as its producer, found 9"}},
      {"result named apart from its operation",
       [](json& g) { g["tensors"][8]["name"] = "query"; },
       {"tensors[8].name", "\"query\" differs from its producer's name \"q\" (an operation's result bears its name)"}},
      {"operation without result",
       [](json& g) { g["tensors"][21]["producer"] = nullptr; },
       {"ops[14]", "no tensor names operation 14 as its producer"}},
      {"kind the builder does not make",
       [](json& g) { g["tensors"][21]["kind"] = "Intermediate"; },
       {"tensors[21].kind", "the file says Intermediate but the graph makes it Output (it is listed in outputs)"}},
      {"element count overflow",
       [](json& g) {
         // Worked number: 2^32 × 2^32 = 2^64 elements overflows even before the 4-byte element
         // size. In the next case 2^62 elements fit, but × 4 bytes gives 2^64, which does not.
         g["tensors"][0]["shape"] = {4294967296ULL, 4294967296ULL};
       },
       {"tensors[0].shape", "the size of [4294967296, 4294967296] (elements x 4 bytes) overflows 64 bits"}},
      {"byte size overflow",
       [](json& g) { g["tensors"][0]["shape"] = {1ULL << 62}; },
       {"tensors[0].shape", "the size of [4611686018427387904] (elements x 4 bytes) overflows 64 bits"}},
  };
  // Written once, then copied for each case, so cases never see each other's changes.
  const json graph = written(encoder(1));
  for (const Case& c : cases) {
    json changed = graph;
    c.change(changed);
    const auto read = tessal_json::read_graph(changed.dump());
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.expected) << c.name;

    // Inside a whole document the same error carries the member's name.
    const auto in_document = tessal_json::read_graph(json{{"schedule", 3}, {"graph", changed}}.dump());
    ASSERT_FALSE(in_document.has_value()) << c.name;
    EXPECT_EQ(in_document.error().path, "graph." + c.expected.path) << c.name;
  }
}

// Leaves out `member` of every tensor (or operation) whose position `which` picks.
void omit(json& list, const std::string& member, const std::function<bool(std::size_t)>& which) {
  // Erases the member from each entry whose position the predicate accepts; erasing an absent key
  // leaves the entry as it was.
  for (std::size_t position = 0; position < list.size(); ++position) {
    if (which(position)) list[position].erase(member);
  }
}

// Position predicates for omit: every entry, even positions, odd positions.
bool every(std::size_t) { return true; }
bool even(std::size_t position) { return position % 2 == 0; }
bool odd(std::size_t position) { return position % 2 == 1; }

// A graph file with every derivable member left out: ids, dtypes, producers.
json without_derivable(json graph) {
  // Removes the members the reader derives: tensor ids, dtypes and producers, and operation ids.
  omit(graph["tensors"], "id", every);
  omit(graph["tensors"], "dtype", every);
  omit(graph["tensors"], "producer", every);
  omit(graph["ops"], "id", every);
  return graph;
}

// An id is its position, the dtype F32, the producer the operation whose
// output the tensor is (none when no operation has it): a file that leaves
// them out, wholly or in part, reads as the graph that states them.
TEST(JsonRecords, DerivableMembersMayBeLeftOut) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
  };
  // "some of each" mixes present and absent members within one list; the last two cases split
  // producers between tensors before and from position 7.
  const std::vector<Case> cases = {
      {"tensor ids", [](json& g) { omit(g["tensors"], "id", every); }},
      {"operation ids", [](json& g) { omit(g["ops"], "id", every); }},
      {"dtypes", [](json& g) { omit(g["tensors"], "dtype", every); }},
      {"producers", [](json& g) { omit(g["tensors"], "producer", every); }},
      {"all of them", [](json& g) { g = without_derivable(g); }},
      {"some of each",
       [](json& g) {
         omit(g["tensors"], "id", even);
         omit(g["tensors"], "producer", odd);
         omit(g["tensors"], "dtype", odd);
         omit(g["ops"], "id", odd);
       }},
      {"producers of inputs and weights only", [](json& g) { omit(g["tensors"], "producer", [](std::size_t p) { return p < 7; }); }},
      {"producers of results only", [](json& g) { omit(g["tensors"], "producer", [](std::size_t p) { return p >= 7; }); }},
  };
  // One and two layers, so derivation is checked across a stack as well as a single block.
  for (const std::uint64_t layers : {1, 2}) {
    const tc::Graph graph = encoder(layers);
    for (const Case& c : cases) {
      // Labels any failure with the case name and layer count.
      SCOPED_TRACE(c.name + ", " + std::to_string(layers) + " layers");
      json changed = written(graph);
      c.change(changed);
      // Bare graph file and whole document must both read as the full graph.
      EXPECT_EQ(tessal_json::read_graph(changed.dump()), graph);
      EXPECT_EQ(tessal_json::read_graph(json{{"graph", changed}}.dump()), graph);
    }
  }
}

// Members given beside left-out ones are checked as always; what only the
// derivation can get wrong names the operation that causes it.
TEST(JsonRecords, DerivedGraphFileErrorsNameThePath) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;  // applied to the encoder without derivable members
    InputError expected;
  };
  // The base here has no derivable members, so the reader derives producers from each operation's
  // output; a clash there names the operation at fault rather than a tensor.
  const std::vector<Case> cases = {
      {"tensor id present and wrong",
       [](json& g) { g["tensors"][2]["id"] = 5; },
       {"tensors[2].id", "expected 2, found 5 (tensors are listed in id order)"}},
      {"operation id present and wrong",
       [](json& g) { g["ops"][3]["id"] = 0; },
       {"ops[3].id", "expected 3, found 0 (ops are listed in id order)"}},
      {"dtype present and wrong",
       [](json& g) { g["tensors"][1]["dtype"] = "F16"; },
       {"tensors[1].dtype", "unknown dtype \"F16\" (expected F32)"}},
      {"producer present and wrong",
       [](json& g) { g["tensors"][8]["producer"] = 3; },
       {"tensors[8].producer",
        "expected operation 1, found 3 (operations are created in the order of the tensors they produce)"}},
      {"null producer of an operation's output",
       [](json& g) { g["tensors"][21]["producer"] = nullptr; },
       {"ops[14]", "no tensor names operation 14 as its producer"}},
      {"two operations with one output",
       [](json& g) { g["ops"][2]["output"] = 8; },
       {"ops[2].output", "tensor 8 is already the output of operation 1"}},
      {"output past the tensors",
       [](json& g) { g["ops"][14]["output"] = 40; },
       {"ops[14].output", "tensor 40 does not exist (the graph has 22 tensors)"}},
      {"operations out of the order of their outputs",
       [](json& g) { std::swap(g["ops"][1], g["ops"][2]); },
       {"ops[2].output",
        "operation 2 produces tensor 8, which comes before the output of operation 1 (operations are listed in "
        "the order of the tensors they produce)"}},
      {"missing member that cannot be derived",
       [](json& g) { g["tensors"][3].erase("kind"); },
       {"tensors[3].kind", "missing field"}},
      {"id of the wrong type",
       [](json& g) { g["ops"][0]["id"] = "first"; },
       {"ops[0].id", "expected an unsigned integer, found string \"first\""}},
  };
  // The one-layer encoder without derivable members, copied for each case.
  const json graph = without_derivable(written(encoder(1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json changed = graph;
    c.change(changed);
    const auto read = tessal_json::read_graph(changed.dump());
    ASSERT_FALSE(read.has_value());
    // The whole InputError is compared, path and message together.
    EXPECT_EQ(read.error(), c.expected);
  }
}

TEST(JsonRecords, ZeroExtentsAreLeftToValidation) {
  // A zero extent is a graph that validation rejects, not an unreadable file;
  // an extent past 2^62 next to it is no overflow either.
  json graph = written(encoder(1));
  // Worked number: 0 × 2^63 × 4 bytes = 0, so the size check passes although 2^63 alone would
  // overflow; the file reads and only validation rejects the tensor.
  graph["tensors"][1]["shape"] = {0, 1ULL << 63, 4};
  const auto read = tessal_json::read_graph(graph.dump());
  ASSERT_TRUE(read.has_value()) << read.error();
  // validate() names tensor 1, wq, as invalid.
  EXPECT_EQ(read->validate().error(), tc::CompileError::graph("invalid tensor wq"));
}

TEST(JsonRecords, ScheduleFileErrorsNameThePath) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    InputError expected;
  };
  // Cases on a one-layer compiled schedule: bit widths, unknown tags, tile keys and allocations.
  // Worked number: 0xFFFFFFF0 + 1024 = 0x1000003F0, past 0xFFFFFFFF; a size of 4294967295 is
  // refused for alignment, since it is no multiple of 16.
  const std::vector<Case> cases = {
      {"tile beyond 16 bits",
       [](json& s) { s["allocations"][0]["tile"] = 65536; },
       {"allocations[0].tile", "65536 does not fit an unsigned 16-bit value (at most 65535)"}},
      {"address beyond 32 bits",
       [](json& s) { s["allocations"][2]["address"] = 4294967296ULL; },
       {"allocations[2].address", "4294967296 does not fit an unsigned 32-bit value (at most 4294967295)"}},
      {"worker count beyond 8 bits",
       [](json& s) { s["phases"][0]["commands"][0]["specialization"]["worker_count"] = 256; },
       {"phases[0].commands[0].specialization.worker_count", "256 does not fit an unsigned 8-bit value (at most 255)"}},
      {"unknown phase kind",
       [](json& s) { s["phases"][7]["kind"] = "Barrier"; },
       {"phases[7].kind", "unknown phase kind \"Barrier\" (expected Compute or Exchange)"}},
      {"unknown allocation kind",
       [](json& s) { s["allocations"][1]["kind"]["kind"] = "Scratch"; },
       {"allocations[1].kind.kind", "unknown allocation kind \"Scratch\" (expected Home or ExchangeStaging)"}},
      {"untagged variant", [](json& s) { s["phases"][7].erase("kind"); }, {"phases[7].kind", "missing field"}},
      {"unknown role",
       [](json& s) { s["phases"][0]["commands"][0]["specialization"]["role"] = "head"; },
       {"phases[0].commands[0].specialization.role", "unknown role \"head\" (expected body or tail)"}},
      {"operation mistyped",
       [](json& s) { s["phases"][0]["commands"][0]["specialization"]["operation"] = 7; },
       {"phases[0].commands[0].specialization.operation", "expected a string, found number 7"}},
      {"operation given as a list",
       [](json& s) { s["phases"][0]["commands"][2]["specialization"]["operation"] = {"matmul"}; },
       {"phases[0].commands[2].specialization.operation", "expected a string, found array"}},
      {"unknown sharding",
       [](json& s) { s["layouts"][0]["sharding"] = "Diagonal"; },
       {"layouts[0].sharding", "unknown sharding \"Diagonal\" (expected Replicated, Rows, Columns or Heads)"}},
      {"tile key with leading zero",
       [](json& s) { s["peak_sram"]["07"] = 1; },
       {"peak_sram", "key \"07\" is not a tile number (decimal, 0 to 65535)"}},
      {"tile key beyond 16 bits",
       [](json& s) { s["peak_sram"]["65536"] = 1; },
       {"peak_sram", "key \"65536\" is not a tile number (decimal, 0 to 65535)"}},
      {"peak beyond 32 bits",
       [](json& s) { s["peak_sram"]["3"] = -4; },
       {"peak_sram.3", "expected an unsigned integer, found number -4"}},
      {"missing tile count", [](json& s) { s.erase("tile_count"); }, {"tile_count", "missing field"}},
      {"transfer field mistyped",
       [](json& s) { s["phases"][7]["transfers"][2]["bytes"] = "1024"; },
       {"phases[7].transfers[2].bytes", "expected an unsigned integer, found string \"1024\""}},
      {"shape extent mistyped",
       [](json& s) { s["phases"][3]["commands"][1]["specialization"]["shape"][1] = "64"; },
       {"phases[3].commands[1].specialization.shape[1]", "expected an unsigned integer, found string \"64\""}},
      // Allocations the memory planner could never make: they are refused, not lowered.
      {"allocation ending past the address space",
       [](json& s) { s["allocations"][0].update({{"address", 0xFFFFFFF0U}, {"size", 1024}}); },
       {"allocations[0].size", "1024 bytes at 0xfffffff0 end at 0x1000003f0, past the last address 0xffffffff"}},
      {"allocation of the largest size",
       [](json& s) { s["allocations"][0].update({{"address", 0}, {"size", 4294967295U}}); },
       {"allocations[0].size",
        "4294967295 bytes at 0x0 are not aligned to 16 bytes, the alignment of the tensor's layout"}},
      {"home allocation at an unaligned address",
       [](json& s) { s["allocations"][0].update({{"address", 0x50004}, {"size", 64}}); },
       {"allocations[0].address", "64 bytes at 0x50004 are not aligned to 16 bytes, the alignment of the tensor's layout"}},
      {"staging allocation of an unaligned size",
       [](json& s) {
         // A staging allocation of 8 bytes is no multiple of 16, the staging buffer's alignment,
         // so its size is named.
         s["allocations"][0].update({{"address", 0x50000}, {"size", 8}, {"kind", {{"kind", "ExchangeStaging"}, {"phase", 1}}}});
       },
       {"allocations[0].size", "8 bytes at 0x50000 are not aligned to 16 bytes, a staging buffer's alignment"}},
      {"lifetime ending before it starts",
       [](json& s) { s["allocations"][0].update({{"live_from", 5}, {"live_until", 2}}); },
       {"allocations[0].live_until", "phase 2 is before live_from, phase 5"}},
  };
  const auto schedule = tc::compile(encoder(1), tc::CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  // Written once, copied per case.
  const json original = written(*schedule);
  for (const Case& c : cases) {
    json changed = original;
    c.change(changed);
    const auto read = tessal_json::read_schedule(changed.dump());
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.expected) << c.name;
  }
}

TEST(JsonRecords, DocumentsThatAreNoObjectsAndBrokenText) {
  // A top-level array or number is neither a record nor a whole document; the path is empty.
  EXPECT_EQ(tessal_json::read_graph("[]").error(),
            (InputError{"", "expected a graph object or a whole document, found array"}));
  EXPECT_EQ(tessal_json::read_schedule("3").error(),
            (InputError{"", "expected a schedule object or a whole document, found number 3"}));
  const auto broken = tessal_json::read_graph("{\"tensors\": [");
  ASSERT_FALSE(broken.has_value());
  // Worked number: the text is 13 characters, so column 14 is just past its end, where the array
  // breaks off.
  EXPECT_TRUE(broken.error().message.starts_with("invalid JSON: parse error at line 1, column 14"))
      << broken.error().message;
  // Broken text is reported before any value it holds, even one read earlier.
  const auto late = tessal_json::read_schedule(R"j({"tensors": 5, "ops": [})j");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message.starts_with("invalid JSON: parse error at line 1, column 24")) << late.error().message;
}

// A whole document is read through the one member its file kind needs; the
// others are only checked to be balanced, which a truncated or spliced file
// is not. The position of a syntax error is the one in the whole text.
TEST(JsonRecords, MembersNobodyReadsAreOnlyCheckedToBeBalanced) {
  const std::string schedule =
      R"j({"layouts": [], "phases": [], "allocations": [], "tile_count": 1, "peak_sram": {}})j";
  // "[1,]" has balanced brackets, so the unread tile_programs passes although a trailing comma is
  // not JSON.
  EXPECT_EQ(
      tessal_json::read_schedule(R"j({"graph": null, "schedule": )j" + schedule + R"j(, "tile_programs": [1,]})j"),
      (tc::Schedule{{}, {}, {}, 1, {}}));
  struct Case {
    std::string text;
    std::string message;
  };
  // Worked number: the schedule text is 82 characters and the prefix 13, so column 96 is right
  // after the schedule, where "]", end of text or a stray character first shows.
  const std::vector<Case> cases = {
      {"{\"graph\": null,\n \"schedule\": " + schedule + ",\n \"tile_programs\": [1, {]}", "line 3, column 24"},
      {"{\"graph\": null,\n \"schedule\": " + schedule + ",\n \"tile_commands\": [[255", "line 3, column 24"},
      {"{\"schedule\": {\"layouts\": [,\n]}}", "line 1, column 27"},
      {"{\"schedule\": " + schedule + "} trailing", "line 1, column 100"},
      // What follows the member read is no "," or "}".
      {"{\"schedule\": " + schedule + " x}", "line 1, column 97"},
      {"{\"schedule\": " + schedule + " tru}", "line 1, column 100"},
      {"{\"schedule\": " + schedule + "]}", "line 1, column 96"},
      {"{\"schedule\": " + schedule, "line 1, column 96"},
      {"{\"schedule\": " + schedule + " ", "line 1, column 97"},
      // Broken text after a value that cannot be read.
      {"{\"schedule\": {\"tile_count\": -1}, \"tile_commands\": [}", "line 1, column 52"},
  };
  for (const Case& c : cases) {
    const auto read = tessal_json::read_schedule(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().message.starts_with("invalid JSON: parse error at " + c.message))
        << c.text << "\n" << read.error().message;
  }
}

// The member of the file kind is read as it is met, but what the whole text
// holds decides: the last of two such members, whatever the first held.
TEST(JsonRecords, TheLastMemberOfTheFileKindIsTheOneRead) {
  // Two schedules that differ only in tile_count, to tell which duplicate member was read.
  const std::string one_tile =
      R"j({"layouts": [], "phases": [], "allocations": [], "tile_count": 1, "peak_sram": {}})j";
  const std::string two_tiles =
      R"j({"layouts": [], "phases": [], "allocations": [], "tile_count": 2, "peak_sram": {}})j";
  const tc::Schedule read_one{{}, {}, {}, 1, {}};
  struct Case {
    std::string text;
    std::expected<tc::Schedule, InputError> expected;
  };
  // Whichever member comes last decides, even when an earlier one was complete or the last one is
  // not.
  const std::vector<Case> cases = {
      {R"j({"schedule": )j" + two_tiles + R"j(, "schedule": )j" + one_tile + "}", read_one},
      {R"j({"schedule": {"layouts": []}, "schedule": )j" + one_tile + "}", read_one},
      {R"j({"schedule": )j" + one_tile + R"j(, "schedule": {"layouts": []}})j",
       std::unexpected(InputError{"schedule.phases", "missing field"})},
      // An earlier one is only checked to be balanced, like any member not read.
      {R"j({"schedule": {"layouts": [1,]}, "schedule": )j" + one_tile + "}", read_one},
      {R"j({"schedule": 3, "schedule": )j" + one_tile + "}", read_one},
      {R"j({"schedule": )j" + one_tile + R"j(, "schedule": [])j" + "}",
       std::unexpected(InputError{"schedule", "expected an object, found array"})},
      // A key written with escapes is the same key.
      {R"j({"schedule": )j" + two_tiles + R"j(, "sched\u0075le": )j" + one_tile + "}", read_one},
      {"\n{ \"graph\" : null ,\t\"schedule\"\n:\n" + one_tile + "\n}\n", read_one},
  };
  // Each expected value is either a schedule or an unexpected InputError, compared as one
  // std::expected.
  for (const Case& c : cases) EXPECT_EQ(tessal_json::read_schedule(c.text), c.expected) << c.text;
}

TEST(TessalcText, WhatIsNotPrintableUtf8IsEscaped) {
  struct Case {
    std::string text;
    std::string printable;
  };
  // Valid printable UTF-8 passes unchanged; control characters become JSON-style escapes, and
  // bytes of invalid sequences become \x escapes one by one.
  const std::vector<Case> cases = {
      {"plain \"text\" \\ here", "plain \"text\" \\ here"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // é, €, an emoji
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[2J\x7f", "\\u001b[2J\\u007f"},
      {"\xc2\x85 \xe2\x80\xa8", "\\u0085 \\u2028"},         // C1 control, line separator
      {"\xff\xfe", "\\xff\\xfe"},                           // no UTF-8 at all
      {"\xe0\x80\x80", "\\xe0\\x80\\x80"},                 // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},       // past U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},                           // cut short
      {std::string("nul\0byte", 8), "nul\\u0000byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(tessal_json::printable(c.text), c.printable) << c.printable;
  // in_quotes adds surrounding quotes and escapes the quote, the backslash and a control
  // character.
  EXPECT_EQ(tessal_json::in_quotes("a\"b\\\x1b"), "\"a\\\"b\\\\\\u001b\"");
}

TEST(JsonRecords, TensorSizesOfABuiltGraph) {
  tc::Graph graph;
  // Worked number: 2^61 elements × 4 bytes = 2^63, which fits 64 bits.
  static_cast<void>(graph.input("fits", {1ULL << 61}));
  EXPECT_TRUE(tessal_json::check_tensor_sizes(graph).has_value());
  // 2^32 × 2^31 = 2^63 elements, × 4 bytes = 2^65, which overflows; the error names the second
  // tensor, tensors[1].
  static_cast<void>(graph.input("wide", {1ULL << 32, 1ULL << 31}));
  EXPECT_EQ(
      tessal_json::check_tensor_sizes(graph).error(),
      (InputError{"tensors[1].shape",
                  "the size of tensor \"wide\" [4294967296, 2147483648] (elements x 4 bytes) overflows 64 bits"}));
}

}  // namespace

