// The real tessalc binary on ONNX models: import writes a graph file that
// compiles like the model itself, compile takes a model in one step, a model
// that cannot be imported gets its lines, exit status 2 and no output, and
// the importer is a module that only the commands reading a model need.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "onnx_models.hpp"
#include "tessalc_runner.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessal_fixtures::Outcome;
using tessal_fixtures::read_text;

// The example models' directory comes from a build-time macro; the tests only read from it and
// write their own files elsewhere.
const fs::path examples = TESSAL_EXAMPLES_DIR;

class OnnxTessalc : public tessal_fixtures::TessalcRun {
 protected:
  OnnxTessalc() : TessalcRun("onnx_tessalc_test") {}

  // Binary mode keeps the serialized protobuf bytes unchanged on their way into the file.
  void write_model(const std::string& name, const onnx::ModelProto& model) const {
    std::ofstream out(path(name), std::ios::binary);
    out << model.SerializeAsString();
  }
};

// Names in a model may hold any bytes; `shown` is what the terminal gets.
const std::string not_utf8 = "bad\xff\x1b]0\x07name";
const std::string not_utf8_shown = "bad\\xff\\u001b]0\\u0007name";
// Only the stray byte is replaced; the control characters remain in the string, and a JSON writer
// escapes them on output.
const std::string not_utf8_in_json = "bad\xef\xbf\xbd\x1b]0\x07name";  // U+FFFD for the stray byte

