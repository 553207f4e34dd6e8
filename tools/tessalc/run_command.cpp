// tessalc run: a graph, from a graph file, an ONNX model or the built-in
// encoder, evaluated on the host with arrays from NPY files; its outputs (or
// every tensor) written as NPY files and compared with expected arrays.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessal_compiler/evaluate.hpp"
#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_json/json_input.hpp"
#include "tessalc/commands.hpp"
#include "tessalc/npy_files.hpp"
#include "tessalc/onnx_model.hpp"
#include "tessalc/output_files.hpp"

namespace tessalc {

namespace {

namespace fs = std::filesystem;
namespace tc = tessal_compiler;

// The most the graph's tensors may take together, so that a mistyped
// dimension or a hostile graph file is refused before anything is allocated.
constexpr std::uint64_t run_data_limit = std::uint64_t{4} << 30;
// Used in the error message; it must match run_data_limit, which is 4 << 30 bytes.
constexpr const char* run_data_limit_text = "4 GiB";

// Filled by the options of add_run_command. A graph file and --encoder exclude each other, as
// check_settings requires. inputs and expects stay as raw NAME=FILE texts until named_files splits
// them. layers applies only with --encoder.
struct RunSettings {
  std::string graph_file;
  bool encoder = false;
  tc::EncoderConfig encoder_config;
  std::uint64_t layers = 1;
  OnnxOptions onnx;
  std::vector<std::string> inputs;   // NAME=FILE
  std::vector<std::string> expects;  // NAME=FILE
  std::string weights;               // directory of <weight>.npy
  std::string output_directory;
  std::string dump_directory;
  double rtol = 1e-4;
  double atol = 1e-5;
};

// NAME=FILE of --input and --expect.
struct NamedFile {
  // The option the pair was given to, used in error messages.
  std::string option;
  std::string name;
  std::string file;
};

// The graph with a value for every input and weight.
struct Evaluation {
  tc::Graph graph;
  std::string heading;  // the summary's lines about where the graph came from
  // Holds spans, not arrays. Values made here point into owned, and an imported model's weights
  // point into model_storage, so those members must live as long as values is read.
  std::vector<std::span<const float>> values;  // by tensor id
  std::vector<std::string> value_sources;      // by tensor id: "ramp", a file, "deterministic", ...
  // A deque, so adding an array never relocates the ones already stored that values points into.
  std::deque<std::vector<float>> owned;        // values read or made here
  std::shared_ptr<const void> model_storage;   // what an imported model's weights point into
  std::optional<tc::EncoderWeights> encoder_weights;
};

// ---- the command line ----

CLI::Validator tolerance() {
  // Accepts only text that from_chars parses whole into a finite number of at least 0. "1e-3"
  // passes; "1e-3x", "inf", "nan" and "-0.5" fail. An empty returned string tells CLI11 the value
  // is valid.
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
            value < 0) {
          return "'" + text + "' is not a tolerance (a finite number of at least 0)";
        }
        return {};
      },
      "");
}

Checked<NamedFile> named_file(const std::string& option, const std::string& text) {
  const std::size_t equals = text.find('=');
  // Refuses "x=", "=f.npy" and "xf.npy". The split is at the first "=", so "a=b=c.npy" names "a"
  // with the file "b=c.npy".
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
    return std::unexpected(UsageError{option + " '" + text + "' is not NAME=FILE.npy"});
  }
  return NamedFile{option, text.substr(0, equals), text.substr(equals + 1)};
}

Checked<std::vector<NamedFile>> named_files(const std::string& option, const std::vector<std::string>& texts) {
  std::vector<NamedFile> files;
  for (const std::string& text : texts) {
    auto file = named_file(option, text);
    if (!file) return std::unexpected(file.error());
    // Each name is checked against all earlier ones, so a name given twice to the same option is
    // refused.
    for (const NamedFile& earlier : files) {
      if (earlier.name == file->name) return std::unexpected(UsageError{option + " " + file->name + " is given twice"});
    }
    files.push_back(std::move(*file));
  }
  return files;
}

