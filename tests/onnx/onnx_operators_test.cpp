// The table of ONNX operators the importer takes, which the model reader and
// the walk share: each entry is found under its own name, every node type the
// operation kinds name has one, and a lone node of an operator that imports
// only as part of something else (a pattern, a rewrite) is refused as itself
// rather than dropped.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "onnx_models.hpp"
#include "operators.hpp"
#include "tessal_compiler/op_kinds.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace {

using namespace onnx_models;
using tessal_onnx::detail::find_operator;
using tessal_onnx::detail::Inference;
using tessal_onnx::detail::Operator;

TEST(OnnxOperators, EachEntryIsFoundUnderItsOwnNameOnly) {
  for (const Operator& entry : tessal_onnx::detail::operators()) {
    SCOPED_TRACE(entry.op_type);
    // A second entry of the same name would shadow one of the two.
    EXPECT_EQ(find_operator(entry.op_type), &entry);
  }
  for (const std::string_view name : {"Conv", "", "matmul", "MatMul ", "com.example.MatMul"}) {
    EXPECT_EQ(find_operator(name), nullptr) << '"' << name << '"';
  }
}

TEST(OnnxOperators, EveryNodeTypeOfAnOperationKindImports) {
  for (const std::string_view type : tessal_compiler::onnx_node_types) {
    SCOPED_TRACE(type);
    const Operator* entry = find_operator(type);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->inference, Inference::Always);
    EXPECT_TRUE(entry->translate != nullptr || !entry->pattern.empty());
  }
}

// A model of one node on x [2, 3], giving y (and z where the node has two outputs).
Model lone(onnx::NodeProto made, std::vector<onnx::ValueInfoProto> outputs,
           std::vector<onnx::ValueInfoProto> inputs = {value("x", {2, 3})}) {
  return Model{.inputs = std::move(inputs), .nodes = {std::move(made)}, .outputs = std::move(outputs)};
}

TEST(OnnxOperators, ALoneNodeOfAnOperatorWithNoTranslatorIsRefused) {
  const std::vector<onnx::ValueInfoProto> same = {value("y", {2, 3})};
  const std::map<std::string_view, Model> models{
      {"Erf", lone(node("Erf", {"x"}, {"y"}), same)},
      {"Tanh", lone(node("Tanh", {"x"}, {"y"}), same)},
      {"Sqrt", lone(node("Sqrt", {"x"}, {"y"}), same)},
      {"Reciprocal", lone(node("Reciprocal", {"x"}, {"y"}), same)},
      {"Pow", lone(node("Pow", {"x", "x"}, {"y"}), same)},
      {"Sub", lone(node("Sub", {"x", "x"}, {"y"}), same)},
      // Over the first axis: no layer norm.
      {"ReduceMean", lone(node("ReduceMean", {"x"}, {"y"}, {ints_attribute("axes", {0})}), {value("y", {1, 3})})},
      // Of two activations: no product by a constant weight.
      {"Gemm", lone(node("Gemm", {"x", "w"}, {"y"}), {value("y", {2, 4})}, {value("x", {2, 3}), value("w", {3, 4})})},
      // Filling with a finite value: no mask.
      {"Where",
       Model{.inputs = {value("x", {2, 3})},
             .initializers = {bools("c", {2, 3}, {1, 0, 0, 1, 1, 0}), scalar("fill", 0.5F)},
             .nodes = {node("Where", {"c", "fill", "x"}, {"y"})},
             .outputs = same}},
      // Of an activation that no product gives.
      {"Split",
       lone(node("Split", {"x"}, {"y", "z"}, {int_attribute("axis", 1)}), {value("y", {2, 2}), value("z", {2, 2})},
            {value("x", {2, 4})})},
  };
  for (const Operator& entry : tessal_onnx::detail::operators()) {
    if (entry.translate != nullptr || entry.inference != Inference::Always) continue;
    SCOPED_TRACE(entry.op_type);
    const auto model = models.find(entry.op_type);
    if (model == models.end()) {
      ADD_FAILURE() << "no lone-node model for " << entry.op_type;
      continue;
    }
    const auto imported = tessal_onnx::import_model(model->second.bytes(), {});
    ASSERT_FALSE(imported.has_value());
    ASSERT_FALSE(imported.error().problems.empty());
    // The node's own problem, naming its operator; a pattern's part names the pattern.
    const tessal_onnx::ImportProblem& problem = imported.error().problems.front();
    EXPECT_EQ(problem.op_type, entry.op_type);
    EXPECT_EQ(problem.node_name, "y");
    if (!entry.pattern.empty()) {
      EXPECT_NE(problem.message.find(entry.pattern), std::string::npos) << problem.message;
    }
  }
}

}  // namespace
