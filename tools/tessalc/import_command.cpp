// tessalc import: an ONNX model as a graph file that compile reads, with the
// import record beside the graph, for a user to inspect and edit.

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tessal_json/json_records.hpp"
#include "tessalc/commands.hpp"
#include "tessalc/onnx_model.hpp"
#include "tessalc/output_files.hpp"
#include "tessalc/process_heap.hpp"

namespace tessalc {

namespace {

namespace tc = tessal_compiler;

struct ImportSettings {
  std::string model_file;
  OnnxOptions onnx;
  std::string output;
};

// A list with one compact entry per line, like the documents compile writes.
void write_lines(std::ostream& out, const tessal_json::OrderedJson& list, std::string_view indent) {
  out << '[';
  bool first = true;
  for (const tessal_json::OrderedJson& entry : list) {
    out << (first ? "\n" : ",\n") << indent << "  " << tessal_json::json_dump(entry);
    first = false;
  }
  if (!first) out << '\n' << indent;
  out << ']';
}

// An object with a member per line; its lists of objects have an entry per line.
void write_members(std::ostream& out, const tessal_json::OrderedJson& object, std::string_view indent) {
  out << '{';
  bool first = true;
  for (const auto& [name, member] : object.items()) {
    out << (first ? "\n" : ",\n") << indent << "  " << tessal_json::json_dump(tessal_json::OrderedJson(name)) << ": ";
    if (member.is_array() && !member.empty() && member.front().is_structured()) {
      write_lines(out, member, std::string(indent) + "  ");
    } else {
      out << tessal_json::json_dump(member);
    }
    first = false;
  }
  out << '\n' << indent << '}';
}

// {"graph": Graph, "import": ImportRecord}: a graph file whose "graph" member compile reads.
void write_import_document(std::ostream& out, const ImportedModel& model) {
  out << "{\n  \"graph\": ";
  tessal_json::write_graph(out, model.graph);
  out << ",\n  \"import\": ";
  write_members(out, model.record, "  ");
  out << "\n}\n";
}

int run_import(const ImportSettings& settings) {
  if (auto distinct = check_distinct_files({{"the model", settings.model_file}}, {{"-o", settings.output}});
      !distinct) {
    return report_usage(distinct.error());
  }
  std::vector<StageTime> timings;
  auto model = import_onnx_model(settings.model_file, settings.onnx, timings);
  if (!model) return model.error();
  if (auto shapes = model->graph.check_shapes(); !shapes) {
    return report_usage(UsageError{settings.model_file + ": " + shapes.error().message});
  }
  const auto written = write_output(settings.output, [&](std::ostream& out) { write_import_document(out, *model); });
  if (!written) return report_usage(UsageError{written.error()});
  if (settings.output != "-") {
    std::cout << model->summary << "tensors:        " << model->graph.tensors.size() << '\n'
              << "operations:     " << model->graph.ops.size() << '\n'
              << "written:        " << settings.output << '\n';
  }
  keep_until_exit(std::move(*model));  // the process ends next: the model's weights are not freed one by one
  return exit_success;
}

}  // namespace

Command add_import_command(CLI::App& app) {
  auto settings = std::make_shared<ImportSettings>();
  CLI::App* command =
      app.add_subcommand("import", "import an ONNX model as a graph file that compile reads, with the import record");
  add_text_option(*command, "model", settings->model_file, "ONNX model file", "FILE")->required();
  add_onnx_options(*command, settings->onnx);
  command->add_option("-o,--output", settings->output, "write the graph document to FILE ('-': standard output)")
      ->type_name("FILE")
      ->required()
      ->check(output_file());
  return {command, [settings](const Invocation&) { return run_import(*settings); }};
}

}  // namespace tessalc
