#pragma once

// One translation of a checked, shape-inferred ONNX graph into a Tessal
// graph: the walk over the model (importer.cpp) and what the translators of
// single operators (translators.cpp) read and write through it, namely the
// values found so far, operands, planned operations and the problems met.
// Operations are planned first and the graph is built from the plan once
// every node has been read, so that all problems are listed together.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <onnx/onnx_pb.h>

#include "gelu_pattern.hpp"
#include "model_index.hpp"
#include "tessal_compiler/graph.hpp"
#include "tessal_onnx/import.hpp"
#include "weight_values.hpp"

namespace tessal_onnx::detail {

using Shape = std::vector<std::uint64_t>;

// Where a Tessal operand comes from; ids are given only when the graph is built.
struct InputRef {
  std::size_t input = 0;
};
struct WeightRef {
  std::size_t use = 0;
};
struct OpRef {
  std::size_t op = 0;
};
using Operand = std::variant<InputRef, WeightRef, OpRef>;

struct GraphInput {
  std::string name;
  Shape shape;
};

// A constant read as a weight of `shape`: as stored, or widened, or inverted.
struct WeightUse {
  std::string constant;
  std::size_t order = 0;
  Shape constant_shape;
  Shape shape;
  bool reciprocal = false;
  bool derived = false;
};

struct PlannedOp {
  std::string name;
  tessal_compiler::OpKind kind;
  std::vector<Operand> inputs;
  Shape shape;
  std::size_t node = 0;
};

// What can be done about a node that cannot be imported.
inline constexpr std::string_view cut_hint = "; --output-tensor NAME imports the model up to a tensor before it";

[[nodiscard]] std::string shape_text(const Shape& shape);

// Shortest text that reads back as the same float: "1e-45", "nan", "-inf".
[[nodiscard]] std::string float_text(float value);

// Why a float32 tensor of `shape` cannot be stored: the first dimension at
// which its size, elements x 4 bytes, overflows 64 bits; nothing when it fits.
[[nodiscard]] std::optional<std::string> size_overflow(const Shape& shape, const std::string& what);

[[nodiscard]] std::string type_problem(const std::string& name, std::int32_t type);

class Translation {
 public:
  Translation(const onnx::ModelProto& model, const ModelIndex& index, const ImportOptions& options,
              std::int64_t opset, std::vector<ImportProblem> problems, WeightStorage& storage);

  // The walk: inputs, every node in order, outputs, then the graph.
  [[nodiscard]] std::expected<ImportResult, ImportError> run();

  // ---- what translators read ----

  [[nodiscard]] const ModelIndex& index() const { return index_; }
  [[nodiscard]] const ImportOptions& options() const { return options_; }
  [[nodiscard]] const onnx::NodeProto& node(std::size_t position) const {
    return graph_.node(static_cast<int>(position));
  }

  // The value an Identity or a Dropout passed on, under its own name.
  [[nodiscard]] const std::string& resolve(const std::string& name) const;
  // The shape with a leading batch of 1 dropped, under --squeeze-batch.
  [[nodiscard]] Shape squeezed(Shape shape) const;
  [[nodiscard]] bool squeezes(const Shape& shape) const { return squeezed(shape).size() != shape.size(); }
  [[nodiscard]] const Shape& shape_of(const Operand& operand) const;
  // The shape of a value as ONNX states it, unsqueezed, when every extent is known.
  [[nodiscard]] std::optional<Shape> onnx_shape(const std::string& name) const;
  [[nodiscard]] bool poisoned(const std::string& name) const { return poisoned_.contains(resolve(name)); }

  // ---- problems ----

  void problem(std::size_t position, std::string message);
  void poison_outputs(std::size_t position);
  // Whether the node reads a value whose producer could not be imported; its
  // outputs are then poisoned in turn.
  bool reads_poisoned(std::size_t position, const onnx::NodeProto& node);

  // ---- operands and operations ----

