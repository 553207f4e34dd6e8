// The walk over a model: its inputs, every node in order through its
// operator's translator, its outputs, then the Tessal graph built from the plan.

#include "importer.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <onnx/defs/schema.h>

#include "model_index.hpp"
#include "operators.hpp"
#include "problem.hpp"
#include "rewrites.hpp"
#include "translation.hpp"

namespace tessal_onnx::detail {

namespace tc = tessal_compiler;

// GELU patterns are found before any node is planned, so plan_node can tell which nodes belong to
// them. Any problem so far, including those passed in from earlier import steps, stops the run
// before a graph is built.
std::expected<ImportResult, ImportError> Translation::run() {
  start_record();
  plan_inputs();
  find_gelus();
  // plan_node pushes one record for each node, so a record's index equals its node's position,
  // which build and build_ops rely on.
  record_.nodes.reserve(static_cast<std::size_t>(graph_.node_size()));
  for (std::size_t position = 0; position < static_cast<std::size_t>(graph_.node_size()); ++position) {
    plan_node(position);
  }
  plan_outputs();
  if (!problems_.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems_)});

  tc::Graph graph = build();
  // validate runs only if build added no problem; build stops at the first failing operation and
  // leaves a partial graph.
  if (problems_.empty()) {
    if (const auto valid = graph.validate(); !valid) problems_.push_back(model_problem(valid.error().message));
  }
  if (!problems_.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems_)});
  // The storage is left null here; translate_model sets it once the result exists.
  WeightValues weights{std::move(weight_values_), nullptr};
  return ImportResult{std::move(graph), std::move(record_), std::move(weights)};
}

void Translation::start_record() {
  record_.graph_name = graph_.name();
  record_.producer = model_.producer_name();
  // A version is joined with a space, e.g. producer 'exporter' and version '1.2' give 'exporter
  // 1.2'.
  if (!model_.producer_version().empty()) record_.producer += " " + model_.producer_version();
  record_.ir_version = model_.ir_version();
  record_.opset = opset_;
  record_.dimensions.insert(options_.dimensions.begin(), options_.dimensions.end());
  record_.squeeze_batch = options_.squeeze_batch;
}

void Translation::find_gelus() {
  gelu_matches_ = find_gelu_patterns(index_);
  // gelu_parts_ maps each node position in a match to the index of that match in gelu_matches_.
  for (std::size_t i = 0; i < gelu_matches_.size(); ++i) {
    for (const std::size_t position : gelu_matches_[i].nodes) gelu_parts_.emplace(position, i);
  }
}

// ---- graph inputs ----

void Translation::plan_inputs() {
  // Every sparse initializer is poisoned so that nothing built on it is translated; a problem is
  // reported only when some node reads it.
  for (const onnx::SparseTensorProto& sparse : graph_.sparse_initializer()) {
    const std::string& name = sparse.values().name();
    poisoned_.insert(name);
    if (index_.used(name)) problems_.push_back(model_problem("sparse initializer '" + name + "' cannot be imported"));
  }
  for (const onnx::ValueInfoProto& value : graph_.input()) {
    // An input with an initializer of its name is a constant with a default.
    if (index_.constant(value.name()) != nullptr) continue;
    // An input whose shape cannot be used is poisoned rather than planned; input_shape has already
    // reported why.
    if (std::optional<Shape> shape = input_shape(value)) {
      values_.emplace(value.name(), InputRef{inputs_.size()});
      inputs_.push_back(GraphInput{value.name(), squeezed(std::move(*shape))});
    } else {
      poisoned_.insert(value.name());
    }
  }
}

