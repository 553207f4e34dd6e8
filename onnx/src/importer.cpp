#include "importer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <onnx/defs/schema.h>

#include "attributes.hpp"
#include "constants.hpp"
#include "gelu_pattern.hpp"
#include "model_index.hpp"
#include "problem.hpp"
#include "rewrites.hpp"

namespace tessal_onnx::detail {

namespace {

namespace tc = tessal_compiler;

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
  tc::OpKind kind;
  std::vector<Operand> inputs;
  Shape shape;
  std::size_t node = 0;
};

// What can be done about a node that cannot be imported.
constexpr std::string_view cut_hint = "; --output-tensor NAME imports the model up to a tensor before it";

[[nodiscard]] bool default_domain(const onnx::NodeProto& node) {
  return node.domain().empty() || node.domain() == "ai.onnx";
}

[[nodiscard]] std::string shape_text(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Shortest text that reads back as the same float: "1e-45", "nan", "-inf".
[[nodiscard]] std::string float_text(float value) {
  std::array<char, 32> text{};
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} ? std::string(text.data(), end) : std::to_string(value);
}

// Why a float32 tensor of `shape` cannot be stored: the first dimension at
// which its size, elements x 4 bytes, overflows 64 bits; nothing when it fits.
[[nodiscard]] std::optional<std::string> size_overflow(const Shape& shape, const std::string& what) {
  std::uint64_t bytes = sizeof(float);
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (__builtin_mul_overflow(bytes, shape[axis], &bytes)) {
      return "dimension " + std::to_string(axis) + " of " + what + " is " + std::to_string(shape[axis]) +
             ": the size of " + shape_text(shape) + " (elements x 4 bytes) overflows 64 bits";
    }
  }
  return std::nullopt;
}

