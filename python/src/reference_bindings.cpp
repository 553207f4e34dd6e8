// The host reference evaluator on NumPy arrays. Weights are matrices of f32
// shaped as the configuration says; the evaluation runs without the GIL on a
// copy of the input and hands its output over without another copy.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "fields.hpp"
#include "gil.hpp"
#include "records.hpp"
#include "tessal_compiler/reference.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The weights with the two extents that shape them: H (hidden) and F (feed-forward).
struct Weights {
  // The six matrices as the library holds them, each a flat row-major list of floats; matrix_view
  // and the constructor both read and write them in that order.
  tc::EncoderWeights values;
  // H and F here, not a configuration, size every matrix through rows_of and columns_of, so they
  // must agree with the lengths of the lists in `values`.
  std::uint64_t hidden = 0;
  std::uint64_t feed_forward = 0;
};

// How one weight matrix is found and shaped: its Python name, the member of EncoderWeights that
// holds it, and whether each of its two extents is H or F.
struct Matrix {
  const char* name;
  std::vector<float> tc::EncoderWeights::*field;
  bool hidden_rows;     // H rows, else F
  bool hidden_columns;  // H columns, else F
};

// The order must match the `arrays` list in the EncoderWeights constructor, which is indexed by
// the same position. For example, w1 (true, false) is H x F, so with H = 4 and F = 16 it is 4 rows
// of 16 columns.
constexpr Matrix matrices[] = {
    {"wq", &tc::EncoderWeights::wq, true, true}, {"wk", &tc::EncoderWeights::wk, true, true},
    {"wv", &tc::EncoderWeights::wv, true, true}, {"wo", &tc::EncoderWeights::wo, true, true},
    {"w1", &tc::EncoderWeights::w1, true, false}, {"w2", &tc::EncoderWeights::w2, false, true},
};

std::uint64_t rows_of(const Weights& weights, const Matrix& matrix) {
  return matrix.hidden_rows ? weights.hidden : weights.feed_forward;
}
std::uint64_t columns_of(const Weights& weights, const Matrix& matrix) {
  return matrix.hidden_columns ? weights.hidden : weights.feed_forward;
}

// Each dimension goes through to_unsigned under its own name, so a bad value raises an error that
// names it. The braces fill sequence, hidden, heads and feed_forward in that order.
tc::EncoderConfig to_config(py::handle sequence, py::handle hidden, py::handle heads, py::handle feed_forward) {
  return {to_unsigned<std::uint64_t>(sequence, "sequence"), to_unsigned<std::uint64_t>(hidden, "hidden"),
          to_unsigned<std::uint64_t>(heads, "heads"), to_unsigned<std::uint64_t>(feed_forward, "feed_forward")};
}

// rows x columns floats, or a ValueError naming the matrix when that cannot be held.
std::size_t checked_elements(const char* name, std::uint64_t rows, std::uint64_t columns) {
  // Two checked products, rows x columns and then x sizeof(float), plus the vector's max_size. For
  // example, 2^33 x 2^31 overflows the element count and raises here, naming the matrix, before
  // anything is allocated.
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(rows, columns, &elements) || __builtin_mul_overflow(elements, sizeof(float), &bytes) ||
      elements > std::vector<float>().max_size()) {
    throw py::value_error(std::string(name) + ": " + std::to_string(rows) + " x " + std::to_string(columns) +
                          " floats do not fit in memory");
  }
  // The cast keeps the value, because `elements` is at most max_size, which is itself a size_t.
  return static_cast<std::size_t>(elements);
}

// A read-only view of a float list that `owner` keeps alive.
py::array matrix_view(const std::vector<float>& values, std::uint64_t rows, std::uint64_t columns, py::handle owner) {
  // The strides describe the flat row-major list. For example, with 4 columns they are (16, 4)
  // bytes. Passing `owner` as the array's base keeps the Weights object, and so the list, alive
  // while the array exists.
  py::array_t<float> view({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)},
                          {static_cast<py::ssize_t>(columns * sizeof(float)), py::ssize_t{sizeof(float)}},
                          values.data(), owner);
  // Read-only because every view shares the same storage as the object's own matrices.
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

