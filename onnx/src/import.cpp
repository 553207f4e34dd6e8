#include "tessal_onnx/import.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <system_error>
#include <utility>

#include <onnx/defs/schema.h>

#include "folding.hpp"
#include "importer.hpp"
#include "layer_norm_pattern.hpp"
#include "model_reader.hpp"
#include "opset_bridge.hpp"
#include "output_cut.hpp"
#include "problem.hpp"
#include "products.hpp"
#include "unit_axes.hpp"
#include "tessal_exchange/debug_text.hpp"

namespace tessal_onnx {

namespace {

// Below opset 13 Softmax flattens its input and its default axis differs.
constexpr std::int64_t first_supported_opset = 13;

// The newest opset the ONNX library knows.
[[nodiscard]] std::int64_t library_opset() {
  const auto& versions = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map();
  const auto found = versions.find(onnx::ONNX_DOMAIN);
  return found == versions.end() ? 0 : found->second.second;
}

// A step's problems with nodes join those found with the options; its other failures stand alone.
[[nodiscard]] ImportError joined(std::vector<ImportProblem> problems, ImportError error) {
  if (error.kind != ImportError::Kind::Graph) return error;
  problems.insert(problems.end(), error.problems.begin(), error.problems.end());
  return ImportError{ImportError::Kind::Graph, std::move(problems)};
}

[[nodiscard]] std::expected<ImportResult, ImportError> import_parsed(std::span<const std::byte> bytes,
                                                                     const ImportOptions& options) {
  std::expected<onnx::ModelProto, ImportError> model = detail::parse_model(bytes);
  if (!model) return std::unexpected(std::move(model.error()));
  const std::expected<std::int64_t, ImportError> opset = detail::default_opset(*model, supported_opsets());
  if (!opset) return std::unexpected(opset.error());
  if (const std::int64_t known = library_opset(); *opset > known) {
    std::vector<ImportProblem> bridged = detail::bridge_opset(*model, known);
    if (!bridged.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(bridged)});
  }
  if (auto checked = detail::run_checker(*model); !checked) return std::unexpected(std::move(checked.error()));
  std::vector<ImportProblem> problems = detail::fix_dimensions(*model, options);
  if (auto inferred = detail::infer_shapes(*model); !inferred) return std::unexpected(std::move(inferred.error()));
  if (std::vector<ImportProblem> cut = detail::cut_to_outputs(*model, options.outputs); !cut.empty()) {
    problems.insert(problems.end(), cut.begin(), cut.end());
    return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems)});
  }
  std::expected<std::vector<detail::FoldedNode>, ImportError> folded = detail::fold_constants(*model);
  if (!folded) return std::unexpected(joined(std::move(problems), std::move(folded.error())));
  std::expected<std::vector<detail::ReshapedNode>, ImportError> reshaped = detail::reshape_unit_axes(*model);
  if (!reshaped) return std::unexpected(joined(std::move(problems), std::move(reshaped.error())));
  const detail::Rewrites layer_norms = detail::rewrite_layer_norms(*model);
  std::expected<detail::Rewrites, ImportError> products = detail::rewrite_products(*model);
  if (!products) return std::unexpected(joined(std::move(problems), std::move(products.error())));
  std::expected<ImportResult, ImportError> result = detail::translate_model(*model, options, *opset, std::move(problems));
  if (result) {
    detail::record_folds(*folded, result->record);
    detail::record_reshapes(*reshaped, result->record);
    detail::record_rewrites(layer_norms, result->record);
    detail::record_rewrites(*products, result->record);
  }
  return result;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ImportOptions& options) {
  tessal_exchange::debug_text::StructWriter(out, "ImportOptions")
      .field("dimensions", options.dimensions)
      .field("squeeze_batch", options.squeeze_batch)
      .field("outputs", options.outputs);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ImportResult& result) {
  tessal_exchange::debug_text::StructWriter(out, "ImportResult").field("graph", result.graph).field("record", result.record);
  return out;
}

std::ostream& operator<<(std::ostream& out, OpsetRange range) {
  tessal_exchange::debug_text::StructWriter(out, "OpsetRange").field("first", range.first).field("last", range.last);
  return out;
}

OpsetRange supported_opsets() {
  return OpsetRange{first_supported_opset, std::max(library_opset(), detail::newest_read_opset)};
}

std::expected<ImportResult, ImportError> import_model(std::span<const std::byte> model, const ImportOptions& options) {
  // Protobuf and ONNX report some failures by throwing; none reaches the caller.
  try {
    return import_parsed(model, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::single_problem(ImportError::Kind::Format, "out of memory reading the model"));
  } catch (const std::exception& failure) {
    return std::unexpected(
        detail::single_problem(ImportError::Kind::Format, std::string("cannot read the model: ") + failure.what()));
  } catch (...) {
    return std::unexpected(detail::single_problem(ImportError::Kind::Format, "cannot read the model"));
  }
}

std::expected<ImportResult, ImportError> import_model_file(const std::filesystem::path& path,
                                                           const ImportOptions& options) {
  std::vector<std::byte> bytes;
  try {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      return std::unexpected(detail::single_problem(ImportError::Kind::File, "cannot read " + path.string() + ": is a directory"));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return std::unexpected(
          detail::single_problem(ImportError::Kind::File, "cannot read " + path.string() + ": " + std::strerror(errno)));
    }
    // Read in pieces rather than by the reported size, which a pipe does not have.
    constexpr std::size_t piece = std::size_t{1} << 20;
    while (in) {
      const std::size_t filled = bytes.size();
      bytes.resize(filled + piece);
      in.read(reinterpret_cast<char*>(bytes.data() + filled), static_cast<std::streamsize>(piece));
      bytes.resize(filled + static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
      return std::unexpected(detail::single_problem(ImportError::Kind::File, "cannot read " + path.string()));
    }
  } catch (const std::exception& failure) {
    return std::unexpected(
        detail::single_problem(ImportError::Kind::File, "cannot read " + path.string() + ": " + failure.what()));
  }
  return import_model(bytes, options);
}

}  // namespace tessal_onnx
