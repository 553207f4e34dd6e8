// The ONNX importer in Python: a model's bytes in, a graph and the record of
// how it was made out. Built when the importer is.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "bindings.hpp"
#include "fields.hpp"
#include "gil.hpp"
#include "records.hpp"
#include "tessal_compiler/limits.hpp"
#include "tessal_json/printable.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace tessal_python {

// Gives NodeFate its Python name and docstring; register_enum<to::NodeFate> below is instantiated
// with this specialization, and const_name is pybind11's compile-time name used in signatures.
template <>
struct EnumInfo<tessal_onnx::NodeFate> {
  static constexpr auto name = py::detail::const_name("NodeFate");
  static constexpr const char* doc = "What became of a node of the model.";
};

}  // namespace tessal_python

// Only this file passes a NodeFate through pybind11.
template <>
struct pybind11::detail::type_caster<tessal_onnx::NodeFate> : tessal_python::IntEnumCaster<tessal_onnx::NodeFate> {};

namespace tessal_python {

namespace tc = tessal_compiler;
namespace to = tessal_onnx;

namespace {

// Names in a model may hold any bytes, and a str only Unicode: bytes that are
// no UTF-8 become U+FFFD, as in the JSON tessalc writes.
void make_well_formed(std::string& text) {
  // Pure ASCII is already valid UTF-8, so only text holding a byte of 0x80 or above is rewritten.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    text = tessal_json::well_formed_utf8(text);
  }
}

// Repairs every string of the import that reaches Python: tensor and op names, the graph name, the
// producer, node names and types, and widened constants. pybind11 decodes std::string as UTF-8
// when making a str and raises UnicodeDecodeError on bad bytes, so this runs before the result is
// returned.
void make_well_formed(to::ImportResult& result) {
  for (tc::Tensor& tensor : result.graph.tensors) make_well_formed(tensor.name);
  for (tc::Op& op : result.graph.ops) make_well_formed(op.name);
  to::ImportRecord& record = result.record;
  make_well_formed(record.graph_name);
  make_well_formed(record.producer);
  for (to::NodeRecord& node : record.nodes) {
    make_well_formed(node.name);
    make_well_formed(node.op_type);
  }
  for (to::Widening& widening : record.widenings) make_well_formed(widening.constant);
}

// Builds an OnnxProblem for each entry and then an OnnxImportError from tessal._errors, with the
// error's kind as debug text, and raises that instance in Python.
[[noreturn]] void raise_import_error(const to::ImportError& error) {
  const py::module_ errors = py::module_::import("tessal._errors");
  const py::object problem = errors.attr("OnnxProblem");
  py::list problems;
  // Each entry is a copy, so its strings can be repaired without changing the error; line is
  // formed from the unrepaired entry and then repaired with the rest.
  for (to::ImportProblem entry : error.problems) {
    std::string line = to::problem_line(entry);
    for (std::string* text : {&entry.node_name, &entry.op_type, &entry.message, &line}) make_well_formed(*text);
    problems.append(problem(entry.node, entry.node_name, entry.op_type, entry.message, line));
  }
  const py::object exception = errors.attr("OnnxImportError")(debug_text(error.kind), problems);
  // Setting the instance with its own type raises that exact object; error_already_set carries it
  // through pybind11 back to the caller.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// The weights' values as read-only arrays that keep the import's storage alive.
py::dict weight_arrays(const to::ImportResult& result) {
  // The capsule owns a heap copy of the shared_ptr to the import's storage; each array takes the
  // capsule as its base, so the storage lives until the last array and the capsule are gone, and
  // the capsule's destructor deletes the copy.
  auto storage = std::make_unique<std::shared_ptr<const void>>(result.weights.storage);
  const py::capsule owner(storage.release(),
                          [](void* pointer) { delete static_cast<std::shared_ptr<const void>*>(pointer); });
  py::dict arrays;
  for (const tc::Tensor& tensor : result.graph.tensors) {
    // Weights are found by tensor id index; the loop ends at the first tensor whose index is past
    // the end of by_tensor.
    if (tensor.id.index >= result.weights.by_tensor.size()) break;
    const std::span<const float> values = result.weights.by_tensor[tensor.id.index];
    // Only Weight tensors that have values get an array; other kinds and empty spans are skipped.
    if (tensor.kind != tc::TensorKind::Weight || values.empty()) continue;
    const std::vector<py::ssize_t> shape(tensor.shape.begin(), tensor.shape.end());
    // With a base object given, array_t views values.data() in place rather than copying it.
    py::array_t<float> view(shape, values.data(), owner);
    // Read-only, so Python cannot write into storage the import owns.
    view.attr("setflags")(py::arg("write") = false);
    arrays[py::str(tensor.name)] = std::move(view);
  }
  return arrays;
}

void bind_records(py::module_& module) {
  register_enum<to::NodeFate>(module);

  bind_fields(record_class<to::NodeRecord>(module, "NodeRecord", "What became of one node of the model."));
  bind_fields(record_class<to::Widening>(module, "Widening",
                                         "A constant widened into a weight of the shape an operation reads."));
  bind_fields(record_class<to::DerivedWeight>(module, "DerivedWeight",
                                              "A constant computed at import from a constant of the model."));
  bind_fields(record_class<to::ImportRecord>(
                  module, "ImportRecord", "What an import did, beside the graph it produced.",
                  +[](const to::ImportRecord& record) {
                    // py::repr of a str quotes the graph name, e.g. "<tessal.ImportRecord 'net',
                    // opset 13, 4 nodes>".
                    return "<tessal.ImportRecord " + py::repr(py::str(record.graph_name)).cast<std::string>() +
                           ", opset " + std::to_string(record.opset) + ", " + std::to_string(record.nodes.size()) +
                           " nodes>";
                  }),
              {{"nodes", "One per node, in node order."},
               {"derived_weights", "Constants computed at import: transposed, scaled or taken apart by columns."}});

  // ImportResult gets explicit properties instead of bind_fields: graph is returned by value, and
  // weights builds a new dict on every access, though its arrays share one storage.
  record_class<to::ImportResult>(module, "ImportResult", "An imported model: its graph and the import record.",
                                 +[](const to::ImportResult& result) {
                                   return "<tessal.ImportResult " +
                                          py::repr(py::str(result.record.graph_name)).cast<std::string>() + ", " +
                                          std::to_string(result.graph.tensors.size()) + " tensors, " +
                                          std::to_string(result.graph.ops.size()) + " operations>";
                                 })
      .def_property_readonly(
          "graph", [](const to::ImportResult& result) { return result.graph; }, "The graph (a copy).")
      .def_property_readonly("record", record_property(&to::ImportResult::record))
      .def_property_readonly("weights", &weight_arrays,
                             "{name: read-only float32 array} of every weight, as the graph reads it: views of\n"
                             "the model's data where it is stored so, widened or inverted constants otherwise.");

  bind_list_view<to::NodeRecord>(module, "NodeRecordList");
  bind_list_view<to::Widening>(module, "WideningList");
  bind_list_view<to::DerivedWeight>(module, "DerivedWeightList");
}

}  // namespace

void bind_onnx(py::module_& module) {
  bind_records(module);

  module.def(
      "_import_onnx",
      [](const py::bytes& model, const py::dict& dimensions, bool squeeze_batch, std::vector<std::string> outputs) {
        to::ImportOptions options;
        for (const auto& [name, extent] : dimensions) {
          if (!py::isinstance<py::str>(name)) throw py::type_error("dimension names must be str");
          const auto dimension = name.cast<std::string>();
          options.dimensions[dimension] = to_unsigned<std::uint64_t>(extent, "dimension " + dimension);
        }
        options.squeeze_batch = squeeze_batch;
        options.outputs = std::move(outputs);
        // Parsed where Python keeps them: bytes cannot change, and the caller holds them.
        char* data = nullptr;
        Py_ssize_t size = 0;
        // PyBytes_AsStringAndSize sets a Python error when it fails, and error_already_set passes
        // that error on.
        if (PyBytes_AsStringAndSize(model.ptr(), &data, &size) != 0) throw py::error_already_set();
        const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(size));
        // The GIL is released while the importer reads the span, which still points into the
        // caller's bytes object.
        auto imported = without_gil([&] { return to::import_model(bytes, options); });
        if (!imported) raise_import_error(imported.error());
        // Repair runs once the GIL is held again and before the result is returned, so turning its
        // strings into str cannot fail.
        make_well_formed(*imported);
        return std::move(*imported);
      },
      py::arg("model"), py::arg("dimensions"), py::arg("squeeze_batch"), py::arg("outputs"));

  // The bound on model files, tessalc's for every input file.
  module.attr("MAX_INPUT_BYTES") = tc::max_input_bytes;
  module.attr("MAX_INPUT_TEXT") = std::string(tc::max_input_text);

  const to::OpsetRange opsets = to::supported_opsets();
  // Exposed as (first, last), the bounds of the opset range that supported_opsets reports.
  module.attr("ONNX_OPSETS") = py::make_tuple(opsets.first, opsets.last);
}

}  // namespace tessal_python
