/*
 * Writes compiled results as JSON text through JsonWriter, laying out the document's fixed
 * top-level fields by hand and putting each list entry on its own line. write_document nests the
 * graph and schedule objects at a fixed indent and writes each tile's commands on one line as
 * lists of words. error_document builds an ordered JSON object describing a compile failure and
 * can attach a memory diagnosis.
 */
#include "tessal_json/json_records.hpp"

#include <algorithm>
#include <sstream>
#include <string>

namespace tessal_json {

namespace tc = tessal_compiler;

namespace {

// Writes `[` then one entry per line, each indented under the list, then `]`.
template <class Range, class WriteEntry>
void write_entries(JsonWriter& out, std::string_view indent, const Range& entries, WriteEntry write_entry) {
  out.raw('[');
  bool first = true;
  for (const auto& entry : entries) {
    // The first entry follows "[" on a new line and later ones follow a comma; each entry sits two
    // spaces deeper than indent.
    out.raw(first ? "\n" : ",\n").raw(indent).raw("  ");
    write_entry(entry);
    first = false;
  }
  // An empty range writes just "[]"; otherwise "]" goes on its own line at indent.
  if (!first) out.raw('\n').raw(indent);
  out.raw(']');
}

template <class Range>
void write_entries(JsonWriter& out, std::string_view indent, const Range& entries) {
  write_entries(out, indent, entries, [&out](const auto& entry) { out.value(entry); });
}

void write_graph(JsonWriter& out, const tc::Graph& graph) {
  // The four-space indents assume the graph object sits two spaces deep in the document, and its
  // closing brace is written at that depth.
  out.raw("{\n    \"tensors\": ");
  write_entries(out, "    ", graph.tensors);
  out.raw(",\n    \"ops\": ");
  write_entries(out, "    ", graph.ops);
  out.raw(",\n    \"outputs\": ").value(graph.outputs).raw("\n  }");
}

void write_schedule(JsonWriter& out, const tc::Schedule& schedule) {
  out.raw("{\n    \"layouts\": ");
  write_entries(out, "    ", schedule.layouts);
  out.raw(",\n    \"phases\": ");
  write_entries(out, "    ", schedule.phases);
  out.raw(",\n    \"allocations\": ");
  write_entries(out, "    ", schedule.allocations);
  out.raw(",\n    \"tile_count\": ").value(schedule.tile_count);
  out.raw(",\n    \"peak_sram\": ").value(schedule.peak_sram).raw("\n  }");
}

template <class T>
std::string debug_string(const T& value) {
  // Gets the text from the type's stream operator.
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

JsonWriter& JsonWriter::string(std::string_view text) {
  // Plain printable ASCII needs no escape; anything else is escaped by
  // nlohmann itself, invalid UTF-8 becoming replacement characters.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (plain) return raw('"').raw(text).raw('"');
  // No indentation and no ASCII-only escaping, so non-ASCII stays as UTF-8 and invalid bytes are
  // replaced instead of throwing.
  return raw(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string json_dump(const OrderedJson& json, int indent) {
  // A negative indent gives compact output; invalid UTF-8 is replaced instead of throwing.
  return json.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

JsonWriter& JsonWriter::number(float value) {
  // The exact double of the f32, in nlohmann's shortest form: read back and
  // rounded to f32, it gives the same value.
  return raw(nlohmann::json(static_cast<double>(value)).dump());
}

void write_document(std::ostream& stream, const DocumentView& document) {
  JsonWriter out(stream);
  out.raw("{\n  \"graph\": ");
  // A document may lack a graph, which is then written as null; the schedule is always written.
  if (document.graph == nullptr) {
    out.raw("null");
  } else {
    write_graph(out, *document.graph);
  }
  out.raw(",\n  \"schedule\": ");
  write_schedule(out, *document.schedule);
  out.raw(",\n  \"lowered_exchanges\": ");
  write_entries(out, "  ", document.lowered_exchanges);
  out.raw(",\n  \"tile_programs\": ");
  write_entries(out, "  ", document.tile_programs);
  out.raw(",\n  \"tile_commands\": ");
  // Each tile's commands as a list of eight-word lists.
  write_entries(out, "  ", document.tile_commands, [&out](const std::vector<tc::EncodedTileCommand>& commands) {
    out.raw('[');
    bool first = true;
    for (const tc::EncodedTileCommand& command : commands) {
      // Command lists share one line, separated by commas with no spaces.
      if (!first) out.raw(',');
      first = false;
      out.value(command.words);
    }
    out.raw(']');
  });
  out.raw("\n}\n");
}

void write_graph(std::ostream& stream, const tc::Graph& graph) {
  JsonWriter out(stream);
  write_graph(out, graph);
}

OrderedJson error_document(std::string_view stage, const tc::CompileError& error,
                           const tc::MemoryDiagnosis* diagnosis) {
  OrderedJson details;
  details["stage"] = stage;
  details["kind"] = tessal_support::description::name_of(error.kind);
  // For an exchange error the message is the exchange's printed form instead of error.message.
  details["message"] = error.kind == tc::CompileError::Kind::Exchange ? debug_string(error.exchange) : error.message;
  details["debug"] = debug_string(error);
  OrderedJson json;
  json["error"] = std::move(details);
  // The diagnosis is turned into text and parsed back, so it nests as an object rather than as a
  // string.
  if (diagnosis != nullptr) json["diagnosis"] = OrderedJson::parse(json_text(*diagnosis));
  return json;
}

}  // namespace tessal_json
