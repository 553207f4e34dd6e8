// Arbitrary bytes as an ONNX model through the importer, as it is and with
// the symbolic dimensions of the sample models fixed and a leading batch of
// one squeezed; an imported graph must pass the shape check and go through
// the whole pipeline on the board.

#include <cstddef>
#include <span>

#include "harness.hpp"
#include "tessal_compiler/pipeline.hpp"
#include "tessal_onnx/import.hpp"

namespace {

void import_and_compile(std::span<const std::byte> model, const tessal_onnx::ImportOptions& options) {
  const auto imported = tessal_onnx::import_model(model, options);
  if (!imported) {
    tessal_fuzz::require(!imported.error().problems.empty(), "a refused model names a problem");
    return;
  }
  const tessal_compiler::Graph& graph = imported->graph;
  tessal_fuzz::require(graph.validate().has_value(), "an imported graph is valid");
  tessal_fuzz::require(graph.check_shapes().has_value(), "an imported graph's shapes are consistent");
  static_cast<void>(tessal_compiler::run_pipeline(graph));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> model = std::as_bytes(std::span(data, size));
  import_and_compile(model, {});
  import_and_compile(model, {.dimensions = {{"batch", 1}, {"sequence", 4}}, .squeeze_batch = true, .outputs = {}});
  return 0;
}