std::optional<Shape> Translation::input_shape(const onnx::ValueInfoProto& value) {
  const std::string& name = value.name();
  const onnx::TypeProto& type = value.type();
  if (!type.has_tensor_type()) {
    problems_.push_back(model_problem("input '" + name + "' is not a tensor"));
    return std::nullopt;
  }
  // Only float32 inputs are accepted.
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
    // Zero, negative and unset extents all go to dimension_problem; every bad axis is reported,
    // not only the first.
    if (dimension.has_dim_value() && dimension.dim_value() > 0) {
      shape.push_back(static_cast<std::uint64_t>(dimension.dim_value()));
    } else {
      fixed = false;
      dimension_problem(name, axis, dimension);
    }
  }
  if (!fixed) {
    // An unfixed input is kept in unshaped_, so plan_node can carry it on to every node
    // downstream.
    unshaped_.insert(name);
    return std::nullopt;
  }
  // Even with every extent fixed, their product may not fit; the message names the input.
  if (std::optional<std::string> overflow = size_overflow(shape, "input '" + name + "'")) {
    problems_.push_back(model_problem(std::move(*overflow)));
    return std::nullopt;
  }
  return shape;
}

// An input's dimension that is not a positive extent: empty, or named or
// unnamed and not fixed.
void Translation::dimension_problem(const std::string& name, int axis,
                                    const onnx::TensorShapeProto_Dimension& dimension) {
  // e.g. dim_value 0 on axis 1 of 'x' gives: dimension 1 of input 'x' is 0; tensors cannot be
  // empty.
  if (dimension.has_dim_value()) {
    problems_.push_back(model_problem("dimension " + std::to_string(axis) + " of input '" + name + "' is " +
                                      std::to_string(dimension.dim_value()) + "; tensors cannot be empty"));
  } else if (dimension.has_dim_param() && !dimension.dim_param().empty()) {
    const std::string& param = dimension.dim_param();
    problems_.push_back(
        model_problem("dimension '" + param + "' of input '" + name + "' is not fixed; use --dim " + param + "=N"));
  } else {
    problems_.push_back(model_problem("dimension " + std::to_string(axis) + " of input '" + name +
                                      "' is not fixed and has no name to fix it by"));
  }
}

// ---- nodes ----

void Translation::plan_node(std::size_t position) {
  const onnx::NodeProto& node = graph_.node(static_cast<int>(position));
  // Every node gets a record, first as Imported, which keeps the records in step with node
  // positions.
  record_.nodes.push_back(NodeRecord{node.name(), node.op_type(), NodeFate::Imported, {}});

  // Without an input's extents no shape after it is known and no shape
  // arithmetic on it folds: the nodes that read it are judged once the
  // dimensions are fixed, unless no model could have them imported.
  if (std::ranges::any_of(node.input(), [&](const std::string& input) {
        return !input.empty() && unshaped_.contains(resolve(input));
      })) {
    for (const std::string& output : node.output()) {
      if (!output.empty()) unshaped_.insert(output);
    }
    // The node's outputs are also poisoned, so the nodes that read them are skipped without
    // further problems.
    poison_outputs(position);
    // Rewritten nodes and known operators stop here without a problem; an unknown or foreign
    // operator falls through and is reported now, since no choice of dimensions would make it
    // importable.
    if (node.domain() == rewrite_domain || (in_default_domain(node) && find_operator(node.op_type()) != nullptr)) return;
  }

  // Every node of a GELU match is marked Folded; only the node producing the match's value emits
  // the single Gelu or GeluErf operation, reading the match's x.
  if (const auto part = gelu_parts_.find(position); part != gelu_parts_.end()) {
    const GeluMatch& match = gelu_matches_[part->second];
    set_fate(NodeFate::Folded);
    if (match.output_node == position) {
      translate_gelu(*this, position, match.input,
                     match.tanh ? tc::OpKind{tc::OpKind::Gelu{}} : tc::OpKind{tc::OpKind::GeluErf{}});
    }
    return;
  }
  // Nodes in rewrite_domain come from the product rewrites; they are translated unless they read a
  // poisoned value.
  if (node.domain() == rewrite_domain) {
    if (!reads_poisoned(position, node)) translate_products(*this, position, node);
    return;
  }
  if (!in_default_domain(node)) {
    problem(position, "unsupported operation " + node.domain() + "." + node.op_type() + std::string(cut_hint));
    return;
  }
  const Operator* entry = find_operator(node.op_type());
  // Refused when the operator is unknown, has no translator, or needs a schema the library lacks
  // at this opset.
  if (entry == nullptr || entry->translate == nullptr ||
      (entry->needs_schema && onnx::OpSchemaRegistry::Schema(node.op_type(), static_cast<int>(opset_), "") == nullptr)) {
    unsupported(position, node, entry == nullptr ? std::string_view{} : entry->pattern);
    return;
  }
  // A node reading a poisoned value is skipped here unless its translator handles poison itself.
  if (!entry->handles_poison && reads_poisoned(position, node)) return;
  entry->translate(*this, position, node);
}