// A directory that exists or can be made; nothing in it is removed.
Checked<void> check_directory(const std::string& option, const std::string& path) {
  std::error_code error;
  // Errors from status are ignored. A path that does not exist passes, because write_arrays
  // creates it later; only an existing non-directory is refused.
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return std::unexpected(UsageError{option + " " + path + ": not a directory"});
  }
  return {};
}

Checked<void> check_settings(const RunSettings& settings) {
  // encoder equal to "a graph file was given" means both or neither was given, and encoder decides
  // which message applies.
  if (settings.encoder == !settings.graph_file.empty()) {
    return std::unexpected(UsageError{settings.encoder ? "run: give either a graph file or --encoder, not both"
                                                       : "run: give a graph file, an ONNX model or --encoder"});
  }
  const bool model = is_onnx_file(settings.graph_file);
  // --dim and --squeeze-batch, as onnx_options_given reports them, are accepted only with a .onnx
  // path.
  if (onnx_options_given(settings.onnx) && !model) {
    return std::unexpected(UsageError{"run: --dim and --squeeze-batch apply to ONNX models (*.onnx) only"});
  }
  // Only plain graph files take weights from a directory.
  if (!settings.weights.empty() && (settings.encoder || model)) {
    return std::unexpected(UsageError{settings.encoder
                                          ? "run: --weights applies to graph files; the encoder's weights are its deterministic ones"
                                          : "run: --weights applies to graph files; a model's weights are in the model"});
  }
  for (const auto& [option, path] : {std::pair{"--output-dir", &settings.output_directory},
                                     std::pair{"--dump-all", &settings.dump_directory}}) {
    if (path->empty()) continue;
    if (auto checked = check_directory(option, *path); !checked) return checked;
  }
  return {};
}

// ---- the graph and its values ----

std::string encoder_title(const RunSettings& settings) {
  const tc::EncoderConfig& config = settings.encoder_config;
  return "encoder, sequence " + std::to_string(config.sequence) + ", hidden " + std::to_string(config.hidden) +
         ", heads " + std::to_string(config.heads) + ", feed_forward " + std::to_string(config.feed_forward) + ", " +
         std::to_string(settings.layers) + (settings.layers == 1 ? " layer" : " layers");
}

Checked<void> check_data_size(const tc::Graph& graph, const std::string& source) {
  std::uint64_t total = 0;
  for (const tc::Tensor& tensor : graph.tensors) {
    const std::optional<std::uint64_t> bytes = tensor.byte_size();
    // Stops at the first tensor whose byte size has no value, at an overflow of the sum, or as
    // soon as the running total passes 4 GiB.
    if (!bytes || __builtin_add_overflow(total, *bytes, &total) || total > run_data_limit) {
      return std::unexpected(
          UsageError{source + ": the graph's tensors take more than the " + run_data_limit_text + " that run evaluates"});
    }
  }
  return {};
}

Step<Evaluation> load_graph(const RunSettings& settings) {
  Evaluation evaluation;
  std::vector<StageTime> timings;
  // The encoder path returns here, before the check_shapes call below.
  if (settings.encoder) {
    auto graph = tc::encoder_stack_graph(settings.encoder_config, settings.layers);
    // Step carries an exit status, so each usage error is reported here and its status returned.
    if (!graph) return std::unexpected(report_usage(UsageError{"run: encoder: " + graph.error().message}));
    evaluation.graph = std::move(*graph);
    evaluation.heading = "graph:          " + encoder_title(settings) + '\n';
    if (auto sized = check_data_size(evaluation.graph, "run: encoder"); !sized) {
      return std::unexpected(report_usage(sized.error()));
    }
    return evaluation;
  }
  if (is_onnx_file(settings.graph_file)) {
    // Import also yields weight spans into weight_storage. They fill values before give_weights,
    // which then marks them "model". run_graph resizes values to one entry per tensor afterwards.
    auto model = import_onnx_model(settings.graph_file, settings.onnx, timings);
    if (!model) return std::unexpected(model.error());
    evaluation.graph = std::move(model->graph);
    evaluation.heading = std::move(model->summary);
    evaluation.values = std::move(model->weights);
    evaluation.model_storage = std::move(model->weight_storage);
  } else {
    const auto text = read_file(settings.graph_file);
    if (!text) return std::unexpected(report_usage(text.error()));
    auto graph = tessal_json::read_graph(*text);
    if (!graph) return std::unexpected(report_usage(UsageError{settings.graph_file + ": " + to_string(graph.error())}));
    evaluation.graph = std::move(*graph);
    evaluation.heading = "graph:          " + settings.graph_file + '\n';
  }
  // Shapes are checked before sizes, for graph files and models alike.
  if (const auto shapes = evaluation.graph.check_shapes(); !shapes) {
    return std::unexpected(report_usage(UsageError{settings.graph_file + ": " + shapes.error().message}));
  }
  if (auto sized = check_data_size(evaluation.graph, settings.graph_file); !sized) {
    return std::unexpected(report_usage(sized.error()));
  }
  return evaluation;
}

