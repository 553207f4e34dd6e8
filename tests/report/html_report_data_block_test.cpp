// The report's data block against its documentation, report/DATA-BLOCK.md:
// every member the report writes is listed there with its type, and every
// member listed is written by one of a successful and some failing compiles.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_report/html_report.hpp"

namespace {

using namespace tessal_compiler;
using nlohmann::json;
using tessal_report::CompileRun;

// Member path ("memory.profiles[].size[]") -> the JSON types it has.
using Members = std::map<std::string, std::set<std::string>>;

// Maps a JSON value to the type word used in the listing. Signed and unsigned integers both become
// "integer" and floats become "number", so a member written once as 3 and once as 3.5 records both
// types.
std::string type_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    default: return "other";
  }
}

// Walks the value depth-first and records each path with every type seen there; the root itself is
// not recorded. Object members extend the path with ".name", or just the name at top level, and
// array elements with "[]", so all elements of one array merge under one path. For example,
// {"a":[{"b":1}]} yields a: array, a[]: object and a[].b: integer.
void collect(const json& value, const std::string& path, Members& members) {
  if (!path.empty()) members[path].insert(type_of(value));
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) collect(member, path.empty() ? name : path + "." + name, members);
  } else if (value.is_array()) {
    for (const json& element : value) collect(element, path + "[]", members);
  }
}

// The listing in DATA-BLOCK.md: the lines between the first pair of ``` fences,
// each "path  type[|type...]  meaning".
Members documented() {
  // The path comes from a build-defined macro. A missing file fails here and also trips the
  // empty-listing check at the end.
  std::ifstream file(TESSAL_REPORT_DATA_BLOCK_DOC);
  EXPECT_TRUE(file) << "cannot read " << TESSAL_REPORT_DATA_BLOCK_DOC;
  const std::set<std::string> known{"null", "object", "array", "string", "boolean", "integer", "number"};
  Members members;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    // The first fence opens the listing and the second stops reading, so any later fenced blocks
    // in the document are ignored.
    if (line.starts_with("```")) {
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside || line.empty()) continue;
    std::istringstream fields(line);
    std::string path;
    std::string types;
    std::string meaning;
    // Path and types are the first two whitespace-separated words. getline then takes the rest of
    // the line, leading space included, as the meaning, which must not be empty.
    fields >> path >> types;
    std::getline(fields, meaning);
    EXPECT_FALSE(meaning.empty()) << "no meaning given: " << line;
    EXPECT_FALSE(members.contains(path)) << "listed twice: " << path;
    // Splits the types on "|", and start <= size lets the piece after the last bar be read:
    // "null|integer" yields "null" and then "integer". A trailing bar produces an empty piece,
    // which fails as an unknown type.
    for (std::size_t start = 0; start <= types.size();) {
      const std::size_t bar = std::min(types.find('|', start), types.size());
      const std::string type = types.substr(start, bar - start);
      EXPECT_TRUE(known.contains(type)) << "unknown type " << type << " of " << path;
      members[path].insert(type);
      start = bar + 1;
    }
  }
  EXPECT_FALSE(members.empty()) << "no listing found in " << TESSAL_REPORT_DATA_BLOCK_DOC;
  return members;
}

// Writes a full page and parses the text between the data-block opening tag and the next closing
// script tag. A page without the tag reports a failure and yields an empty object.
json data_of(const CompileRun& run) {
  std::ostringstream page;
  const auto written = tessal_report::write_html_report(page, run);
  EXPECT_TRUE(written.has_value()) << written.error();
  const std::string text = page.str();
  const std::string open = R"(<script type="application/json" id="report-data">)";
  const std::size_t begin = text.find(open);
  if (begin == std::string::npos) {
    ADD_FAILURE() << "no data block";
    return json::object();
  }
  const std::size_t end = text.find("</script>", begin);
  return json::parse(text.substr(begin + open.size(), end - begin - open.size()));
}

