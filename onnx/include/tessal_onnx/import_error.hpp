#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tessal_onnx {

// One thing that keeps a model from being imported: about a node (its position
// in the graph, its name and op type), or about the model, an input or an
// option when `node` is empty.
struct ImportProblem {
  std::optional<std::size_t> node;
  std::string node_name;
  std::string op_type;
  std::string message;

  friend bool operator==(const ImportProblem&, const ImportProblem&) = default;
};

// The line a user reads: "node 'attention/Conv' (Conv): unsupported operation Conv",
// "node #3 (Conv): ..." for a node without a name, or the message alone.
[[nodiscard]] std::string problem_line(const ImportProblem& problem);

std::ostream& operator<<(std::ostream& out, const ImportProblem& problem);

// Why a model was not imported. Every kind but Graph carries exactly one
// problem; Graph carries one per offending input, node or option, all found in
// one pass.
struct ImportError {
  enum class Kind : std::uint8_t {
    File,            // the model file cannot be read
    Format,          // the bytes are not an ONNX model, or a truncated one
    Opset,           // an operator set the importer does not know
    Checker,         // the ONNX checker rejects the model
    ShapeInference,  // ONNX shape inference rejects the model
    Graph,           // inputs, nodes or options Tessal cannot express
  };

  Kind kind = Kind::Graph;
  std::vector<ImportProblem> problems;

  friend bool operator==(const ImportError&, const ImportError&) = default;
};

std::ostream& operator<<(std::ostream& out, ImportError::Kind kind);
std::ostream& operator<<(std::ostream& out, const ImportError& error);

}  // namespace tessal_onnx