// The extents other than 1: an array and a tensor agree when these do.
std::vector<std::uint64_t> significant_extents(std::span<const std::uint64_t> shape) {
  std::vector<std::uint64_t> extents;
  for (const std::uint64_t extent : shape) {
    if (extent != 1) extents.push_back(extent);
  }
  return extents;
}

Checked<void> check_shape(const std::string& file, const NpyArray& array, const tc::Tensor& tensor,
                          std::string_view role) {
  // An array of shape [1, 3, 5] matches a tensor of [3, 5]. [15] and [5, 3] do not, because the
  // order and split of extents other than 1 must agree.
  if (significant_extents(array.shape) == significant_extents(tensor.shape)) return {};
  return std::unexpected(UsageError{file + ": shape " + shape_text(array.shape) + " does not match " +
                                    std::string(role) + " '" + tensor.name + "' of shape " + shape_text(tensor.shape)});
}

// The first tensor of every name.
std::unordered_map<std::string_view, tc::TensorId> tensors_by_name(const tc::Graph& graph) {
  std::unordered_map<std::string_view, tc::TensorId> index;
  // try_emplace keeps the first tensor of each name. Keys view the graph's own names, so the map
  // must not outlive the graph.
  for (const tc::Tensor& tensor : graph.tensors) index.try_emplace(tensor.name, tensor.id);
  return index;
}

// A value the graph is given rather than computes: an input (which may be an
// output as well, kind Output without a producer) or a weight.
bool is_input(const tc::Tensor& tensor) { return !tensor.producer && tensor.kind != tc::TensorKind::Weight; }

std::string input_names(const tc::Graph& graph) {
  std::string names;
  for (const tc::Tensor& tensor : graph.tensors) {
    if (!is_input(tensor)) continue;
    names += names.empty() ? "" : ", ";
    names += tensor.name;
  }
  // "none" is printed when the graph has no inputs.
  return names.empty() ? "none" : names;
}

// Element i is (i - 9) / 16, as `tessalc reference --input ramp` gives it.
std::vector<float> ramp(std::uint64_t elements) {
  // The same formula as the reference command, so element 0 is -0.5625 and element 25 is 1.
  std::vector<float> values(static_cast<std::size_t>(elements));
  for (std::uint64_t index = 0; index < elements; ++index) {
    values[static_cast<std::size_t>(index)] = (static_cast<float>(index) - 9.0F) / 16.0F;
  }
  return values;
}

