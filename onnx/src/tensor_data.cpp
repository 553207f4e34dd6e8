/*
 * Walks every tensor a model holds and reports the first whose data does not fit its shape and
 * element type. DataCheck::model drives the walk: graph takes initializers, sparse initializers
 * and nodes; node looks at every tensor, sparse tensor and subgraph an attribute carries, so graph
 * and node recurse into each other; function bodies and training graphs are walked too. Every
 * tensor reaches tensor(), which keeps only the first message and prefixes it with a name from
 * named(). check_tensor_data runs one DataCheck and turns that message into a Format ImportError.
 */
#include "tensor_data.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "problem.hpp"

namespace tessal_onnx::detail {

namespace {

// Where the values of one element type are kept when not as raw data.
enum class TypedField : std::uint8_t { Float, Int32, String, Int64, Double, Uint64 };

// How one element type is stored: its raw bytes per element, or which typed field holds it and how
// many values each element takes there.
struct ElementLayout {
  std::uint64_t bytes = 0;           // raw data per element; 0 where raw data is not allowed
  std::uint64_t values_per_element = 1;  // typed values per element (two for a complex number)
  TypedField field = TypedField::Float;
  const char* name = "";
};

// Bytes per element are the fixed widths of each type; a string has 0, so raw data is refused for
// it. The 16-bit floats are counted in int32_data and uint32 in uint64_data. An undefined or
// unknown type code gives nothing, which tensor_problem reports.
[[nodiscard]] std::optional<ElementLayout> layout_of(std::int32_t type) {
  using T = onnx::TensorProto;
  switch (type) {
    case T::FLOAT: return ElementLayout{4, 1, TypedField::Float, "float32"};
    case T::UINT8: return ElementLayout{1, 1, TypedField::Int32, "uint8"};
    case T::INT8: return ElementLayout{1, 1, TypedField::Int32, "int8"};
    case T::BOOL: return ElementLayout{1, 1, TypedField::Int32, "bool"};
    case T::UINT16: return ElementLayout{2, 1, TypedField::Int32, "uint16"};
    case T::INT16: return ElementLayout{2, 1, TypedField::Int32, "int16"};
    case T::FLOAT16: return ElementLayout{2, 1, TypedField::Int32, "float16"};
    case T::BFLOAT16: return ElementLayout{2, 1, TypedField::Int32, "bfloat16"};
    case T::INT32: return ElementLayout{4, 1, TypedField::Int32, "int32"};
    case T::INT64: return ElementLayout{8, 1, TypedField::Int64, "int64"};
    case T::STRING: return ElementLayout{0, 1, TypedField::String, "string"};
    case T::DOUBLE: return ElementLayout{8, 1, TypedField::Double, "float64"};
    case T::UINT32: return ElementLayout{4, 1, TypedField::Uint64, "uint32"};
    case T::UINT64: return ElementLayout{8, 1, TypedField::Uint64, "uint64"};
    case T::COMPLEX64: return ElementLayout{8, 2, TypedField::Float, "complex64"};
    case T::COMPLEX128: return ElementLayout{16, 2, TypedField::Double, "complex128"};
    default: return std::nullopt;
  }
}

// The number of values the tensor holds in the given field. The return after the switch is reached
// only for a value outside the enum.
[[nodiscard]] std::uint64_t typed_count(const onnx::TensorProto& tensor, TypedField field) {
  switch (field) {
    case TypedField::Float: return static_cast<std::uint64_t>(tensor.float_data_size());
    case TypedField::Int32: return static_cast<std::uint64_t>(tensor.int32_data_size());
    case TypedField::String: return static_cast<std::uint64_t>(tensor.string_data_size());
    case TypedField::Int64: return static_cast<std::uint64_t>(tensor.int64_data_size());
    case TypedField::Double: return static_cast<std::uint64_t>(tensor.double_data_size());
    case TypedField::Uint64: return static_cast<std::uint64_t>(tensor.uint64_data_size());
  }
  return 0;
}

// Example: plural(1, "byte") gives "1 byte" and plural(0, "byte") gives "0 bytes".
[[nodiscard]] std::string plural(std::uint64_t count, const std::string& what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// The node attribute a tensor is given in; none for an initializer.
struct Holder {
  const onnx::NodeProto* node = nullptr;
  const onnx::AttributeProto* attribute = nullptr;
};

class DataCheck {
 public:
  [[nodiscard]] std::optional<std::string> model(const onnx::ModelProto& model) {
    graph(model.graph());
    for (const onnx::FunctionProto& function : model.functions()) {
      for (const onnx::NodeProto& entry : function.node()) node(entry);
    }
    for (const onnx::TrainingInfoProto& training : model.training_info()) {
      if (training.has_initialization()) graph(training.initialization());
      if (training.has_algorithm()) graph(training.algorithm());
    }
    return std::move(problem_);
  }

 private:
  // Protobuf parses messages nested at most 100 deep, which bounds the recursion.
  void graph(const onnx::GraphProto& graph) {
    for (const onnx::TensorProto& initializer : graph.initializer()) tensor(initializer, {});
    for (const onnx::SparseTensorProto& sparse : graph.sparse_initializer()) sparse_tensor(sparse, {});
    for (const onnx::NodeProto& entry : graph.node()) node(entry);
  }

  void node(const onnx::NodeProto& node) {
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      // Every field is looked at, whatever the attribute's stated type: the
      // parser keeps them all.
      const Holder holder{&node, &attribute};
      if (attribute.has_t()) tensor(attribute.t(), holder);
      for (const onnx::TensorProto& entry : attribute.tensors()) tensor(entry, holder);
      if (attribute.has_sparse_tensor()) sparse_tensor(attribute.sparse_tensor(), holder);
      for (const onnx::SparseTensorProto& entry : attribute.sparse_tensors()) sparse_tensor(entry, holder);
      if (attribute.has_g()) graph(attribute.g());
      for (const onnx::GraphProto& entry : attribute.graphs()) graph(entry);
    }
  }

  void sparse_tensor(const onnx::SparseTensorProto& sparse, const Holder& holder) {
    if (sparse.has_values()) tensor(sparse.values(), holder);
    if (sparse.has_indices()) tensor(sparse.indices(), holder);
  }

  // The tensor's name, or the attribute that holds it when it has none.
  [[nodiscard]] static std::string named(const onnx::TensorProto& tensor, const Holder& holder) {
    // An initializer, or a tensor with its own name, is named directly. An unnamed tensor in an
    // attribute is named by the attribute and its node, or by the node's op type when the node has
    // no name.
    if (!tensor.name().empty() || holder.node == nullptr) return "tensor '" + tensor.name() + "'";
    const onnx::NodeProto& node = *holder.node;
    return "the tensor of attribute '" + holder.attribute->name() + "' of " +
           (node.name().empty() ? "a " + node.op_type() + " node" : "node '" + node.name() + "'");
  }

  void tensor(const onnx::TensorProto& tensor, const Holder& holder) {
    // Only the first problem is kept; once one is found, every later tensor is passed over.
    if (problem_) return;
    if (auto found = tensor_problem(tensor)) problem_ = named(tensor, holder) + " " + *found;
  }

  [[nodiscard]] static std::optional<std::string> tensor_problem(const onnx::TensorProto& tensor) {
    // Either marker is enough to refuse the tensor, before its size is looked at.
    if (tensor.data_location() == onnx::TensorProto_DataLocation_EXTERNAL || tensor.external_data_size() > 0) {
      return "keeps its data in an external file; models with external data cannot be imported";
    }
    const std::optional<ElementLayout> layout = layout_of(tensor.data_type());
    if (!layout) return "has element type " + std::to_string(tensor.data_type()) + ", which ONNX does not define";

    // No dims gives one element, as for a scalar. A zero extent gives zero elements, so the tensor
    // must hold no data at all.
    std::uint64_t elements = 1;
    for (int axis = 0; axis < tensor.dims_size(); ++axis) {
      const std::int64_t extent = tensor.dims(axis);
      if (extent < 0) return "has dimension " + std::to_string(axis) + " of " + std::to_string(extent);
      // __builtin_mul_overflow stores the product and returns true when it does not fit in 64
      // bits. Example: dims [2^32, 2^32] overflow at axis 1.
      if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(extent), &elements)) {
        return "has dimension " + std::to_string(axis) + " of " + std::to_string(extent) +
               ", which makes its element count overflow 64 bits";
      }
    }