  // The value read as a whole tensor: an input, an operation's result, or a
  // constant as a weight of its stored shape.
  [[nodiscard]] std::optional<Operand> operand(std::size_t position, const std::string& onnx_name);
  // An operand of an elementwise operation with a result of `shape`: a smaller
  // constant is widened to the full shape and a divisor inverted; a
  // non-constant operand must have the full shape already.
  [[nodiscard]] std::optional<Operand> elementwise_operand(std::size_t position, const std::string& onnx_name,
                                                           const Shape& shape, bool divisor, std::string_view what);
  // The shape ONNX states for a node's output, unsqueezed, once it is known to
  // be a float32 tensor of rank 1 or more with no empty extent.
  [[nodiscard]] std::optional<Shape> output_shape(std::size_t position, const std::string& name);

  OpRef add_op(std::size_t position, std::string name, tessal_compiler::OpKind kind, std::vector<Operand> inputs,
               Shape shape);
  // The node's value is the operation's result from here on.
  void produce(const std::string& onnx_name, OpRef op) { values_.insert_or_assign(onnx_name, op); }
  // The node's output is the value `source`, poisoned when that is.
  void pass_through(const std::string& output, const std::string& source);
  // The fate of the node being read, Imported until a translator says otherwise.
  void set_fate(NodeFate fate) { record_.nodes.back().fate = fate; }

 private:
  // translation.cpp
  [[nodiscard]] ImportProblem node_problem(std::size_t position, std::string message) const;
  void stand_in_outputs(std::size_t position);
  [[nodiscard]] WeightRef use_weight(const std::string& name, const Constant& constant, Shape shape, bool reciprocal);
  [[nodiscard]] bool float_constant(std::size_t position, const std::string& name, const Constant& constant);
  [[nodiscard]] bool finite_reciprocals(std::size_t position, const std::string& name, const Constant& constant,
                                        std::string_view what);

  // importer.cpp: the walk
  void start_record();
  void find_gelus();
  void plan_inputs();
  [[nodiscard]] std::optional<Shape> input_shape(const onnx::ValueInfoProto& value);
  void dimension_problem(const std::string& name, int axis, const onnx::TensorShapeProto_Dimension& dimension);
  void plan_node(std::size_t position);
  void unsupported(std::size_t position, const onnx::NodeProto& node, std::string_view pattern);
  void plan_outputs();
  [[nodiscard]] tessal_compiler::Graph build();
  [[nodiscard]] std::vector<tessal_compiler::TensorId> build_weights(tessal_compiler::Graph& graph);
  [[nodiscard]] bool build_ops(tessal_compiler::Graph& graph, std::span<const tessal_compiler::TensorId> input_ids,
                               std::span<const tessal_compiler::TensorId> weight_ids,
                               std::vector<tessal_compiler::TensorId>& op_ids);

  const onnx::ModelProto& model_;
  const onnx::GraphProto& graph_;
  const ModelIndex& index_;
  const ImportOptions& options_;
  const std::int64_t opset_;
  std::vector<ImportProblem> problems_;
  ImportRecord record_;
  WeightStorage& storage_;
  std::vector<std::span<const float>> weight_values_;  // by tensor id

  std::vector<GeluMatch> gelu_matches_;
  std::unordered_map<std::size_t, std::size_t> gelu_parts_;  // node position -> match

  std::unordered_map<std::string, std::string> aliases_;  // Identity output -> its source
  std::unordered_set<std::string> poisoned_;              // values whose producer could not be imported
  // Poisoned values unknown only for want of an input's extents: the nodes
  // that read them are not judged until the dimensions are fixed.
  std::unordered_set<std::string> unshaped_;
  std::unordered_map<std::string, Operand> values_;       // ONNX value -> Tessal operand

  std::vector<GraphInput> inputs_;
  std::vector<WeightUse> weight_uses_;
  std::map<std::tuple<std::string, Shape, bool>, std::size_t> weight_lookup_;
  std::vector<PlannedOp> planned_;
  std::vector<Operand> outputs_;
};

}  // namespace tessal_onnx::detail
