// Host evaluation of any graph on NumPy arrays, and the encoder's deterministic
// weights by tensor name. Arrays are matched to tensors by name; the
// evaluation runs without the GIL and hands its results over without a copy.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "tessal_compiler/evaluate.hpp"
#include "tessal_compiler/reference.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Converts the tensor's unsigned extents to the signed extents pybind11 takes for an array shape;
// an empty shape gives a zero-dimensional array.
std::vector<py::ssize_t> array_shape(std::span<const std::uint64_t> shape) {
  return {shape.begin(), shape.end()};
}

// Formats a shape for error messages, so {2, 3} gives "[2, 3]" and an empty shape gives "[]".
std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + "]";
}

// Reads every axis of the array into the same form as a tensor shape, so an error message shows
// both shapes alike.
std::string shape_text(const py::array& array) {
  std::vector<std::uint64_t> shape;
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) shape.push_back(static_cast<std::uint64_t>(array.shape(axis)));
  return shape_text(shape);
}

// The extents other than 1: an array and a tensor agree when these do.
std::vector<std::uint64_t> significant_extents(const py::array& array) {
  // Only the order of the kept extents matters: an array [4, 8] agrees with a tensor [1, 4, 1, 8]
  // but not with [8, 4], and an all-ones shape reduces to the empty list.
  std::vector<std::uint64_t> extents;
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (array.shape(axis) != 1) extents.push_back(static_cast<std::uint64_t>(array.shape(axis)));
  }
  return extents;
}

// Used on the tensor's side of the same comparison, so both shapes lose their 1s by one rule.
std::vector<std::uint64_t> significant_extents(std::span<const std::uint64_t> shape) {
  std::vector<std::uint64_t> extents;
  for (const std::uint64_t extent : shape) {
    if (extent != 1) extents.push_back(extent);
  }
  return extents;
}

// A read-only view of `values` that `owner` keeps alive.
py::array read_only_view(std::span<const float> values, std::span<const std::uint64_t> shape, py::handle owner) {
  // The array points at `values` directly, with `owner` as its base object, so the memory lives as
  // long as any view of it does.
  py::array_t<float> view(array_shape(shape), values.data(), owner);
  // Every layer's views share one buffer, so a write through one array would show in the others;
  // the flag makes NumPy refuse writes.
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

// Hands a float list to NumPy without copying it.
py::array owned_array(std::vector<float> values, std::span<const std::uint64_t> shape) {
  // The vector moves onto the heap so its buffer outlives this call; the capsule's destructor
  // deletes it once NumPy drops the last reference.
  auto owned = std::make_unique<std::vector<float>>(std::move(values));
  const float* data = owned->data();
  // The unique_ptr keeps ownership until the capsule exists, so the vector is still freed if
  // building the capsule throws; only then is ownership handed over.
  py::capsule release(owned.get(), [](void* pointer) { delete static_cast<std::vector<float>*>(pointer); });
  owned.release();
  // `data` was read before the release and stays valid because the vector itself never moves
  // again.
  return py::array_t<float>(array_shape(shape), data, release);
}

// Gives the tensors of `role` their arrays from `arrays` (name -> array-like),
// keeping the converted arrays alive in `kept`.
void take_arrays(const py::dict& arrays, tc::TensorKind role, std::string_view what,
                 const std::unordered_map<std::string_view, const tc::Tensor*>& by_name,
                 std::vector<std::span<const float>>& values, std::vector<FloatArray>& kept) {
  // A dict cannot hold a key twice, so each tensor gets at most one array per call.
  for (const auto& [key, value] : arrays) {
    if (!py::isinstance<py::str>(key)) throw py::type_error(std::string(what) + " names must be str");
    const auto name = key.cast<std::string>();
    // The map's keys are views of the graph's tensor names, and the std::string converts to a view
    // for the lookup.
    const auto found = by_name.find(name);
    // An input that is an output as well has kind Output and no producer.
    const bool taken = found != by_name.end() && !found->second->producer &&
                       (found->second->kind == tc::TensorKind::Weight) == (role == tc::TensorKind::Weight);
    // Passing a weight's name in `inputs`, an input's name in `weights`, or the name of a tensor
    // some operation computes all raise KeyError.
    if (!taken) {
      throw py::key_error("the graph has no " + std::string(what) + " named '" + name + "'");
    }
    const tc::Tensor& tensor = *found->second;
    // `ensure` converts any array-like to a C-contiguous float32 array, copying when it has to; on
    // failure it returns an empty handle, which is tested next.
    FloatArray array = FloatArray::ensure(value);
    if (!array) throw py::type_error(std::string(what) + " '" + name + "' is no float array");
    // Equal significant extents imply equal element counts, so the span taken below always covers
    // exactly the tensor's elements.
    if (significant_extents(array) != significant_extents(tensor.shape)) {
      throw py::value_error(std::string(what) + " '" + name + "' has shape " + shape_text(array) +
                            "; the tensor's is " + shape_text(tensor.shape));
    }
    // The span points into the converted array's buffer at the tensor's id position; moving the
    // array into `kept` moves only the Python handle, not the buffer.
    values[tensor.id.index] = std::span<const float>(array.data(), static_cast<std::size_t>(array.size()));
    kept.push_back(std::move(array));
  }
}

// Builds spans indexed by tensor id from the given arrays, evaluates, and turns each non-empty
// result into a NumPy array that owns it.
py::dict evaluate_graph(const tc::Graph& graph, const py::dict& inputs, const py::object& weights, bool all_tensors) {
  std::unordered_map<std::string_view, const tc::Tensor*> by_name;
  // `try_emplace` keeps the first tensor of a repeated name, so a later tensor with the same name
  // cannot be given an array here.
  for (const tc::Tensor& tensor : graph.tensors) by_name.try_emplace(tensor.name, &tensor);
  // One slot per tensor; slots for tensors that were not given stay empty spans.
  std::vector<std::span<const float>> values(graph.tensors.size());
  std::vector<FloatArray> kept;
  take_arrays(inputs, tc::TensorKind::Input, "input", by_name, values, kept);
  if (!weights.is_none()) {
    if (!py::isinstance<py::dict>(weights)) throw py::type_error("weights must be a dict of arrays by name");
    take_arrays(weights.cast<py::dict>(), tc::TensorKind::Weight, "weight", by_name, values, kept);
  }
  // The spans stay valid without the GIL because `kept` holds references to their arrays. Raising
  // needs the GIL, so the error is checked only after `without_gil` returns.
  std::expected<tc::TensorValues, tc::CompileError> results =
      without_gil([&] { return tc::evaluate(graph, values, tc::EvaluateOptions{.all_tensors = all_tensors}); });
  if (!results) raise_compile_error(results.error());
  py::dict named;
  for (const tc::Tensor& tensor : graph.tensors) {
    // Each result vector is moved out so that `owned_array` takes its buffer without a copy.
    std::vector<float>& result = (*results)[tensor.id.index];
    if (!result.empty()) {
      named[py::str(tensor.name)] = owned_array(std::move(result), tensor.shape);
    } else if (all_tensors && !values[tensor.id.index].empty()) {
      // Inputs and weights as they were given, in their tensors' shapes.
      const std::span<const float> given = values[tensor.id.index];
      // This is a copy, because the span belongs to the caller's array; it comes back in the
      // tensor's shape, so a [4, 8] array given for a [1, 4, 1, 8] tensor returns as [1, 4, 1, 8].
      named[py::str(tensor.name)] = owned_array(std::vector<float>(given.begin(), given.end()), tensor.shape);
    }
  }
  // Keys are tensor names, so when two tensors share a name, the later one's array replaces the
  // earlier one's.
  return named;
}

// Every weight of an encoder stack by name, as views of one set of
// deterministic weights that the arrays keep alive.
py::dict encoder_weights(const tc::EncoderConfig& config, std::uint64_t layers) {
  // Checked before anything is allocated or generated, so bad arguments raise ValueError at once.
  if (layers == 0) throw py::value_error("layers must be at least 1");
  if (config.hidden == 0 || config.feed_forward == 0) throw py::value_error("invalid encoder dimensions");
  // Heap-allocated so the capsule below can own it and free it when the last view goes.
  auto owned = std::make_unique<tc::EncoderWeights>();
  without_gil([&] { *owned = tc::EncoderWeights::deterministic(config); });
  const tc::EncoderWeights* weights = owned.get();
  // The raw pointer was taken first because `release()` gives up the unique_ptr's hold; from here
  // on the capsule is the only owner.
  const py::capsule owner(owned.release(), [](void* pointer) { delete static_cast<tc::EncoderWeights*>(pointer); });
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  py::dict named;
  // Each entry's values is a span into `*weights`, so the views below share its storage instead of
  // copying it.
  for (const tc::EncoderStackWeight& weight : tc::encoder_stack_weights(*weights, layers)) {
    // The projections are recognised by their data pointers. With hidden 4 and feed_forward 16, w1
    // is [4, 16], w2 is [16, 4] and every other weight is given [4, 4].
    const bool up = weight.values.data() == weights->w1.data();
    const bool down = weight.values.data() == weights->w2.data();
    const std::uint64_t shape[] = {down ? f : h, up ? f : h};
    named[py::str(weight.name)] = read_only_view(weight.values, shape, owner);
  }
  return named;
}

}  // namespace

