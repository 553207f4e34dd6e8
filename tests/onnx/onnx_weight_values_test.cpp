// The values an import gives its weights: constants as stored, widened to the
// shape an operation reads, inverted for a divisor, and Constant node values,
// each found under its weight's tensor id.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "onnx_models.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

namespace tc = tessal_compiler;
using namespace onnx_models;

// name -> values of every weight of the result.
std::map<std::string, std::vector<float>> weights_by_name(const tessal_onnx::ImportResult& result) {
  // Checks the float values an import attaches to each weight tensor of the graph it builds.
  // weights_by_name walks every tensor of the imported graph and looks up its values in
  // weights.by_tensor by the tensor's index. It requires tensors that are not weights to have no
  // values and collects the weights by name into a map. Each case compares that map whole, so an
  // extra or missing weight also fails. A second test reads the values through a copied result
  // after the model bytes have been overwritten.
  std::map<std::string, std::vector<float>> named;
  // by_tensor must have one entry for every tensor, weight or not, indexed by tensor id.
  EXPECT_EQ(result.weights.by_tensor.size(), result.graph.tensors.size());
  for (const tc::Tensor& tensor : result.graph.tensors) {
    const std::span<const float> values = result.weights.by_tensor.at(tensor.id.index);
    if (tensor.kind != tc::TensorKind::Weight) {
      EXPECT_TRUE(values.empty()) << tensor.name;
      continue;
    }
    // If two weights shared a name, emplace would keep the first and the map comparison would then
    // miss the second.
    named.emplace(tensor.name, std::vector<float>(values.begin(), values.end()));
  }
  return named;
}

