/*
 * Reads an ONNX model from bytes or a file and turns it into a Tessal graph, its weight values and
 * a record of each node's fate. import_model runs import_parsed inside a catch-all, so any
 * exception comes back as a Format error. import_model_file first reads the whole file into one
 * malloc'd buffer, then calls import_model. import_parsed runs its stages in a fixed order: parse,
 * opset check and bridging, tensor data check, checker, dimension fixing, shape inference, cutting
 * to outputs, folding, unit-axis reshaping, rewrites and translation. Dimension problems are
 * carried along and reported together with later Graph problems.
 */
#include "tessal_onnx/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <new>
#include <string_view>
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
#include "tensor_data.hpp"
#include "tessal_compiler/limits.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_onnx {

namespace {

namespace tc = tessal_compiler;

// Below opset 13 Softmax flattens its input and its default axis differs.
constexpr std::int64_t first_supported_opset = 13;

// The newest opset the ONNX library knows.
[[nodiscard]] std::int64_t library_opset() {
  // The registry maps each domain to a (first, last) opset pair; the default domain's last value
  // is the newest, and 0 is returned if that domain is absent.
  const auto& versions = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map();
  const auto found = versions.find(onnx::ONNX_DOMAIN);
  return found == versions.end() ? 0 : found->second.second;
}

// A step's problems with nodes join those found with the options; its other failures stand alone.
[[nodiscard]] ImportError joined(std::vector<ImportProblem> problems, ImportError error) {
  // Any kind other than Graph is returned unchanged and the earlier dimension problems are
  // dropped; a Graph error gets them placed ahead of its own.
  if (error.kind != ImportError::Kind::Graph) return error;
  problems.insert(problems.end(), error.problems.begin(), error.problems.end());
  return ImportError{ImportError::Kind::Graph, std::move(problems)};
}

[[nodiscard]] std::expected<ImportResult, ImportError> import_parsed(std::span<const std::byte> bytes,
                                                                     const ImportOptions& options) {
  std::expected<onnx::ModelProto, ImportError> parsed = detail::parse_model(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The model moves to where the result's weight values can point into it for as long as they live.
  auto storage = std::make_shared<detail::WeightStorage>();
  storage->model = std::move(*parsed);
  // Every later stage works on this copy inside storage, the same model the weight values will
  // point into.
  onnx::ModelProto* model = &storage->model;
  const std::expected<std::int64_t, ImportError> opset = detail::default_opset(*model, supported_opsets());
  if (!opset) return std::unexpected(opset.error());
  // supported_opsets() can reach past the library's own opset up to newest_read_opset, so such a
  // model is bridged down to library_opset() first; any problem from the bridge ends the import.
  if (const std::int64_t known = library_opset(); *opset > known) {
    std::vector<ImportProblem> bridged = detail::bridge_opset(*model, known);
    if (!bridged.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(bridged)});
  }
  // Before the checker and shape inference, which read tensor data by its shape.
  if (auto data = detail::check_tensor_data(*model); !data) return std::unexpected(std::move(data.error()));
  if (auto checked = detail::run_checker(*model); !checked) return std::unexpected(std::move(checked.error()));
  // Dimension problems do not stop the import here; translation starts with them, so a nonempty
  // list still fails it, but only after every node has been judged too.
  std::vector<ImportProblem> problems = detail::fix_dimensions(*model, options);
  if (auto inferred = detail::infer_shapes(*model); !inferred) return std::unexpected(std::move(inferred.error()));
  // A problem with the requested outputs ends the import at once, reported after any dimension
  // problems.
  if (std::vector<ImportProblem> cut = detail::cut_to_outputs(*model, options.outputs); !cut.empty()) {
    problems.insert(problems.end(), cut.begin(), cut.end());
    return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems)});
  }
  std::expected<std::vector<detail::FoldedNode>, ImportError> folded = detail::fold_constants(*model);
  if (!folded) return std::unexpected(joined(std::move(problems), std::move(folded.error())));
  std::expected<std::vector<detail::ReshapedNode>, ImportError> reshaped = detail::reshape_unit_axes(*model);
  if (!reshaped) return std::unexpected(joined(std::move(problems), std::move(reshaped.error())));
  // rewrite_layer_norms returns no error, so it can never stop the import.
  const detail::Rewrites layer_norms = detail::rewrite_layer_norms(*model);
  std::expected<detail::Rewrites, ImportError> products = detail::rewrite_products(*model);
  if (!products) return std::unexpected(joined(std::move(problems), std::move(products.error())));
  // storage moves into translation, which hands it on to the result's weights only when
  // translation succeeds.
  std::expected<ImportResult, ImportError> result =
      detail::translate_model(std::move(storage), options, *opset, std::move(problems));
  // The step records are added only on success, onto the record that translation built.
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
  tessal_support::debug_text::StructWriter(out, "ImportOptions")
      .field("dimensions", options.dimensions)
      .field("squeeze_batch", options.squeeze_batch)
      .field("outputs", options.outputs);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ImportResult& result) {
  tessal_support::debug_text::StructWriter(out, "ImportResult")
      .field("graph", result.graph)
      .field("record", result.record)
      .field("weights", result.weights);
  return out;
}