[[nodiscard]] std::string element_type_name(std::int32_t type) {
  switch (type) {
    case onnx::TensorProto_DataType_FLOAT: return "float32";
    case onnx::TensorProto_DataType_DOUBLE: return "float64";
    case onnx::TensorProto_DataType_UNDEFINED: return "of undefined type";
    default: break;
  }
  if (!onnx::TensorProto_DataType_IsValid(type)) return "of element type " + std::to_string(type);
  std::string name = onnx::TensorProto_DataType_Name(static_cast<onnx::TensorProto_DataType>(type));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

[[nodiscard]] std::string type_problem(const std::string& name, std::int32_t type) {
  return "tensor '" + name + "' is " + element_type_name(type) + "; only float32 tensors can be compiled";
}

class Importer {
 public:
  Importer(const onnx::ModelProto& model, const ModelIndex& index, const ImportOptions& options, std::int64_t opset,
           std::vector<ImportProblem> problems, WeightStorage& storage)
      : model_(model), graph_(model.graph()), index_(index), options_(options), opset_(opset),
        problems_(std::move(problems)), storage_(storage) {}

  [[nodiscard]] std::expected<ImportResult, ImportError> run() {
    record_.graph_name = graph_.name();
    record_.producer = model_.producer_name();
    if (!model_.producer_version().empty()) record_.producer += " " + model_.producer_version();
    record_.ir_version = model_.ir_version();
    record_.opset = opset_;
    record_.dimensions.insert(options_.dimensions.begin(), options_.dimensions.end());
    record_.squeeze_batch = options_.squeeze_batch;

    plan_inputs();
    gelu_matches_ = find_gelu_patterns(index_);
    for (std::size_t i = 0; i < gelu_matches_.size(); ++i) {
      for (const std::size_t position : gelu_matches_[i].nodes) gelu_parts_.emplace(position, i);
    }
    record_.nodes.reserve(static_cast<std::size_t>(graph_.node_size()));
    for (std::size_t position = 0; position < static_cast<std::size_t>(graph_.node_size()); ++position) {
      plan_node(position);
    }
    plan_outputs();
    if (!problems_.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems_)});

    tc::Graph graph = build();
    if (problems_.empty()) {
      if (const auto valid = graph.validate(); !valid) problems_.push_back(model_problem(valid.error().message));
    }
    if (!problems_.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems_)});
    WeightValues weights{std::move(weight_values_), nullptr};
    return ImportResult{std::move(graph), std::move(record_), std::move(weights)};
  }

 private:
  // ---- values ----

  [[nodiscard]] const std::string& resolve(const std::string& name) const {
    const auto alias = aliases_.find(name);
    return alias == aliases_.end() ? name : alias->second;
  }

  [[nodiscard]] Shape squeezed(Shape shape) const {
    if (options_.squeeze_batch && shape.size() >= 3 && shape.front() == 1) shape.erase(shape.begin());
    return shape;
  }

  [[nodiscard]] bool squeezes(const Shape& shape) const { return squeezed(shape).size() != shape.size(); }

  [[nodiscard]] const Shape& shape_of(const Operand& operand) const {
    return std::visit(
        [this](const auto& reference) -> const Shape& {
          using T = std::decay_t<decltype(reference)>;
          if constexpr (std::is_same_v<T, InputRef>) {
            return inputs_[reference.input].shape;
          } else if constexpr (std::is_same_v<T, WeightRef>) {
            return weight_uses_[reference.use].shape;
          } else {
            return planned_[reference.op].shape;
          }
        },
        operand);
  }

  // The shape of a value as ONNX states it, unsqueezed, when every extent is known.
  [[nodiscard]] std::optional<Shape> onnx_shape(const std::string& name) const {
    if (const Constant* constant = index_.constant(name)) return constant_shape(*constant->tensor);
    const onnx::TypeProto* type = index_.type(name);
    if (type == nullptr || !type->has_tensor_type() || !type->tensor_type().has_shape()) return std::nullopt;
    Shape shape;
    for (const onnx::TensorShapeProto_Dimension& dimension : type->tensor_type().shape().dim()) {
      if (!dimension.has_dim_value() || dimension.dim_value() < 0) return std::nullopt;
      shape.push_back(static_cast<std::uint64_t>(dimension.dim_value()));
    }
    return shape;
  }

  [[nodiscard]] bool poisoned(const std::string& name) const { return poisoned_.contains(resolve(name)); }

  // ---- problems ----

  [[nodiscard]] ImportProblem node_problem(std::size_t position, std::string message) const {
    const onnx::NodeProto& node = graph_.node(static_cast<int>(position));
    return ImportProblem{
        .node = position, .node_name = node.name(), .op_type = node.op_type(), .message = std::move(message)};
  }

  void problem(std::size_t position, std::string message) {
    problems_.push_back(node_problem(position, std::move(message)));
    stand_in_outputs(position);
  }

  // After a problem at a node, its outputs that ONNX states as float32 tensors
  // of known shape stand in for the missing results, so that the nodes after
  // it are still checked; the others are poisoned, and whatever reads them is
  // not reported again.
  void stand_in_outputs(std::size_t position) {
    for (const std::string& output : graph_.node(static_cast<int>(position)).output()) {
      if (output.empty() || values_.contains(output)) continue;
      const onnx::TypeProto* type = index_.type(output);
      const std::optional<Shape> shape = onnx_shape(output);
      if (type == nullptr || !type->has_tensor_type() ||
          type->tensor_type().elem_type() != onnx::TensorProto_DataType_FLOAT || !shape || shape->empty() ||
          std::find(shape->begin(), shape->end(), 0) != shape->end()) {
        poisoned_.insert(output);
        continue;
      }
      values_.emplace(output, add_op(position, output, tc::OpKind{}, {}, squeezed(*shape)));
    }
  }

  void poison_outputs(std::size_t position) {
    for (const std::string& output : graph_.node(static_cast<int>(position)).output()) {
      if (!output.empty()) poisoned_.insert(output);
    }
  }

  // ---- graph inputs ----

  void plan_inputs() {
    for (const onnx::SparseTensorProto& sparse : graph_.sparse_initializer()) {
      const std::string& name = sparse.values().name();
      poisoned_.insert(name);
      if (index_.used(name)) problems_.push_back(model_problem("sparse initializer '" + name + "' cannot be imported"));
    }
    for (const onnx::ValueInfoProto& value : graph_.input()) {
      // An input with an initializer of its name is a constant with a default.
      if (index_.constant(value.name()) != nullptr) continue;
      if (std::optional<Shape> shape = input_shape(value)) {
        values_.emplace(value.name(), InputRef{inputs_.size()});
        inputs_.push_back(GraphInput{value.name(), squeezed(std::move(*shape))});
      } else {
        poisoned_.insert(value.name());
      }
    }
  }

  [[nodiscard]] std::optional<Shape> input_shape(const onnx::ValueInfoProto& value) {
    const std::string& name = value.name();
    const onnx::TypeProto& type = value.type();
    if (!type.has_tensor_type()) {
      problems_.push_back(model_problem("input '" + name + "' is not a tensor"));
      return std::nullopt;
    }
    if (type.tensor_type().elem_type() != onnx::TensorProto_DataType_FLOAT) {
      problems_.push_back(model_problem(type_problem(name, type.tensor_type().elem_type())));
      return std::nullopt;
    }
    if (!type.tensor_type().has_shape()) {
      problems_.push_back(model_problem("input '" + name + "' has no shape"));
      return std::nullopt;
    }
    const auto& dimensions = type.tensor_type().shape().dim();
    if (dimensions.empty()) {
      problems_.push_back(model_problem("input '" + name + "' is a scalar; only tensors of rank 1 or more can be compiled"));
      return std::nullopt;
    }
    Shape shape;
    bool fixed = true;
    for (int axis = 0; axis < dimensions.size(); ++axis) {
      const onnx::TensorShapeProto_Dimension& dimension = dimensions[axis];
      if (dimension.has_dim_value() && dimension.dim_value() > 0) {
        shape.push_back(static_cast<std::uint64_t>(dimension.dim_value()));
        continue;
      }
      fixed = false;
      if (dimension.has_dim_value()) {
        problems_.push_back(model_problem("dimension " + std::to_string(axis) + " of input '" + name + "' is " +
                                          std::to_string(dimension.dim_value()) + "; tensors cannot be empty"));
      } else if (dimension.has_dim_param() && !dimension.dim_param().empty()) {
        const std::string& param = dimension.dim_param();
        problems_.push_back(model_problem("dimension '" + param + "' of input '" + name + "' is not fixed; use --dim " +
                                          param + "=N"));
      } else {
        problems_.push_back(model_problem("dimension " + std::to_string(axis) + " of input '" + name +
                                          "' is not fixed and has no name to fix it by"));
      }
    }
    if (!fixed) return std::nullopt;
    if (std::optional<std::string> overflow = size_overflow(shape, "input '" + name + "'")) {
      problems_.push_back(model_problem(std::move(*overflow)));
      return std::nullopt;
    }
    return shape;
  }

  // ---- operands ----

  // A weight of the constant: `shape` as Tessal reads it, derived when that is
  // not the constant as stored.
  [[nodiscard]] WeightRef use_weight(const std::string& name, const Constant& constant, Shape shape, bool reciprocal) {
    const auto key = std::make_tuple(name, shape, reciprocal);
    if (const auto found = weight_lookup_.find(key); found != weight_lookup_.end()) return WeightRef{found->second};
    Shape stored = constant_shape(*constant.tensor);
    const bool derived = reciprocal || squeezed(stored) != shape;
    const std::size_t use = weight_uses_.size();
    weight_uses_.push_back(WeightUse{name, constant.order, std::move(stored), std::move(shape), reciprocal, derived});
    weight_lookup_.emplace(key, use);
    return WeightRef{use};
  }

  [[nodiscard]] bool float_constant(std::size_t position, const std::string& name, const Constant& constant) {
    if (constant.tensor->data_type() == onnx::TensorProto_DataType_FLOAT) return true;
    problem(position, type_problem(name, constant.tensor->data_type()));
    return false;
  }

  // The value read as a whole tensor: an input, an operation's result, or a
  // constant as a weight of its stored shape.
  [[nodiscard]] std::optional<Operand> operand(std::size_t position, const std::string& onnx_name) {
    const std::string& name = resolve(onnx_name);
    if (const auto found = values_.find(name); found != values_.end()) return found->second;
    if (const Constant* constant = index_.constant(name)) {
      if (!float_constant(position, name, *constant)) return std::nullopt;
      Shape shape = squeezed(constant_shape(*constant->tensor));
      if (shape.empty()) {
        problem(position, "tensor '" + name + "' is a scalar; only tensors of rank 1 or more can be compiled");
        return std::nullopt;
      }
      return use_weight(name, *constant, std::move(shape), false);
    }
    problem(position, "input '" + onnx_name + "' is produced by no node before this one");
    return std::nullopt;
  }

  // An operand of an elementwise operation with a result of `shape`: a smaller
  // constant is widened to the full shape and a divisor inverted; a
  // non-constant operand must have the full shape already.
  [[nodiscard]] std::optional<Operand> elementwise_operand(std::size_t position, const std::string& onnx_name,
                                                           const Shape& shape, bool divisor, std::string_view what) {
    const std::string& name = resolve(onnx_name);
    if (const Constant* constant = index_.constant(name)) {
      if (!float_constant(position, name, *constant)) return std::nullopt;
      if (divisor && !finite_reciprocals(position, name, *constant, what)) return std::nullopt;
      return use_weight(name, *constant, shape, divisor);
    }
    if (divisor) {
      problem(position, std::string(what) + " divides by a non-constant operand");
      return std::nullopt;
    }
    std::optional<Operand> found = operand(position, onnx_name);
    if (!found) return std::nullopt;
    if (shape_of(*found) != shape) {
      problem(position, std::string(what) + " broadcasts a non-constant operand" + std::string(cut_hint));
      return std::nullopt;
    }
    return found;
  }

  // Division by a constant multiplies by its reciprocals, so each must be
  // finite: a zero or subnormal divisor (or NaN) would give infinity or NaN.
  [[nodiscard]] bool finite_reciprocals(std::size_t position, const std::string& name, const Constant& constant,
                                        std::string_view what) {
    const std::optional<std::vector<float>> values = float_values(*constant.tensor);
    if (!values) {
      problem(position, std::string(what) + " divides by constant '" + name + "', whose values cannot be read");
      return false;
    }
    const auto infinite = std::find_if(values->begin(), values->end(),
                                       [](float v) { return v == 0.0F || !std::isfinite(1.0F / v); });
    if (infinite == values->end()) return true;
    problem(position, std::string(what) + " divides by constant '" + name + "' holding " + float_text(*infinite) +
                          ", whose reciprocal is not finite");
    return false;
  }

  // The shape ONNX states for a node's output, unsqueezed, once it is known to
  // be a float32 tensor of rank 1 or more with no empty extent.
  [[nodiscard]] std::optional<Shape> output_shape(std::size_t position, const std::string& name) {
    const onnx::TypeProto* type = index_.type(name);
    if (type != nullptr && type->has_tensor_type() &&
        type->tensor_type().elem_type() != onnx::TensorProto_DataType_FLOAT) {
      problem(position, type_problem(name, type->tensor_type().elem_type()));
      return std::nullopt;
    }
    std::optional<Shape> shape = onnx_shape(name);
    if (!shape) {
      problem(position, "shape of tensor '" + name + "' is not known");
    } else if (shape->empty()) {
      problem(position, "tensor '" + name + "' is a scalar; only tensors of rank 1 or more can be compiled");
    } else if (std::find(shape->begin(), shape->end(), 0) != shape->end()) {
      problem(position, "tensor '" + name + "' of shape " + shape_text(*shape) + " is empty");
    } else if (std::optional<std::string> overflow = size_overflow(*shape, "tensor '" + name + "'")) {
      problem(position, std::move(*overflow));
    } else {
      return shape;
    }
    return std::nullopt;
  }

  OpRef add_op(std::size_t position, std::string name, tc::OpKind kind, std::vector<Operand> inputs, Shape shape) {
    const OpRef reference{planned_.size()};
    planned_.push_back(PlannedOp{std::move(name), std::move(kind), std::move(inputs), std::move(shape), position});
    return reference;
  }

  // The node's value is the operation's result from here on.
  void produce(const std::string& onnx_name, OpRef op) { values_.insert_or_assign(onnx_name, op); }

  // ---- nodes ----

  void plan_node(std::size_t position) {
    const onnx::NodeProto& node = graph_.node(static_cast<int>(position));
    record_.nodes.push_back(NodeRecord{node.name(), node.op_type(), NodeFate::Imported, {}});

    if (const auto part = gelu_parts_.find(position); part != gelu_parts_.end()) {
      const GeluMatch& match = gelu_matches_[part->second];
      record_.nodes.back().fate = NodeFate::Folded;
      if (match.output_node == position) plan_gelu(position, match.input, match.tanh ? tc::OpKind{tc::OpKind::Gelu{}} : tc::OpKind{tc::OpKind::GeluErf{}});
      return;
    }
    if (node.domain() == rewrite_domain) {
      if (!reads_poisoned(position, node)) plan_products(position, node);
      return;
    }
    if (!default_domain(node)) {
      problem(position, "unsupported operation " + node.domain() + "." + node.op_type() + std::string(cut_hint));
      return;
    }
    const std::string& type = node.op_type();
    if (type == "Constant") {
      record_.nodes.back().fate = NodeFate::Folded;
      if (node.output_size() == 1 && index_.constant(node.output(0)) == nullptr && index_.used(node.output(0))) {
        problem(position, "a Constant of a sparse or string value cannot be imported");
      }
      return;
    }
    if (type == "Dropout") {
      plan_dropout(position, node);
      return;
    }
    if (type == "Identity") {
      record_.nodes.back().fate = NodeFate::PassedThrough;
      const std::string& source = resolve(node.input(0));
      aliases_.insert_or_assign(node.output(0), source);
      if (poisoned_.contains(source)) poisoned_.insert(node.output(0));
      return;
    }
    using Translate = void (Importer::*)(std::size_t, const onnx::NodeProto&);
    static const std::unordered_map<std::string_view, Translate> translators{
        {"MatMul", &Importer::plan_matmul},
        {"Add", &Importer::plan_elementwise},
        {"Mul", &Importer::plan_elementwise},
        {"Div", &Importer::plan_elementwise},
        {"Reshape", &Importer::plan_reshape},
        {"Transpose", &Importer::plan_transpose},
        {"Softmax", &Importer::plan_softmax},
        {"LayerNormalization", &Importer::plan_layer_norm},
        {"Gelu", &Importer::plan_gelu_node},
        {"Relu", &Importer::plan_relu},
    };
    const auto translator = translators.find(type);
    if (translator == translators.end() || (type == "Gelu" && !gelu_known())) {
      std::string message = "unsupported operation " + type;
      if (type == "Erf") message += " (outside a GELU written as x * 0.5 * (1 + Erf(x / sqrt(2))))";
      if (type == "Tanh") {
        message += " (outside a GELU written as x * 0.5 * (1 + Tanh(0.7978846 * (x + 0.044715 * (x * (x * x))))))";
      }
      if (type == "ReduceMean" || type == "Sqrt" || type == "Pow" || type == "Reciprocal") {
        message += " (outside a layer norm over the last axis written as (x - ReduceMean(x)) / "
                   "Sqrt(ReduceMean((x - ReduceMean(x))^2) + epsilon))";
      }
      problem(position, message + std::string(cut_hint));
      return;
    }
    if (reads_poisoned(position, node)) return;
    (this->*translator->second)(position, node);
  }

  // Whether the node reads a value whose producer could not be imported; its
  // outputs are then poisoned in turn.
  bool reads_poisoned(std::size_t position, const onnx::NodeProto& node) {
    for (const std::string& input : node.input()) {
      if (!input.empty() && poisoned(input)) {
        poison_outputs(position);
        return true;
      }
    }
    return false;
  }

  // Dropout in inference form (no training mode, or a constant false one) is
  // its input; its mask cannot be imported.
  void plan_dropout(std::size_t position, const onnx::NodeProto& node) {
    if (node.input_size() > 2 && !node.input(2).empty()) {
      const Constant* training = index_.constant(resolve(node.input(2)));
      const std::optional<std::vector<std::uint8_t>> flag =
          training == nullptr ? std::nullopt : bool_values(*training->tensor);
      if (!flag || flag->size() != 1 || (*flag)[0] != 0) {
        return problem(position, "Dropout in training mode cannot be imported; export the model in eval mode");
      }
    }
    if (node.output_size() > 1 && !node.output(1).empty() && index_.used(node.output(1))) {
      return problem(position, "Dropout's mask is used; only its output can be imported");
    }
    record_.nodes.back().fate = NodeFate::PassedThrough;
    const std::string& source = resolve(node.input(0));
    aliases_.insert_or_assign(node.output(0), source);
    if (poisoned_.contains(source)) poisoned_.insert(node.output(0));
  }

  // Matrix products by a constant weight that the rewrites made: one per
  // output, each adding its bias where it has one.
  void plan_products(std::size_t position, const onnx::NodeProto& node) {
    const bool transpose_input = int_attribute(node, "transpose_input", 0) != 0;
    for (int output = 0; output < node.output_size(); ++output) {
      const std::string& result = node.output(output);
      const std::optional<Shape> shape = output_shape(position, result);
      if (!shape) return;
      std::optional<Operand> x = operand(position, node.input(0));
      if (!x) return;
      const std::optional<Operand> weight = operand(position, node.input(1 + 2 * output));
      if (!weight) return;
      const Shape out = squeezed(*shape);
      const std::string& bias_name = node.input(2 + 2 * output);
      const std::string product_name = bias_name.empty() ? result : result + "/product";
      if (transpose_input) {
        const Shape& a = shape_of(*x);
        if (a.size() != 2) return problem(position, "Gemm of a rank-" + std::to_string(a.size()) + " A");
        x = add_op(position, result + "/transposed_input", tc::OpKind{tc::OpKind::Transpose{{1, 0}}}, {*x},
                   Shape{a[1], a[0]});
      }
      const std::optional<OpRef> product = plan_product(position, product_name, *x, *weight, out);
      if (!product) return;
      OpRef last = *product;
      if (!bias_name.empty()) {
        const std::optional<Operand> bias = elementwise_operand(position, bias_name, out, false, node.op_type());
        if (!bias) return;
        last = add_op(position, result, tc::OpKind{tc::OpKind::Add{}}, {last, *bias}, out);
      }
      produce(result, last);
    }
  }

  // A matrix product giving `out`: as it is when both operands have its
  // rank; a rank >= 3 operand by a matrix as a product of the operand's
  // leading extents flattened, its result restored to them.
  [[nodiscard]] std::optional<OpRef> plan_product(std::size_t position, const std::string& name, const Operand& left,
                                                  const Operand& right, const Shape& out) {
    const Shape& a = shape_of(left);
    const Shape& b = shape_of(right);
    if (a.size() < 3 || b.size() != 2) {
      return add_op(position, name, tc::OpKind{tc::OpKind::MatMul{}}, {left, right}, out);
    }
    std::uint64_t rows = 1;
    for (std::size_t axis = 0; axis + 1 < a.size(); ++axis) rows *= a[axis];
    const Shape flat{rows, a.back()};
    const OpRef flattened = add_op(position, name + "/flattened", tc::OpKind{tc::OpKind::Reshape{flat}}, {left}, flat);
    const Shape flat_out{rows, b.back()};
    const OpRef product =
        add_op(position, name + "/flat_product", tc::OpKind{tc::OpKind::MatMul{}}, {flattened, right}, flat_out);
    return add_op(position, name, tc::OpKind{tc::OpKind::Reshape{out}}, {product}, out);
  }

  [[nodiscard]] bool gelu_known() const {
    return onnx::OpSchemaRegistry::Schema("Gelu", static_cast<int>(opset_), "") != nullptr;
  }

  void plan_gelu(std::size_t position, const std::string& input, tc::OpKind kind) {
    const onnx::NodeProto& node = graph_.node(static_cast<int>(position));
    if (poisoned(input)) {
      poison_outputs(position);
      return;
    }
    const std::optional<Shape> shape = output_shape(position, node.output(0));
    if (!shape) return;
    const std::optional<Operand> x = operand(position, input);
    if (!x) return;
    Shape out = squeezed(*shape);
    if (shape_of(*x) != out) {
      problem(position, "GELU of " + shape_text(shape_of(*x)) + " gives " + shape_text(out));
      return;
    }
    produce(node.output(0), add_op(position, node.output(0), std::move(kind), {*x}, std::move(out)));
  }

  // approximate="none" (the default) is the exact GELU; "tanh" is the tanh
  // approximation, whose constants are those of Gelu.
  void plan_gelu_node(std::size_t position, const onnx::NodeProto& node) {
    std::string approximate = "none";
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      if (attribute.name() == "approximate") approximate = attribute.s();
    }
    if (approximate == "none") {
      plan_gelu(position, node.input(0), tc::OpKind{tc::OpKind::GeluErf{}});
    } else if (approximate == "tanh") {
      plan_gelu(position, node.input(0), tc::OpKind{tc::OpKind::Gelu{}});
    } else {
      problem(position, "Gelu with approximate=\"" + approximate + "\" is neither \"none\" nor \"tanh\"");
    }
  }

  void plan_relu(std::size_t position, const onnx::NodeProto& node) {
    const std::optional<Shape> shape = output_shape(position, node.output(0));
    if (!shape) return;
    const std::optional<Operand> x = operand(position, node.input(0));
    if (!x) return;
    produce(node.output(0), add_op(position, node.output(0), tc::OpKind{tc::OpKind::Relu{}}, {*x}, squeezed(*shape)));
  }

  void plan_matmul(std::size_t position, const onnx::NodeProto& node) {
    const std::optional<Shape> shape = output_shape(position, node.output(0));
    if (!shape) return;
    const std::optional<Operand> left = operand(position, node.input(0));
    if (!left) return;
    const std::optional<Operand> right = operand(position, node.input(1));
    if (!right) return;
    const Shape& a = shape_of(*left);
    const Shape& b = shape_of(*right);
    const Shape out = squeezed(*shape);
    if (a.size() < 2 || b.size() < 2) {
      problem(position, "MatMul of a rank-1 operand cannot be imported");
      return;
    }
    if (a.size() >= 3 && b.size() == 2) {
      Shape expected(a.begin(), a.end() - 1);
      expected.push_back(b.back());
      if (a.back() != b.front() || expected != out) {
        return problem(position, "MatMul of " + shape_text(a) + " x " + shape_text(b) + " cannot give " + shape_text(out));
      }
      if (const std::optional<OpRef> product = plan_product(position, node.output(0), *left, *right, out)) {
        produce(node.output(0), *product);
      }
      return;
    }
    if (a.size() != b.size() || !std::equal(a.begin(), a.end() - 2, b.begin())) {
      std::string message = "MatMul broadcasts " + shape_text(a) + " x " + shape_text(b) +
                            "; only operands with equal batch dimensions can be imported";
      const auto leading_one = [](const std::optional<Shape>& s) { return s && s->size() >= 3 && s->front() == 1; };
      if (!options_.squeeze_batch &&
          (leading_one(onnx_shape(resolve(node.input(0)))) || leading_one(onnx_shape(resolve(node.input(1)))))) {
        message += " (--squeeze-batch drops a leading batch dimension of 1)";
      }
      problem(position, std::move(message));
      return;
    }
    Shape expected(a.begin(), a.end() - 1);
    expected.push_back(b.back());
    if (a.back() != b[b.size() - 2] || expected != out) {
      problem(position, "MatMul of " + shape_text(a) + " x " + shape_text(b) + " cannot give " + shape_text(out));
      return;
    }
    produce(node.output(0), add_op(position, node.output(0), tc::OpKind{tc::OpKind::MatMul{}}, {*left, *right}, out));
  }

  // Add, Mul, and Div by a constant, which multiplies by its reciprocals.
  void plan_elementwise(std::size_t position, const onnx::NodeProto& node) {
    const std::optional<Shape> shape = output_shape(position, node.output(0));
    if (!shape) return;
    const Shape out = squeezed(*shape);
    const bool divide = node.op_type() == "Div";
    const std::optional<Operand> left = elementwise_operand(position, node.input(0), out, false, node.op_type());
    if (!left) return;
    const std::optional<Operand> right = elementwise_operand(position, node.input(1), out, divide, node.op_type());
    if (!right) return;
    tc::OpKind kind = node.op_type() == "Add" ? tc::OpKind{tc::OpKind::Add{}} : tc::OpKind{tc::OpKind::Mul{}};
    produce(node.output(0), add_op(position, node.output(0), std::move(kind), {*left, *right}, out));
  }

  void plan_reshape(std::size_t position, const onnx::NodeProto& node) {
    const std::optional<Shape> shape = output_shape(position, node.output(0));
    if (!shape) return;
    const std::optional<Operand> data = operand(position, node.input(0));
    if (!data) return;
    const Constant* target = index_.constant(resolve(node.input(1)));
    if (target == nullptr) {
      problem(position, "Reshape takes its shape from a non-constant tensor");
      return;
    }
    const std::optional<std::vector<std::int64_t>> requested = int64_values(*target->tensor);
    const std::optional<Shape> input = onnx_shape(resolve(node.input(0)));
    if (!requested || !input) {
      problem(position, "Reshape's shape cannot be read");
      return;
    }
    const std::optional<Shape> resolved = resolve_reshape(*requested, *input, int_attribute(node, "allowzero", 0) != 0);
    if (!resolved || *resolved != *shape) {
      problem(position, "Reshape of " + shape_text(*input) + " to the requested shape does not give " +
                            shape_text(*shape));
      return;
    }
    Shape out = squeezed(*shape);
    produce(node.output(0),
            add_op(position, node.output(0), tc::OpKind{tc::OpKind::Reshape{out}}, {*data}, out));
  }

  // The requested shape with 0 (copy the input's extent) and -1 (whatever is
  // left) resolved; nothing when the request is malformed.
  [[nodiscard]] static std::optional<Shape> resolve_reshape(const std::vector<std::int64_t>& requested,
                                                            const Shape& input, bool allow_zero) {
    std::uint64_t elements = 1;
    for (const std::uint64_t extent : input) {
      if (__builtin_mul_overflow(elements, extent, &elements)) return std::nullopt;
    }
    Shape shape;
    std::optional<std::size_t> inferred;
    std::uint64_t known = 1;
    for (std::size_t axis = 0; axis < requested.size(); ++axis) {
      const std::int64_t extent = requested[axis];
      if (extent == -1) {
        if (inferred) return std::nullopt;
        inferred = axis;
        shape.push_back(0);
        continue;
      }
      if (extent < -1) return std::nullopt;
      std::uint64_t value = static_cast<std::uint64_t>(extent);
      if (extent == 0 && !allow_zero) {
        if (axis >= input.size()) return std::nullopt;
        value = input[axis];
      }
      if (__builtin_mul_overflow(known, value, &known)) return std::nullopt;
      shape.push_back(value);
    }
    if (inferred) {
      if (known == 0 || elements % known != 0) return std::nullopt;
      shape[*inferred] = elements / known;
    }
    return shape;
  }

  void plan_transpose(std::size_t position, const onnx::NodeProto& node) {
    const std::optional<Shape> shape = output_shape(position, node.output(0));
    if (!shape) return;
    const std::optional<Operand> data = operand(position, node.input(0));
    if (!data) return;
    const std::optional<Shape> input = onnx_shape(resolve(node.input(0)));
    if (!input) return problem(position, "shape of tensor '" + node.input(0) + "' is not known");
    std::vector<std::uint64_t> permutation;
    if (const onnx::AttributeProto* perm = attribute(node, "perm")) {
      for (const std::int64_t axis : perm->ints()) {
        if (axis < 0) return problem(position, "Transpose permutation has a negative axis");
        permutation.push_back(static_cast<std::uint64_t>(axis));
      }
    } else {
      for (std::size_t axis = input->size(); axis > 0; --axis) permutation.push_back(axis - 1);
    }
    if (squeezes(*input) || squeezes(*shape)) {
      if (!squeezes(*input) || !squeezes(*shape) || permutation.empty() || permutation.front() != 0) {
        return problem(position, "Transpose moves the batch dimension that --squeeze-batch drops");
      }
      permutation.erase(permutation.begin());
      for (std::uint64_t& axis : permutation) --axis;
    }
    produce(node.output(0), add_op(position, node.output(0), tc::OpKind{tc::OpKind::Transpose{permutation}}, {*data},
                                   squeezed(*shape)));
  }

  void plan_softmax(std::size_t position, const onnx::NodeProto& node) {
    const std::optional<Shape> shape = output_shape(position, node.output(0));
    if (!shape) return;
    const std::optional<Operand> data = operand(position, node.input(0));
    if (!data) return;
    std::optional<std::uint64_t> axis = resolve_axis(int_attribute(node, "axis", -1), shape->size());
    if (!axis) return problem(position, "Softmax axis is out of range");
    if (squeezes(*shape)) {
      if (*axis == 0) return problem(position, "Softmax runs over the batch dimension that --squeeze-batch drops");
      --*axis;
    }
    produce(node.output(0),
            add_op(position, node.output(0), tc::OpKind{tc::OpKind::Softmax{*axis}}, {*data}, squeezed(*shape)));
  }

  // Whether an optional input is a constant whose every value is `value`.
  [[nodiscard]] bool constant_filled_with(const std::string& onnx_name, float value) const {
    const Constant* constant = index_.constant(resolve(onnx_name));
    if (constant == nullptr) return false;
    const std::optional<std::vector<float>> values = float_values(*constant->tensor);
    return values && std::all_of(values->begin(), values->end(), [value](float v) { return v == value; });
  }

  // Normalisation, then the scale and the bias as a Mul and an Add of their own.
  void plan_layer_norm(std::size_t position, const onnx::NodeProto& node) {
    for (int output = 1; output < node.output_size(); ++output) {
      if (!node.output(output).empty() && index_.used(node.output(output))) {
        return problem(position, std::string("LayerNormalization's ") + (output == 1 ? "Mean" : "InvStdDev") +
                                     " output is used; only its result can be imported");
      }
    }
    // No axis below -1 is the last one; such a node never reaches shape inference.
    if (const std::int64_t given = int_attribute(node, "axis", -1); given < -1) {
      return problem(position, "LayerNormalization over axis " + std::to_string(given) +
                                   "; only the last axis can be imported");
    }
    const std::string& result = node.output(0);
    const std::optional<Shape> shape = output_shape(position, result);
    if (!shape) return;
    const std::optional<Operand> data = operand(position, node.input(0));
    if (!data) return;
    const std::optional<std::uint64_t> axis = resolve_axis(int_attribute(node, "axis", -1), shape->size());
    if (!axis || *axis + 1 != shape->size()) {
      return problem(position, "LayerNormalization over axis " + std::to_string(int_attribute(node, "axis", -1)) +
                                   " of a rank-" + std::to_string(shape->size()) +
                                   " tensor; only the last axis can be imported");
    }
    const onnx::AttributeProto* given = attribute(node, "epsilon");
    const float epsilon = given == nullptr ? 1e-5F : given->f();
    if (!std::isfinite(epsilon) || epsilon <= 0.0F) {
      return problem(position, "LayerNormalization epsilon " + float_text(epsilon) + " is not finite and positive");
    }
    const Shape out = squeezed(*shape);

    const bool scaled = node.input_size() > 1 && !constant_filled_with(node.input(1), 1.0F);
    const bool biased = node.input_size() > 2 && !node.input(2).empty() && !constant_filled_with(node.input(2), 0.0F);
    std::optional<Operand> scale;
    std::optional<Operand> bias;
    if (scaled) {
      scale = elementwise_operand(position, node.input(1), out, false, "LayerNormalization");
      if (!scale) return;
    }
    if (biased) {
      bias = elementwise_operand(position, node.input(2), out, false, "LayerNormalization");
      if (!bias) return;
    }
    // The last operation carries the node's result name; the others are named after it.
    OpRef last = add_op(position, scaled || biased ? result + "/normalized" : result,
                        tc::OpKind{tc::OpKind::LayerNorm{epsilon}}, {*data}, out);
    if (scaled) {
      last = add_op(position, biased ? result + "/scaled" : result, tc::OpKind{tc::OpKind::Mul{}}, {last, *scale}, out);
    }
    if (biased) last = add_op(position, result, tc::OpKind{tc::OpKind::Add{}}, {last, *bias}, out);
    produce(result, last);
  }

  // ---- graph outputs ----

  void plan_outputs() {
    std::unordered_set<std::string_view> output_names;
    for (const onnx::ValueInfoProto& value : graph_.output()) output_names.insert(value.name());
    for (const onnx::ValueInfoProto& value : graph_.output()) {
      const std::string& name = resolve(value.name());
      if (poisoned_.contains(name)) continue;
      if (const auto found = values_.find(name); found != values_.end()) {
        outputs_.push_back(found->second);
        // An output passed through Identity keeps the model's name for it,
        // unless the value it passes is an output under its own name too.
        const OpRef* op = std::get_if<OpRef>(&found->second);
        if (op != nullptr && name != value.name() && !output_names.contains(name) && planned_[op->op].name == name) {
          planned_[op->op].name = value.name();
        }
      } else if (index_.constant(name) != nullptr) {
        problems_.push_back(model_problem("output '" + value.name() + "' is a constant; only computed values can be outputs"));
      } else {
        problems_.push_back(model_problem("output '" + value.name() + "' is produced by no node"));
      }
    }
  }

  // ---- building ----

  [[nodiscard]] static std::string weight_name(const WeightUse& use) {
    if (!use.derived) return use.constant;
    std::string name = use.reciprocal ? "1/" + use.constant : use.constant;
    name += '@';
    for (std::size_t i = 0; i < use.shape.size(); ++i) {
      if (i != 0) name += 'x';
      name += std::to_string(use.shape[i]);
    }
    return name;
  }

  [[nodiscard]] tc::Graph build() {
    tc::Graph graph;
    std::vector<tc::TensorId> input_ids;
    input_ids.reserve(inputs_.size());
    for (const GraphInput& input : inputs_) input_ids.push_back(graph.input(input.name, input.shape));

    // Weights in the order of their constants, the uses of one constant in the order they were met.
    std::vector<std::size_t> weight_order(weight_uses_.size());
    for (std::size_t use = 0; use < weight_order.size(); ++use) weight_order[use] = use;
    std::stable_sort(weight_order.begin(), weight_order.end(), [this](std::size_t a, std::size_t b) {
      return weight_uses_[a].order < weight_uses_[b].order;
    });
    std::vector<tc::TensorId> weight_ids(weight_uses_.size());
    for (const std::size_t use : weight_order) {
      const WeightUse& weight = weight_uses_[use];
      weight_ids[use] = graph.weight(weight_name(weight), weight.shape);
      weight_values_.resize(graph.tensors.size());
      const Constant& constant = *index_.constant(weight.constant);
      weight_values_[weight_ids[use].index] =
          weight_values(*constant.tensor, constant.in_model, WeightRead{weight.shape, weight.reciprocal}, storage_);
      if (weight.derived) {
        record_.widenings.push_back(
            Widening{weight.constant, weight.constant_shape, weight_ids[use], weight.shape, weight.reciprocal});
      }
    }

    std::vector<tc::TensorId> op_ids;
    op_ids.reserve(planned_.size());
    const auto id_of = [&](const Operand& operand) {
      return std::visit(
          [&](const auto& reference) {
            using T = std::decay_t<decltype(reference)>;
            if constexpr (std::is_same_v<T, InputRef>) {
              return input_ids[reference.input];
            } else if constexpr (std::is_same_v<T, WeightRef>) {
              return weight_ids[reference.use];
            } else {
              return op_ids[reference.op];
            }
          },
          operand);
    };
    for (const PlannedOp& op : planned_) {
      std::vector<tc::TensorId> inputs;
      for (const Operand& operand : op.inputs) inputs.push_back(id_of(operand));
      // Every kind's shape rule applies, as in the library's builders.
      std::expected<tc::TensorId, tc::CompileError> made = graph.op(op.name, op.kind, std::move(inputs));
      if (made && graph.tensors[made->index].shape != op.shape) {
        made = std::unexpected(tc::CompileError::graph(op.name + ": gives " + shape_text(graph.tensors[made->index].shape) +
                                                       " where ONNX states " + shape_text(op.shape)));
      }
      if (!made) {
        problems_.push_back(node_problem(op.node, made.error().message));
        return graph;
      }
      op_ids.push_back(*made);
      record_.nodes[op.node].ops.push_back(*graph.tensors[made->index].producer);
    }
    for (std::size_t position = 0; position < record_.nodes.size(); ++position) {
      const auto part = gelu_parts_.find(position);
      if (part == gelu_parts_.end()) continue;
      record_.nodes[position].ops = record_.nodes[gelu_matches_[part->second].output_node].ops;
    }
    weight_values_.resize(graph.tensors.size());
    for (const Operand& output : outputs_) {
      if (const auto marked = graph.mark_output(id_of(output)); !marked) problems_.push_back(model_problem(marked.error().message));
    }
    return graph;
  }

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
  std::unordered_map<std::string, Operand> values_;       // ONNX value -> Tessal operand

  std::vector<GraphInput> inputs_;
  std::vector<WeightUse> weight_uses_;
  std::map<std::tuple<std::string, Shape, bool>, std::size_t> weight_lookup_;
  std::vector<PlannedOp> planned_;
  std::vector<Operand> outputs_;
};

}  // namespace

std::expected<ImportResult, ImportError> translate_model(std::shared_ptr<WeightStorage> storage,
                                                         const ImportOptions& options, std::int64_t opset,
                                                         std::vector<ImportProblem> problems) {
  const ModelIndex index(storage->model.graph());
  std::expected<ImportResult, ImportError> result =
      Importer(storage->model, index, options, opset, std::move(problems), *storage).run();
  if (result) result->weights.storage = std::move(storage);
  return result;
}

}  // namespace tessal_onnx::detail
