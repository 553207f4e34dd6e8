// tessalc: the command-line compiler. It reads graph, model and schedule files,
// drives the compiler libraries and writes their results; the libraries
// themselves do no I/O.
//
// Exit status: 0 on success, 1 when a compiler stage fails, 2 for usage and
// input errors. Every failure is one line on standard error.

#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "tessal_compiler/version.hpp"
#include "tessal_support/logging.hpp"
#include "tessalc/command_line.hpp"
#include "tessalc/commands.hpp"
#include "tessalc/output_files.hpp"
#include "tessalc/process_heap.hpp"

namespace {

namespace logging = tessal_support::logging;
using tessalc::Command;
using tessalc::UsageError;

// Prints each library event as one line on standard error.
class StderrSubscriber final : public logging::Subscriber {
 public:
  void on_event(const logging::Event& event) override { std::cerr << logging::format_event(event) << '\n'; }
};

// "compile, lower or reference".
std::string command_names(const std::vector<Command>& commands) {
  std::string names;
  for (std::size_t index = 0; index < commands.size(); ++index) {
    names += index == 0 ? "" : (index + 1 == commands.size() ? " or " : ", ");
    names += commands[index].app->get_name();
  }
  return names;
}

// The only options before the command are the flags -v, -h and --version, so
// the first word that is not one of them names the command; any other option
// there is unknown (a command's options follow the command).
tessalc::Checked<void> check_command_word(int argc, char** argv, const std::vector<Command>& commands) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view word = argv[index];
    const bool short_flags = word.size() > 1 && word.front() == '-' && word.find_first_not_of("vh", 1) == word.npos;
    if (word == "--help" || word == "--version" || (short_flags && word.find('h') != word.npos)) return {};
    if (short_flags || word == "--verbose") continue;
    if (word.starts_with('-')) {
      return std::unexpected(UsageError{"unknown option " + std::string(word.substr(0, word.find('='))) +
                                        " (a command's options follow the command; see tessalc --help)"});
    }
    for (const Command& command : commands) {
      if (word == command.app->get_name()) return {};
    }
    return std::unexpected(UsageError{"unknown command '" + std::string(word) + "' (expected " +
                                      command_names(commands) + "; see tessalc --help)"});
  }
  return std::unexpected(UsageError{"give a command: " + command_names(commands) + " (see tessalc --help)"});
}

// What the parser left over: the first word no option or argument took,
// with the help of the command it followed.
std::string leftover_text(const CLI::App& app) {
  const std::vector<std::string> words = app.remaining(true);
  std::string help = "tessalc --help";
  for (const CLI::App* command : app.get_subcommands()) {
    if (command->parsed()) help = "tessalc " + command->get_name() + " --help";
  }
  if (words.empty()) return "unexpected arguments (see " + help + ")";
  const std::string& word = words.front();
  if (word.starts_with('-')) return "unknown option " + word.substr(0, word.find('=')) + " (see " + help + ")";
  return "unexpected argument '" + word + "' (see " + help + ")";
}

// The command line as a shell would take it back: words with anything but
// plain characters in single quotes, the program named by its file name.
std::string command_line_text(int argc, char** argv) {
  std::string text = "tessalc";
  for (int index = 1; index < argc; ++index) {
    const std::string_view word = argv[index];
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789-_./=:,+@%") == std::string_view::npos;
    text += ' ';
    if (plain) {
      text += word;
      continue;
    }
    text += '\'';
    for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

// Parses the command line; the exit status when there is nothing left to run
// (help was shown, or the line was refused).
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ValidationError& error) {
    // Names the option and what is wrong with its value already.
    return tessalc::report_usage(UsageError{error.what()});
  } catch (const CLI::ExtrasError&) {
    return tessalc::report_usage(UsageError{leftover_text(app)});
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help
    return tessalc::report_usage(UsageError{std::string(error.what()) + " (see tessalc --help)"});
  }
  return std::nullopt;
}

int run(int argc, char** argv) {
  CLI::App app{"tessalc: compiles tensor graphs for the many-tile board and writes schedules, programs and commands",
               "tessalc"};
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(36);
  // A repeated option takes its last value, as the usual conventions have it.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  int verbosity = 0;
  app.add_flag("-v,--verbose", verbosity,
               "-v: one line per stage saying what it decided; -vv: every event of the libraries, on standard error");
  app.set_version_flag("--version", "tessalc " + std::string(tessal_compiler::version), "print the version and exit");
  app.footer("The board has " + std::to_string(tessal_compiler::board_tile_count) +
             " tiles, each with SRAM up to " + tessalc::hex_text(tessal_compiler::tile_sram_end) +
             ". The built-in encoder (compile --encoder) splits no attention heads and does not scale the\n"
             "scores; an ONNX model (compile model.onnx) is the way to compile real attention.");
  const std::vector<Command> commands = {tessalc::add_compile_command(app), tessalc::add_import_command(app),
                                         tessalc::add_lower_command(app), tessalc::add_run_command(app),
                                         tessalc::add_reference_command(app)};

  if (auto named = check_command_word(argc, argv, commands); !named) return tessalc::report_usage(named.error());
  if (const auto status = parse(app, argc, argv)) return *status;

  StderrSubscriber subscriber;
  std::optional<logging::ScopedSubscriber> logging_scope;
  if (verbosity >= 2) logging_scope.emplace(subscriber);
  const tessalc::Invocation invocation{command_line_text(argc, argv), verbosity};
  for (const Command& command : commands) {
    if (command.app->parsed()) return command.run(invocation);
  }
  return tessalc::exit_usage;  // require_subcommand(1) leaves no other way
}

}  // namespace

int main(int argc, char** argv) {
  tessalc::prepare_heap();
  tessalc::prepare_outputs();
  int status = tessalc::exit_compile_failure;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    tessalc::print_error("out of memory");
  } catch (const std::exception& error) {
    tessalc::print_error(std::string("internal error: ") + error.what());
  } catch (...) {
    tessalc::print_error("internal error");
  }
  return tessalc::finish_outputs(status);
}
