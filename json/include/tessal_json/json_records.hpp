#pragma once

// The JSON documents of a compile: every record as its description gives it
// (json_writer.hpp), laid out one list entry per line.

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_json/json_writer.hpp"

namespace tessal_json {

// Members kept in the order written.
using OrderedJson = nlohmann::ordered_json;

// The JSON text of `json`, `indent` spaces a level (-1: on one line). Strings
// are escaped as the records' own writer escapes them: bytes that are no UTF-8
// (a name from an ONNX model may hold any) become replacement characters.
[[nodiscard]] std::string json_dump(const OrderedJson& json, int indent = -1);

// Everything one successful run produced.
struct DocumentView {
  const tessal_compiler::Graph* graph = nullptr;  // null when a schedule file was lowered
  const tessal_compiler::Schedule* schedule = nullptr;
  std::span<const tessal_compiler::LoweredExchangePhase> lowered_exchanges;
  std::span<const tessal_compiler::LoweredTileProgram> tile_programs;
  std::span<const std::vector<tessal_compiler::EncodedTileCommand>> tile_commands;  // tile 0 to tile_count - 1
};

// Writes the whole document, straight to `out`, with one list entry per line.
void write_document(std::ostream& out, const DocumentView& document);

// Writes a graph as the document's "graph" member lays it out, indented under it.
void write_graph(std::ostream& out, const tessal_compiler::Graph& graph);

// The document that replaces the result when the stage named `stage` fails;
// with a diagnosis of the memory that ran out, its member "diagnosis".
[[nodiscard]] OrderedJson error_document(std::string_view stage, const tessal_compiler::CompileError& error,
                                         const tessal_compiler::MemoryDiagnosis* diagnosis = nullptr);

}  // namespace tessal_json