// Registers evaluate and encoder_weights on the module.
void bind_evaluate(py::module_& module) {
  module.def(
      "evaluate",
      [](const tc::Graph& graph, const py::dict& inputs, const py::object& weights, bool all_tensors) {
        return evaluate_graph(graph, inputs, weights, all_tensors);
      },
      py::arg("graph"), py::arg("inputs"), py::arg("weights") = py::none(), py::arg("all_tensors") = false,
      "Evaluates the graph on the host in strict single precision. `inputs` and `weights` map tensor\n"
      "names to float arrays of the tensors' shapes (extents of 1 aside; other float arrays are\n"
      "converted). Returns {name: float32 array} of the outputs, or of every tensor with all_tensors.");
  // The default config is read once, when the functions are registered, to provide the keyword
  // defaults shown in their signatures.
  const tc::EncoderConfig defaults;
  module.def(
      "encoder_weights",
      [](const Int& sequence, const Int& hidden, const Int& heads, const Int& feed_forward, const Int& layers) {
        // The four converted values fill the config's fields in order; each conversion is given
        // its argument's name for its error message.
        const tc::EncoderConfig config{
            to_unsigned<std::uint64_t>(sequence, "sequence"), to_unsigned<std::uint64_t>(hidden, "hidden"),
            to_unsigned<std::uint64_t>(heads, "heads"), to_unsigned<std::uint64_t>(feed_forward, "feed_forward")};
        // A layers value of zero gets through this conversion and is rejected by encoder_weights
        // with ValueError.
        return encoder_weights(config, to_unsigned<std::uint64_t>(layers, "layers"));
      },
      py::kw_only(), py::arg("sequence") = defaults.sequence, py::arg("hidden") = defaults.hidden,
      py::arg("heads") = defaults.heads, py::arg("feed_forward") = defaults.feed_forward, py::arg("layers") = 1,
      "The weights of encoder_graph(...) with the same arguments, {name: read-only float32 array}:\n"
      "every layer takes EncoderWeights.deterministic's matrices (the arrays share them).");
}

}  // namespace tessal_python
