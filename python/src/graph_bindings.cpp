// Graphs in Python: ids, tensors, operations and the builders with their
// shape rules, exactly the library's. A Graph belongs to Python and changes
// as it is built, so what it hands out (tensors, operations, ids) are copies.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "fields.hpp"
#include "gil.hpp"
#include "records.hpp"
#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/graph.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;

namespace {

// The epsilon of the encoder's layer norms, the builder's default here.
constexpr float default_layer_norm_epsilon = 1e-5F;

// `raise_compile_error` never returns, so the value is moved out only on success.
template <class T>
T value_or_raise(std::expected<T, tc::CompileError> result) {
  if (!result) raise_compile_error(result.error());
  return std::move(*result);
}

// For builders that return nothing (mark_output, validate); Python then receives None.
void value_or_raise(const std::expected<void, tc::CompileError>& result) {
  if (!result) raise_compile_error(result.error());
}

// TensorId and OpId: small values that work as indexes (g.tensors[t]) and dict keys.
template <class Id>
void bind_id(py::module_& module, const char* name, const char* doc) {
  // The constructor and unpickling both go through to_unsigned with the class name. `__index__`
  // lets an id index a Python list directly. `__hash__` and `__eq__` both use the index, so ids
  // work as dict keys, and `__lt__` lets them sort. `py::is_operator` makes comparing with a
  // non-id return NotImplemented instead of raising.
  py::class_<Id>(module, name, doc)
      .def(py::init([name](const Int& index) { return Id{to_unsigned<std::uint64_t>(index, name)}; }),
           py::arg("index"))
      .def(py::pickle([](Id id) { return py::make_tuple(id.index); },
                      [name](const py::tuple& state) { return Id{to_unsigned<std::uint64_t>(state[0], name)}; }))
      .def_property_readonly("index", [](Id id) { return id.index; })
      .def("__index__", [](Id id) { return id.index; })
      .def("__int__", [](Id id) { return id.index; })
      .def("__hash__", [](Id id) { return std::hash<std::uint64_t>{}(id.index); })
      .def("__eq__", [](Id left, Id right) { return left == right; }, py::is_operator())
      .def("__ne__", [](Id left, Id right) { return left != right; }, py::is_operator())
      .def("__lt__", [](Id left, Id right) { return left < right; }, py::is_operator())
      .def("__repr__", [](Id id) { return debug_text(id); });
}

namespace description = tessal_support::description;

// The payload of one variant, or None for the others.
template <class Alternative, class Member>
py::object payload(const tc::OpKind& kind, Member Alternative::*member) {
  // `get_if` gives null when the kind holds another alternative, so OpKind.MatMul().shape is None.
  const auto* alternative = std::get_if<Alternative>(&kind.value);
  return alternative == nullptr ? py::object(py::none()) : py::cast(alternative->*member);
}

// A kind's field from Python, by the field's type: a kind whose field has a
// type not listed here does not compile.
std::vector<std::uint64_t> field_from_python(py::handle value, std::string_view name,
                                             std::type_identity<std::vector<std::uint64_t>>) {
  // Overloads are chosen by the type_identity tag for the field's type; a field type without an
  // overload here fails to compile.
  return to_extents(value, name);
}
std::uint64_t field_from_python(py::handle value, std::string_view name, std::type_identity<std::uint64_t>) {
  return to_unsigned<std::uint64_t>(value, name);
}
float field_from_python(py::handle value, std::string_view name, std::type_identity<float>) {
  return to_float(value, name);
}

// The alternative Kind made from its payload: nothing for a kind without
// fields, the value of its one field otherwise.
template <class Kind>
tc::OpKind op_kind_from_payload(py::handle payload) {
  // The payload is the single field's value itself, not a tuple, which is why a kind may have only
  // one field.
  static_assert(description::field_count<Kind> <= 1, "an OpKind pickles and is made with at most one field");
  // A kind without fields stays value-initialised, and its payload (None when unpickled) is
  // ignored.
  Kind kind{};
  description::for_each_field(kind, [&](const auto& field, auto& value) {
    // The field's own name goes to the converter, so errors name the field as Python sees it, for
    // example "epsilon".
    value = field_from_python(payload, field.name, std::type_identity<std::decay_t<decltype(value)>>{});
  });
  return tc::OpKind{std::move(kind)};
}

using OpKindVariant = decltype(tc::OpKind::value);

// The argument type a factory takes for a field of this type.
template <class T>
struct ArgumentFor;
// These choose the Python argument type a factory declares for its field, which pybind11 shows in
// the signature: a list of ints, an int or a float.
template <>
struct ArgumentFor<std::vector<std::uint64_t>> {
  using type = Ints;
};
template <>
struct ArgumentFor<std::uint64_t> {
  using type = Int;
};
template <>
struct ArgumentFor<float> {
  using type = Float;
};

template <class Member>
struct MemberValue;
// Takes the value type out of a pointer to a member, so `&Reshape::shape` gives
// std::vector<std::uint64_t>.
template <class Record, class Value>
struct MemberValue<Value Record::*> {
  using type = Value;
};

// Pickled as (variant index, payload or None).
py::tuple op_kind_state(const tc::OpKind& kind) {
  // Each kind has at most one field (asserted in op_kind_from_payload, which is instantiated for
  // every alternative), so the payload is that field's value or None.
  const py::object payload = std::visit(
      [](const auto& alternative) {
        py::object value = py::none();
        description::for_each_field(alternative, [&](const auto&, const auto& field) { value = py::cast(field); });
        return value;
      },
      kind.value);
  // The state is the variant's position and the payload; unpickling selects the maker by that
  // position, so the alternatives' order fixes the meaning of old pickles.
  return py::make_tuple(kind.value.index(), payload);
}

// One maker per alternative, in variant order. The array is not bounds-checked, so callers must
// check `index` first, as op_kind_from_state does.
template <std::size_t... Index>
tc::OpKind op_kind_from_index(std::size_t index, py::handle payload, std::index_sequence<Index...>) {
  using Make = tc::OpKind (*)(py::handle);
  static constexpr Make makers[] = {&op_kind_from_payload<std::variant_alternative_t<Index, OpKindVariant>>...};
  return makers[index](payload);
}

// Only the tuple's size and the index are checked here; a wrong payload fails in the field's
// converter.
tc::OpKind op_kind_from_state(const py::tuple& state) {
  if (state.size() != 2) throw py::value_error("OpKind state must be (index, payload)");
  const auto index = to_unsigned<std::size_t>(state[0], "OpKind index");
  // Valid indexes run from 0 to op_kind_count − 1; anything else raises ValueError before the
  // maker table is read.
  if (index >= tc::op_kind_count) {
    throw py::value_error("OpKind index must be below " + std::to_string(tc::op_kind_count));
  }
  return op_kind_from_index(index, state[1], std::make_index_sequence<tc::op_kind_count>{});
}

// OpKind.MatMul(), OpKind.Reshape(shape), ...: one static method per kind,
// named as the JSON documents name it, taking its field by the field's name.
template <class Kind>
void bind_op_kind_factory(py::class_<tc::OpKind>& cls) {
  // The Python method takes the name the description gives the kind, so factory names match the
  // names used in JSON.
  const std::string_view name = description::description_of<Kind>.name;
  // Kinds without a field get a no-argument factory such as OpKind.MatMul().
  if constexpr (description::field_count<Kind> == 0) {
    cls.def_static(std::string(name).c_str(), [] { return tc::OpKind{Kind{}}; });
  } else {
    // The factory's keyword is the field's own name, for example Reshape(shape=[2, 8]), and its
    // argument type comes from ArgumentFor.
    const auto& field_description = std::get<0>(description::description_of<Kind>.fields);
    using Argument = typename ArgumentFor<
        typename MemberValue<std::decay_t<decltype(field_description.member)>>::type>::type;
    const std::string_view field = field_description.name;
    cls.def_static(
        std::string(name).c_str(), [](const Argument& payload) { return op_kind_from_payload<Kind>(payload); },
        py::arg(field.data()));
  }
}

// The fold binds every alternative, so adding a kind to the variant adds its factory without
// further code.
template <std::size_t... Index>
void bind_op_kind_factories(py::class_<tc::OpKind>& cls, std::index_sequence<Index...>) {
  (bind_op_kind_factory<std::variant_alternative_t<Index, OpKindVariant>>(cls), ...);
}

void bind_op_kind(py::module_& module) {
  auto cls = record_class<tc::OpKind>(
      module, "OpKind",
      "What an operation computes: MatMul, Add, Mul, Reshape(shape), Transpose(permutation),\n"
      "LayerNorm(epsilon), Softmax(axis), Gelu (tanh), Relu or GeluErf (exact). Made by the static methods of the same names.");
  // Bound before pickling and the properties so that every kind's static method exists on the
  // class.
  bind_op_kind_factories(cls, std::make_index_sequence<tc::op_kind_count>{});
  cls.def(py::pickle(&op_kind_state, &op_kind_from_state));
  cls.def_property_readonly("kind", [](const tc::OpKind& kind) { return description::alternative_name(kind); },
                            "The variant's name, such as \"MatMul\".");
  cls.def_property_readonly("operation_name", [](const tc::OpKind& kind) { return tc::operation_name(kind); },
                            "The lower-case name kernel specialization keys use, such as \"matmul\".");
  cls.def_property_readonly("operands", [](const tc::OpKind& kind) { return tc::operand_count(kind); },
                            "How many inputs an operation of this kind takes.");
  // These four properties each return None unless the kind is the one that carries that field.
  cls.def_property_readonly("shape", [](const tc::OpKind& kind) { return payload(kind, &tc::OpKind::Reshape::shape); });
  cls.def_property_readonly("permutation",
                            [](const tc::OpKind& kind) { return payload(kind, &tc::OpKind::Transpose::permutation); });
  cls.def_property_readonly("epsilon",
                            [](const tc::OpKind& kind) { return payload(kind, &tc::OpKind::LayerNorm::epsilon); });
  cls.def_property_readonly("axis", [](const tc::OpKind& kind) { return payload(kind, &tc::OpKind::Softmax::axis); });
}

// The enums are registered before the Tensor and Op classes whose fields hold them.
void bind_tensor_and_op(py::module_& module) {
  register_enum<tc::DType::Value>(module);
  register_enum<tc::TensorKind>(module);

  // Tensor's fields all come from its description; elements and byte_size are methods, so they are
  // added by hand.
  bind_fields(
      record_class<tc::Tensor>(module, "Tensor", "A tensor of a graph (a copy; the graph is not changed through it)."))
      .def_property_readonly("elements", &tc::Tensor::elements, "Product of the extents.")
      .def_property_readonly("byte_size", &tc::Tensor::byte_size,
                             "Elements times 4, or None when that does not fit 64 bits.");

  // With `copied`, reading op.kind gives a copy of the OpKind rather than a reference into the Op.
  bind_fields(record_class<tc::Op>(module, "Op", "An operation of a graph (a copy)."), {{"kind", copied}});
}

// Pickled as its three lists: tensors as (name, shape, kind, producer index
// or None), operations as (name, kind, input indexes, output index), outputs
// as indexes. Ids are positions, so they need not be kept.
py::tuple graph_state(const tc::Graph& graph) {
  // A tensor's kind is stored as its unsigned enum value, and its producer as an int index or
  // None.
  py::list tensors;
  for (const tc::Tensor& tensor : graph.tensors) {
    tensors.append(py::make_tuple(tensor.name, tensor.shape, static_cast<unsigned>(tensor.kind),
                                  tensor.producer ? py::object(py::int_(tensor.producer->index)) : py::none()));
  }
  py::list ops;
  for (const tc::Op& op : graph.ops) {
    py::list inputs;
    for (const tc::TensorId input : op.inputs) inputs.append(input.index);
    // op.kind goes into the tuple as an OpKind object, which pickles through op_kind_state.
    ops.append(py::make_tuple(op.name, op.kind, inputs, op.output.index));
  }
  py::list outputs;
  for (const tc::TensorId output : graph.outputs) outputs.append(output.index);
  return py::make_tuple(tensors, ops, outputs);
}

// Ids are rebuilt from list positions and every tensor's dtype is set to F32. No validation runs
// here; validate() can be called on the result.
tc::Graph graph_from_state(const py::tuple& state) {
  if (state.size() != 3) throw py::value_error("Graph state must be (tensors, ops, outputs)");
  tc::Graph graph;
  // `cast<py::tuple>` throws when an entry is not a tuple, so a malformed state raises instead of
  // being read.
  for (const py::handle entry : state[0]) {
    const auto tensor = entry.cast<py::tuple>();
    std::optional<tc::OpId> producer;
    if (!tensor[3].is_none()) producer = tc::OpId{to_unsigned<std::uint64_t>(tensor[3], "producer")};
    graph.tensors.push_back({.id = tc::TensorId{graph.tensors.size()},
                             .name = tensor[0].cast<std::string>(),
                             .dtype = tc::DType::F32,
                             .shape = to_extents(tensor[1], "shape"),
                             .kind = static_cast<tc::TensorKind>(to_unsigned(tensor[2], "kind", 3)),
                             .producer = producer});
  }
  for (const py::handle entry : state[1]) {
    const auto op = entry.cast<py::tuple>();
    // The kind converts back through OpKind's own binding, and the indexes go through the id
    // converters.
    graph.ops.push_back({.id = tc::OpId{graph.ops.size()},
                         .name = op[0].cast<std::string>(),
                         .kind = op[1].cast<tc::OpKind>(),
                         .inputs = to_tensor_ids(op[2], "inputs"),
                         .output = to_tensor_id(op[3], "output")});
  }
  graph.outputs = to_tensor_ids(state[2], "outputs");
  return graph;
}

// For example, a graph with one tensor, no operations and one output reads "<tessal.Graph 1
// tensor, 0 operations, 1 output>".
std::string graph_summary(const tc::Graph& graph) {
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "<tessal.Graph " + count(graph.tensors.size(), "tensor", "tensors") + ", " +
         count(graph.ops.size(), "operation", "operations") + ", " + count(graph.outputs.size(), "output", "outputs") +
         ">";
}

void bind_graph_class(py::module_& module) {
  auto graph_class = record_class<tc::Graph>(
      module, "Graph",
      "A dataflow graph of f32 tensors. The builders assign every id and check shapes as\n"
      "operations are added; a builder that fails raises CompileError and leaves the graph\n"
      "unchanged.",
      &graph_summary);
  // The builders below change the Graph in place and return the new tensor's id, so calls can be
  // chained on their results.
  graph_class.def(py::init<>())
      .def(
          "input",
          [](tc::Graph& graph, const Text& name, const Ints& shape) {
            // Each conversion is given its argument's name, so a bad value raises an error that
            // names the argument.
            return graph.input(to_text(name, "name"), to_extents(shape, "shape"));
          },
          py::arg("name"), py::arg("shape"), "Adds an input tensor; returns its TensorId.")
      .def(
          "weight",
          [](tc::Graph& graph, const Text& name, const Ints& shape) {
            return graph.weight(to_text(name, "name"), to_extents(shape, "shape"));
          },
          py::arg("name"), py::arg("shape"), "Adds a weight tensor; returns its TensorId.")
      .def(
          "tensor",
          [](tc::Graph& graph, const Text& name, const Ints& shape, const TensorKindRef& kind,
             const OptionalOpRef& producer) {
            std::optional<tc::OpId> producer_id;
            // A producer of None leaves the tensor without one, the state of an input or weight.
            if (!producer.is_none()) producer_id = to_op_id(producer, "producer");
            return graph.tensor(to_text(name, "name"), to_extents(shape, "shape"),
                                to_enum<tc::TensorKind>(kind, "kind"), producer_id);
          },
          py::arg("name"), py::arg("shape"), py::arg("kind"), py::arg("producer") = py::none(),
          "Adds a tensor with exactly these values; returns its TensorId.")
      .def(
          "op",
          [](tc::Graph& graph, const Text& name, const OpKindRef& kind, const TensorRefs& inputs,
             const OptionalInts& shape) {
            // Both forms pass through value_or_raise, so a rule violation or a failure of the
            // explicit-shape form raises CompileError.
            if (shape.is_none())
              return value_or_raise(
                  graph.op(to_text(name, "name"), to_op_kind(kind, "kind"), to_tensor_ids(inputs, "inputs")));
            return value_or_raise(graph.op(to_text(name, "name"), to_op_kind(kind, "kind"),
                                           to_tensor_ids(inputs, "inputs"), to_extents(shape, "shape")));
          },
          py::arg("name"), py::arg("kind"), py::arg("inputs"), py::arg("shape") = py::none(),
          "Adds an operation; returns its output. Without `shape` the output has the shape the kind's rule\n"
          "gives (raising CompileError when the operands break it); with `shape`, exactly that shape,\n"
          "unchecked, as a graph file states it.")
      .def(
          "binary",
          [](tc::Graph& graph, const Text& name, const OpKindRef& kind, const TensorRef& left, const TensorRef& right) {
            // Unlike add and mul, the element-wise kind is an argument here.
            return value_or_raise(graph.binary(to_text(name, "name"), to_op_kind(kind, "kind"),
                                               to_tensor_id(left, "left"), to_tensor_id(right, "right")));
          },
          py::arg("name"), py::arg("kind"), py::arg("left"), py::arg("right"),
          "An element-wise operation of two tensors of equal shape.")
      .def(
          "add",
          [](tc::Graph& graph, const Text& name, const TensorRef& left, const TensorRef& right) {
            return value_or_raise(
                graph.add(to_text(name, "name"), to_tensor_id(left, "left"), to_tensor_id(right, "right")));
          },
          py::arg("name"), py::arg("left"), py::arg("right"), "left + right, of equal shapes.")
      .def(
          "mul",
          [](tc::Graph& graph, const Text& name, const TensorRef& left, const TensorRef& right) {
            return value_or_raise(
                graph.mul(to_text(name, "name"), to_tensor_id(left, "left"), to_tensor_id(right, "right")));
          },
          py::arg("name"), py::arg("left"), py::arg("right"), "left * right, element by element, of equal shapes.")
      .def(
          "matmul",
          [](tc::Graph& graph, const Text& name, const TensorRef& left, const TensorRef& right) {
            // For example, [2, 3] x [3, 4] gives [2, 4], and the batch [5, 2, 3] x [5, 3, 4] gives
            // [5, 2, 4].
            return value_or_raise(
                graph.matmul(to_text(name, "name"), to_tensor_id(left, "left"), to_tensor_id(right, "right")));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "[m, k] x [k, n] gives [m, n]; operands of equal rank above 2 are batches of matrices with\n"
          "equal leading extents.")
      .def(
          "transpose",
          [](tc::Graph& graph, const Text& name, const TensorRef& input, const Ints& permutation) {
            // For an input of shape [2, 3, 4] and permutation [2, 0, 1], the output is [4, 2, 3].
            return value_or_raise(graph.transpose(to_text(name, "name"), to_tensor_id(input, "input"),
                                                  to_extents(permutation, "permutation")));
          },
          py::arg("name"), py::arg("input"), py::arg("permutation"),
          "Output extent i is the input extent at permutation[i].")
      .def(
          "layer_norm",
          [](tc::Graph& graph, const Text& name, const TensorRef& input, const Float& epsilon) {
            // The default epsilon is default_layer_norm_epsilon, above, and to_float does the
            // conversion.
            return value_or_raise(
                graph.layer_norm(to_text(name, "name"), to_tensor_id(input, "input"), to_float(epsilon, "epsilon")));
          },
          py::arg("name"), py::arg("input"), py::arg("epsilon") = default_layer_norm_epsilon,
          "Normalises the rows; epsilon is rounded to f32 and must be finite and positive.")
      .def(
          "softmax",
          [](tc::Graph& graph, const Text& name, const TensorRef& input, const Int& axis) {
            // For a rank-2 input, only axis 0 or 1 is accepted by the builder.
            return value_or_raise(graph.softmax(to_text(name, "name"), to_tensor_id(input, "input"),
                                                to_unsigned<std::uint64_t>(axis, "axis")));
          },
          py::arg("name"), py::arg("input"), py::arg("axis"), "Softmax along `axis`, below the input's rank.")
      .def(
          "gelu",
          [](tc::Graph& graph, const Text& name, const TensorRef& input) {
            return value_or_raise(graph.gelu(to_text(name, "name"), to_tensor_id(input, "input")));
          },
          py::arg("name"), py::arg("input"), "GELU by the tanh approximation.")
      .def(
          "gelu_erf",
          [](tc::Graph& graph, const Text& name, const TensorRef& input) {
            return value_or_raise(graph.gelu_erf(to_text(name, "name"), to_tensor_id(input, "input")));
          },
          py::arg("name"), py::arg("input"), "GELU exactly, by erf: x * (1 + erf(x / sqrt(2))) / 2.")
      .def(
          "relu",
          [](tc::Graph& graph, const Text& name, const TensorRef& input) {
            return value_or_raise(graph.relu(to_text(name, "name"), to_tensor_id(input, "input")));
          },
          py::arg("name"), py::arg("input"), "max(input, 0), elementwise.")
      .def(
          "mark_output",
          [](tc::Graph& graph, const TensorRef& tensor) {
            // Uses the void overload of value_or_raise, so marking returns None.
            value_or_raise(graph.mark_output(to_tensor_id(tensor, "tensor")));
          },
          py::arg("tensor"), "Makes the tensor a result of the graph (its kind becomes Output).")
      .def(
          "validate", [](const tc::Graph& graph) { value_or_raise(graph.validate()); },
          "Raises CompileError when the graph is malformed or has no outputs.");
  // Tensors and ops are copied on every read because the graph may change under a held reference.
  // Outputs are ids, which the field rules already copy.
  bind_fields(graph_class, {{"tensors", "The tensors in id order (copies).", copied},
                            {"ops", "The operations in creation order (copies).", copied},
                            {"outputs", "The output tensors in the order they were marked."}})
      .def(py::pickle(&graph_state, &graph_from_state))
      .def("__copy__", [](const tc::Graph& graph) { return graph; })
      .def(
          "__deepcopy__", [](const tc::Graph& graph, const py::object& /*memo*/) { return graph; }, py::arg("memo"));
}

}  // namespace

void bind_graph(py::module_& module) {
  // The id types and OpKind are bound before the Tensor, Op and Graph classes whose fields and
  // methods use them.
  bind_id<tc::TensorId>(module, "TensorId", "The position of a tensor in Graph.tensors.");
  bind_id<tc::OpId>(module, "OpId", "The position of an operation in Graph.ops.");
  bind_op_kind(module);
  bind_tensor_and_op(module);
  bind_graph_class(module);

  const tc::EncoderConfig defaults;
  // The defaults are exposed to Python so the package can show the same values the two functions
  // take.
  module.attr("_encoder_defaults") =
      py::dict(py::arg("sequence") = defaults.sequence, py::arg("hidden") = defaults.hidden,
               py::arg("heads") = defaults.heads, py::arg("feed_forward") = defaults.feed_forward);
  module.def(
      "encoder_graph",
      [](const Int& sequence, const Int& hidden, const Int& heads, const Int& feed_forward, const Int& layers) {
        const tc::EncoderConfig config{
            to_unsigned<std::uint64_t>(sequence, "sequence"), to_unsigned<std::uint64_t>(hidden, "hidden"),
            to_unsigned<std::uint64_t>(heads, "heads"), to_unsigned<std::uint64_t>(feed_forward, "feed_forward")};
        const auto layer_count = to_unsigned<std::uint64_t>(layers, "layers");
        // The graph is built without the GIL. The CompileError is raised only after the GIL is
        // held again, because raising a Python exception needs it.
        auto graph = without_gil([&] { return tc::encoder_stack_graph(config, layer_count); });
        return value_or_raise(std::move(graph));
      },
      py::kw_only(), py::arg("sequence") = defaults.sequence, py::arg("hidden") = defaults.hidden,
      py::arg("heads") = defaults.heads, py::arg("feed_forward") = defaults.feed_forward, py::arg("layers") = 1,
      "The transformer encoder graph: `layers` layers, each reading the one before; with more than\n"
      "one layer, layer l's names end in \"_l\".");
}

}  // namespace tessal_python
