#pragma once

// Output files appear whole or not at all, and the outputs of one run all
// together or none of them. A file is written into an unnamed temporary file
// in its directory (or, where the file system has none, a temporary sibling)
// and linked into place once every output is complete; a commands directory is
// written as a new sibling directory and swapped in at the same time. An
// interrupted run (SIGHUP, SIGINT, SIGTERM) removes what it had half written;
// even a killed one leaves no half-written file under the target's name.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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

// What a writer callback puts into an output.
using OutputText = std::function<void(std::ostream&)>;

// The outputs of one run, put in place all together or not at all. Each file
// is written into an unnamed temporary file beside its target (or a named
// sibling where the file system has none) and each commands directory into a
// new directory beside it; commit() then swaps them all in, and undoes the
// swaps made so far if one fails. Whatever was staged and not put in place is
// removed when the set is destroyed, and by an ending signal.
//
// Standard output ("-") and what is no regular file (a terminal, a pipe,
// /dev/null) cannot be staged: they are written by commit(), before any file
// is put in place, so `write` and what it reads must live until then.
class OutputSet {
 public:
  OutputSet();
  ~OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Stages `write`'s text for `path`. The error is one line naming the file
  // and the system's reason.
  [[nodiscard]] std::expected<void, std::string> add_file(const std::string& path, OutputText write);

  // Stages `directory` to hold exactly tile-<n>.bin, the 32-byte little-endian
  // commands of tile n, for every tile. The directory must pass
  // check_command_directory.
  [[nodiscard]] std::expected<void, std::string> add_command_files(
      const std::filesystem::path& directory, std::span<const std::vector<tessal_compiler::EncodedTileCommand>> tiles);

  // Puts every staged output in place, or leaves every target as it was.
  [[nodiscard]] std::expected<void, std::string> commit();

  struct Staged;

 private:
  std::vector<std::unique_ptr<Staged>> staged_;
};

// One output written whole, as a set of one; "-" is standard output.
[[nodiscard]] std::expected<void, std::string> write_output(const std::string& path, const OutputText& write);

// Whether `directory` may receive tile command files: it does not exist yet,
// or it is a directory that holds nothing but tile-<n>.bin files, which a new
// run replaces. Anything else in it is refused rather than deleted; the error
// says what is in the way, such as "out holds notes.txt, which is not a tile
// command file (...)", or that another run is writing it at the same time.
[[nodiscard]] std::expected<void, std::string> check_command_directory(const std::filesystem::path& directory);

}  // namespace tessalc
