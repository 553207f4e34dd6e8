// The real tessalc binary on ONNX models: import writes a graph file that
// compiles like the model itself, compile takes a model in one step, and a
// model that cannot be imported gets its lines, exit status 2 and no output.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessalc_runner.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessal_fixtures::Outcome;
using tessal_fixtures::read_text;

// Drives the tessalc binary on example ONNX models found under TESSAL_EXAMPLES_DIR. It checks that
// a graph file written by import compiles to the same JSON as the model compiled directly, and
// that import's JSON carries the import record. It also checks that a mirrored model compiles like
// the built-in encoder and that the summary reports the model. Every failing command must exit
// with status 2, print exactly its error lines and write none of its output files. The fixture's
// run returns status, stdout and stderr, run_json also returns the JSON file the command writes,
// and path locates a file name used in a run.
const fs::path examples = TESSAL_EXAMPLES_DIR;

class OnnxTessalc : public tessal_fixtures::TessalcRun {
 protected:
  OnnxTessalc() : TessalcRun("onnx_tessalc_test") {}
};

TEST_F(OnnxTessalc, ImportedGraphFileCompilesLikeTheModel) {
  struct Sample {
    std::string model;
    std::vector<std::string> options;
  };
  // encoder_2_layers has symbolic dimensions that must be fixed, and it is run with the batch
  // squeezed. The same options go to both import and the direct compile, so both start from one
  // graph.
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
    // Besides its graph member, the imported file has an import member holding the record.
    ASSERT_TRUE(graph_file.contains("import"));

    std::vector<std::string> direct{"compile", model, "--json", "direct.json"};
    direct.insert(direct.end(), sample.options.begin(), sample.options.end());
    const json from_model = run_json(direct, "direct.json");
    // Compiling the graph file takes no ONNX options; the last failing case shows they are refused
    // there.
    const json from_file = run_json({"compile", "graph.json", "--json", "again.json"}, "again.json");
    // The schedule is compared first, so a mismatch there is reported on its own before the whole
    // documents are compared.
    EXPECT_EQ(from_file["schedule"], from_model["schedule"]);
    EXPECT_EQ(from_file, from_model);
    EXPECT_EQ(graph_file["graph"], from_model["graph"]);
  }
}

TEST_F(OnnxTessalc, ImportDocumentCarriesTheRecord) {
  const json document = run_json({"import", (examples / "encoder.onnx").string(), "-o", "graph.json"}, "graph.json");
  const json& record = document["import"];
  EXPECT_EQ(record["graph_name"], "encoder");
  EXPECT_EQ(record["opset"], 17);
  // Eleven widenings, the same count the summary reports. The first records a [64]
  // LayerNormalization constant, its weight 1, the [32, 64] shape it is widened to, and that it is
  // not inverted.
  EXPECT_EQ(record["widenings"].size(), 11U);
  ASSERT_EQ(record["widenings"][0],
            (json{{"constant", "layer0/ln1.weight"}, {"constant_shape", {64}}, {"weight", 1}, {"shape", {32, 64}},
                  {"reciprocal", false}}));
  // One ONNX node may become several ops; this LayerNormalization became ops 0, 1 and 2.
  EXPECT_EQ(record["nodes"][0], (json{{"name", "layer0/ln1/LayerNormalization"},
                                       {"op_type", "LayerNormalization"},
                                       {"fate", "Imported"},
                                       {"ops", {0, 1, 2}}}));
}

TEST_F(OnnxTessalc, MirrorCompilesToTheBuiltInEncoderSchedule) {
  const json mirror = run_json({"compile", (examples / "encoder_mirror.onnx").string(), "--json", "m.json"}, "m.json");
  // --encoder compiles the built-in encoder, with no input file.
  const json encoder = run_json({"compile", "--encoder", "--json", "e.json"}, "e.json");
  EXPECT_EQ(mirror["schedule"], encoder["schedule"]);
  // The mirror keeps the built-in names too, so everything else agrees as well.
  EXPECT_EQ(mirror, encoder);
}

TEST_F(OnnxTessalc, SummaryNamesTheModel) {
  const std::string model = (examples / "encoder.onnx").string();
  const Outcome outcome = run({"compile", model});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // A successful compile writes nothing to stderr.
  EXPECT_EQ(outcome.err, "");
  // Each entry is searched for anywhere in stdout, so other lines and their order do not matter.
  // The node counts add up: 28 + 8 + 1 = 37.
  for (const std::string& expected :
       {"graph:          " + model + " (ONNX model 'encoder', opset 17)\n",
        std::string("imported:       37 nodes (28 imported, 8 folded, 1 passed through), 11 widened weights\n"),
        std::string("tiles:          64\n"), std::string("tensors:        51\n"), std::string("operations:     33\n"),
        std::string("  onnx import ")}) {
    EXPECT_NE(outcome.out.find(expected), std::string::npos) << expected << "\nin\n" << outcome.out;
  }
}

TEST_F(OnnxTessalc, ModelsThatCannotBeImportedWriteNothing) {
  const std::string two_layers = (examples / "encoder_2_layers.onnx").string();
  {
    // Its name ends in .onnx but its content is text; the expected error is "not an ONNX model".
    std::ofstream text(path("notes.onnx"));
    text << "not a model\n";
  }
  const std::string encoder_bytes = read_text(examples / "encoder.onnx");
  {
    // Binary mode writes the first 1000 bytes of a real model unchanged, so parsing runs out
    // inside a field and the error gives that length.
    std::ofstream cut(path("cut.onnx"), std::ios::binary);
    cut << encoder_bytes.substr(0, 1000);
  }
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string err;
  };
  // Errors start with tessalc and usually with the file. An unfixed model gives one line per
  // symbolic dimension, in the order shown. Conflicting or malformed --dim values carry no file
  // name. The graph-file case fails on the options alone, whatever graph.json holds.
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
    // Every case must give status 2 and print nothing to stdout.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, test.err);
    EXPECT_EQ(outcome.out, "");
    // Neither out.json nor the commands file may exist after a refusal, so a failing run leaves no
    // partial output.
    EXPECT_FALSE(fs::exists(path("out.json")));
    EXPECT_FALSE(fs::exists(path("commands")));
  }
}

}  // namespace
