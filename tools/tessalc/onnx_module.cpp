// The ONNX import module (onnx_module.hpp): the importer's call and what
// tessalc shows of its result, in the shared object tessalc loads for a model.

#include "tessalc/onnx_module.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tessal_json/json_records.hpp"
#include "tessal_json/json_writer.hpp"
#include "tessal_json/printable.hpp"
#include "tessal_onnx/tessal_onnx.hpp"

namespace tessalc::onnx_module {

namespace {

// Counts the nodes under each fate and writes two lines, such as "imported: 12 nodes (9 imported,
// 2 folded, 1 passed through), 3 widened weights". ", N derived weights" is added only when there
// are any, and the graph name is shown through printable.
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

// The caller's subscriber is installed only for the import call, and the previous one is put back
// before the result is examined, so this module's events reach tessalc whether the import succeeds
// or fails.
Result import_model(const std::string& path, const tessal_onnx::ImportOptions& options,
                    tessal_support::logging::Subscriber* subscriber) {
  // This module's copy of the libraries has its own subscriber: tessalc's, for the import.
  tessal_support::logging::Subscriber* const previous = tessal_support::logging::set_subscriber(subscriber);
  auto imported = tessal_onnx::import_model_file(path, options);
  tessal_support::logging::set_subscriber(previous);
  if (!imported) {
    std::vector<std::string> lines;
    // Each problem becomes one line; apart from file errors, a line is the path followed by
    // problem_line's form.
    for (const tessal_onnx::ImportProblem& problem : imported.error().problems) {
      // A file that cannot be read names itself already.
      lines.push_back(imported.error().kind == tessal_onnx::ImportError::Kind::File
                          ? problem.message
                          : path + ": " + tessal_onnx::problem_line(problem));
    }
    return std::unexpected(std::move(lines));
  }
  // The record goes out as JSON text, which onnx_import.cpp parses back into an OrderedJson. The
  // weight spans travel with the storage that keeps them valid.
  return Imported{std::move(imported->graph), tessal_json::json_text(imported->record), summary(path, imported->record),
                  std::move(imported->weights.by_tensor), std::move(imported->weights.storage)};
}

// The entry carries build() so that the loader can refuse a module built differently; it has
// static storage, so the pointer handed out stays valid while the module is loaded.
const Entry entry{build(), &import_model};

}  // namespace

}  // namespace tessalc::onnx_module

// C linkage and default visibility let dlsym find this function in the loaded object by its plain,
// unmangled name.
extern "C" __attribute__((visibility("default"))) const tessalc::onnx_module::Entry* tessalc_onnx_module() {
  return &tessalc::onnx_module::entry;
}