// The data blocks of a successful compile (graph and schedule, with exchanges),
// of a failure without a diagnosis, and of two out-of-memory failures: one
// with a fitting limit, one with fitting options instead.
std::vector<std::pair<std::string, json>> blocks() {
  // Built once in a function-local static and shared by every test. The graph and pipeline result
  // are locals of the lambda, and the runs point at them only while their blocks are written
  // inside it.
  static const std::vector<std::pair<std::string, json>> written = [] {
    std::vector<std::pair<std::string, json>> result;
    const Graph graph = *encoder_graph(EncoderConfig{});

    CompileRun compiled;
    compiled.title = "encoder";
    compiled.command = "tessalc compile --encoder";
    compiled.graph = &graph;
    compiled.layers = 1;
    compiled.stages = {{"compile", std::chrono::microseconds(1500)}};
    auto result_of = run_pipeline(graph, compiled.options);
    EXPECT_TRUE(result_of.has_value()) << result_of.error();
    const PipelineResult pipeline = std::move(*result_of);
    compiled.schedule = &pipeline.schedule;
    compiled.lowered_exchanges = pipeline.lowered_exchanges;
    result.emplace_back("compiled", data_of(compiled));

    CompileRun failed;
    failed.graph = &graph;
    failed.stages = {{"compile", std::chrono::microseconds(80)}};
    failed.failure = tessal_report::RunFailure{"compile", CompileError::graph("no operations"), std::nullopt};
    result.emplace_back("failed without a diagnosis", data_of(failed));

    CompilerOptions small;
    small.data_limit = 0x5a000;
    std::optional<MemoryDiagnosis> diagnosis = diagnose_memory(graph, small);
    EXPECT_TRUE(diagnosis.has_value());
    // Without a diagnosis, the two out-of-memory blocks are skipped and only two blocks are
    // checked.
    if (!diagnosis) return result;
    failed.options = small;
    failed.failure = tessal_report::RunFailure{"compile", CompileError::memory("out of memory"), diagnosis};
    result.emplace_back("out of memory, a fitting limit", data_of(failed));

    // Reuses the same diagnosis with fitting_options in place of fitting_limit, so the fourth
    // block writes the members for that variant.
    diagnosis->fitting_limit.reset();
    diagnosis->fitting_options = CompilerOptions{};
    failed.failure->diagnosis = diagnosis;
    result.emplace_back("out of memory, fitting options", data_of(failed));
    return result;
  }();
  return written;
}

// Each type of each written member is checked on its own. A member written with a second, unlisted
// type therefore fails even when its first type is documented.
TEST(HtmlReportDataBlock, EveryMemberWrittenIsDocumentedWithItsType) {
  const Members listed = documented();
  for (const auto& [name, block] : blocks()) {
    SCOPED_TRACE(name);
    Members members;
    collect(block, "", members);
    for (const auto& [path, types] : members) {
      const auto found = listed.find(path);
      if (found == listed.end()) {
        ADD_FAILURE() << "written but not in DATA-BLOCK.md: " << path;
        continue;
      }
      for (const std::string& type : types) {
        EXPECT_TRUE(found->second.contains(type)) << path << " is written as " << type;
      }
    }
  }
}

TEST(HtmlReportDataBlock, EveryDocumentedMemberIsWritten) {
  Members members;
  // Members are merged over all blocks, so a documented member needs to appear in only one of
  // them.
  for (const auto& [name, block] : blocks()) collect(block, "", members);
  for (const auto& [path, types] : documented()) {
    EXPECT_TRUE(members.contains(path)) << "in DATA-BLOCK.md but never written: " << path;
  }
}

// A member's container is listed too, as an object (a.b) or an array (a[]).
TEST(HtmlReportDataBlock, EveryDocumentedMemberHasItsContainerListed) {
  // For "a.b" the parent is "a" listed as an object, and for "a[]" it is "a" listed as an array;
  // top-level names need no parent. For example, memory.profiles[].size[] needs
  // memory.profiles[].size as an array.
  const Members listed = documented();
  for (const auto& [path, types] : listed) {
    std::string parent;
    std::string kind;
    if (path.ends_with("[]")) {
      parent = path.substr(0, path.size() - 2);
      kind = "array";
    } else if (const std::size_t dot = path.rfind('.'); dot != std::string::npos) {
      parent = path.substr(0, dot);
      kind = "object";
    } else {
      continue;
    }
    const auto found = listed.find(parent);
    EXPECT_TRUE(found != listed.end() && found->second.contains(kind)) << path << " needs " << parent << " as " << kind;
  }
}

}  // namespace
