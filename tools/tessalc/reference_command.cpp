// tessalc reference: one encoder layer evaluated on the host, its checksum
// and first outputs printed, its outputs optionally written as f32.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_support/little_endian.hpp"
#include "tessalc/commands.hpp"
#include "tessalc/output_files.hpp"

namespace tessalc {

namespace {

namespace tc = tessal_compiler;

// The most the layer's weights and activations may take, so that a mistyped
// dimension is refused at once instead of exhausting memory.
constexpr std::uint64_t reference_data_limit = std::uint64_t{256} << 20;
// Printed in errors and in the help footer; it must match reference_data_limit, which is 256 << 20
// bytes.
constexpr const char* reference_data_limit_text = "256 MiB";

// Filled by the options of add_reference_command and read by run_reference. input is either the
// literal "ramp" or a path. An empty output means no file is written.
struct ReferenceSettings {
  tc::EncoderConfig config;
  std::string input = "ramp";
  std::string output;
};

// Bytes of f32 data one evaluation holds at once, at most: the six weight
// matrices (4 H x H, H x F, F x H), the S x H activations of every step, the
// S x F feed-forward activations and one head's S x S scores. Nothing when
// the sum does not fit 64 bits.
std::optional<std::uint64_t> reference_data_bytes(const tc::EncoderConfig& config) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  constexpr std::uint64_t sequence_by_hidden_activations = 12;
  std::uint64_t total = 0;
  // Each tuple counts count × left × right f32 values. With S=128, H=256, F=1024 the terms are
  // 262144 + 524288 + 393216 + 131072 + 16384 = 1327104 values, which is 5308416 bytes.
  for (const auto& [count, left, right] : {std::tuple{std::uint64_t{4}, h, h}, std::tuple{std::uint64_t{2}, h, f},
                                           std::tuple{sequence_by_hidden_activations, s, h},
                                           std::tuple{std::uint64_t{1}, s, f}, std::tuple{std::uint64_t{1}, s, s}}) {
    std::uint64_t values = 0;
    // Every product and the running sum are checked, so a huge dimension returns nullopt instead
    // of a wrapped value that could fall under the limit.
    if (__builtin_mul_overflow(left, right, &values) || __builtin_mul_overflow(values, count, &values) ||
        __builtin_add_overflow(total, values, &total)) {
      return std::nullopt;
    }
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(total, sizeof(float), &bytes)) return std::nullopt;
  return bytes;
}

Checked<std::uint64_t> input_elements(const tc::EncoderConfig& config) {
  const auto bytes = reference_data_bytes(config);
  // Overflow (nullopt) is refused the same way as a size above 256 MiB.
  if (!bytes || *bytes > reference_data_limit) {
    return std::unexpected(UsageError{"reference: the weights and activations of sequence " +
                                      std::to_string(config.sequence) + ", hidden " + std::to_string(config.hidden) +
                                      ", feed-forward " + std::to_string(config.feed_forward) + " exceed " +
                                      reference_data_limit_text});
  }
  // The input is S × H values. This product fits in 64 bits, because 12 × S × H already did above.
  return config.sequence * config.hidden;
}

Checked<std::vector<float>> reference_input(const ReferenceSettings& settings, std::uint64_t elements) {
  if (settings.input == "ramp") {
    // The ramp of the end-to-end check: element i is (i - 9) / 16.
    std::vector<float> input(elements);
    for (std::uint64_t index = 0; index < elements; ++index) {
      input[index] = (static_cast<float>(index) - 9.0F) / 16.0F;
    }
    return input;
  }
  const auto bytes = read_file(settings.input);
  if (!bytes) return std::unexpected(bytes.error());
  // The file must hold exactly S × H four-byte values; for example, S=4 and H=8 need 128 bytes.
  if (bytes->size() != elements * sizeof(float)) {
    return std::unexpected(UsageError{settings.input + ": holds " + std::to_string(bytes->size()) +
                                      " bytes, expected " + std::to_string(elements * sizeof(float)) +
                                      " (sequence x hidden little-endian f32 values)"});
  }
  std::vector<float> input(elements);
  for (std::uint64_t index = 0; index < elements; ++index) {
    std::array<std::uint8_t, 4> word{};
    // Each element is copied out of its own four bytes at offset index × 4, then decoded as
    // little-endian.
    std::memcpy(word.data(), bytes->data() + index * 4, word.size());
    input[index] = tessal_support::float_from_le_bytes(word);
  }
  return input;
}

Step<std::vector<float>> evaluate(const tc::EncoderConfig& config, const std::vector<float>& input) {
  // The weights come from EncoderWeights::deterministic, so a given config always evaluates with
  // the same weights.
  const tc::EncoderWeights weights = tc::EncoderWeights::deterministic(config);
  auto outputs = tc::encoder_reference(config, input, weights);
  if (!outputs) {
    std::ostringstream debug;
    debug << outputs.error();
    print_error("encoder_reference failed: " + debug.str());
    // The library's error is printed here, and the command exits with the compile-failure status
    // rather than the usage status.
    return std::unexpected(exit_compile_failure);
  }
  return std::move(*outputs);
}

Checked<void> write_outputs(const std::string& path, const std::vector<float>& outputs) {
  const auto written = write_output(path, [&](std::ostream& out) {
    for (const float value : outputs) {
      const std::array<std::uint8_t, 4> bytes = tessal_support::float_le_bytes(value);
      // Each value is written as four little-endian bytes, the layout --input reads back.
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  });
  if (!written) return std::unexpected(UsageError{written.error()});
  return {};
}

std::string float_text(float value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), value);
  // A to_chars failure prints "?" instead of stopping the summary.
  return error == std::errc() ? std::string(buffer, end) : std::string("?");
}