Checked<void> give_inputs(const std::vector<NamedFile>& inputs, Evaluation& evaluation,
                          const std::unordered_map<std::string_view, tc::TensorId>& by_name) {
  const tc::Graph& graph = evaluation.graph;
  // Indexed by tensor id, so the second pass finds each input's file directly. Naming a weight or
  // a computed tensor is refused.
  std::vector<const NamedFile*> files(graph.tensors.size(), nullptr);
  for (const NamedFile& input : inputs) {
    const auto found = by_name.find(input.name);
    if (found == by_name.end() || !is_input(graph.tensors[found->second.index])) {
      return std::unexpected(UsageError{"--input " + input.name + ": the graph has no input of that name (its inputs: " +
                                        input_names(graph) + ")"});
    }
    files[found->second.index] = &input;
  }
  for (const tc::Tensor& tensor : graph.tensors) {
    if (!is_input(tensor)) continue;
    // Inputs without --input get the ramp of their element count. Inputs with a file get its
    // array, once its shape matches.
    const NamedFile* file = files[tensor.id.index];
    if (file == nullptr) {
      // emplace_back returns the stored vector, and the span in values points into it.
      evaluation.values[tensor.id.index] = evaluation.owned.emplace_back(ramp(tensor.elements()));
      evaluation.value_sources[tensor.id.index] = "ramp";
      continue;
    }
    auto array = read_npy_file(file->file);
    if (!array) return std::unexpected(array.error());
    if (auto shaped = check_shape(file->file, *array, tensor, "input"); !shaped) return shaped;
    // The NPY values are taken in file order; from here on only the tensor's shape is used.
    evaluation.values[tensor.id.index] = evaluation.owned.emplace_back(std::move(array->values));
    evaluation.value_sources[tensor.id.index] = file->file;
  }
  return {};
}

Checked<void> give_weights(const RunSettings& settings, Evaluation& evaluation,
                           const std::unordered_map<std::string_view, tc::TensorId>& by_name) {
  const tc::Graph& graph = evaluation.graph;
  if (settings.encoder) {
    // Kept in the Evaluation rather than a local, so it lasts as long as values is read.
    evaluation.encoder_weights = tc::EncoderWeights::deterministic(settings.encoder_config);
    for (const tc::EncoderStackWeight& weight : tc::encoder_stack_weights(*evaluation.encoder_weights, settings.layers)) {
      const auto found = by_name.find(weight.name);
      // Stack weights whose name the graph lacks are skipped.
      if (found == by_name.end()) continue;
      evaluation.values[found->second.index] = weight.values;
      evaluation.value_sources[found->second.index] = "deterministic";
    }
    return {};
  }
  for (const tc::Tensor& tensor : graph.tensors) {
    if (tensor.kind != tc::TensorKind::Weight) continue;
    // A weight that already holds a value came from an ONNX model. Graph files leave every weight
    // empty, so each one needs DIR/<name>.npy.
    if (!evaluation.values[tensor.id.index].empty()) {
      evaluation.value_sources[tensor.id.index] = "model";
      continue;
    }
    if (settings.weights.empty()) {
      return std::unexpected(UsageError{settings.graph_file + ": weight '" + tensor.name +
                                        "' has no value; give --weights DIR holding " + npy_file_name(tensor.name)});
    }
    // npy_file_name gives the escaped file name described in the command's footer.
    const std::string file = (fs::path(settings.weights) / npy_file_name(tensor.name)).string();
    auto array = read_npy_file(file);
    if (!array) return std::unexpected(array.error());
    if (auto shaped = check_shape(file, *array, tensor, "weight"); !shaped) return shaped;
    evaluation.values[tensor.id.index] = evaluation.owned.emplace_back(std::move(array->values));
    evaluation.value_sources[tensor.id.index] = file;
  }
  return {};
}

// ---- results ----

std::string number_text(double value) {
  char buffer[32];
  // Three significant digits in general format, so 0.000123456 prints as 0.000123 and 1234567 as
  // 1.23e+06.
  const auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::general, 3);
  return error == std::errc() ? std::string(buffer, end) : std::string("?");
}

// "[3, 5]": the position of element `flat` of a tensor of `shape`.
std::string position_text(std::uint64_t flat, std::span<const std::uint64_t> shape) {
  std::vector<std::uint64_t> index(shape.size());
  // Peels axes from the last, in row-major order. Flat 17 in shape [4, 6] gives 17 % 6 = 5, then 2
  // % 4 = 2, so the result is "[2, 5]".
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    index[axis] = flat % shape[axis];
    flat /= shape[axis];
  }
  return shape_text(index);
}

// Positions are flat indices, turned into coordinates by position_text. When every element agrees
// exactly, both maxima stay 0 at index 0, because only a strictly larger error replaces them.
struct Comparison {
  std::uint64_t outside = 0;  // elements outside the tolerance
  double max_absolute = 0;
  std::uint64_t max_absolute_at = 0;
  double max_relative = 0;
  std::uint64_t max_relative_at = 0;
};