// Hands a float list to NumPy without copying it.
py::array owned_array(std::vector<float> values, std::uint64_t rows, std::uint64_t columns) {
  // The vector moves to the heap with its buffer, so `data` stays valid. The unique_ptr is
  // released only after the capsule exists: if creating the capsule throws, the vector is still
  // freed. From then on, the capsule deletes it when NumPy lets the array go.
  auto owned = std::make_unique<std::vector<float>>(std::move(values));
  const float* data = owned->data();
  py::capsule release(owned.get(), [](void* pointer) { delete static_cast<std::vector<float>*>(pointer); });
  owned.release();
  return py::array_t<float>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)}, data, release);
}

// A matrix argument: rows x columns, or flat with as many elements.
std::vector<float> matrix_values(const char* name, const FloatArray& array, std::uint64_t rows,
                                 std::uint64_t columns) {
  // Accepts exactly (rows, columns), or a flat array with rows*columns elements. For example, with
  // rows 2 and columns 3, (2, 3) and (6,) pass, while (3, 2) and 0-d arrays fail.
  const bool matches = (array.ndim() == 2 && static_cast<std::uint64_t>(array.shape(0)) == rows &&
                        static_cast<std::uint64_t>(array.shape(1)) == columns) ||
                       (array.ndim() == 1 && static_cast<std::uint64_t>(array.shape(0)) == rows * columns);
  if (!matches) {
    // Builds the received shape as Python prints it: "(6,)" for one axis, "(3, 2)" for two, and
    // "()" for none, since the loop then adds nothing.
    std::string shape = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
      shape += (axis == 0 ? "" : ", ") + std::to_string(array.shape(axis));
    }
    shape += array.ndim() == 1 ? ",)" : ")";
    throw py::value_error(std::string(name) + " must have shape (" + std::to_string(rows) + ", " +
                          std::to_string(columns) + "), got " + shape);
  }
  // FloatArray is C-contiguous and already cast to f32 (forcecast), so the data are array.size()
  // consecutive floats, copied out here.
  return {array.data(), array.data() + array.size()};
}

void bind_config(py::module_& module) {
  // A default-constructed config supplies the keyword defaults that the signature shows.
  const tc::EncoderConfig defaults;
  auto cls = record_class<tc::EncoderConfig>(module, "EncoderConfig", "The dimensions of an encoder layer.");
  cls.def(py::init([](const Int& sequence, const Int& hidden, const Int& heads, const Int& feed_forward) {
            return to_config(sequence, hidden, heads, feed_forward);
          }),
          py::kw_only(), py::arg("sequence") = defaults.sequence, py::arg("hidden") = defaults.hidden,
          py::arg("heads") = defaults.heads, py::arg("feed_forward") = defaults.feed_forward);
  // The state is the four dimensions as a tuple. Restoring it goes through to_config, so a pickled
  // state passes the same checks as a constructor call.
  cls.def(py::pickle(
      [](const tc::EncoderConfig& config) {
        return py::make_tuple(config.sequence, config.hidden, config.heads, config.feed_forward);
      },
      [](const py::tuple& state) {
        if (state.size() != 4) throw py::value_error("EncoderConfig state must hold four dimensions");
        return to_config(state[0], state[1], state[2], state[3]);
      }));
  bind_fields(cls);
}

