// Builds the default encoder graph through the installed package, prints its
// first tensor's debug text, reads its JSON text back, compiles it and writes
// its compile report, and imports the ONNX model that mirrors it when the
// package has the importer.
#include <iostream>
#include <sstream>
#include <string>

#include <tessal_compiler/tessal_compiler.hpp>
#include <tessal_json/tessal_json.hpp>
#include <tessal_report/tessal_report.hpp>
#include <tessal_support/tessal_support.hpp>
// The debug text's former home still works.
#include <tessal_exchange/debug_text.hpp>
#ifdef TESSAL_CONSUMER_ONNX_MODEL
#include <tessal_onnx/tessal_onnx.hpp>
#endif

int main() {
  const auto graph = tessal_compiler::encoder_graph(tessal_compiler::EncoderConfig{});
  if (!graph) {
    std::cerr << "encoder_graph failed: " << graph.error() << '\n';
    return 1;
  }
  if (const auto valid = graph->validate(); !valid) {
    std::cerr << "validate failed: " << valid.error() << '\n';
    return 1;
  }
  std::cout << "encoder graph: " << graph->tensors.size() << " tensors, " << graph->ops.size() << " operations\n";
  if (graph->tensors.size() != 22 || graph->ops.size() != 15) return 1;
  const auto read = tessal_json::read_graph(tessal_json::json_text(*graph));
  if (!read) {
    std::cerr << "read_graph failed: " << read.error() << '\n';
    return 1;
  }
  if (*read != *graph) return 1;
  // The first tensor's debug text, through the support library and through the old name.
  const std::string tensor_text = tessal_support::debug_text::to_string(graph->tensors.front());
  std::cout << "first tensor: " << tensor_text << '\n';
  if (tensor_text != tessal_exchange::debug_text::to_string(graph->tensors.front())) return 1;

  const auto result = tessal_compiler::run_pipeline(*graph);
  if (!result) {
    std::cerr << "run_pipeline failed: " << result.error() << '\n';
    return 1;
  }
  tessal_report::CompileRun run;
  run.title = "encoder";
  run.graph = &*graph;
  run.schedule = &result->schedule;
  run.lowered_exchanges = result->lowered_exchanges;
  std::ostringstream page;
  if (const auto written = tessal_report::write_html_report(page, run); !written) {
    std::cerr << "write_html_report failed: " << written.error() << '\n';
    return 1;
  }
  std::cout << "report: " << page.str().size() << " bytes, tessal " << tessal_compiler::version << '\n';
  if (!page.str().starts_with("<!DOCTYPE html>")) return 1;
#ifdef TESSAL_CONSUMER_ONNX_MODEL
  const auto imported = tessal_onnx::import_model_file(TESSAL_CONSUMER_ONNX_MODEL);
  if (!imported) {
    std::cerr << "import_model_file failed: " << imported.error() << '\n';
    return 1;
  }
  std::cout << "imported model: " << imported->graph.ops.size() << " operations\n";
  if (imported->graph != *graph) return 1;
#endif
  return 0;
}
