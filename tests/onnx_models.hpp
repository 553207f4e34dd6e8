/*
 * Builds small ONNX models in memory, from ONNX's protobuf classes, for the importer tests. Each
 * helper makes one piece: a value's type and shape, an initializer tensor, an attribute or a node.
 * Tests gather these into a Model. Its proto() puts inputs, initializers, nodes and outputs into
 * one graph in the order given, under a single opset of the default domain. Its bytes() serializes
 * that into the byte vector the importer reads.
 */
#pragma once

// Small ONNX models built in memory with ONNX's protobuf classes, for the
// importer's tests.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include <onnx/onnx_pb.h>

namespace onnx_models {

// A fixed extent or a symbolic one.
using Dim = std::variant<std::int64_t, std::string>;

// Each Dim becomes either a fixed dim_value or a named dim_param. For example, {1, "sequence"}
// gives one fixed axis of 1 and one symbolic axis. The element type defaults to float.
inline onnx::ValueInfoProto value(const std::string& name, std::vector<Dim> dims,
                                  std::int32_t type = onnx::TensorProto_DataType_FLOAT) {
  onnx::ValueInfoProto info;
  info.set_name(name);
  onnx::TypeProto_Tensor& tensor = *info.mutable_type()->mutable_tensor_type();
  tensor.set_elem_type(type);
  onnx::TensorShapeProto& shape = *tensor.mutable_shape();
  for (const Dim& dim : dims) {
    if (const auto* extent = std::get_if<std::int64_t>(&dim)) {
      shape.add_dim()->set_dim_value(*extent);
    } else {
      shape.add_dim()->set_dim_param(std::get<std::string>(dim));
    }
  }
  return info;
}

// A float value of known rank whose extents are left to shape inference.
inline onnx::ValueInfoProto unshaped(const std::string& name, int rank) {
  onnx::ValueInfoProto info;
  info.set_name(name);
  onnx::TypeProto_Tensor& tensor = *info.mutable_type()->mutable_tensor_type();
  tensor.set_elem_type(onnx::TensorProto_DataType_FLOAT);
  // Each add_dim() sets neither a value nor a name, so the rank is known and the extents are not.
  // With rank 0 the loop never runs and no shape is set at all, which differs from a scalar's
  // empty shape.
  for (int axis = 0; axis < rank; ++axis) tensor.mutable_shape()->add_dim();
  return info;
}

// A float tensor; without values every element is 0.25.
inline onnx::TensorProto floats(const std::string& name, std::vector<std::int64_t> dims,
                                std::vector<float> values = {}) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto_DataType_FLOAT);
  // Unsigned, so that dimensions whose count overflows (which tests give with values) wrap rather than overflow.
  std::uint64_t count = 1;
  for (const std::int64_t extent : dims) {
    tensor.add_dims(extent);
    count *= static_cast<std::uint64_t>(extent);
  }
  // The default count is the product of dims: {3, 2} gives six values of 0.25, no dims give one,
  // and a 0 extent gives none. Given values are stored as they are, without being checked against
  // dims.
  if (values.empty()) values.assign(static_cast<std::size_t>(count), 0.25F);
  for (const float v : values) tensor.add_float_data(v);
  return tensor;
}

// No dims are added, so the tensor has rank 0 and holds one element.
inline onnx::TensorProto scalar(const std::string& name, float v) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto_DataType_FLOAT);
  tensor.add_float_data(v);
  return tensor;
}

// Always 1-D, with its one dim equal to the number of values, as an axes list is.
inline onnx::TensorProto int64s(const std::string& name, std::vector<std::int64_t> values) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto_DataType_INT64);
  tensor.add_dims(static_cast<std::int64_t>(values.size()));
  for (const std::int64_t v : values) tensor.add_int64_data(v);
  return tensor;
}

inline onnx::AttributeProto int_attribute(const std::string& name, std::int64_t v) {
  onnx::AttributeProto attribute;
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto_AttributeType_INT);
  attribute.set_i(v);
  return attribute;
}

inline onnx::AttributeProto ints_attribute(const std::string& name, std::vector<std::int64_t> values) {
  onnx::AttributeProto attribute;
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto_AttributeType_INTS);
  for (const std::int64_t v : values) attribute.add_ints(v);
  return attribute;
}

inline onnx::AttributeProto float_attribute(const std::string& name, float v) {
  onnx::AttributeProto attribute;
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto_AttributeType_FLOAT);
  attribute.set_f(v);
  return attribute;
}

inline onnx::AttributeProto tensor_attribute(const std::string& name, onnx::TensorProto tensor) {
  onnx::AttributeProto attribute;
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto_AttributeType_TENSOR);
  *attribute.mutable_t() = std::move(tensor);
  return attribute;
}

// A node named after its first output.
inline onnx::NodeProto node(const std::string& op_type, std::vector<std::string> inputs,
                            std::vector<std::string> outputs, std::vector<onnx::AttributeProto> attributes = {}) {
  onnx::NodeProto made;
  made.set_op_type(op_type);
  // A node without outputs is left unnamed. Refusal lines quote this name, as in node 'y'.
  if (!outputs.empty()) made.set_name(outputs.front());
  for (const std::string& input : inputs) made.add_input(input);
  for (const std::string& output : outputs) made.add_output(output);
  for (onnx::AttributeProto& attribute : attributes) *made.add_attribute() = std::move(attribute);
  return made;
}

// A Constant node of a float scalar.
inline onnx::NodeProto constant(const std::string& name, float v) {
  // The value tensor inside the attribute takes the node's name as well.
  return node("Constant", {}, {name}, {tensor_attribute("value", scalar(name, v))});
}

// Opset 17 unless a test sets another; every list starts empty.
struct Model {
  std::int64_t opset = 17;
  std::vector<onnx::ValueInfoProto> inputs = {};
  std::vector<onnx::TensorProto> initializers = {};
  std::vector<onnx::NodeProto> nodes = {};
  std::vector<onnx::ValueInfoProto> outputs = {};

  [[nodiscard]] onnx::ModelProto proto() const {
    onnx::ModelProto model;
    // The IR version is fixed at 8 whatever opset is chosen.
    model.set_ir_version(8);
    model.set_producer_name("tests");
    onnx::OperatorSetIdProto& opset_id = *model.add_opset_import();
    opset_id.set_domain("");
    opset_id.set_version(opset);
    onnx::GraphProto& graph = *model.mutable_graph();
    graph.set_name("test");
    for (const auto& input : inputs) *graph.add_input() = input;
    for (const auto& initializer : initializers) *graph.add_initializer() = initializer;
    for (const auto& made : nodes) *graph.add_node() = made;
    for (const auto& output : outputs) *graph.add_output() = output;
    return model;
  }

  [[nodiscard]] std::vector<std::byte> bytes() const { return serialized(proto()); }

  // Static, so a ModelProto edited after proto() can be serialized too. The bytes are copied out
  // of the serialized string.
  [[nodiscard]] static std::vector<std::byte> serialized(const onnx::ModelProto& model) {
    const std::string text = model.SerializeAsString();
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
  }
};

}  // namespace onnx_models