// A node the importer does not take, naming the pattern its operator is part of.
void Translation::unsupported(std::size_t position, const onnx::NodeProto& node, std::string_view pattern) {
  std::string message = "unsupported operation " + node.op_type();
  // A pattern P adds '(outside P)', naming the larger construct this operator can be imported as
  // part of.
  if (!pattern.empty()) message += " (outside " + std::string(pattern) + ")";
  problem(position, message + std::string(cut_hint));
}

// ---- graph outputs ----

void Translation::plan_outputs() {
  // All output names are collected first, so the rename check below also sees outputs listed
  // later.
  std::unordered_set<std::string_view> output_names;
  for (const onnx::ValueInfoProto& value : graph_.output()) output_names.insert(value.name());
  for (const onnx::ValueInfoProto& value : graph_.output()) {
    const std::string& name = resolve(value.name());
    // A poisoned output adds no problem of its own.
    if (poisoned_.contains(name)) continue;
    if (const auto found = values_.find(name); found != values_.end()) {
      outputs_.push_back(found->second);
      // An output passed through Identity keeps the model's name for it,
      // unless the value it passes is an output under its own name too.
      const OpRef* op = std::get_if<OpRef>(&found->second);
      // e.g. an Identity gives output y from x: the operation named x is renamed y, unless x is a
      // graph output itself or that operation already has another name.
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

namespace {

[[nodiscard]] std::string weight_name(const WeightUse& use) {
  // A constant used as it is keeps its name; a derived use puts '1/' in front for a reciprocal and
  // its shape after '@', e.g. the reciprocal of 'scale' at shape 2x3 gives '1/scale@2x3'.
  if (!use.derived) return use.constant;
  std::string name = use.reciprocal ? "1/" + use.constant : use.constant;
  name += '@';
  for (std::size_t i = 0; i < use.shape.size(); ++i) {
    if (i != 0) name += 'x';
    name += std::to_string(use.shape[i]);
  }
  return name;
}

// The id an operand was given when the graph was built.
[[nodiscard]] tc::TensorId id_of(const Operand& operand, std::span<const tc::TensorId> input_ids,
                                 std::span<const tc::TensorId> weight_ids, std::span<const tc::TensorId> op_ids) {
  // Each kind of operand indexes its own list of ids; an OpRef indexes op_ids as build_ops has
  // filled it so far.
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
}

}  // namespace

tc::Graph Translation::build() {
  tc::Graph graph;
  std::vector<tc::TensorId> input_ids;
  input_ids.reserve(inputs_.size());
  // Inputs are added first and in plan order, so input_ids[i] belongs to inputs_[i].
  for (const GraphInput& input : inputs_) input_ids.push_back(graph.input(input.name, input.shape));
  const std::vector<tc::TensorId> weight_ids = build_weights(graph);
  std::vector<tc::TensorId> op_ids;
  // On failure the partial graph is returned; run sees the problem and does not use it.
  if (!build_ops(graph, input_ids, weight_ids, op_ids)) return graph;
  // The nodes of a GELU pattern share the operations of the node giving its value.
  for (std::size_t position = 0; position < record_.nodes.size(); ++position) {
    const auto part = gelu_parts_.find(position);
    if (part == gelu_parts_.end()) continue;
    // This copy relies on build_ops having already filled the output node's ops.
    record_.nodes[position].ops = record_.nodes[gelu_matches_[part->second].output_node].ops;
  }
  // weight_values_ holds one entry per graph tensor, with default entries for inputs and
  // operations, so a tensor id indexes it directly.
  weight_values_.resize(graph.tensors.size());
  for (const Operand& output : outputs_) {
    const tc::TensorId id = id_of(output, input_ids, weight_ids, op_ids);
    // A failed mark adds a problem; the graph is still returned, and run refuses it.
    if (const auto marked = graph.mark_output(id); !marked) problems_.push_back(model_problem(marked.error().message));
  }
  return graph;
}

// Weights in the order of their constants, the uses of one constant in the
// order they were met; their ids by use.
std::vector<tc::TensorId> Translation::build_weights(tc::Graph& graph) {
  std::vector<std::size_t> weight_order(weight_uses_.size());
  for (std::size_t use = 0; use < weight_order.size(); ++use) weight_order[use] = use;
  std::stable_sort(weight_order.begin(), weight_order.end(), [this](std::size_t a, std::size_t b) {
    return weight_uses_[a].order < weight_uses_[b].order;
  });
  // Ids are stored by use index, not by build order, so a WeightRef's use finds its id.
  std::vector<tc::TensorId> weight_ids(weight_uses_.size());
  for (const std::size_t use : weight_order) {
    const WeightUse& weight = weight_uses_[use];
    weight_ids[use] = graph.weight(weight_name(weight), weight.shape);
    // Resized after each weight so that the new weight's id has a slot.
    weight_values_.resize(graph.tensors.size());
    const Constant& constant = *index_.constant(weight.constant);
    // The values are read from the constant's tensor with the use's shape and reciprocal flag,
    // held in storage_.
    weight_values_[weight_ids[use].index] =
        weight_values(*constant.tensor, constant.in_model, WeightRead{weight.shape, weight.reciprocal}, storage_);
    // Only a derived use is recorded as a widening, pairing the constant's own shape with the
    // weight's shape.
    if (weight.derived) {
      record_.widenings.push_back(
          Widening{weight.constant, weight.constant_shape, weight_ids[use], weight.shape, weight.reciprocal});
    }
  }
  return weight_ids;
}

// The planned operations in order, each checked by its kind's shape rule as
// the library's builders check it; false at the first that fails.
bool Translation::build_ops(tc::Graph& graph, std::span<const tc::TensorId> input_ids,
                            std::span<const tc::TensorId> weight_ids, std::vector<tc::TensorId>& op_ids) {
  op_ids.reserve(planned_.size());
  for (const PlannedOp& op : planned_) {
    std::vector<tc::TensorId> inputs;
    for (const Operand& operand : op.inputs) inputs.push_back(id_of(operand, input_ids, weight_ids, op_ids));
    // graph.op applies the kind's shape rule; the result is then compared with the shape ONNX
    // inference gave, so a mismatch is reported on the node that planned it.
    std::expected<tc::TensorId, tc::CompileError> made = graph.op(op.name, op.kind, std::move(inputs));
    if (made && graph.tensors[made->index].shape != op.shape) {
      made = std::unexpected(tc::CompileError::graph(op.name + ": gives " + shape_text(graph.tensors[made->index].shape) +
                                                     " where ONNX states " + shape_text(op.shape)));
    }
    if (!made) {
      problems_.push_back(node_problem(op.node, made.error().message));
      return false;
    }
    op_ids.push_back(*made);
    // One node may plan several operations; each is added to that node's record.
    record_.nodes[op.node].ops.push_back(*graph.tensors[made->index].producer);
  }
  return true;
}

std::expected<ImportResult, ImportError> translate_model(std::shared_ptr<WeightStorage> storage,
                                                         const ImportOptions& options, std::int64_t opset,
                                                         std::vector<ImportProblem> problems) {
  // The index is built over the stored model, so its constants lie in the data the weight values
  // will point into.
  const ModelIndex index(storage->model.graph());
  std::expected<ImportResult, ImportError> result =
      Translation(storage->model, index, options, opset, std::move(problems), *storage).run();
  // The storage passes to the result only on success, keeping the model alive as long as the
  // weight values that point into it.
  if (result) result->weights.storage = std::move(storage);
  return result;
}

}  // namespace tessal_onnx::detail