// Builds the same tensor as floats but stores the values only in raw_data, as their in-memory
// bytes, so the importer's raw_data path is exercised. float_data is cleared first so the values
// are not stored twice.
onnx::TensorProto raw_floats(const std::string& name, std::vector<std::int64_t> dims, const std::vector<float>& values) {
  onnx::TensorProto tensor = floats(name, std::move(dims), values);
  tensor.clear_float_data();
  std::string raw(values.size() * sizeof(float), '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  tensor.set_raw_data(raw);
  return tensor;
}

struct Case {
  std::string name;
  Model model;
  std::map<std::string, std::vector<float>> expected;
  // Most cases leave the options at their defaults.
  tessal_onnx::ImportOptions options = {};
};

TEST(OnnxWeightValues, EveryWeightCarriesTheValuesItIsReadAs) {
  // Widened weights are named after their constant and the shape they are read at. b = [0.5, -1]
  // added to [3, 2] repeats once per row, giving six values. c = [2, 3] of shape [2, 1] read as
  // [2, 3] gives 2, 2, 2, 3, 3, 3. [2, 1, 2] read as [2, 2, 2] writes {1, 2} and then {3, 4} twice
  // each. Divisor d = [4, -0.5] becomes 0.25 and -2 before widening.
  const std::vector<Case> cases{
      {"matmul weight in float_data, viewed as stored",
       Model{.inputs = {value("x", {2, 3})},
             .initializers = {floats("w", {3, 2}, {1, 2, 3, 4, 5, 6})},
             .nodes = {node("MatMul", {"x", "w"}, {"y"})},
             .outputs = {value("y", {2, 2})}},
       {{"w", {1, 2, 3, 4, 5, 6}}}},
      {"matmul weight in raw_data",
       Model{.inputs = {value("x", {2, 3})},
             .initializers = {raw_floats("w", {3, 2}, {1, -2, 3, -4, 5, -6})},
             .nodes = {node("MatMul", {"x", "w"}, {"y"})},
             .outputs = {value("y", {2, 2})}},
       {{"w", {1, -2, 3, -4, 5, -6}}}},
      {"bias of the last axis repeated down the rows",
       Model{.inputs = {value("x", {3, 2})},
             .initializers = {raw_floats("b", {2}, {0.5F, -1})},
             .nodes = {node("Add", {"x", "b"}, {"y"})},
             .outputs = {value("y", {3, 2})}},
       {{"b@3x2", {0.5F, -1, 0.5F, -1, 0.5F, -1}}}},
      {"column constant repeated along the last axis",
       Model{.inputs = {value("x", {2, 3})},
             .initializers = {floats("c", {2, 1}, {2, 3})},
             .nodes = {node("Mul", {"c", "x"}, {"y"})},
             .outputs = {value("y", {2, 3})}},
       {{"c@2x3", {2, 2, 2, 3, 3, 3}}}},
      {"middle axis of rank 3 broadcast",
       Model{.inputs = {value("x", {2, 2, 2})},
             .initializers = {floats("c", {2, 1, 2}, {1, 2, 3, 4})},
             .nodes = {node("Add", {"x", "c"}, {"y"})},
             .outputs = {value("y", {2, 2, 2})}},
       {{"c@2x2x2", {1, 2, 1, 2, 3, 4, 3, 4}}}},
      {"divisor becomes its reciprocals",
       Model{.inputs = {value("x", {2, 2})},
             .initializers = {floats("d", {2}, {4, -0.5F})},
             .nodes = {node("Div", {"x", "d"}, {"y"})},
             .outputs = {value("y", {2, 2})}},
       {{"1/d@2x2", {0.25F, -2, 0.25F, -2}}}},
      {"Constant nodes: a scalar tensor attribute and value_floats",
       Model{.inputs = {value("x", {2, 2})},
             .nodes = {constant("s", 8),
                       node("Constant", {}, {"v"},
                            {[] {
                              // value_floats gives the 1-D constant [1, 3]. Added to h of [2, 2],
                              // it widens to v@2x2 = 1, 3, 1, 3. The scalar s = 8 divides x, so
                              // its weight is 1/8 = 0.125 at all four places.
                              onnx::AttributeProto attribute;
                              attribute.set_name("value_floats");
                              attribute.set_type(onnx::AttributeProto_AttributeType_FLOATS);
                              attribute.add_floats(1);
                              attribute.add_floats(3);
                              return attribute;
                            }()}),
                       node("Div", {"x", "s"}, {"h"}), node("Add", {"h", "v"}, {"y"})},
             .outputs = {value("y", {2, 2})}},
       {{"1/s@2x2", {0.125F, 0.125F, 0.125F, 0.125F}}, {"v@2x2", {1, 3, 1, 3}}}},
      {"squeezed batch: a [1, 3, 2] weight read as [3, 2] keeps its values",
       Model{.inputs = {value("x", {1, 2, 3})},
             .initializers = {floats("w", {1, 3, 2}, {1, 2, 3, 4, 5, 6}), floats("b", {1, 1, 2}, {7, 8})},
             .nodes = {node("MatMul", {"x", "w"}, {"m"}), node("Add", {"m", "b"}, {"y"})},
             .outputs = {value("y", {1, 2, 2})}},
       {{"w", {1, 2, 3, 4, 5, 6}}, {"b@2x2", {7, 8, 7, 8}}},
       tessal_onnx::ImportOptions{.dimensions = {}, .squeeze_batch = true, .outputs = {}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // With squeeze_batch the batch axis of extent 1 is dropped. w of [1, 3, 2] keeps its six
    // values as [3, 2], and b of [1, 1, 2] is widened to [2, 2] as 7, 8, 7, 8.
    const auto imported = tessal_onnx::import_model(test.model.bytes(), test.options);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    // Map equality: every weight must appear with exactly these values, and no other weight may
    // appear.
    EXPECT_EQ(weights_by_name(*imported), test.expected);
  }
}

TEST(OnnxWeightValues, ValuesOutliveTheModelBytesAndCopiesShareThem) {
  // Declared outside the block so that it outlives both the imported result and the bytes.
  std::optional<tessal_onnx::ImportResult> kept;
  {
    std::vector<std::byte> bytes = Model{.inputs = {value("x", {2, 3})},
                                         .initializers = {raw_floats("w", {3, 2}, {1, 2, 3, 4, 5, 6})},
                                         .nodes = {node("MatMul", {"x", "w"}, {"y"})},
                                         .outputs = {value("y", {2, 2})}}
                                       .bytes();
    const auto imported = tessal_onnx::import_model(bytes);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    kept = *imported;  // a copy; the original and the bytes go away
    // Overwrites every byte of the serialized model with 0xff, so values that still read from
    // these bytes would not match below.
    std::fill(bytes.begin(), bytes.end(), std::byte{0xff});
  }
  // By this point both the bytes and the first result are gone, so the values can only come from
  // storage the copy holds.
  EXPECT_EQ(weights_by_name(*kept), (std::map<std::string, std::vector<float>>{{"w", {1, 2, 3, 4, 5, 6}}}));
}

}  // namespace
