/*
 * Handles the command-line side of ONNX import: it parses and checks --dim values, registers the
 * three ONNX options on a command, tells whether any of them was given, and recognises model paths
 * by their extension. parse_dimension serves both the CLI11 validator here and import_options in
 * onnx_import.cpp, so a bad value gets the same message in both places.
 */
#include "tessalc/onnx_model.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <system_error>

namespace tessalc {

std::expected<std::pair<std::string, std::uint64_t>, std::string> parse_dimension(std::string_view text) {
  const std::string shown = "'" + std::string(text) + "'";
  // The last '=' splits the text, so "a=b=3" names "a=b" with extent 3; "=3" is refused because
  // its name is empty.
  const std::size_t equals = text.rfind('=');
  if (equals == std::string_view::npos || equals == 0) return std::unexpected(shown + " is not NAME=N");
  const std::string_view digits = text.substr(equals + 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes no sign or leading space, so "-1", "+1" and " 1" fail, and "3x" fails because
  // the parse stops short of the end. Zero and values above INT64_MAX are refused.
  if (digits.empty() || end != digits.data() + digits.size() || error != std::errc{} || value == 0 ||
      value > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(shown + ": the extent must be a whole number from 1 to " + std::to_string(INT64_MAX));
  }
  return std::pair{std::string(text.substr(0, equals)), value};
}

void add_onnx_options(CLI::App& command, OnnxOptions& options) {
  command
      .add_option("--dim", options.dimensions,
                  "ONNX model: the extent of a symbolic dimension, such as batch=1 (repeatable)")
      ->type_name("NAME=N")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            const auto dimension = parse_dimension(text);
            // CLI11 takes an empty string to mean the value is valid, and any other text as the
            // error it reports.
            return dimension ? std::string() : dimension.error();
          },
          ""));
  command.add_flag("--squeeze-batch", options.squeeze_batch,
                   "ONNX model: drop a leading batch dimension of 1 from tensors of rank 3 or more");
  command
      .add_option("--output-tensor", options.outputs,
                  "ONNX model: import up to and including this tensor, which becomes an output; only what it "
                  "depends on is imported (repeatable)")
      ->type_name("NAME");
}

bool onnx_options_given(const OnnxOptions& options) {
  return !options.dimensions.empty() || options.squeeze_batch || !options.outputs.empty();
}

bool is_onnx_file(std::string_view path) {
  constexpr std::string_view extension = ".onnx";
  if (path.size() < extension.size()) return false;
  // Each extension character is compared with the lowercased path character, so "Model.ONNX"
  // matches; paths shorter than five characters never do.
  return std::equal(extension.begin(), extension.end(), path.end() - static_cast<std::ptrdiff_t>(extension.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace tessalc
