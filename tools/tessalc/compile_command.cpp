// tessalc compile: a graph, from a graph file, an ONNX model or the built-in
// encoder, compiled for the board and lowered to tile programs and commands.

#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_json/json_input.hpp"
#include "tessalc/commands.hpp"
#include "tessalc/onnx_model.hpp"
#include "tessalc/pipeline.hpp"
#include "tessalc/process_heap.hpp"
#include "tessalc/results.hpp"

namespace tessalc {

namespace {

namespace tc = tessal_compiler;

// Footer of compile's --help, set in add_compile_command, so users read there what the built-in
// encoder leaves out and that an .onnx file is the route to per-head attention.
constexpr const char* encoder_simplifications =
    "The built-in encoder (--encoder) is simplified: its attention is one matrix product over the whole\n"
    "width, with no per-head split (--heads is only checked to divide --hidden) and no scaling of the\n"
    "scores. To compile real multi-head attention, compile an ONNX model of it (a file ending in .onnx).";

// Every option of the command, as parsed.
struct CompileSettings {
  // Positional path, empty when --encoder is used; when is_onnx_file accepts it, the ONNX importer
  // reads it instead of the JSON graph reader.
  std::string graph_file;
  bool encoder = false;
  tc::EncoderConfig encoder_config;
  // Stacked encoder layers: --layers enforces at least 1 and needs --encoder, and the count also
  // appears in the title and in the RunDescription.
  std::uint64_t layers = 1;
  tc::CompilerOptions options;
  OnnxOptions onnx;
  OutputPaths output;
};

// Exactly one graph source must be named, a file or --encoder; the ONNX-only options are refused
// unless is_onnx_file accepts the graph path.
Checked<void> check_graph_source(const CompileSettings& settings) {
  if (settings.encoder && !settings.graph_file.empty()) {
    return std::unexpected(UsageError{"compile: give either a graph file or --encoder, not both"});
  }
  if (!settings.encoder && settings.graph_file.empty()) {
    return std::unexpected(UsageError{"compile: give a graph file or --encoder"});
  }
  if (onnx_options_given(settings.onnx) && !is_onnx_file(settings.graph_file)) {
    return std::unexpected(UsageError{"compile: --dim, --squeeze-batch and --output-tensor apply to ONNX models (*.onnx) only"});
  }
  return {};
}

// Builds the stacked encoder in memory under the "encoder_graph" timing. A build failure goes
// through report_failure with the outputs and run, like a compile failure; a graph that builds but
// has a tensor whose byte size overflows 64 bits is a usage error, because its dimensions came
// from the command line.
Step<tc::Graph> build_encoder_graph(const CompileSettings& settings, PipelineResult& result,
                                    const RunDescription& run) {
  auto graph = timed(result.timings, "encoder_graph",
                     [&] { return tc::encoder_stack_graph(settings.encoder_config, settings.layers); });
  if (!graph) {
    return std::unexpected(report_failure({"encoder_graph", std::move(graph.error()), std::nullopt}, settings.output, result, run));
  }
  if (auto sized = tessal_json::check_tensor_sizes(*graph); !sized) {
    return std::unexpected(report_usage(UsageError{"encoder dimensions too large: " + sized.error().message}));
  }
  return std::move(*graph);
}

// Reading and parsing both happen inside the "graph load" timing. A missing file keeps read_file's
// message, a malformed document gets the file name as prefix, and both become usage errors.
Step<tc::Graph> load_graph_file(const CompileSettings& settings, std::vector<StageTime>& timings) {
  auto graph = timed(timings, "graph load", [&]() -> Checked<tc::Graph> {
    const auto text = read_file(settings.graph_file);
    if (!text) return std::unexpected(text.error());
    auto read = tessal_json::read_graph(*text);
    if (!read) return std::unexpected(UsageError{settings.graph_file + ": " + to_string(read.error())});
    return std::move(*read);
  });
  if (!graph) return std::unexpected(report_usage(graph.error()));
  return std::move(*graph);
}

// What was compiled: the encoder's configuration, or the graph or model file.
std::string graph_title(const CompileSettings& settings) {
  // With --sequence 128 --hidden 64 --heads 4 --feed-forward 256 and 2 layers this gives "encoder,
  // sequence 128, hidden 64, heads 4, feed_forward 256, 2 layers"; one layer reads "1 layer".
  if (!settings.encoder) return settings.graph_file;
  const tc::EncoderConfig& config = settings.encoder_config;
  return "encoder, sequence " + std::to_string(config.sequence) + ", hidden " + std::to_string(config.hidden) +
         ", heads " + std::to_string(config.heads) + ", feed_forward " + std::to_string(config.feed_forward) + ", " +
         std::to_string(settings.layers) + (settings.layers == 1 ? " layer" : " layers");
}

// The summary's first lines: what was compiled, for how many tiles.
// `model_summary` describes an imported model.
std::string heading(const CompileSettings& settings, const std::string& model_summary) {
  // An imported model's summary takes the place of the "graph:" line instead of adding to it; the
  // tile line follows either way.
  const std::string graph = model_summary.empty() ? "graph:          " + graph_title(settings) + '\n' : model_summary;
  return graph + "tiles:          " + std::to_string(settings.options.tile_count) + '\n';
}

// The rules between options, before anything is read.
Checked<void> check_options(const CompileSettings& settings) {
  // Checked in this order, stopping at the first failure; the encoder's dimensions are checked
  // only with --encoder, since otherwise they are not used.
  if (auto tiles = check_tile_count(settings.options.tile_count); !tiles) return tiles;
  if (auto windows = check_windows(settings.options); !windows) return windows;
  if (settings.encoder) return check_encoder_config(settings.encoder_config);
  return {};
}

// Every command-line check, including that no input path is also an output, runs before any file
// is read, so a bad command line exits with exit_usage without touching a file. output_files also
// fills `commands`, which check_distinct_files takes separately.
int run_compile(const CompileSettings& settings, const Invocation& invocation) {
  if (auto source = check_graph_source(settings); !source) return report_usage(source.error());
  if (auto options = check_options(settings); !options) return report_usage(options.error());
  if (auto outputs = check_standard_output(settings.output); !outputs) return report_usage(outputs.error());
  std::optional<NamedFile> commands;
  const std::vector<NamedFile> outputs = output_files(settings.output, commands);
  // The encoder reads no file, so it has no input that could collide with an output.
  const std::vector<NamedFile> inputs =
      settings.encoder ? std::vector<NamedFile>{} : std::vector<NamedFile>{{"the graph file", settings.graph_file}};
  if (auto distinct = check_distinct_files(inputs, outputs, commands); !distinct) return report_usage(distinct.error());
  // Only the encoder records a layer count; a graph from a file has none.
  const RunDescription run{graph_title(settings), invocation.command_line,
                           settings.encoder ? std::optional(settings.layers) : std::nullopt, settings.options};
  PipelineResult result;
  std::string model_summary;
  // An ONNX path takes precedence; check_graph_source has already refused --encoder together with
  // a file.
  if (is_onnx_file(settings.graph_file)) {
    auto model = import_onnx_model(settings.graph_file, settings.onnx, result.timings);
    // import_onnx_model has already reported its failure, so its error is the exit status.
    if (!model) return model.error();
    result.graph = std::move(model->graph);
    model_summary = std::move(model->summary);
  } else {
    auto graph = settings.encoder ? build_encoder_graph(settings, result, run)
                                  : load_graph_file(settings, result.timings);
    if (!graph) return graph.error();
    result.graph = std::move(*graph);
  }
  // A graph read from a file or a model; the encoder's builders check as they go.
  if (const auto shapes = settings.encoder ? std::expected<void, tc::CompileError>{} : result.graph->check_shapes();
      !shapes) {
    // Shape errors are usage errors that name the file; with --encoder this branch is never taken.
    return report_usage(UsageError{settings.graph_file + ": " + shapes.error().message});
  }
  // compile_and_lower adds to `result`; on failure report_failure gets the partly filled result
  // along with the output paths and the run.
  if (auto lowered = compile_and_lower(result, settings.options); !lowered) {
    return report_failure(lowered.error(), settings.output, result, run);
  }
  // Only verbosity 1 prints the stage lines here; -vv prints none of them at this point.
  if (invocation.verbosity == 1) write_stage_lines(std::cerr, result);
  const int status = write_results(result, settings.output, heading(settings, model_summary), run);
  keep_until_exit(std::move(result));  // the process ends next: not freed record by record
  return status;
}

}  // namespace

// The settings live behind a shared_ptr captured by `run`, because CLI11 writes the parsed options
// into its fields and they must outlive this function until the command runs.
Command add_compile_command(CLI::App& app) {
  auto settings = std::make_shared<CompileSettings>();
  CLI::App* command = app.add_subcommand("compile", "compile a graph and lower it to tile programs and commands");
  command->footer(encoder_simplifications);
  add_text_option(*command, "graph", settings->graph_file,
                  "graph file (a Graph object or a whole tessalc document), or an ONNX model (*.onnx)", "FILE");
  CLI::Option* encoder =
      command->add_flag("--encoder", settings->encoder,
                        "compile the built-in transformer encoder graph (simplified; see below)");
  // Each encoder dimension needs --encoder, so CLI11 refuses, for example, --hidden without it
  // while parsing.
  for (CLI::Option* option : add_encoder_options(*command, settings->encoder_config)) option->needs(encoder);
  add_number_option(*command, "--layers", settings->layers, "encoder layers stacked one after another", 1)
      ->needs(encoder);

  tc::CompilerOptions& options = settings->options;
  add_number_option(*command, "--tiles", options.tile_count,
                    "tiles to use, 1 to " + std::to_string(tc::board_tile_count) + " (the board's)");
  add_window_options(*command, options, "");
  add_onnx_options(*command, settings->onnx);
  add_output_options(*command, settings->output);
  return {command, [settings](const Invocation& invocation) { return run_compile(*settings, invocation); }};
}

}  // namespace tessalc
