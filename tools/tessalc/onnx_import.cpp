// The import of ONNX models, through the import module (onnx_module.hpp),
// loaded on the first model a run reads.

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tessalc/onnx_model.hpp"
#include "tessalc/onnx_module.hpp"

namespace tessalc {

namespace {

Checked<tessal_onnx::ImportOptions> import_options(const OnnxOptions& options) {
  tessal_onnx::ImportOptions result;
  result.squeeze_batch = options.squeeze_batch;
  result.outputs = options.outputs;
  for (const std::string& text : options.dimensions) {
    auto dimension = parse_dimension(text);
    if (!dimension) return std::unexpected(UsageError{"--dim " + dimension.error()});
    const auto [entry, added] = result.dimensions.emplace(dimension->first, dimension->second);
    if (!added && entry->second != dimension->second) {
      return std::unexpected(UsageError{"--dim " + dimension->first + " is given two different extents"});
    }
  }
  return result;
}

// Where the module may be: beside tessalc, as in the build tree, and in the
// library directory of the prefix it is installed in. The path is tessalc's
// own rather than the loader's search, which the sanitizers' runtime changes.
Checked<std::filesystem::path> module_path() {
  std::error_code error;
  const std::filesystem::path tool = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(UsageError{"cannot find tessalc's own path in /proc/self/exe: " + error.message()});
  const std::filesystem::path beside = tool.parent_path() / onnx_module::file_name;
  const std::filesystem::path installed =
      (tool.parent_path() / TESSALC_ONNX_MODULE_FROM_TOOL / onnx_module::file_name).lexically_normal();
  for (const std::filesystem::path& candidate : {beside, installed}) {
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return std::unexpected(UsageError{std::string("no ") + onnx_module::file_name + " in " +
                                    beside.parent_path().string() + " or " + installed.parent_path().string()});
}

// The module's entry, or why it cannot be used. It is loaded once and never
// unloaded: the weights it imports are released by its code.
Checked<const onnx_module::Entry*> load_module() {
  static const Checked<const onnx_module::Entry*> loaded = []() -> Checked<const onnx_module::Entry*> {
    const std::string cannot = "cannot load the ONNX importer: ";
    const auto path = module_path();
    if (!path) return std::unexpected(UsageError{cannot + path.error().message});
    void* const module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* const reason = dlerror();
      return std::unexpected(UsageError{cannot + (reason != nullptr ? reason : path->string())});
    }
    const auto entry_function = reinterpret_cast<onnx_module::EntryFunction>(dlsym(module, onnx_module::entry_symbol));
    const onnx_module::Entry* const entry = entry_function != nullptr ? entry_function() : nullptr;
    if (entry == nullptr) {
      return std::unexpected(UsageError{cannot + path->string() + " has no entry " + onnx_module::entry_symbol});
    }
    if (entry->build != onnx_module::build()) {
      return std::unexpected(UsageError{cannot + path->string() + " was built as " + std::string(entry->build) +
                                        ", not as this tessalc (" + onnx_module::build() + ")"});
    }
    return entry;
  }();
  return loaded;
}

}  // namespace

Step<ImportedModel> import_onnx_model(const std::string& path, const OnnxOptions& options,
                                      std::vector<StageTime>& timings) {
  const auto import = import_options(options);
  if (!import) return std::unexpected(report_usage(import.error()));
  // The stage's time includes loading the module, which the first model pays.
  auto imported = timed(timings, "onnx import", [&]() -> onnx_module::Result {
    const auto module = load_module();
    if (!module) return std::unexpected(std::vector<std::string>{path + ": " + module.error().message});
    return (*module)->import_model(path, *import, tessal_support::logging::current_subscriber());
  });
  if (!imported) {
    for (const std::string& line : imported.error()) report_usage(UsageError{line});
    return std::unexpected(exit_usage);
  }
  // The record as its description writes it, as a tree for the import document's layout.
  auto record = tessal_json::OrderedJson::parse(imported->record_json);
  return ImportedModel{std::move(imported->graph), std::move(record), std::move(imported->summary),
                       std::move(imported->weights), std::move(imported->weight_storage)};
}

}  // namespace tessalc