void print_summary(const ReferenceSettings& settings, const std::vector<float>& outputs) {
  const tc::EncoderConfig& config = settings.config;
  // A plain float sum taken in output order; a different order could change the last bits of the
  // checksum.
  float checksum = 0.0F;
  for (const float value : outputs) checksum += value;
  std::cout << "config:         sequence " << config.sequence << ", hidden " << config.hidden << ", heads "
            << config.heads << ", feed_forward " << config.feed_forward << '\n';
  std::cout << "input:          " << settings.input << '\n';
  std::cout << "outputs:        " << outputs.size() << " values\n";
  std::cout << "checksum:       " << float_text(checksum) << '\n';
  std::cout << "first values:  ";
  // Prints at most the first eight outputs, fewer when there are fewer.
  for (std::size_t index = 0; index < outputs.size() && index < 8; ++index) {
    std::cout << ' ' << float_text(outputs[index]);
  }
  std::cout << '\n';
}

int run_reference(const ReferenceSettings& settings) {
  // Only a real input file can name the same file as the output, since "ramp" is not a path.
  if (settings.input != "ramp" && !settings.output.empty()) {
    if (auto distinct = check_distinct_files({{"--input", settings.input}}, {{"--output", settings.output}});
        !distinct) {
      return report_usage(distinct.error());
    }
  }
  // The size is checked before the input is read or the weights are made, so an oversized config
  // fails before any large allocation.
  const auto elements = input_elements(settings.config);
  if (!elements) return report_usage(elements.error());
  const auto input = reference_input(settings, *elements);
  if (!input) return report_usage(input.error());
  const auto outputs = evaluate(settings.config, *input);
  if (!outputs) return outputs.error();
  if (!settings.output.empty()) {
    if (auto written = write_outputs(settings.output, *outputs); !written) return report_usage(written.error());
    // The outputs themselves went to standard output.
    if (settings.output == "-") return exit_success;
  }
  print_summary(settings, *outputs);
  return exit_success;
}

}  // namespace

Command add_reference_command(CLI::App& app) {
  // Shared between the options, which write into it while parsing, and the run callback, which
  // reads it later, so it outlives this function.
  auto settings = std::make_shared<ReferenceSettings>();
  CLI::App* command = app.add_subcommand("reference", "evaluate one encoder layer on the host and print a checksum");
  command->footer(std::string("The layer's weights and activations may take at most ") + reference_data_limit_text +
                  ".");
  add_encoder_options(*command, settings->config);
  add_text_option(*command, "--input", settings->input,
                  "'ramp' (element i = (i - 9) / 16) or a file of little-endian f32 values", "ramp|FILE")
      ->capture_default_str();
  command->add_option("--output", settings->output, "write the outputs as little-endian f32 to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(output_file());
  // The callback ignores the Invocation and runs with the parsed settings.
  return {command, [settings](const Invocation&) { return run_reference(*settings); }};
}

}  // namespace tessalc