std::ostream& operator<<(std::ostream& out, OpsetRange range) {
  tessal_support::debug_text::StructWriter(out, "OpsetRange").field("first", range.first).field("last", range.last);
  return out;
}

OpsetRange supported_opsets() {
  // The first is fixed at 13; the last is the newer of the library's opset and newest_read_opset,
  // so it is never below newest_read_opset.
  return OpsetRange{first_supported_opset, std::max(library_opset(), detail::newest_read_opset)};
}

std::expected<ImportResult, ImportError> import_model(std::span<const std::byte> model, const ImportOptions& options) {
  // Protobuf and ONNX report some failures by throwing; none reaches the caller.
  try {
    return import_parsed(model, options);
  } catch (const std::bad_alloc&) {
    // bad_alloc comes before std::exception, its base, so that it gets its own message.
    return std::unexpected(detail::single_problem(ImportError::Kind::Format, "out of memory reading the model"));
  } catch (const std::exception& failure) {
    return std::unexpected(
        detail::single_problem(ImportError::Kind::Format, std::string("cannot read the model: ") + failure.what()));
  } catch (...) {
    // Anything thrown that does not derive from std::exception.
    return std::unexpected(detail::single_problem(ImportError::Kind::Format, "cannot read the model"));
  }
}

std::expected<ImportResult, ImportError> import_model_file(const std::filesystem::path& path,
                                                           const ImportOptions& options) {
  // Every failure below becomes a File error naming the path and the reason.
  const auto failed = [&path](std::string_view reason) {
    return std::unexpected(
        detail::single_problem(ImportError::Kind::File, "cannot read " + path.string() + ": " + std::string(reason)));
  };
  const auto too_large = [&] { return failed("it holds more than " + std::string(tc::max_input_text)); };
  // O_CLOEXEC keeps the descriptor out of any program started by exec.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return failed(std::strerror(errno));
  // Closes the descriptor on every return below, both success and failure.
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return failed(std::strerror(errno));
  // A directory can be opened read-only, so it is refused here by name rather than by read's
  // error.
  if (S_ISDIR(info.st_mode)) return failed("is a directory");
  const bool regular = S_ISREG(info.st_mode);
  // Only a regular file's size is known in advance; any other kind of file is bounded while it is
  // read.
  if (regular && static_cast<std::uint64_t>(info.st_size) > tc::max_input_bytes) return too_large();

  // A regular file is read in one sized read into storage not filled first,
  // and parsed where it lies. Whatever has no size in advance (a pipe, a
  // device, a file that grew) is read in growing pieces up to the bound.
  // Held by malloc so that growing moves the pages rather than copying them
  // (glibc remaps a large block).
  struct Free {
    void operator()(std::byte* data) const { std::free(data); }
  };
  std::size_t capacity = regular ? static_cast<std::size_t>(info.st_size) : 0;
  std::size_t size = 0;
  // At least one byte, so that an empty file or a pipe does not pass malloc a zero size, which may
  // return null and be taken for failure.
  std::unique_ptr<std::byte, Free> bytes(static_cast<std::byte*>(std::malloc(std::max<std::size_t>(capacity, 1))));
  if (!bytes) return failed("out of memory");
  for (;;) {
    // The buffer is full: a one-byte read tells the end of the data from more, so a regular file
    // of exactly its stated size is never grown.
    if (size == capacity) {
      std::byte next{};
      const ::ssize_t count = ::read(descriptor, &next, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return failed(std::strerror(errno));
      if (count == 0) break;
      // More data while already at the bound means the input is too large; a regular file that
      // grew past the bound is also caught here.
      if (size == tc::max_input_bytes) return too_large();
      constexpr std::size_t first_piece = std::size_t{1} << 20;
      // Doubles, starting at 1 MiB, and is capped at the bound: a pipe goes 1, 2, 4 MiB and so on;
      // a 3 MiB regular file that grew goes to 6 MiB.
      capacity = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max(capacity * 2, first_piece), tc::max_input_bytes));
      // On failure realloc leaves the old block in place, still owned by bytes, so the early
      // return frees it.
      auto* grown = static_cast<std::byte*>(std::realloc(bytes.get(), capacity));
      if (grown == nullptr) return failed("out of memory");
      // On success the old pointer is no longer valid; it is released without being freed before
      // the grown block is adopted.
      static_cast<void>(bytes.release());
      bytes.reset(grown);
      // The probe byte becomes the first byte of the new space.
      bytes.get()[size++] = next;
      continue;
    }
    // Fills the rest of the capacity; a read may return fewer bytes than asked, so the loop
    // continues until read returns 0.
    const ::ssize_t count = ::read(descriptor, bytes.get() + size, capacity - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return failed(std::strerror(errno));
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
  }
  // The buffer is freed when this returns; the weights point into the parsed model held by
  // storage, not into this buffer.
  return import_model(std::span<const std::byte>(bytes.get(), size), options);
}

}  // namespace tessal_onnx