// As NumPy's isclose: |actual - expected| <= atol + rtol * |expected|; a NaN
// agrees only with a NaN, and counts as the largest error.
Comparison compare(std::span<const float> actual, std::span<const float> expected, double rtol, double atol) {
  Comparison result;
  constexpr double infinity = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double a = actual[i];
    const double e = expected[i];
    // Two NaNs agree and are left out of the maxima.
    if (std::isnan(a) && std::isnan(e)) continue;
    double absolute = std::abs(a - e);
    // A NaN on one side becomes an infinite error. inf - inf is NaN too, which the next line sets
    // back to 0 when both sides are the same infinity.
    if (std::isnan(absolute)) absolute = infinity;
    if (a == e) absolute = 0;  // equal infinities
    // Actual 1.1 against expected 1.0 gives absolute 0.1 and relative 0.1. Against expected 0, any
    // nonzero difference has infinite relative error.
    const double relative = absolute == 0 ? 0 : (e == 0 ? infinity : absolute / std::abs(e));
    // Negated, so an infinite error counts as outside. With atol 1e-5 and rtol 1e-4, expected 2.0
    // allows a difference of up to 0.00021.
    if (!(absolute <= atol + rtol * std::abs(e))) ++result.outside;
    if (absolute > result.max_absolute) {
      result.max_absolute = absolute;
      result.max_absolute_at = i;
    }
    if (relative > result.max_relative) {
      result.max_relative = relative;
      result.max_relative_at = i;
    }
  }
  return result;
}

Checked<void> write_arrays(const std::string& directory, const tc::Graph& graph, std::span<const tc::TensorId> tensors,
                           const tc::TensorValues& results, const std::vector<std::span<const float>>& given) {
  std::error_code error;
  // Creates the directory and any missing parents; one that already exists is no error.
  fs::create_directories(directory, error);
  if (error) return std::unexpected(UsageError{"cannot create directory " + directory + ": " + error.message()});
  for (const tc::TensorId id : tensors) {
    const tc::Tensor& tensor = graph.tensors[id.index];
    // A tensor's value comes from the evaluation results when it has one there. Otherwise it is
    // what the tensor was given, as for an input or a weight.
    const std::span<const float> values =
        id.index < results.size() && !results[id.index].empty() ? std::span<const float>(results[id.index])
                                                                 : given[id.index];
    // A value whose length differs from the tensor's element count gets no file.
    if (values.size() != tensor.elements()) continue;
    const std::string path = (fs::path(directory) / npy_file_name(tensor.name)).string();
    if (auto written = write_output(path, [&](std::ostream& out) { write_npy(out, tensor.shape, values); });
        !written) {
      return std::unexpected(UsageError{written.error()});
    }
  }
  return {};
}

Step<tc::TensorValues> evaluate_graph(const Evaluation& evaluation, bool all_tensors) {
  // all_tensors is passed as run_graph decided it: on for a dump or for an expectation on a tensor
  // that is not an output.
  auto results = tc::evaluate(evaluation.graph, evaluation.values, tc::EvaluateOptions{.all_tensors = all_tensors});
  if (!results) {
    std::ostringstream debug;
    debug << results.error();
    print_error("run: evaluation failed: " + debug.str());
    return std::unexpected(exit_compile_failure);
  }
  return std::move(*results);
}

void print_values(const Evaluation& evaluation) {
  const tc::Graph& graph = evaluation.graph;
  std::string inputs;
  std::uint64_t weights = 0;
  std::string weight_source;
  for (const tc::Tensor& tensor : graph.tensors) {
    if (is_input(tensor)) {
      inputs += inputs.empty() ? "" : ", ";
      inputs += tensor.name + " " + shape_text(tensor.shape) + " from " + evaluation.value_sources[tensor.id.index];
    } else if (tensor.kind == tc::TensorKind::Weight) {
      ++weights;
      const std::string& source = evaluation.value_sources[tensor.id.index];
      // The last weight's source decides the wording, and any file path counts as "files".
      weight_source = source == "model" || source == "deterministic" ? source : "files";
    }
  }
  std::cout << "inputs:         " << (inputs.empty() ? "none" : inputs) << '\n';
  std::cout << "weights:        " << weights;
  if (weights != 0) {
    std::cout << (weight_source == "model"           ? " from the model"
                  : weight_source == "deterministic" ? " deterministic (EncoderWeights::deterministic, every layer alike)"
                                                     : " from .npy files");
  }
  std::cout << '\n';
}

