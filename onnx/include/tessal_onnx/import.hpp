#pragma once

// Imports an ONNX model as a Tessal graph. The model is parsed, checked with
// the ONNX checker, its shapes inferred, and every node translated: what Tessal
// cannot express is reported all at once, one problem per offending input,
// node or option. Nothing is thrown and nothing is printed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_onnx/import_error.hpp"
#include "tessal_onnx/import_record.hpp"
#include "tessal_onnx/weight_values.hpp"

namespace tessal_onnx {

struct ImportOptions {
  // Extents for symbolic dimensions of the inputs, by name ("batch" -> 1).
  std::map<std::string, std::uint64_t, std::less<>> dimensions;
  // Drops a leading extent of 1 from every tensor of rank 3 or more, so that a
  // [1, sequence, hidden] model becomes rank-2 matrix products.
  bool squeeze_batch = false;
  // When not empty, the model is imported up to and including these tensors,
  // which become its outputs: only the nodes they depend on are imported.
  std::vector<std::string> outputs;

  friend bool operator==(const ImportOptions&, const ImportOptions&) = default;
};

std::ostream& operator<<(std::ostream& out, const ImportOptions& options);

struct ImportResult {
  tessal_compiler::Graph graph;
  ImportRecord record;
  WeightValues weights;  // the values of every weight of `graph`

  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

std::ostream& operator<<(std::ostream& out, const ImportResult& result);

// The operator sets of the default ONNX domain that the importer reads: from
// 13 (Softmax's form before it differs) to 21. Those newer than the ONNX
// library it was built with knows are read as that library's newest opset,
// with the nodes whose form changed since rewritten into it.
struct OpsetRange {
  std::int64_t first = 0;
  std::int64_t last = 0;

  friend bool operator==(const OpsetRange&, const OpsetRange&) = default;
};

std::ostream& operator<<(std::ostream& out, OpsetRange range);

[[nodiscard]] OpsetRange supported_opsets();

// Tensor ids follow the model: the graph inputs in order, then the weights in
// initializer order (Constant nodes after the initializers), then every
// imported operation's output in node order.
[[nodiscard]] std::expected<ImportResult, ImportError> import_model(std::span<const std::byte> model,
                                                                    const ImportOptions& options = {});

// Reads the whole file, then imports it as import_model does. A file of more
// than tessal_compiler::max_input_bytes (1 GiB) is refused, one whose size is
// not known in advance (a pipe, a device) once that much has been read.
[[nodiscard]] std::expected<ImportResult, ImportError> import_model_file(const std::filesystem::path& path,
                                                                         const ImportOptions& options = {});

}  // namespace tessal_onnx