    const std::string element_text = plural(elements, std::string(layout->name) + " element");
    // Keeps the verb in agreement with the element count in the message.
    const char* const take = elements == 1 ? " takes " : " take ";
    std::uint64_t needed = 0;
    // When raw data is present, only it is checked against the size; the typed fields are not
    // looked at.
    if (tensor.has_raw_data()) {
      const auto held = static_cast<std::uint64_t>(tensor.raw_data().size());
      if (layout->bytes == 0) return std::string("is a ") + layout->name + " tensor with raw data";
      const bool overflows = __builtin_mul_overflow(elements, layout->bytes, &needed);
      // Example: a float32 tensor with dims [2, 3] has 6 elements and needs 24 bytes. With 20
      // bytes held, it reports "holds 20 bytes of raw data where its 6 float32 elements take 24".
      if (overflows || held != needed) {
        return "holds " + plural(held, "byte") + " of raw data where its " + element_text + take +
               (overflows ? "more than 2^64 bytes" : std::to_string(needed));
      }
      return std::nullopt;
    }
    const std::uint64_t held = typed_count(tensor, layout->field);
    // Complex elements count two values each. Example: a complex64 tensor with dims [3] needs 6
    // values in float_data.
    const bool overflows = __builtin_mul_overflow(elements, layout->values_per_element, &needed);
    if (overflows || held != needed) {
      return "holds " + plural(held, "value") + " where its " + element_text + take +
             (overflows ? "more than 2^64 values" : std::to_string(needed));
    }
    return std::nullopt;
  }

  std::optional<std::string> problem_;
};

}  // namespace

std::expected<void, ImportError> check_tensor_data(const onnx::ModelProto& model) {
  // A fresh DataCheck for each call, since model() moves its problem out.
  if (std::optional<std::string> problem = DataCheck().model(model)) {
    return std::unexpected(single_problem(ImportError::Kind::Format, std::move(*problem)));
  }
  return {};
}

}  // namespace tessal_onnx::detail