int run_graph(const RunSettings& settings) {
  // All settings and NAME=FILE pairs are checked before any graph is loaded.
  if (auto checked = check_settings(settings); !checked) return report_usage(checked.error());
  const auto inputs = named_files("--input", settings.inputs);
  if (!inputs) return report_usage(inputs.error());
  const auto expects = named_files("--expect", settings.expects);
  if (!expects) return report_usage(expects.error());

  auto loaded = load_graph(settings);
  if (!loaded) return loaded.error();
  Evaluation& evaluation = *loaded;
  const tc::Graph& graph = evaluation.graph;
  // One slot per tensor. resize keeps any weights an ONNX model already put in.
  evaluation.values.resize(graph.tensors.size());
  evaluation.value_sources.resize(graph.tensors.size());
  const auto by_name = tensors_by_name(graph);

  // Every expectation names a tensor and holds an array of its shape before anything is evaluated.
  struct Expected {
    tc::TensorId tensor;
    std::string file;
    NpyArray array;
  };
  std::vector<Expected> expected;
  // A dump needs every tensor's value, so intermediates are kept.
  bool intermediates = !settings.dump_directory.empty();
  for (const NamedFile& expect : *expects) {
    const auto found = by_name.find(expect.name);
    if (found == by_name.end()) {
      return report_usage(UsageError{"--expect " + expect.name + ": the graph has no tensor of that name"});
    }
    // Each expected array is read and shape-checked up front, so a bad file fails before
    // evaluation.
    auto array = read_npy_file(expect.file);
    if (!array) return report_usage(array.error());
    const tc::Tensor& tensor = graph.tensors[found->second.index];
    if (auto shaped = check_shape(expect.file, *array, tensor, "tensor"); !shaped) return report_usage(shaped.error());
    // Expecting a tensor that is not a graph output also needs intermediates kept.
    if (std::find(graph.outputs.begin(), graph.outputs.end(), tensor.id) == graph.outputs.end()) intermediates = true;
    expected.push_back(Expected{tensor.id, expect.file, std::move(*array)});
  }
  // Inputs are given before weights, and each may stop the run with a usage error.
  if (auto given = give_inputs(*inputs, evaluation, by_name); !given) return report_usage(given.error());
  if (auto given = give_weights(settings, evaluation, by_name); !given) return report_usage(given.error());

  const auto results = evaluate_graph(evaluation, intermediates);
  if (!results) return results.error();

  if (!settings.output_directory.empty()) {
    // Writes only graph.outputs. An output with no evaluated result falls back to its given value.
    if (auto written = write_arrays(settings.output_directory, graph, graph.outputs, *results, evaluation.values);
        !written) {
      return report_usage(written.error());
    }
  }
  if (!settings.dump_directory.empty()) {
    std::vector<tc::TensorId> every;
    every.reserve(graph.tensors.size());
    // Every tensor id in graph order, so the dump covers inputs, weights and intermediates.
    for (const tc::Tensor& tensor : graph.tensors) every.push_back(tensor.id);
    if (auto written = write_arrays(settings.dump_directory, graph, every, *results, evaluation.values); !written) {
      return report_usage(written.error());
    }
  }

  // The summary is printed only after every requested array is written.
  std::cout << evaluation.heading;
  print_values(evaluation);
  for (const tc::TensorId id : graph.outputs) {
    const tc::Tensor& tensor = graph.tensors[id.index];
    std::cout << "output:         " << tensor.name << ' ' << shape_text(tensor.shape) << '\n';
  }
  int status = exit_success;
  for (const auto& [id, file, array] : expected) {
    const tc::Tensor& tensor = graph.tensors[id.index];
    // A tensor that is not an output holds a value here only because intermediates was set above.
    const std::vector<float>& actual = (*results)[id.index];
    const Comparison comparison = compare(actual, array.values, settings.rtol, settings.atol);
    const std::string errors = "largest absolute error " + number_text(comparison.max_absolute) + " at " +
                               position_text(comparison.max_absolute_at, tensor.shape) + ", largest relative error " +
                               number_text(comparison.max_relative) + " at " +
                               position_text(comparison.max_relative_at, tensor.shape);
    const std::string tolerance = "rtol " + number_text(settings.rtol) + ", atol " + number_text(settings.atol);
    std::cout << "expected:       " << tensor.name << ' ' << shape_text(tensor.shape) << " against " << file << ": " << errors << '\n';
    // Every expectation is compared and printed even after one fails. The status becomes compile
    // failure when any differs.
    if (comparison.outside == 0) {
      std::cout << "                agrees within " << tolerance << '\n';
      continue;
    }
    std::cout << "                " << comparison.outside << " of " << actual.size() << " elements outside " << tolerance
              << '\n';
    print_error("run: '" + tensor.name + "' differs from the expected array: " + std::to_string(comparison.outside) +
                " of " + std::to_string(actual.size()) + " elements outside " + tolerance + "; " + errors);
    status = exit_compile_failure;
  }
  return status;
}

}  // namespace

