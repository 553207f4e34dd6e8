#pragma once

// Output files appear whole or not at all. A file is written into an unnamed
// temporary file in its directory (or, where the file system has none, a
// temporary sibling) and linked into place once complete; a commands
// directory is written as a new sibling directory and swapped in at the end.
// An interrupted run (SIGHUP, SIGINT, SIGTERM) removes what it had half
// written; even a killed one leaves no half-written file under the target's name.

#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tessal_compiler/tile_commands.hpp"

namespace tessalc {

// Call first in main. Reopens a closed standard stream on /dev/null for
// reading, so that writing to it fails visibly instead of landing in a file
// opened later; removes a half-written output when SIGHUP, SIGINT or SIGTERM
// ends the process; and turns an allocation failure that escapes where it
// cannot be caught (a destructor) into "out of memory" and status 1 instead of
// an abort.
void prepare_outputs();

// Call last in main with the status it returns: flushes standard output, and
// turns a success whose standard output could not be written into one error
// line and status 2.
[[nodiscard]] int finish_outputs(int status);

// Writes `write`'s text to `path`, or to standard output when `path` is "-".
// The error is one line naming the file and the system's reason.
[[nodiscard]] std::expected<void, std::string> write_output(const std::string& path,
                                                            const std::function<void(std::ostream&)>& write);

// Whether `directory` may receive tile command files: it does not exist yet,
// or it is a directory that holds nothing but tile-<n>.bin files, which a new
// run replaces. Anything else in it is refused rather than deleted; the error
// says what is in the way, such as "out holds notes.txt, which is not a tile
// command file (...)".
[[nodiscard]] std::expected<void, std::string> check_command_directory(const std::filesystem::path& directory);

// Makes `directory` hold exactly tile-<n>.bin, the 32-byte little-endian
// commands of tile n, for every tile: the files are written into a new
// directory beside it, which then takes its place. On failure the directory
// holds what it held before.
[[nodiscard]] std::expected<void, std::string> write_command_files(
    const std::filesystem::path& directory, std::span<const std::vector<tessal_compiler::EncodedTileCommand>> tiles);

}  // namespace tessalc
