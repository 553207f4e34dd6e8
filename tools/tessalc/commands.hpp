#pragma once

// tessalc's commands, one file each. A command declares its options on its own
// CLI11 subcommand and returns what runs it; main lists them in order.

#include <CLI/CLI.hpp>

#include "tessalc/command_line.hpp"

namespace tessalc {

// compile: a graph file, an ONNX model or the built-in encoder, compiled and lowered.
[[nodiscard]] Command add_compile_command(CLI::App& app);
// import: an ONNX model written as a graph file with its import record.
[[nodiscard]] Command add_import_command(CLI::App& app);
// lower: a schedule file lowered as it stands.
[[nodiscard]] Command add_lower_command(CLI::App& app);
// run: a graph evaluated on the host, its outputs written and compared with arrays.
[[nodiscard]] Command add_run_command(CLI::App& app);
// reference: one encoder layer evaluated on the host.
[[nodiscard]] Command add_reference_command(CLI::App& app);

}  // namespace tessalc