Command add_run_command(CLI::App& app) {
  // Shared by the options, which fill it during parsing, and the callback, which reads it when the
  // command runs.
  auto settings = std::make_shared<RunSettings>();
  CLI::App* command = app.add_subcommand("run", "evaluate a graph on the host and compare its outputs with arrays");
  command->footer(
      "Arrays are NPY files (little-endian float32, C order), matched to tensors by name; an array whose shape "
      "differs from its tensor's only by extents of 1 is taken. A tensor's file is <name>.npy with '/', '\\', '%', "
      "control characters and a leading '.' written as %XX. An input without --input is the ramp of "
      "'tessalc reference --input ramp'.");
  add_text_option(*command, "graph", settings->graph_file,
                  "graph file (a Graph object or a whole tessalc document), or an ONNX model (*.onnx)", "FILE");
  CLI::Option* encoder = command->add_flag("--encoder", settings->encoder, "run the built-in transformer encoder graph");
  // Each encoder option requires --encoder, as does --layers below.
  for (CLI::Option* option : add_encoder_options(*command, settings->encoder_config)) option->needs(encoder);
  add_number_option(*command, "--layers", settings->layers, "encoder layers stacked one after another", 1)
      ->needs(encoder);
  add_onnx_options(*command, settings->onnx);
  // allow_extra_args(false) takes one pair for each --input, so several inputs repeat the option.
  command->add_option("--input", settings->inputs, "the array of input NAME (repeatable; others get the ramp)")
      ->type_name("NAME=FILE.npy")
      ->allow_extra_args(false)
      ->check(non_empty());
  add_text_option(*command, "--weights", settings->weights, "a graph file's weights as DIR/<weight name>.npy", "DIR");
  add_text_option(*command, "--output-dir", settings->output_directory, "write each output as DIR/<name>.npy", "DIR");
  add_text_option(*command, "--dump-all", settings->dump_directory, "write every tensor as DIR/<name>.npy", "DIR");
  command
      ->add_option("--expect", settings->expects,
                   "compare tensor NAME with the array (repeatable); exit status 1 when any differs")
      ->type_name("NAME=FILE.npy")
      ->allow_extra_args(false)
      ->check(non_empty());
  // The tolerance validator rejects negative or non-finite values before run_graph sees them.
  command->add_option("--rtol", settings->rtol, "relative tolerance of --expect")
      ->type_name("X")
      ->check(tolerance())
      ->capture_default_str();
  command->add_option("--atol", settings->atol, "absolute tolerance of --expect")
      ->type_name("X")
      ->check(tolerance())
      ->capture_default_str();
  // The callback ignores the Invocation and runs with the parsed settings.
  return {command, [settings](const Invocation&) { return run_graph(*settings); }};
}

}  // namespace tessalc
