#pragma once

// ONNX models for compile and import: the options that shape an import and the
// import itself (onnx_import.cpp). A tessalc built without the importer takes
// the options but refuses a model with a line that says so
// (onnx_import_absent.cpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "tessal_compiler/graph.hpp"
#include "tessal_json/json_records.hpp"
#include "tessalc/command_line.hpp"
#include "tessalc/pipeline.hpp"

namespace tessalc {

struct OnnxOptions {
  std::vector<std::string> dimensions;  // NAME=N, as given
  bool squeeze_batch = false;
  std::vector<std::string> outputs;  // --output-tensor NAME, as given
};

// NAME=N with a name and a whole number from 1 to 2^63 - 1, or why not.
[[nodiscard]] std::expected<std::pair<std::string, std::uint64_t>, std::string> parse_dimension(std::string_view text);

// --dim NAME=N (repeatable), --squeeze-batch and --output-tensor NAME (repeatable).
void add_onnx_options(CLI::App& command, OnnxOptions& options);

[[nodiscard]] bool onnx_options_given(const OnnxOptions& options);

// A model file is recognised by its extension, ".onnx" in any case.
[[nodiscard]] bool is_onnx_file(std::string_view path);

struct ImportedModel {
  tessal_compiler::Graph graph;
  tessal_json::OrderedJson record;  // the import record, for the import document
  std::string summary;              // the summary's lines about the model and the import
  // The values of the graph's weights by tensor id, which `weight_storage` keeps alive.
  std::vector<std::span<const float>> weights;
  std::shared_ptr<const void> weight_storage;
};

// Imports the model at `path`, timed as "onnx import". On failure every
// problem is reported as its own line naming the file, and the result is the
// exit status.
[[nodiscard]] Step<ImportedModel> import_onnx_model(const std::string& path, const OnnxOptions& options,
                                                    std::vector<StageTime>& timings);

}  // namespace tessalc
