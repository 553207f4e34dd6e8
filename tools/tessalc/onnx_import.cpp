// The import of ONNX models.

#include <string>
#include <utility>

#include "tessal_json/json_records.hpp"
#include "tessal_json/json_writer.hpp"
#include "tessal_json/printable.hpp"
#include "tessal_onnx/tessal_onnx.hpp"
#include "tessalc/onnx_model.hpp"

namespace tessalc {

namespace {

Checked<tessal_onnx::ImportOptions> import_options(const OnnxOptions& options) {
  tessal_onnx::ImportOptions result;
  result.squeeze_batch = options.squeeze_batch;
  result.outputs = options.outputs;
  for (const std::string& text : options.dimensions) {
    auto dimension = parse_dimension(text);
    if (!dimension) return std::unexpected(UsageError{"--dim " + dimension.error()});
    const auto [entry, added] = result.dimensions.emplace(dimension->first, dimension->second);
    if (!added && entry->second != dimension->second) {
      return std::unexpected(UsageError{"--dim " + dimension->first + " is given two different extents"});
    }
  }
  return result;
}

std::string summary(const std::string& path, const tessal_onnx::ImportRecord& record) {
  std::size_t imported = 0;
  std::size_t folded = 0;
  std::size_t passed = 0;
  for (const tessal_onnx::NodeRecord& node : record.nodes) {
    switch (node.fate) {
      case tessal_onnx::NodeFate::Imported: ++imported; break;
      case tessal_onnx::NodeFate::Folded: ++folded; break;
      case tessal_onnx::NodeFate::PassedThrough: ++passed; break;
    }
  }
  std::string text = "graph:          " + path + " (ONNX model '" + tessal_json::printable(record.graph_name) +
                     "', opset " + std::to_string(record.opset) + ")\n";
  text += "imported:       " + std::to_string(record.nodes.size()) + " nodes (" + std::to_string(imported) +
          " imported, " + std::to_string(folded) + " folded, " + std::to_string(passed) + " passed through), " +
          std::to_string(record.widenings.size()) + " widened weights";
  if (!record.derived_weights.empty()) text += ", " + std::to_string(record.derived_weights.size()) + " derived weights";
  text += "\n";
  return text;
}

}  // namespace

Step<ImportedModel> import_onnx_model(const std::string& path, const OnnxOptions& options,
                                      std::vector<StageTime>& timings) {
  const auto import = import_options(options);
  if (!import) return std::unexpected(report_usage(import.error()));
  auto imported = timed(timings, "onnx import", [&] { return tessal_onnx::import_model_file(path, *import); });
  if (!imported) {
    for (const tessal_onnx::ImportProblem& problem : imported.error().problems) {
      // A file that cannot be read names itself already.
      if (imported.error().kind == tessal_onnx::ImportError::Kind::File) {
        report_usage(UsageError{problem.message});
      } else {
        report_usage(UsageError{path + ": " + tessal_onnx::problem_line(problem)});
      }
    }
    return std::unexpected(exit_usage);
  }
  // The record as its description writes it, as a tree for the import document's layout.
  auto record = tessal_json::OrderedJson::parse(tessal_json::json_text(imported->record));
  return ImportedModel{std::move(imported->graph), std::move(record), summary(path, imported->record),
                       std::move(imported->weights.by_tensor), std::move(imported->weights.storage)};
}

}  // namespace tessalc
