// tessalc's JSON forms in Python, through the JSON library tessalc uses
// (tessal::json): graphs and schedules from JSON text, a graph's JSON text,
// and a result's whole document written to a file. Parsing and writing run
// without the GIL. File names, opening and replacing files belong to
// tessal/_files.py.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "result.hpp"
#include "tessal_compiler/limits.hpp"
#include "tessal_json/json_input.hpp"
#include "tessal_json/json_records.hpp"
#include "tessal_json/json_writer.hpp"

namespace tessal_python {

namespace tc = tessal_compiler;

namespace {

// JSON text given as str or bytes, as UTF-8.
std::string json_text(py::handle text) {
  if (py::isinstance<py::bytes>(text)) return text.cast<std::string>();
  if (py::isinstance<py::str>(text)) return text.cast<std::string>();
  throw py::type_error("JSON text must be str or bytes, not " +
                       py::str(py::type::handle_of(text).attr("__name__")).cast<std::string>());
}

template <class Record>
using Read = std::expected<Record, tessal_json::InputError>;

template <class Record>
Record read_or_raise(py::handle text, Read<Record> (*read)(std::string_view)) {
  const std::string bytes = json_text(text);
  if (bytes.size() > tc::max_input_bytes) {
    raise_input_error("", "the text holds more than " + std::string(tc::max_input_text));
  }
  auto record = without_gil([&] { return read(bytes); });
  if (!record) raise_input_error(record.error().path, record.error().message);
  return std::move(*record);
}

// A graph read as tessalc reads a graph file, shapes checked as it checks them:
// the message is the one tessalc prints after the file's name.
tc::Graph read_checked_graph(py::handle text) {
  tc::Graph graph = read_or_raise<tc::Graph>(text, &tessal_json::read_graph);
  auto shapes = without_gil([&] { return graph.check_shapes(); });
  if (!shapes) raise_input_error("", shapes.error().message);
  return graph;
}

}  // namespace

void bind_json(py::module_& module) {
  // The bound every file the package reads is held to (tessal/_files.py), tessalc's own.
  module.attr("_max_input_bytes") = tc::max_input_bytes;
  module.attr("_max_input_text") = std::string(tc::max_input_text);
  auto graph = py::reinterpret_borrow<py::class_<tc::Graph>>(module.attr("Graph"));
  graph.def_static(
      "from_json", [](const JsonText& text) { return read_checked_graph(text); }, py::arg("text"),
      "A graph from tessalc's JSON (a Graph object or a whole document), rebuilt through the\n"
      "builders, its shapes checked as tessalc checks a graph file; raises InputError naming\n"
      "the JSON path of what is wrong, or the operation whose shapes disagree.");
  graph.def(
      "to_json",
      [](const tc::Graph& value) {
        return without_gil([&] { return tessal_json::json_text(value); });
      },
      "The graph as tessalc's JSON Graph object.");

  auto schedule = py::reinterpret_borrow<py::class_<tc::Schedule>>(module.attr("Schedule"));
  schedule.def_static(
      "from_json", [](const JsonText& text) { return read_or_raise<tc::Schedule>(text, &tessal_json::read_schedule); },
      py::arg("text"),
      "A schedule from tessalc's JSON (a Schedule object or a whole document), as it stands.");

  auto result = py::reinterpret_borrow<py::class_<CompileResult>>(module.attr("CompileResult"));
  result.def(
      "_write_document",
      [](const CompileResult& value, const std::string& path) {
        int error = 0;
        const bool written = without_gil([&] {
          errno = 0;
          std::ofstream out(path, std::ios::binary | std::ios::trunc);
          const tessal_json::DocumentView document{
              .graph = value.graph ? &*value.graph : nullptr,
              .schedule = &value.pipeline.schedule,
              .lowered_exchanges = value.pipeline.lowered_exchanges,
              .tile_programs = value.pipeline.tile_programs,
              .tile_commands = value.pipeline.tile_commands,
          };
          if (out) tessal_json::write_document(out, document);
          out.close();
          // The stream keeps no reason of its own; the failed system call left it here.
          error = errno != 0 ? errno : EIO;
          return static_cast<bool>(out);
        });
        if (!written) {
          // As OSError(errno, "could not write PATH: reason") so that callers can test the cause.
          const std::string message = "could not write " + path + ": " + std::strerror(error);
          PyErr_SetObject(PyExc_OSError, py::make_tuple(error, message).ptr());
          throw py::error_already_set();
        }
      },
      py::arg("path"));
}

}  // namespace tessal_python
