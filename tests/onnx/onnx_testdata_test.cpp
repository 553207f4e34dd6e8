// ONNX's own node test models (Debian's libonnx-testdata): the supported
// operations import with the output shapes the models state and evaluate on
// the host to the outputs the tests state, and the others are refused with
// their line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "onnx_models.hpp"
#include "tessal_compiler/evaluate.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

struct Case {
  std::string model;                // directory under the node tests
  std::vector<std::string> refusal;  // empty when the model imports
};

// The shape the model states for its one output.
std::vector<std::uint64_t> stated_output_shape(const std::filesystem::path& file) {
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
    ASSERT_FALSE(stated.empty());
    EXPECT_EQ(imported->graph.tensors[imported->graph.outputs[0].index].shape, stated);
    EXPECT_EQ(imported->graph.ops.size(), test.operations);
  }
}

// A tensor file of a test's data set, as float32 values; nothing for another type.
std::optional<std::vector<float>> tensor_file_values(const std::filesystem::path& file, std::string& name) {
  std::ifstream in(file, std::ios::binary);
  onnx::TensorProto tensor;
  EXPECT_TRUE(tensor.ParseFromIstream(&in)) << file;
  name = tensor.name();
  if (tensor.data_type() != onnx::TensorProto_DataType_FLOAT) return std::nullopt;
  if (!tensor.has_raw_data()) return std::vector<float>(tensor.float_data().begin(), tensor.float_data().end());
  std::vector<float> values(tensor.raw_data().size() / sizeof(float));
  std::memcpy(values.data(), tensor.raw_data().data(), values.size() * sizeof(float));
  return values;
}

// The numbered files "<prefix>_<n>.pb" of a data set, in order.
std::vector<std::filesystem::path> numbered_files(const std::filesystem::path& set, const std::string& prefix) {
  std::vector<std::filesystem::path> files;
  for (std::size_t n = 0;; ++n) {
    const std::filesystem::path file = set / (prefix + "_" + std::to_string(n) + ".pb");
    if (!std::filesystem::exists(file)) return files;
    files.push_back(file);
  }
}

// Every element within rtol 1e-4 and atol 1e-5 of the stated output, as NumPy's isclose.
::testing::AssertionResult close_to(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " values where " << expected.size() << " are stated";
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double a = actual[i];
    const double e = expected[i];
    if (!(std::abs(a - e) <= 1e-5 + 1e-4 * std::abs(e))) {
      return ::testing::AssertionFailure() << "element " << i << " is " << a << ", stated " << e;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(OnnxTestdata, EveryNodeTestThatImportsEvaluatesToItsStatedOutputs) {
  const std::filesystem::path root = ONNX_TESTDATA_DIR;
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "libonnx-testdata is not installed";

  std::set<std::filesystem::path> tests;
  for (const auto& entry : std::filesystem::directory_iterator(root)) tests.insert(entry.path());
  std::set<std::string> evaluated;
  for (const std::filesystem::path& test : tests) {
    const auto imported = tessal_onnx::import_model_file(test / "model.onnx");
    if (!imported) continue;
    SCOPED_TRACE(test.filename().string());
    const tessal_compiler::Graph& graph = imported->graph;
    std::map<std::string, tessal_compiler::TensorId> by_name;
    for (const auto& tensor : graph.tensors) by_name.try_emplace(tensor.name, tensor.id);
    std::vector<tessal_compiler::TensorId> inputs;
    for (const auto& tensor : graph.tensors) {
      // An input passed straight to an output has the kind Output.
      if (!tensor.producer && tensor.kind != tessal_compiler::TensorKind::Weight) inputs.push_back(tensor.id);
    }

    std::set<std::filesystem::path> sets;
    for (const auto& entry : std::filesystem::directory_iterator(test)) {
      if (entry.is_directory()) sets.insert(entry.path());
    }
    for (const std::filesystem::path& set : sets) {
      SCOPED_TRACE(set.filename().string());
      std::vector<std::span<const float>> values = imported->weights.by_tensor;
      std::vector<std::vector<float>> given;
      given.reserve(inputs.size());
      const std::vector<std::filesystem::path> input_files = numbered_files(set, "input");
      ASSERT_EQ(input_files.size(), inputs.size());
      for (std::size_t i = 0; i < input_files.size(); ++i) {
        std::string name;
        std::optional<std::vector<float>> data = tensor_file_values(input_files[i], name);
        ASSERT_TRUE(data.has_value());
        // Named as the model's input, or else in the order of the inputs.
        const tessal_compiler::TensorId id = by_name.contains(name) ? by_name.at(name) : inputs[i];
        values[id.index] = given.emplace_back(std::move(*data));
      }
      const auto results = tessal_compiler::evaluate(graph, values);
      ASSERT_TRUE(results.has_value()) << results.error();

      const std::vector<std::filesystem::path> output_files = numbered_files(set, "output");
      ASSERT_EQ(output_files.size(), graph.outputs.size());
      for (std::size_t i = 0; i < output_files.size(); ++i) {
        std::string name;
        const std::optional<std::vector<float>> stated = tensor_file_values(output_files[i], name);
        ASSERT_TRUE(stated.has_value());
        const tessal_compiler::TensorId id = by_name.contains(name) ? by_name.at(name) : graph.outputs[i];
        SCOPED_TRACE(graph.tensors[id.index].name);
        EXPECT_TRUE(close_to((*results)[id.index], *stated));
      }
    }
    evaluated.insert(test.filename().string());
  }
  // The operations the importer takes are among them, each kind at least once.
  for (const char* expected : {"test_matmul_2d", "test_matmul_4d", "test_add", "test_mul", "test_identity",
                               "test_transpose_all_permutations_5", "test_softmax_axis_0", "test_softmax_example"}) {
    EXPECT_TRUE(evaluated.contains(expected)) << expected;
  }
}

TEST(OnnxTestdata, NodeTestsOutsideTessalAreRefusedWithTheirLine) {
  const std::filesystem::path root = ONNX_TESTDATA_DIR;
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "libonnx-testdata is not installed";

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
    EXPECT_EQ(onnx_models::problem_lines(imported.error()), test.refusal);
  }
}

}  // namespace
