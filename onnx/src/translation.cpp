#include "translation.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>
#include <utility>

#include "constants.hpp"

namespace tessal_onnx::detail {

namespace tc = tessal_compiler;

namespace {

// Names a type for problem messages: float and double are given as float32 and float64. A code the
// enum does not define is given as a number. Any other type is the protobuf enum name in lower
// case, so INT64 reads "int64".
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

}  // namespace

// Example: {2, 3} gives "[2, 3]"; an empty shape gives "[]".
std::string shape_text(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

std::string float_text(float value) {
  std::array<char, 32> text{};
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  // Falls back to std::to_string when to_chars reports an error.
  return error == std::errc{} ? std::string(text.data(), end) : std::to_string(value);
}

std::optional<std::string> size_overflow(const Shape& shape, const std::string& what) {
  // Starts from the 4 bytes of one float and multiplies by each extent in turn. Example: [2^31,
  // 2^31] gives 2^33 after axis 0 and overflows at axis 1.
  std::uint64_t bytes = sizeof(float);
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (__builtin_mul_overflow(bytes, shape[axis], &bytes)) {
      return "dimension " + std::to_string(axis) + " of " + what + " is " + std::to_string(shape[axis]) +
             ": the size of " + shape_text(shape) + " (elements x 4 bytes) overflows 64 bits";
    }
  }
  return std::nullopt;
}

std::string type_problem(const std::string& name, std::int32_t type) {
  return "tensor '" + name + "' is " + element_type_name(type) + "; only float32 tensors can be compiled";
}

Translation::Translation(const onnx::ModelProto& model, const ModelIndex& index, const ImportOptions& options,
                         std::int64_t opset, std::vector<ImportProblem> problems, WeightStorage& storage)
    : model_(model), graph_(model.graph()), index_(index), options_(options), opset_(opset),
      problems_(std::move(problems)), storage_(storage) {}

// ---- values ----

const std::string& Translation::resolve(const std::string& name) const {
  const auto alias = aliases_.find(name);
  // A single lookup is enough: pass_through stores the already-resolved source, so aliases never
  // chain.
  return alias == aliases_.end() ? name : alias->second;
}

Shape Translation::squeezed(Shape shape) const {
  // Only shapes of rank 3 or more lose their leading 1. Example: [1, 4, 8] becomes [4, 8], but [1,
  // 8] is kept.
  if (options_.squeeze_batch && shape.size() >= 3 && shape.front() == 1) shape.erase(shape.begin());
  return shape;
}

// The reference points into inputs_, weight_uses_ or planned_, so a later push_back onto that
// vector can invalidate it.
const Shape& Translation::shape_of(const Operand& operand) const {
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

std::optional<Shape> Translation::onnx_shape(const std::string& name) const {
  // A constant's shape comes from its stored tensor, not from the type information.
  if (const Constant* constant = index_.constant(name)) return constant_shape(*constant->tensor);
  const onnx::TypeProto* type = index_.type(name);
  if (type == nullptr || !type->has_tensor_type() || !type->tensor_type().has_shape()) return std::nullopt;
  Shape shape;
  for (const onnx::TensorShapeProto_Dimension& dimension : type->tensor_type().shape().dim()) {
    // A symbolic or negative extent makes the whole shape unknown. A scalar type gives an empty
    // Shape, which callers reject.
    if (!dimension.has_dim_value() || dimension.dim_value() < 0) return std::nullopt;
    shape.push_back(static_cast<std::uint64_t>(dimension.dim_value()));
  }
  return shape;
}

void Translation::pass_through(const std::string& output, const std::string& source) {
  // Resolving first makes the alias point at the final source. The poison mark is copied so that
  // readers of the output are skipped too.
  const std::string& resolved = resolve(source);
  aliases_.insert_or_assign(output, resolved);
  if (poisoned_.contains(resolved)) poisoned_.insert(output);
}

// ---- problems ----

ImportProblem Translation::node_problem(std::size_t position, std::string message) const {
  // Protobuf indexes repeated fields by int.
  const onnx::NodeProto& node = graph_.node(static_cast<int>(position));
  return ImportProblem{
      .node = position, .node_name = node.name(), .op_type = node.op_type(), .message = std::move(message)};
}

void Translation::problem(std::size_t position, std::string message) {
  problems_.push_back(node_problem(position, std::move(message)));
  stand_in_outputs(position);
}

// After a problem at a node, its outputs that ONNX states as float32 tensors
// of known shape stand in for the missing results, so that the nodes after
// it are still checked; the others are poisoned, and whatever reads them is
// not reported again.
void Translation::stand_in_outputs(std::size_t position) {
  for (const std::string& output : graph_.node(static_cast<int>(position)).output()) {
    // Empty names are omitted optional outputs. An output that already has a value keeps it.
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

void Translation::poison_outputs(std::size_t position) {
  for (const std::string& output : graph_.node(static_cast<int>(position)).output()) {
    if (!output.empty()) poisoned_.insert(output);
  }
}

bool Translation::reads_poisoned(std::size_t position, const onnx::NodeProto& node) {
  // Empty names are omitted optional inputs. The first poisoned input poisons every output of the
  // node.
  for (const std::string& input : node.input()) {
    if (!input.empty() && poisoned(input)) {
      poison_outputs(position);
      return true;
    }
  }
  return false;
}

// ---- operands ----

// A weight of the constant: `shape` as Tessal reads it, derived when that is
// not the constant as stored.
WeightRef Translation::use_weight(const std::string& name, const Constant& constant, Shape shape, bool reciprocal) {
  // Example: the same bias read in the same way twice shares one WeightUse.
  const auto key = std::make_tuple(name, shape, reciprocal);
  if (const auto found = weight_lookup_.find(key); found != weight_lookup_.end()) return WeightRef{found->second};
  Shape stored = constant_shape(*constant.tensor);
  // It is derived when it is inverted or its shape differs from the squeezed stored shape.
  // Example: a [8] bias widened to [4, 8].
  const bool derived = reciprocal || squeezed(stored) != shape;
  const std::size_t use = weight_uses_.size();
  weight_uses_.push_back(WeightUse{name, constant.order, std::move(stored), std::move(shape), reciprocal, derived});
  weight_lookup_.emplace(key, use);
  return WeightRef{use};
}

bool Translation::float_constant(std::size_t position, const std::string& name, const Constant& constant) {
  if (constant.tensor->data_type() == onnx::TensorProto_DataType_FLOAT) return true;
  problem(position, type_problem(name, constant.tensor->data_type()));
  return false;
}

std::optional<Operand> Translation::operand(std::size_t position, const std::string& onnx_name) {
  const std::string& name = resolve(onnx_name);
  // A produced value is looked for before constants, and only the resolved name is looked up. The
  // final message names the input as the node wrote it.
  if (const auto found = values_.find(name); found != values_.end()) return found->second;
  if (const Constant* constant = index_.constant(name)) {
    if (!float_constant(position, name, *constant)) return std::nullopt;
    Shape shape = squeezed(constant_shape(*constant->tensor));
    // Squeezing never removes the only axis, so this catches constants stored as rank 0.
    if (shape.empty()) {
      problem(position, "tensor '" + name + "' is a scalar; only tensors of rank 1 or more can be compiled");
      return std::nullopt;
    }
    return use_weight(name, *constant, std::move(shape), false);
  }
  problem(position, "input '" + onnx_name + "' is produced by no node before this one");
  return std::nullopt;
}

std::optional<Operand> Translation::elementwise_operand(std::size_t position, const std::string& onnx_name,
                                                        const Shape& shape, bool divisor, std::string_view what) {
  const std::string& name = resolve(onnx_name);
  // A constant is used at the full result shape and is inverted when it is a divisor. A
  // non-constant divisor is refused, and a non-constant operand of any other shape is refused.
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
bool Translation::finite_reciprocals(std::size_t position, const std::string& name, const Constant& constant,
                                     std::string_view what) {
  // Reports constants whose values float_values cannot give.
  const std::optional<std::vector<float>> values = float_values(*constant.tensor);
  if (!values) {
    problem(position, std::string(what) + " divides by constant '" + name + "', whose values cannot be read");
    return false;
  }
  // Zero is tested on its own. A subnormal has an infinite reciprocal, and NaN has a NaN one.
  // Example: 1e-45 gives 1/v = inf.
  const auto infinite =
      std::find_if(values->begin(), values->end(), [](float v) { return v == 0.0F || !std::isfinite(1.0F / v); });
  if (infinite == values->end()) return true;
  problem(position, std::string(what) + " divides by constant '" + name + "' holding " + float_text(*infinite) +
                        ", whose reciprocal is not finite");
  return false;
}

std::optional<Shape> Translation::output_shape(std::size_t position, const std::string& name) {
  const onnx::TypeProto* type = index_.type(name);
  // The type is checked only when ONNX states one. Without it, an output still fails below when
  // its shape is unknown.
  if (type != nullptr && type->has_tensor_type() &&
      type->tensor_type().elem_type() != onnx::TensorProto_DataType_FLOAT) {
    problem(position, type_problem(name, type->tensor_type().elem_type()));
    return std::nullopt;
  }
  std::optional<Shape> shape = onnx_shape(name);
  // The first check that fails is reported: unknown shape, then scalar, then an empty extent, then
  // size overflow. Only a shape that passes all of them is returned, unsqueezed.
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

OpRef Translation::add_op(std::size_t position, std::string name, tc::OpKind kind, std::vector<Operand> inputs,
                          Shape shape) {
  // The index is taken before the push, so it refers to the new operation.
  const OpRef reference{planned_.size()};
  planned_.push_back(PlannedOp{std::move(name), std::move(kind), std::move(inputs), std::move(shape), position});
  return reference;
}

}  // namespace tessal_onnx::detail