// With its default error handling, nlohmann::json's dump throws on invalid UTF-8, so a dump that
// returns proves the text is valid.
bool valid_utf8(const std::string& text) {
  try {
    static_cast<void>(json(text).dump());
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Each sample is imported to graph.json, then compiled twice: once directly from the model with
// the same ONNX options, and once from the graph file without them. Both compile documents must
// agree exactly, and the imported graph must equal the graph reported by the direct compile.
TEST_F(OnnxTessalc, ImportedGraphFileCompilesLikeTheModel) {
  struct Sample {
    std::string model;
    std::vector<std::string> options;
  };
  for (const Sample& sample :
       {Sample{"encoder.onnx", {}},
        Sample{"encoder_2_layers.onnx", {"--dim", "batch=1", "--dim", "sequence=32", "--squeeze-batch"}}}) {
    SCOPED_TRACE(sample.model);
    const std::string model = (examples / sample.model).string();
    std::vector<std::string> import{"import", model, "-o", "graph.json"};
    import.insert(import.end(), sample.options.begin(), sample.options.end());
    const Outcome imported = run(import);
    ASSERT_EQ(imported.status, 0) << imported.err;
    const json graph_file = json::parse(read_text(path("graph.json")));
    ASSERT_TRUE(graph_file.contains("import"));

    std::vector<std::string> direct{"compile", model, "--json", "direct.json"};
    direct.insert(direct.end(), sample.options.begin(), sample.options.end());
    const json from_model = run_json(direct, "direct.json");
    const json from_file = run_json({"compile", "graph.json", "--json", "again.json"}, "again.json");
    // The schedule is compared on its own first, which gives a smaller failure message when only
    // it differs.
    EXPECT_EQ(from_file["schedule"], from_model["schedule"]);
    EXPECT_EQ(from_file, from_model);
    EXPECT_EQ(graph_file["graph"], from_model["graph"]);
  }
}

// The import record holds the graph name, opset 17 and 11 widenings; node 0 became the three ops
// 0, 1 and 2.
TEST_F(OnnxTessalc, ImportDocumentCarriesTheRecord) {
  const json document = run_json({"import", (examples / "encoder.onnx").string(), "-o", "graph.json"}, "graph.json");
  const json& record = document["import"];
  EXPECT_EQ(record["graph_name"], "encoder");
  EXPECT_EQ(record["opset"], 17);
  EXPECT_EQ(record["widenings"].size(), 11U);
  // The first widening names its constant and its two shapes, [64] and [32, 64].
  ASSERT_EQ(record["widenings"][0],
            (json{{"constant", "layer0/ln1.weight"}, {"constant_shape", {64}}, {"weight", 1}, {"shape", {32, 64}},
                  {"reciprocal", false}}));
  EXPECT_EQ(record["nodes"][0], (json{{"name", "layer0/ln1/LayerNormalization"},
                                       {"op_type", "LayerNormalization"},
                                       {"fate", "Imported"},
                                       {"ops", {0, 1, 2}}}));
}

TEST_F(OnnxTessalc, MirrorCompilesToTheBuiltInEncoderSchedule) {
  const json mirror = run_json({"compile", (examples / "encoder_mirror.onnx").string(), "--json", "m.json"}, "m.json");
  const json encoder = run_json({"compile", "--encoder", "--json", "e.json"}, "e.json");
  EXPECT_EQ(mirror["schedule"], encoder["schedule"]);
  // The mirror keeps the built-in names too, so everything else agrees as well.
  EXPECT_EQ(mirror, encoder);
}

TEST_F(OnnxTessalc, SummaryNamesTheModel) {
  const std::string model = (examples / "encoder.onnx").string();
  // Without --json the summary goes to standard output, and standard error must stay empty.
  const Outcome outcome = run({"compile", model});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // Each expected line is searched for rather than the whole output being compared. The node
  // counts add up: 28 + 8 + 1 = 37. The last entry only requires an indented "onnx import "
  // somewhere.
  for (const std::string& expected :
       {"graph:          " + model + " (ONNX model 'encoder', opset 17)\n",
        std::string("imported:       37 nodes (28 imported, 8 folded, 1 passed through), 11 widened weights\n"),
        std::string("tiles:          64\n"), std::string("tensors:        51\n"), std::string("operations:     33\n"),
        std::string("  onnx import ")}) {
    EXPECT_NE(outcome.out.find(expected), std::string::npos) << expected << "\nin\n" << outcome.out;
  }
}

// A model whose graph, producer, node and tensor names are no UTF-8: the
// terminal gets them escaped, every file valid JSON or UTF-8 with
// replacement characters, and a failing compile still writes the error
// document, the report and the trace.
TEST_F(OnnxTessalc, NamesThatAreNoUtf8AreEscapedInEveryOutput) {
  using namespace onnx_models;
  // One MatMul, whose output is named with the bytes of not_utf8, as is the graph output; the
  // graph and producer names get the same bytes below.
  onnx::ModelProto imports =
      Model{.inputs = {value("x", {3, 4})},
            .initializers = {floats("w", {4, 5})},
            .nodes = {node("MatMul", {"x", "w"}, {not_utf8})},
            .outputs = {value(not_utf8, {3, 5})}}
          .proto();
  imports.mutable_graph()->set_name(not_utf8);
  imports.set_producer_name(not_utf8);
  write_model("names.onnx", imports);

  const Outcome imported = run({"import", "names.onnx", "-o", "graph.json"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // import prints the model line too, with the name escaped.
  EXPECT_NE(imported.out.find("(ONNX model '" + not_utf8_shown + "', opset 17)"), std::string::npos) << imported.out;
  EXPECT_TRUE(valid_utf8(imported.out)) << imported.out;
  // No raw escape byte may reach the terminal.
  EXPECT_EQ(imported.out.find('\x1b'), std::string::npos);
  const json document = json::parse(read_text(path("graph.json")));
  // The graph file holds the names with only the stray byte replaced.
  EXPECT_EQ(document["import"]["graph_name"], not_utf8_in_json);
  EXPECT_EQ(document["import"]["producer"], not_utf8_in_json);
  EXPECT_EQ(document["import"]["nodes"][0]["name"], not_utf8_in_json);

  const Outcome summary = run({"compile", "names.onnx"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_NE(summary.out.find("(ONNX model '" + not_utf8_shown + "', opset 17)"), std::string::npos) << summary.out;
  EXPECT_EQ(summary.out.find('\x1b'), std::string::npos);

  // 40 GB for one input: the compile fails naming it.
  const Model too_large{.inputs = {value(not_utf8, {100000, 100000})},
                        .nodes = {node("Add", {not_utf8, not_utf8}, {"y"})},
                        .outputs = {value("y", {100000, 100000})}};
  // Each input is 100000 x 100000, far past any tile's memory, so the compile fails while naming
  // the input.
  write_model("fails.onnx", too_large.proto());
  const Outcome failed =
      run({"compile", "fails.onnx", "--json", "error.json", "--report", "report.html", "--trace", "trace.json"});
  // Status 1 marks a failed compile, as against status 2 for the refused models further down.
  EXPECT_EQ(failed.status, 1) << failed.err;
  // The failure must come out as a memory error naming the tensor, not as an internal error.
  EXPECT_EQ(failed.err.find("internal error"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find(not_utf8_shown), std::string::npos) << failed.err;
  EXPECT_TRUE(valid_utf8(failed.err)) << failed.err;
  const json error = json::parse(read_text(path("error.json")));
  EXPECT_NE(error["error"]["message"].get<std::string>().find(not_utf8_in_json), std::string::npos) << error;
  const json trace = json::parse(read_text(path("trace.json")));
  // The trace is still written even though the compile failed.
  EXPECT_FALSE(trace.empty());
  const std::string report = read_text(path("report.html"));
  EXPECT_TRUE(valid_utf8(report));
  EXPECT_NE(report.find(R"(bad\ufffd\u001b]0\u0007name)"), std::string::npos);
}

// Every case must exit with status 2, print exactly its expected lines on standard error and
// nothing on standard output, and leave neither output file behind.
TEST_F(OnnxTessalc, ModelsThatCannotBeImportedWriteNothing) {
  const std::string two_layers = (examples / "encoder_2_layers.onnx").string();
  {
    // Plain text, not a protobuf.
    std::ofstream text(path("notes.onnx"));
    text << "not a model\n";
  }
  const std::string encoder_bytes = read_text(examples / "encoder.onnx");
  {
    std::ofstream cut(path("cut.onnx"), std::ios::binary);
    // The first 1000 bytes of a real model, cut off inside a field.
    cut << encoder_bytes.substr(0, 1000);
  }
  // A link to /dev/zero never ends, so the read must stop at a size limit; the expected message
  // names 1 GiB.
  fs::create_symlink("/dev/zero", path("zero.onnx"));
  {
    using namespace onnx_models;
    onnx::TensorProto shape = int64s("shape", {3, 2});
    // The shape initializer loses its int64 values and gets 15 raw bytes, one short of the 16 that
    // its two int64 elements need.
    shape.clear_int64_data();
    shape.set_raw_data(std::string(15, '\x01'));
    write_model("cut_data.onnx", Model{.inputs = {value("x", {2, 3})},
                                       .initializers = {shape},
                                       .nodes = {node("Reshape", {"x", "shape"}, {"y"})},
                                       .outputs = {value("y", {3, 2})}}
                                     .proto());
  }
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string err;
  };
  // Option errors surface before anything is written, so even the --commands directory of the
  // first case must not exist. The unfixed-dimension case reports batch and sequence on separate
  // lines in input order.
  const std::vector<Case> cases{
      {"dimensions_not_fixed",
       {"compile", two_layers, "--json", "out.json", "--commands", "commands"},
       "tessalc: " + two_layers + ": dimension 'batch' of input 'input' is not fixed; use --dim batch=N\n" +
           "tessalc: " + two_layers + ": dimension 'sequence' of input 'input' is not fixed; use --dim sequence=N\n"},
      {"not_a_model", {"import", "notes.onnx", "-o", "out.json"}, "tessalc: notes.onnx: not an ONNX model\n"},
      {"truncated",
       {"compile", "cut.onnx", "--json", "out.json"},
       "tessalc: cut.onnx: truncated ONNX model: the data ends inside a field (1000 bytes)\n"},
      {"missing", {"import", "absent.onnx", "-o", "out.json"},
       "tessalc: cannot read absent.onnx: No such file or directory\n"},
      {"endless", {"compile", "zero.onnx", "--json", "out.json"},
       "tessalc: cannot read zero.onnx: it holds more than 1 GiB\n"},
      {"data_shorter_than_its_shape",
       {"import", "cut_data.onnx", "-o", "out.json"},
       "tessalc: cut_data.onnx: tensor 'shape' holds 15 bytes of raw data where its 2 int64 elements take 16\n"},
      {"dimension_not_in_the_model",
       {"import", two_layers, "-o", "out.json", "--dim", "batch=1", "--dim", "sequence=32", "--dim", "heads=4",
        "--squeeze-batch"},
       "tessalc: " + two_layers + ": --dim heads=4: the model has no dimension named 'heads'\n"},
      {"dimension_given_twice",
       {"import", two_layers, "-o", "out.json", "--dim", "batch=1", "--dim", "batch=2"},
       "tessalc: --dim batch is given two different extents\n"},
      {"dimension_malformed",
       {"compile", two_layers, "--json", "out.json", "--dim", "batch"},
       "tessalc: --dim: 'batch' is not NAME=N\n"},
      {"output_tensor_not_in_the_model",
       {"import", two_layers, "-o", "out.json", "--dim", "batch=1", "--dim", "sequence=32", "--output-tensor",
        "nowhere"},
       "tessalc: " + two_layers + ": --output-tensor nowhere: the model has no tensor named 'nowhere'\n"},
      {"onnx_options_on_a_graph_file",
       {"compile", "graph.json", "--json", "out.json", "--squeeze-batch"},
       "tessalc: compile: --dim, --squeeze-batch and --output-tensor apply to ONNX models (*.onnx) only\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = run(test.arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, test.err);
    EXPECT_EQ(outcome.out, "");
    // Checked after every case, so an output left by one case would also fail every case after it.
    EXPECT_FALSE(fs::exists(path("out.json")));
    EXPECT_FALSE(fs::exists(path("commands")));
  }
}

}  // namespace

// A tessalc without its import module beside it still compiles what is not a
// model, and refuses a model with a line that says what is missing.
TEST_F(OnnxTessalc, OnlyModelsNeedTheImportModule) {
  // The binary is copied alone into the test directory, so no import module sits beside it.
  const fs::path lone = path("tessalc");
  fs::copy_file(TESSALC_PATH, lone);
  const std::string encoder = (examples / "encoder.onnx").string();

  // A built-in encoder compile needs no module and must succeed from the copy.
  const Outcome compiled = run_program(lone.string(), {"compile", "--encoder", "--tiles", "64", "--json", "out.json"});
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  EXPECT_TRUE(fs::exists(path("out.json")));

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"import", encoder, "-o", "model.json"},
                                                    std::vector<std::string>{"compile", encoder, "--json", "model.json"}}) {
    SCOPED_TRACE(arguments.front());
    const Outcome refused = run_program(lone.string(), arguments);
    EXPECT_EQ(refused.status, 2);
    // Beside it, then in the library directory of the prefix it would be installed in.
    const std::string expected = "tessalc: " + encoder + ": cannot load the ONNX importer: no tessalc_onnx.so in " +
                                 fs::canonical(directory_).string() + " or " +
                                 fs::canonical(directory_).parent_path().string() + "/";
    EXPECT_EQ(refused.err.substr(0, expected.size()), expected);
    EXPECT_TRUE(refused.err.ends_with("/tessal\n")) << refused.err;
    EXPECT_EQ(refused.out, "");
    // A refused model leaves no output file.
    EXPECT_FALSE(fs::exists(path("model.json")));
  }
}