void bind_weights(py::module_& module) {
  auto cls = py::class_<Weights>(module, "EncoderWeights",
                                 "The six weight matrices of an encoder layer, as read-only f32 arrays: wq, wk,\n"
                                 "wv, wo (H x H), w1 (H x F) and w2 (F x H).");
  cls.def(py::init([](const FloatArray& wq, const FloatArray& wk, const FloatArray& wv, const FloatArray& wo,
                      const FloatArray& w1, const FloatArray& w2) {
            // Only wq and w1 must be two-dimensional, because H is wq's row count and F is w1's
            // column count. Every matrix, including these two, is then shape-checked against H and
            // F. For example, wq (4, 4) and w1 (4, 16) give H = 4 and F = 16, so w2 must be (16,
            // 4) or (64,).
            if (wq.ndim() != 2 || w1.ndim() != 2) throw py::value_error("wq and w1 must be matrices");
            Weights weights;
            weights.hidden = static_cast<std::uint64_t>(wq.shape(0));
            weights.feed_forward = static_cast<std::uint64_t>(w1.shape(1));
            // Same order as `matrices`, which this loop indexes in step.
            const FloatArray* arrays[] = {&wq, &wk, &wv, &wo, &w1, &w2};
            for (std::size_t i = 0; i < std::size(matrices); ++i) {
              weights.values.*matrices[i].field = matrix_values(matrices[i].name, *arrays[i],
                                                                rows_of(weights, matrices[i]),
                                                                columns_of(weights, matrices[i]));
            }
            return weights;
          }),
          py::kw_only(), py::arg("wq"), py::arg("wk"), py::arg("wv"), py::arg("wo"), py::arg("w1"), py::arg("w2"),
          "Weights from six matrices; H is the row count of wq and F the column count of w1.");
  cls.def_static(
      "deterministic",
      [](const tc::EncoderConfig& config) {
        // All six sizes are checked while the GIL is held, so an oversized config raises a
        // ValueError naming the matrix. Only then are the weights generated without the GIL.
        Weights weights;
        weights.hidden = config.hidden;
        weights.feed_forward = config.feed_forward;
        for (const Matrix& matrix : matrices) {
          checked_elements(matrix.name, rows_of(weights, matrix), columns_of(weights, matrix));
        }
        weights.values = without_gil([&] { return tc::EncoderWeights::deterministic(config); });
        return weights;
      },
      py::arg("config"), "The library's deterministic synthetic weights for the configuration.");
  // `matrix` refers to an element of the static `matrices` table, so capturing it by reference
  // stays valid. Each read makes a new read-only view of the object's storage, without copying.
  for (const Matrix& matrix : matrices) {
    cls.def_property_readonly(matrix.name, [&matrix](py::object self) {
      const auto& weights = self.cast<const Weights&>();
      return matrix_view(weights.values.*matrix.field, rows_of(weights, matrix), columns_of(weights, matrix), self);
    });
  }
  // Read-only, since they must stay in step with the stored matrices.
  cls.def_readonly("hidden", &Weights::hidden);
  cls.def_readonly("feed_forward", &Weights::feed_forward);
  // Equality compares only the matrix contents held in `values`.
  cls.def(
      "__eq__", [](const Weights& left, const Weights& right) { return left.values == right.values; },
      py::is_operator());
  cls.def(
      "__ne__", [](const Weights& left, const Weights& right) { return !(left.values == right.values); },
      py::is_operator());
  cls.attr("__hash__") = py::none();
  cls.def("__repr__", [](const Weights& weights) {
    return "<tessal.EncoderWeights hidden " + std::to_string(weights.hidden) + ", feed_forward " +
           std::to_string(weights.feed_forward) + ">";
  });
  cls.def(
      "debug_text", [](const Weights& weights) { return debug_text(weights.values); },
      "The library's debug text of the six matrices, in full.");
}

}  // namespace

// The two classes are bound first because the default EncoderConfig{} below is converted when
// encoder_reference is defined, and `weights` needs the Weights type.
void bind_reference(py::module_& module) {
  bind_config(module);
  bind_weights(module);

  module.def(
      "encoder_reference",
      [](const FloatArray& input, const tc::EncoderConfig& config, const Weights* weights) {
        // The size is checked before matrix_values copies the input, so an impossible shape raises
        // a ValueError naming "input".
        checked_elements("input", config.sequence, config.hidden);
        std::vector<float> values = matrix_values("input", input, config.sequence, config.hidden);
        std::optional<Weights> generated;
        // With `weights` None, the six sizes are checked against the config while the GIL is held.
        // An empty Weights is made now and filled inside without_gil, so generating it does not
        // hold the GIL.
        if (weights == nullptr) {
          for (const Matrix& matrix : matrices) {
            checked_elements(matrix.name, matrix.hidden_rows ? config.hidden : config.feed_forward,
                             matrix.hidden_columns ? config.hidden : config.feed_forward);
          }
          generated.emplace();
        }
        auto output = without_gil([&] {
          if (generated) generated->values = tc::EncoderWeights::deterministic(config);
          // Uses the generated weights or the caller's. A failure the library reports comes back
          // in `output` and is raised once without_gil has returned.
          return tc::encoder_reference(config, values, generated ? generated->values : weights->values);
        });
        if (!output) raise_compile_error(output.error());
        // The output vector moves into the NumPy array, which owns it from then on, shaped
        // (sequence, hidden).
        return owned_array(std::move(*output), config.sequence, config.hidden);
      },
      py::arg("input"), py::arg("config") = tc::EncoderConfig{}, py::arg("weights") = py::none(),
      "One encoder layer evaluated on the host in strict single precision, bit for bit as the\n"
      "library does: `input` is (sequence, hidden) f32 (other float arrays are converted), `weights`\n"
      "default to EncoderWeights.deterministic(config). Returns a new (sequence, hidden) f32 array.");
}

}  // namespace tessal_python
