/*
 * Gives the text forms of import problems and errors. problem_line builds the one-line message
 * shown to users; the stream operators write structured debug text of each field.
 */
#include "tessal_onnx/import_error.hpp"

#include "tessal_support/debug_text.hpp"

namespace tessal_onnx {

namespace debug_text = tessal_support::debug_text;

std::string problem_line(const ImportProblem& problem) {
  // A problem with no node belongs to the whole model and is its message alone.
  if (!problem.node) return problem.message;
  // Appended piece by piece, clear of a GCC 12 false -Wrestrict warning.
  std::string line = "node ";
  // A named node is quoted; an unnamed one goes by its position, e.g. node #7 (Relu): message.
  if (problem.node_name.empty()) {
    line += '#';
    line += std::to_string(*problem.node);
  } else {
    line += '\'';
    line += problem.node_name;
    line += '\'';
  }
  line += " (";
  line += problem.op_type;
  line += "): ";
  line += problem.message;
  return line;
}

std::ostream& operator<<(std::ostream& out, const ImportProblem& problem) {
  debug_text::StructWriter(out, "ImportProblem")
      .field("node", problem.node)
      .field("node_name", problem.node_name)
      .field("op_type", problem.op_type)
      .field("message", problem.message);
  return out;
}

std::ostream& operator<<(std::ostream& out, ImportError::Kind kind) {
  switch (kind) {
    case ImportError::Kind::File: return out << "File";
    case ImportError::Kind::Format: return out << "Format";
    case ImportError::Kind::Opset: return out << "Opset";
    case ImportError::Kind::Checker: return out << "Checker";
    case ImportError::Kind::ShapeInference: return out << "ShapeInference";
    case ImportError::Kind::Graph: return out << "Graph";
  }
  // Reached only for a value outside the named kinds, which is printed as its number.
  return out << "Kind(" << static_cast<unsigned>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const ImportError& error) {
  debug_text::StructWriter(out, "ImportError").field("kind", error.kind).field("problems", error.problems);
  return out;
}

}  // namespace tessal_onnx
