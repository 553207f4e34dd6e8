// The sample models in examples/: they import and compile through every
// stage, their records list every widening, and the mirror of the built-in
// encoder imports to exactly that graph and schedule.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "onnx_models.hpp"
#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

namespace tc = tessal_compiler;
using tessal_onnx::ImportOptions;

const std::filesystem::path examples = TESSAL_EXAMPLES_DIR;

ImportOptions two_layer_options() {
  ImportOptions options;
  options.dimensions = {{"batch", 1}, {"sequence", 32}};
  options.squeeze_batch = true;
  return options;
}

TEST(OnnxSamples, EveryModelImportsAndCompilesThroughEveryStage) {
  struct Sample {
    std::string file;
    ImportOptions options;
    std::size_t layers;
    tc::OpKind gelu;  // the exporters' Erf GELU is exact; the mirror spells the encoder's tanh GELU
  };
  const tc::OpKind exact{tc::OpKind::GeluErf{}};
  const tc::OpKind tanh{tc::OpKind::Gelu{}};
  for (const Sample& sample : {Sample{"encoder.onnx", {}, 1, exact}, Sample{"encoder_2_layers.onnx", two_layer_options(), 2, exact},
                               Sample{"encoder_mirror.onnx", {}, 1, tanh}}) {
    SCOPED_TRACE(sample.file);
    const auto imported = tessal_onnx::import_model_file(examples / sample.file, sample.options);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    const auto compiled = tc::run_pipeline(imported->graph);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    EXPECT_EQ(compiled->tile_programs.size(), compiled->schedule.tile_count);
    EXPECT_EQ(compiled->tile_commands.size(), compiled->schedule.tile_count);
    ASSERT_EQ(imported->graph.outputs.size(), 1U);
    EXPECT_EQ(imported->graph.tensors[imported->graph.outputs[0].index].shape, (std::vector<std::uint64_t>{32, 64}));
    // One GELU per layer, each folded from its nodes, and of the one kind the model means.
    std::size_t gelus = 0;
    for (const tc::Op& op : imported->graph.ops) {
      const bool gelu = op.kind == exact || op.kind == tanh;
      if (gelu) {
        EXPECT_EQ(op.kind, sample.gelu) << op.name;
      }
      gelus += gelu ? 1 : 0;
    }
    EXPECT_EQ(gelus, sample.layers);
  }
}

// Per layer: the six linear biases, the two layer-norm scales and biases, and
// the attention scale as a reciprocal.
TEST(OnnxSamples, RecordListsEveryWidening) {
  for (const auto& [file, options] : std::vector<std::pair<std::string, ImportOptions>>{
           {"encoder.onnx", {}}, {"encoder_2_layers.onnx", two_layer_options()}}) {
    SCOPED_TRACE(file);
    const auto imported = tessal_onnx::import_model_file(examples / file, options);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    const tc::Graph& graph = imported->graph;

    std::map<std::string, std::vector<std::uint64_t>> expected;
    const std::size_t layers = file == "encoder.onnx" ? 1 : 2;
    for (std::size_t layer = 0; layer < layers; ++layer) {
      const std::string prefix = "layer" + std::to_string(layer);
      for (const char* bias : {"/attention/query.bias", "/attention/key.bias", "/attention/value.bias",
                               "/attention/output.bias", "/ffn/down.bias", "/ln1.weight", "/ln1.bias", "/ln2.weight",
                               "/ln2.bias"}) {
        expected[prefix + bias] = {32, 64};
      }
      expected[prefix + "/ffn/up.bias"] = {32, 256};
      expected[prefix + "/attention/scale"] = {4, 32, 32};
    }

    std::map<std::string, std::vector<std::uint64_t>> widened;
    for (const tessal_onnx::Widening& widening : imported->record.widenings) {
      const tc::Tensor& weight = graph.tensors.at(widening.weight.index);
      EXPECT_EQ(weight.kind, tc::TensorKind::Weight) << widening;
      EXPECT_EQ(weight.shape, widening.shape) << widening;
      EXPECT_EQ(widening.reciprocal, widening.constant.ends_with("/attention/scale")) << widening;
      widened[widening.constant] = widening.shape;
    }
    EXPECT_EQ(widened, expected);
    // Every weight that is not an initializer as stored is in the record.
    std::size_t derived = 0;
    for (const tc::Tensor& tensor : graph.tensors) {
      derived += tensor.kind == tc::TensorKind::Weight && tensor.name.find('@') != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(derived, imported->record.widenings.size());
  }
}

TEST(OnnxSamples, TwoLayerModelNeedsItsDimensions) {
  const auto bare = tessal_onnx::import_model_file(examples / "encoder_2_layers.onnx");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(onnx_models::problem_lines(bare.error()),
            (std::vector<std::string>{"dimension 'batch' of input 'input' is not fixed; use --dim batch=N",
                                      "dimension 'sequence' of input 'input' is not fixed; use --dim sequence=N"}));

  ImportOptions unsqueezed = two_layer_options();
  unsqueezed.squeeze_batch = false;
  const auto batched = tessal_onnx::import_model_file(examples / "encoder_2_layers.onnx", unsqueezed);
  ASSERT_TRUE(batched.has_value()) << batched.error();
  // The six linear layers of each of the two layers, each a product of the flattened batch.
  std::size_t flattened = 0;
  for (const tc::Op& op : batched->graph.ops) flattened += op.name.ends_with("/flattened") ? 1 : 0;
  EXPECT_EQ(flattened, 12U);
}

TEST(OnnxSamples, MirrorImportsToTheBuiltInEncoderAndItsSchedule) {
  const auto imported = tessal_onnx::import_model_file(examples / "encoder_mirror.onnx");
  ASSERT_TRUE(imported.has_value()) << imported.error();
  const auto encoder = tc::encoder_graph(tc::EncoderConfig{});
  ASSERT_TRUE(encoder.has_value());
  EXPECT_EQ(imported->graph, *encoder);

  const auto from_model = tc::run_pipeline(imported->graph);
  const auto built_in = tc::run_pipeline(*encoder);
  ASSERT_TRUE(from_model.has_value());
  ASSERT_TRUE(built_in.has_value());
  EXPECT_TRUE(from_model->schedule == built_in->schedule);
  EXPECT_TRUE(*from_model == *built_in);
}

}  // namespace
