#include "model_reader.hpp"

#include "problem.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "operators.hpp"

namespace tessal_onnx::detail {

namespace {

namespace pb = google::protobuf;

// The library's messages span lines and carry indentation; a user reads one line.
[[nodiscard]] std::string one_line(std::string_view text) {
  std::string line;
  bool blank = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

// Reads a base-128 varint at `position`; nothing when the data ends inside it
// (`truncated` set) or it runs past ten bytes.
[[nodiscard]] std::optional<std::uint64_t> read_varint(std::span<const std::byte> bytes, std::size_t& position,
                                                       bool& truncated) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (position == bytes.size()) {
      truncated = true;
      return std::nullopt;
    }
    const auto byte = std::to_integer<std::uint8_t>(bytes[position++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

[[nodiscard]] bool wire_type_fits(const pb::FieldDescriptor& field, std::uint32_t wire_type) {
  if (wire_type == 2) {
    return field.type() == pb::FieldDescriptor::TYPE_STRING || field.type() == pb::FieldDescriptor::TYPE_BYTES ||
           field.type() == pb::FieldDescriptor::TYPE_MESSAGE || field.is_packable();
  }
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return wire_type == 1;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return wire_type == 5;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP: return false;
    default: return wire_type == 0;
  }
}

// Whether bytes that protobuf could not parse are the beginning of a model:
// they open with the IR version, as every serialized model does, and their
// top-level fields are the model's own, complete until the data ends inside one.
[[nodiscard]] bool looks_truncated(std::span<const std::byte> bytes) {
  const pb::Descriptor& model = *onnx::ModelProto::descriptor();
  std::size_t position = 0;
  bool first = true;
  while (position < bytes.size()) {
    bool truncated = false;
    const std::optional<std::uint64_t> tag = read_varint(bytes, position, truncated);
    if (!tag) return truncated && !first;
    const std::uint64_t number = *tag >> 3;
    const auto wire_type = static_cast<std::uint32_t>(*tag & 7);
    if (first && (number != onnx::ModelProto::kIrVersionFieldNumber || wire_type != 0)) return false;
    first = false;
    const pb::FieldDescriptor* field =
        number <= static_cast<std::uint64_t>(INT_MAX) ? model.FindFieldByNumber(static_cast<int>(number)) : nullptr;
    if (field == nullptr || !wire_type_fits(*field, wire_type)) return false;
    std::uint64_t length = 0;
    switch (wire_type) {
      case 0:
        if (!read_varint(bytes, position, truncated)) return truncated;
        continue;
      case 1: length = 8; break;
      case 5: length = 4; break;
      default: {
        const std::optional<std::uint64_t> size = read_varint(bytes, position, truncated);
        if (!size) return truncated;
        length = *size;
      }
    }
    if (length > bytes.size() - position) return true;
    position += static_cast<std::size_t>(length);
  }
  return false;
}

// Whether shape inference may read the node: its operator is in the table of
// operators, inferred in every round or, `through_folding`, between folds.
// A LayerNormalization whose axis counts back past the input's first
// dimension makes inference write its Mean output's shape out of bounds; no
// axis below -1 is the last one, so the import refuses it before reading
// any shape.
[[nodiscard]] bool inferable(const onnx::NodeProto& node, bool through_folding) {
  if (!node.domain().empty() && node.domain() != "ai.onnx") return false;
  const Operator* entry = find_operator(node.op_type());
  if (entry == nullptr) return false;
  if (entry->inference == Inference::BetweenFolds) return through_folding;
  if (node.op_type() != "LayerNormalization") return true;
  return std::none_of(node.attribute().begin(), node.attribute().end(), [](const onnx::AttributeProto& attribute) {
    return attribute.name() == "axis" && attribute.i() < -1;
  });
}

}  // namespace

std::expected<onnx::ModelProto, ImportError> parse_model(std::span<const std::byte> bytes) {
  if (bytes.empty()) return std::unexpected(single_problem(ImportError::Kind::Format, "not an ONNX model: no data"));
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(
        single_problem(ImportError::Kind::Format, "model of " + std::to_string(bytes.size()) +
                                              " bytes is larger than protobuf can read (2 GiB less one byte)"));
  }
  onnx::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    if (looks_truncated(bytes)) {
      return std::unexpected(single_problem(ImportError::Kind::Format, "truncated ONNX model: the data ends inside a field (" +
                                                                   std::to_string(bytes.size()) + " bytes)"));
    }
    return std::unexpected(single_problem(ImportError::Kind::Format, "not an ONNX model"));
  }
  if (!model.has_graph()) {
    // Text or other bytes can happen to parse as a message of unknown fields.
    if (model.ir_version() == 0) return std::unexpected(single_problem(ImportError::Kind::Format, "not an ONNX model"));
    return std::unexpected(single_problem(ImportError::Kind::Format, "truncated ONNX model: it has no graph"));
  }
  return model;
}

std::expected<std::int64_t, ImportError> default_opset(const onnx::ModelProto& model, OpsetRange supported) {
  std::optional<std::int64_t> opset;
  for (const onnx::OperatorSetIdProto& entry : model.opset_import()) {
    if (entry.domain().empty() || entry.domain() == "ai.onnx") opset = entry.version();
  }
  const std::string known = std::to_string(supported.first) + " to " + std::to_string(supported.last);
  if (!opset) {
    return std::unexpected(
        single_problem(ImportError::Kind::Opset, "model imports no opset of the default ONNX domain; the importer reads opsets " + known));
  }
  if (*opset > supported.last) {
    return std::unexpected(single_problem(ImportError::Kind::Opset, "opset " + std::to_string(*opset) +
                                                                " is newer than this importer knows; it reads opsets " +
                                                                known));
  }
  if (*opset < supported.first) {
    return std::unexpected(single_problem(ImportError::Kind::Opset, "opset " + std::to_string(*opset) +
                                                                " is older than this importer reads; it reads opsets " +
                                                                known));
  }
  return *opset;
}

std::expected<void, ImportError> run_checker(const onnx::ModelProto& model) {
  try {
    onnx::checker::check_model(model);
  } catch (const std::exception& failure) {
    return std::unexpected(
        single_problem(ImportError::Kind::Checker, "model fails the ONNX checker: " + one_line(failure.what())));
  }
  return {};
}

std::vector<ImportProblem> fix_dimensions(onnx::ModelProto& model, const ImportOptions& options) {
  std::vector<ImportProblem> problems;
  if (options.dimensions.empty()) return problems;
  std::unordered_map<std::string_view, bool> named;  // dimension name -> found in the graph
  for (const auto& [name, extent] : options.dimensions) named.emplace(name, false);

  const auto fix = [&](onnx::ValueInfoProto& value) {
    if (!value.type().has_tensor_type() || !value.type().tensor_type().has_shape()) return;
    for (onnx::TensorShapeProto_Dimension& dimension :
         *value.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) {
      if (!dimension.has_dim_param()) continue;
      const auto option = options.dimensions.find(dimension.dim_param());
      if (option == options.dimensions.end()) continue;
      named[option->first] = true;
      if (option->second == 0) continue;
      if (option->second > static_cast<std::uint64_t>(INT64_MAX)) continue;
      dimension.set_dim_value(static_cast<std::int64_t>(option->second));
    }
  };
  onnx::GraphProto& graph = *model.mutable_graph();
  for (onnx::ValueInfoProto& value : *graph.mutable_input()) fix(value);
  for (onnx::ValueInfoProto& value : *graph.mutable_output()) fix(value);
  for (onnx::ValueInfoProto& value : *graph.mutable_value_info()) fix(value);

  for (const auto& [name, extent] : options.dimensions) {
    const std::string given = "--dim " + name + "=" + std::to_string(extent);
    if (!named[name]) {
      problems.push_back(model_problem(given + ": the model has no dimension named '" + name + "'"));
    } else if (extent == 0 || extent > static_cast<std::uint64_t>(INT64_MAX)) {
      problems.push_back(model_problem(given + ": a dimension must be between 1 and 2^63 - 1"));
    }
  }
  return problems;
}

std::expected<void, ImportError> infer_shapes(onnx::ModelProto& model, bool through_folding) {
  // ONNX's shape inference of some operations reads out of bounds on operands
  // the checker lets through (a Conv whose input has a lower rank than its
  // weight), so nodes of an operator the table of operators does not list
  // never reach it: inference then runs on a copy without them and without
  // what reads their outputs, and its results are taken over. The import refuses those nodes in any case,
  // and skips what reads their outputs as it does after every refused node.
  // Between rounds of constant folding, inference also runs through the
  // operators folding computes and those exporters write between an input
  // and a Shape node, so that the next round finds the shapes it reads. The
  // operators the importer rewrites into operations before translation
  // (products, spelled-out layer norms, Dropout) are inferred in every round;
  // Slice, which folding checks first, from folding on.
  const auto importable = [through_folding](const onnx::NodeProto& node) { return inferable(node, through_folding); };
  const onnx::GraphProto& graph = model.graph();
  const bool all_importable = std::all_of(graph.node().begin(), graph.node().end(), importable);
  try {
    // Types checked, node errors raised, and constant shape computations propagated.
    const onnx::ShapeInferenceOptions options(true, 1, true);
    if (all_importable) {
      onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), options);
      return {};
    }
    // Nodes come in topological order, so one pass also leaves out whatever
    // reads a left-out node's outputs (inference would find them untyped).
    onnx::ModelProto inferable = model;
    onnx::GraphProto& nodes_kept = *inferable.mutable_graph();
    nodes_kept.clear_node();
    std::unordered_set<std::string> left_out;
    for (const onnx::NodeProto& node : graph.node()) {
      const bool reads_left_out = std::any_of(node.input().begin(), node.input().end(),
                                              [&](const std::string& input) { return left_out.contains(input); });
      if (importable(node) && !reads_left_out) {
        *nodes_kept.add_node() = node;
      } else {
        left_out.insert(node.output().begin(), node.output().end());
      }
    }
    onnx::shape_inference::InferShapes(inferable, onnx::OpSchemaRegistry::Instance(), options);
    onnx::GraphProto& inferred = *model.mutable_graph();
    *inferred.mutable_value_info() = nodes_kept.value_info();
    for (int output = 0; output < inferred.output_size(); ++output) {
      *inferred.mutable_output(output)->mutable_type() = nodes_kept.output(output).type();
    }
  } catch (const std::exception& failure) {
    return std::unexpected(
        single_problem(ImportError::Kind::ShapeInference, "ONNX shape inference fails: " + one_line(failure.what())));
  }
  return {};
}

}  // namespace tessal_onnx::detail
