#pragma once

// What every tessalc command is built from: the exit statuses, the one-line
// usage error, and CLI11 options that check their values while the command
// line is parsed (numbers, empty values, output paths), so that a bad command
// line is refused before anything is read or written.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/schedule.hpp"

namespace tessalc {

inline constexpr int exit_success = 0;
inline constexpr int exit_compile_failure = 1;
inline constexpr int exit_usage = 2;

// A usage or input error: the one line to print.
struct UsageError {
  std::string message;
};

template <class T>
using Checked = std::expected<T, UsageError>;

// A step of a command: its value, or the exit status once its failure was reported.
template <class T>
using Step = std::expected<T, int>;

// Prints "tessalc: <message>" on standard error as one printable line
// (printable.hpp): names and tokens from input files are escaped.
void print_error(std::string_view message);

// Prints the error; returns exit_usage.
int report_usage(const UsageError& error);

// What a command may need of the command line as a whole.
struct Invocation {
  std::string command_line;  // the words as given, quoted for a shell where needed
  int verbosity = 0;         // -v: a line per stage; -vv: every library event
};

// One subcommand: the CLI11 command its options are parsed into, and what
// runs it once the command line named it.
struct Command {
  CLI::App* app = nullptr;
  std::function<int(const Invocation&)> run;
};

// ---- Value checks, as CLI11 validators ----

// Decimal, or hexadecimal after "0x", between `minimum` and `maximum`; leading
// zeros stay decimal and no sign is accepted. Rewrites the value in decimal
// for CLI11's own conversion to the option's type.
[[nodiscard]] CLI::Validator number_text(std::uint64_t minimum, std::uint64_t maximum);
// Refuses an empty value, which would otherwise read as an option not given.
[[nodiscard]] CLI::Validator non_empty();
// "-" (standard output), or a file that can be created or replaced.
[[nodiscard]] CLI::Validator output_file();
// A directory that exists or can be created; never standard output.
[[nodiscard]] CLI::Validator output_directory();

// ---- Options ----

// A number option bound to `target`, whose current value is the default shown in --help.
template <std::unsigned_integral T>
CLI::Option* add_number_option(CLI::App& command, const std::string& name, T& target, const std::string& help,
                               std::uint64_t minimum = 0) {
  return command.add_option(name, target, help)
      ->type_name("N")
      ->transform(number_text(minimum, std::numeric_limits<T>::max()))
      ->capture_default_str();
}

// A text option (or positional) bound to `target`; an empty value is refused.
CLI::Option* add_text_option(CLI::App& command, const std::string& name, std::string& target,
                             const std::string& help, const std::string& type_name);

// "0x50000": how addresses are shown as defaults.
[[nodiscard]] std::string hex_text(std::uint64_t value);

// --sequence, --hidden, --heads and --feed-forward, bound to `config`.
std::vector<CLI::Option*> add_encoder_options(CLI::App& command, tessal_compiler::EncoderConfig& config);

// Where compile and lower write their results; empty when not requested.
struct OutputPaths {
  std::string json;
  std::string commands;
  std::string report;  // the HTML compile report
  std::string trace;   // trace-event JSON of the stages and the exchange slots

  [[nodiscard]] bool any() const { return !json.empty() || !commands.empty() || !report.empty() || !trace.empty(); }
};

// Refuses two outputs to standard output, which would run into each other.
[[nodiscard]] Checked<void> check_standard_output(const OutputPaths& paths);

// --json, --commands, --report and --trace. Returns the --report option.
CLI::Option* add_output_options(CLI::App& command, OutputPaths& paths);

// --exchange-base, --exchange-limit, --data-base and --data-limit, bound to
// `options`, with `what` saying what the windows are for.
std::vector<CLI::Option*> add_window_options(CLI::App& command, tessal_compiler::CompilerOptions& options,
                                             const std::string& what);

// ---- Rules between options, checked once the command line is parsed ----

// A tile count the board has: "--tiles 2000: the board has 1472 tiles".
[[nodiscard]] Checked<void> check_tile_count(std::uint16_t tile_count);
// Windows a tile's SRAM holds: the staging window within its bounds, each
// window ending after it starts, the home window above the staging window
// and ending by the end of the SRAM. The message names the options at fault.
[[nodiscard]] Checked<void> check_windows(const tessal_compiler::CompilerOptions& options);
// Dimensions the built-in encoder is built with: none zero, and --heads
// dividing --hidden ("--heads 3 does not divide --hidden 64").
[[nodiscard]] Checked<void> check_encoder_config(const tessal_compiler::EncoderConfig& config);

// ---- Input files ----

// The whole file, read in one sized read.
[[nodiscard]] Checked<std::string> read_file(const std::string& path);

}  // namespace tessalc
