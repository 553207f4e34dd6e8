#pragma once

// The ONNX import module: the importer and the ONNX and protobuf libraries it
// needs, in a shared object that tessalc loads only when a command reads a
// model (onnx_import.cpp). Loading those libraries costs each run several
// milliseconds, most of a small compile's start, so the commands that read no
// model never load them.
//
// The module is built from the same sources as tessalc and hands it C++ values,
// so the two must agree on every type that crosses: `build` names the version
// and the sizes of those types, and tessalc refuses a module whose `build`
// differs from its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_onnx/import.hpp"
#include "tessal_support/logging.hpp"

namespace tessalc::onnx_module {

// The module's file, beside tessalc in the build tree and in the library
// directory of an installed prefix.
inline constexpr char file_name[] = "tessalc_onnx.so";
// The module's one exported function: it gives the module's Entry.
inline constexpr char entry_symbol[] = "tessalc_onnx_module";

struct Imported {
  tessal_compiler::Graph graph;
  std::string record_json;  // the import record's JSON text
  std::string summary;      // the summary's lines about the model and the import
  std::vector<std::span<const float>> weights;
  std::shared_ptr<const void> weight_storage;  // whose release runs the module's code: it stays loaded
};

// A model imported, or the lines that say why not, each naming the file.
using Result = std::expected<Imported, std::vector<std::string>>;

struct Entry {
  std::string_view build;
  // Imports the model at `path`; the module's events go to `subscriber`.
  Result (*import_model)(const std::string& path, const tessal_onnx::ImportOptions& options,
                         tessal_support::logging::Subscriber* subscriber);
};

using EntryFunction = const Entry* (*)();

#ifndef TESSAL_VERSION
#error "TESSAL_VERSION names the project's version"
#endif
// The version and the sizes of the types that cross between tessalc and the module.
inline const std::string& build() {
  static const std::string text = std::string(TESSAL_VERSION) + " " + std::to_string(sizeof(Imported)) + " " +
                                  std::to_string(sizeof(tessal_compiler::Graph)) + " " +
                                  std::to_string(sizeof(tessal_onnx::ImportOptions)) + " " +
                                  std::to_string(sizeof(Entry));
  return text;
}

}  // namespace tessalc::onnx_module
