// The corpus of models as PyTorch exports them (tests/models, written by
// make_torch_models.py and listed in its MANIFEST.json): every model reaches
// the translation of its nodes, the shape arithmetic of every export is folded
// away, and the dynamic-axes export with its dimensions fixed imports as its
// static twin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "onnx_models.hpp"
#include "tessal_compiler/evaluate.hpp"
#include "tessal_compiler/pipeline.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

const std::string models_dir = TESSAL_TORCH_MODELS_DIR;

struct Entry {
  std::string file;
  std::string input_npy;
  std::string output_npy;
  std::int64_t opset = 0;
  tessal_onnx::ImportOptions options;
};

std::vector<Entry> manifest() {
  std::ifstream in(models_dir + "/MANIFEST.json");
  const nlohmann::json document = nlohmann::json::parse(in);
  std::vector<Entry> entries;
  for (const nlohmann::json& model : document.at("models")) {
    Entry entry{model.at("file").get<std::string>(), model.at("inputs").at(0).at("npy").get<std::string>(),
                model.at("outputs").at(0).at("npy").get<std::string>(), model.at("opset").get<std::int64_t>(), {}};
    for (const auto& [name, extent] : model.at("dimensions").items()) {
      entry.options.dimensions.emplace(name, extent.get<std::uint64_t>());
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A problem without the node's position, which differs between two exports of one layer.
using Line = std::tuple<std::string, std::string, std::string>;

std::vector<Line> lines(const tessal_onnx::ImportError& error) {
  std::vector<Line> result;
  for (const tessal_onnx::ImportProblem& problem : error.problems) {
    result.emplace_back(problem.node_name, problem.op_type, problem.message);
  }
  return result;
}

tessal_compiler::Graph unnamed(tessal_compiler::Graph graph) {
  for (tessal_compiler::Tensor& tensor : graph.tensors) tensor.name.clear();
  for (tessal_compiler::Op& op : graph.ops) op.name.clear();
  return graph;
}

TEST(OnnxTorchCorpus, EveryModelImportsAndCompilesThroughEveryStageOn64Tiles) {
  // Without --squeeze-batch: batch-first and sequence-first layers of a batch
  // of one or two, pre and post norm, ReLU and GELU, at opsets 14 to 21.
  const std::vector<Entry> entries = manifest();
  ASSERT_FALSE(entries.empty());
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.file);
    const auto imported = tessal_onnx::import_model_file(models_dir + "/" + entry.file, entry.options);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ(imported->record.opset, entry.opset);
    // The packed projections of every nn.MultiheadAttention come apart into
    // three products, one per Slice, as do those split three ways (query, key
    // and value) by a Split.
    std::size_t gemms = 0;
    std::size_t packed = 0;
    for (const tessal_onnx::NodeRecord& node : imported->record.nodes) {
      if (node.op_type == "Gemm") ++gemms;
      if (node.fate != tessal_onnx::NodeFate::Imported) continue;
      if (node.op_type == "Slice") ++packed;
      if (node.op_type == "Split") packed += 3;
    }
    std::size_t column_parts = 0;
    std::size_t transposed = 0;
    for (const tessal_onnx::DerivedWeight& derived : imported->record.derived_weights) {
      if (derived.how.starts_with("columns")) ++column_parts;
      if (derived.how == "transposed") ++transposed;
    }
    EXPECT_EQ(column_parts, 2 * packed);  // a weight's and a bias's columns per part
    EXPECT_EQ(transposed, gemms);
    const auto compiled = tessal_compiler::run_pipeline(imported->graph, tessal_compiler::CompilerOptions{.tile_count = 64});
    ASSERT_TRUE(compiled.has_value()) << compiled.error().error;
  }
}

TEST(OnnxTorchCorpus, DynamicAxesWithTheirDimensionsImportAsTheStaticTwin) {
  tessal_onnx::ImportOptions fixed;
  fixed.dimensions = {{"batch", 1}, {"sequence", 8}};
  for (const int opset : {14, 17}) {
    SCOPED_TRACE(opset);
    const std::string suffix = ".op" + std::to_string(opset) + ".onnx";
    const auto unfixed = tessal_onnx::import_model_file(models_dir + "/encoder_layer_dynamic" + suffix);
    ASSERT_FALSE(unfixed.has_value());
    EXPECT_EQ(onnx_models::problem_lines(unfixed.error()),
              (std::vector<std::string>{"dimension 'batch' of input 'x' is not fixed; use --dim batch=N",
                                        "dimension 'sequence' of input 'x' is not fixed; use --dim sequence=N"}));
    const auto dynamic = tessal_onnx::import_model_file(models_dir + "/encoder_layer_dynamic" + suffix, fixed);
    const auto twin = tessal_onnx::import_model_file(models_dir + "/encoder_layer_bf_b1_post_relu" + suffix);
    ASSERT_EQ(dynamic.has_value(), twin.has_value());
    if (twin) {
      // The exporter numbers its unnamed constants differently in the two exports.
      EXPECT_EQ(unnamed(dynamic->graph), unnamed(twin->graph));
    } else {
      EXPECT_EQ(lines(dynamic.error()), lines(twin.error()));
    }
  }
}

TEST(OnnxTorchCorpus, TheHandWrittenBertLayerAtOpset17ImportsWithItsBatchSqueezed) {
  // Linear layers, view/permute, matmul, softmax, LayerNorm and GELU as
  // PyTorch writes them: every node is imported, folded into a GELU or a
  // constant, and nothing is left over.
  tessal_onnx::ImportOptions options;
  options.squeeze_batch = true;
  const auto imported = tessal_onnx::import_model_file(models_dir + "/bert_layer.op17.onnx", options);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  std::map<std::string, std::size_t> imported_kinds;
  for (const tessal_onnx::NodeRecord& node : imported->record.nodes) {
    if (node.fate == tessal_onnx::NodeFate::Imported) ++imported_kinds[node.op_type];
  }
  const std::map<std::string, std::size_t> expected{{"Add", 8},     {"Div", 1},     {"LayerNormalization", 2},
                                                    {"MatMul", 8},  {"Reshape", 4}, {"Softmax", 1},
                                                    {"Transpose", 4}};
  EXPECT_EQ(imported_kinds, expected);
  ASSERT_EQ(imported->graph.outputs.size(), 1U);
  EXPECT_EQ(imported->graph.tensors[imported->graph.outputs[0].index].shape, (std::vector<std::uint64_t>{16, 64}));
}

// The float32 values of an NPY file of version 1, little-endian, C order.
std::vector<float> npy_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 10U) << path;
  if (bytes.size() < 10) return {};
  const std::size_t header = static_cast<unsigned char>(bytes[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
  EXPECT_NE(bytes.find("'<f4'"), std::string::npos) << path;
  std::vector<float> values((bytes.size() - 10 - header) / sizeof(float));
  std::memcpy(values.data(), bytes.data() + 10 + header, values.size() * sizeof(float));
  return values;
}

TEST(OnnxTorchCorpus, EveryModelEvaluatesToPyTorchsOutputs) {
  for (const Entry& entry : manifest()) {
    SCOPED_TRACE(entry.file);
    const auto imported = tessal_onnx::import_model_file(models_dir + "/" + entry.file, entry.options);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    const tessal_compiler::Graph& graph = imported->graph;
    const std::vector<float> x = npy_floats(models_dir + "/" + entry.input_npy);
    const std::vector<float> expected = npy_floats(models_dir + "/" + entry.output_npy);
    std::vector<std::span<const float>> values = imported->weights.by_tensor;
    values.resize(graph.tensors.size());
    values[0] = x;  // the one input, tensor 0
    const auto evaluated = tessal_compiler::evaluate(graph, values);
    ASSERT_TRUE(evaluated.has_value()) << evaluated.error();
    ASSERT_EQ(graph.outputs.size(), 1U);
    const std::vector<float>& y = (*evaluated)[graph.outputs[0].index];
    ASSERT_EQ(y.size(), expected.size());
    const double rtol = 1e-4;
    const double atol = 1e-5;
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_LE(std::fabs(double{y[i]} - double{expected[i]}), atol + rtol * std::fabs(double{expected[i]})) << "at " << i;
    }
  }
}

}  // namespace
