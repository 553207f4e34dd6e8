// ONNX's own node test models (Debian's libonnx-testdata): the supported
// operations import with the output shapes the models state, and the others
// are refused with their line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/tessal_onnx.hpp"

namespace {

// Runs the importer on ONNX's own node test models under ONNX_TESTDATA_DIR, and skips both tests
// when that directory is absent. For each model in one list, it checks that the model imports,
// that the graph's single output has the shape the model file states, and that the graph has the
// expected number of operations. The stated shape is read back from the file with protobuf. For a
// second list, it checks that each model is refused with exactly the problem lines given, in
// order. Case pairs a model directory with those lines.
struct Case {
  std::string model;                // directory under the node tests
  std::vector<std::string> refusal;  // empty when the model imports
};

// The shape the model states for its one output.
std::vector<std::uint64_t> stated_output_shape(const std::filesystem::path& file) {
  // Only the first output is read. A symbolic dim has no dim_value and reads as 0, so it would not
  // match a fixed imported extent.
  std::ifstream in(file, std::ios::binary);
  onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromIstream(&in)) << file;
  std::vector<std::uint64_t> shape;
  for (const auto& dim : model.graph().output(0).type().tensor_type().shape().dim()) {
    shape.push_back(static_cast<std::uint64_t>(dim.dim_value()));
  }
  return shape;
}

TEST(OnnxTestdata, NodeTestsImportWithTheirStatedShapes) {
  const std::filesystem::path root = ONNX_TESTDATA_DIR;
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "libonnx-testdata is not installed";

  struct Imports {
    std::string model;
    std::size_t operations;
  };
  const std::vector<Imports> imports{
      {"test_matmul_2d", 1},
      {"test_matmul_3d", 1},
      {"test_matmul_4d", 1},
      {"test_add", 1},
      {"test_mul", 1},
      {"test_identity", 0},
      {"test_transpose_default", 1},
      {"test_transpose_all_permutations_0", 1},
      {"test_transpose_all_permutations_1", 1},
      {"test_transpose_all_permutations_2", 1},
      {"test_transpose_all_permutations_3", 1},
      {"test_transpose_all_permutations_4", 1},
      {"test_transpose_all_permutations_5", 1},
      {"test_softmax_axis_0", 1},
      {"test_softmax_axis_1", 1},
      {"test_softmax_axis_2", 1},
      {"test_softmax_default_axis", 1},
      {"test_softmax_negative_axis", 1},
      {"test_softmax_example", 1},
  };
  for (const Imports& test : imports) {
    SCOPED_TRACE(test.model);
    const std::filesystem::path file = root / test.model / "model.onnx";
    const auto imported = tessal_onnx::import_model_file(file);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    ASSERT_EQ(imported->graph.outputs.size(), 1U);
    const std::vector<std::uint64_t> stated = stated_output_shape(file);
    // Rules out comparing two empty shapes, which would pass without checking anything.
    ASSERT_FALSE(stated.empty());
    EXPECT_EQ(imported->graph.tensors[imported->graph.outputs[0].index].shape, stated);
    // One operation per supported node, and none for test_identity, whose node adds no operation.
    EXPECT_EQ(imported->graph.ops.size(), test.operations);
  }
}

TEST(OnnxTestdata, NodeTestsOutsideTessalAreRefusedWithTheirLine) {
  const std::filesystem::path root = ONNX_TESTDATA_DIR;
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "libonnx-testdata is not installed";

  // Nodes in these models are unnamed, so lines identify them by position as node #0. The Reshape
  // model's only line is about its int64 shape tensor and has no node prefix.
  const std::vector<Case> refusals{
      {"test_add_bcast", {"node #0 (Add): Add broadcasts a non-constant operand; --output-tensor NAME imports the model up to a tensor before it"}},
      {"test_div", {"node #0 (Div): Div divides by a non-constant operand"}},
      {"test_erf",
       {"node #0 (Erf): unsupported operation Erf (outside a GELU written as x * 0.5 * (1 + Erf(x / sqrt(2)))); --output-tensor NAME imports the model up to a tensor before it"}},
      {"test_reshape_negative_dim", {"tensor 'shape' is int64; only float32 tensors can be compiled"}},
      {"test_layer_normalization_default_axis",
       {"node #0 (LayerNormalization): LayerNormalization's Mean output is used; only its result can be imported"}},
      {"test_sub", {"node #0 (Sub): unsupported operation Sub; --output-tensor NAME imports the model up to a tensor before it"}},
  };
  for (const Case& test : refusals) {
    SCOPED_TRACE(test.model);
    const auto imported = tessal_onnx::import_model_file(root / test.model / "model.onnx");
    ASSERT_FALSE(imported.has_value());
    std::vector<std::string> lines;
    // Every problem is turned into its line and the whole list is compared, so the count and order
    // of problems must match too.
    for (const auto& problem : imported.error().problems) lines.push_back(tessal_onnx::problem_line(problem));
    EXPECT_EQ(lines, test.refusal);
  }
}

}  // namespace
