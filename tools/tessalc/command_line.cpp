/*
 * Command-line support for tessalc: CLI11 validators check number text, non-empty text and output
 * paths while options are parsed, and helpers add the encoder, window and output option groups.
 * After parsing, the check functions test the tile count, the memory windows, the encoder
 * dimensions, standard-output use and whether files collide, each returning a Checked value whose
 * UsageError report_usage prints. output_files gathers the named outputs, and check_distinct_files
 * compares them with the inputs by device and inode, or by resolved path when a file does not
 * exist yet. read_file loads one input whole, capped at the compiler's input limit.
 */
#include "tessalc/command_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <charconv>
#include <iterator>
#include <string_view>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "tessal_compiler/limits.hpp"
#include "tessal_json/printable.hpp"
#include "tessalc/output_files.hpp"


namespace tessalc {

namespace fs = std::filesystem;
namespace tc = tessal_compiler;

namespace {

// Shared by every validator here, so an empty value gets the same message whichever option it came
// from.
constexpr const char* empty_value = "an empty value is not allowed";

std::string errno_text(int error) { return std::strerror(error); }

// The value of decimal text or of hexadecimal text after "0x", or why the text is no such number.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::uint64_t maximum) {
  // The text is quoted as given, prefix included, so a message names exactly what the user typed.
  const std::string shown = "'" + std::string(text) + "'";
  int base = 10;
  std::string_view digits = text;
  // Only a leading "0x" or "0X" switches to base 16; "0x1F" leaves digits "1F" and yields 31,
  // while "1F" alone fails in base 10.
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  // from_chars stops at the first character it cannot use, so trailing junk shows up as `end`
  // short of the text's end rather than as an error code.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars takes no sign for unsigned types; a sign that slipped through is refused all the same.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+' || end != digits.data() + digits.size() ||
      error == std::errc::invalid_argument) {
    return std::unexpected(shown + " is not a number (decimal or 0x hexadecimal)");
  }
  // The range test comes after the syntax test, so "12ab" is reported as not a number rather than
  // as too large.
  if (error == std::errc::result_out_of_range || value > maximum) {
    return std::unexpected(shown + " is out of range (at most " + std::to_string(maximum) + ")");
  }
  return value;
}

// The directory a new entry at `path` would be made in.
fs::path parent_directory(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name such as "out.json" has an empty parent, which stands for the current
  // directory.
  return parent.empty() ? fs::path(".") : parent;
}

// Why no entry can be made in `directory`, or nothing when one can.
std::string unwritable_directory(const fs::path& directory) {
  std::error_code error;
  // The error_code form keeps a failing lookup from throwing; the status then reads as not found,
  // which the next test reports as ENOENT.
  const fs::file_status status = fs::status(directory, error);
  if (!fs::exists(status)) return errno_text(ENOENT);
  if (!fs::is_directory(status)) return errno_text(ENOTDIR);
  // Creating an entry needs both write and search permission on the directory, hence W_OK together
  // with X_OK.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return errno_text(errno);
  return {};
}

std::string check_output_file(const std::string& path) {
  if (path.empty()) return empty_value;
  // "-" means standard output, which needs no checks on the file system.
  if (path == "-") return {};
  std::error_code error;
  // fs::status follows symbolic links, so a link to a live file is judged by that file.
  const fs::file_status status = fs::status(path, error);
  if (fs::is_directory(status)) return "cannot write " + path + ": it is a directory";
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    // A device or a pipe is written in place.
    if (::access(path.c_str(), W_OK) != 0) return "cannot write " + path + ": " + errno_text(errno);
    return {};
  }
  // A dangling symbolic link is written at its target, whose directory the
  // writer finds by following the chain.
  if (fs::is_symlink(fs::symlink_status(path, error))) return {};
  if (const std::string reason = unwritable_directory(parent_directory(path)); !reason.empty()) {
    return "cannot write " + path + ": " + reason;
  }
  return {};
}

std::string check_output_directory(const std::string& path) {
  if (path.empty()) return empty_value;
  // --commands writes several files, so "-" cannot stand for it.
  if (path == "-") return "give a directory; tile commands are not written to standard output";
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return path + " is not a directory";
    if (::access(path.c_str(), W_OK | X_OK) != 0) return "cannot write into " + path + ": " + errno_text(errno);
    // An existing directory must also pass check_command_directory, whose message is returned as
    // it is.
    if (auto replaceable = check_command_directory(path); !replaceable) return replaceable.error();
    return {};
  }
  // Missing directories are created: the nearest one that exists must take them.
  fs::path existing = parent_directory(path);
  // Walks up from the parent until something exists, or the walk reaches "." or a path with no
  // relative part, the root. For "out/a/b" with nothing yet made, the walk goes "out/a", "out",
  // "." and checks that "." can take a new entry.
  while (!fs::exists(fs::status(existing, error)) && existing.has_relative_path() && existing != ".") {
    existing = parent_directory(existing);
  }
  if (const std::string reason = unwritable_directory(existing); !reason.empty()) {
    return "cannot create directory " + path + ": " + reason;
  }
  return {};
}

}  // namespace

// Every error line starts with "tessalc: ", and the message is passed through
// tessal_json::printable before it reaches standard error.
void print_error(std::string_view message) { std::cerr << "tessalc: " << tessal_json::printable(message) << '\n'; }

// Returns the usage exit status, so a caller can end a command with `return report_usage(error)`.
int report_usage(const UsageError& error) {
  print_error(error.message);
  return exit_usage;
}

// A CLI11 validator that accepts decimal or 0x hexadecimal text from `minimum` to `maximum`; the
// upper bound is tested in parse_number, the lower one here.
CLI::Validator number_text(std::uint64_t minimum, std::uint64_t maximum) {
  return CLI::Validator(
      [minimum, maximum](std::string& text) -> std::string {
        if (text.empty()) return empty_value;
        const auto value = parse_number(text, maximum);
        if (!value) return value.error();
        if (*value < minimum) return "'" + text + "' is out of range (at least " + std::to_string(minimum) + ")";
        // The accepted text is rewritten in decimal, so "0x10" reaches the option's target as "16"
        // and CLI11's own conversion never sees the prefix.
        text = std::to_string(*value);
        return {};
      },
      "");
}

CLI::Validator non_empty() {
  // An empty message from a CLI11 validator means the value is accepted.
  return CLI::Validator([](const std::string& text) -> std::string { return text.empty() ? empty_value : ""; }, "");
}

CLI::Validator output_file() { return CLI::Validator(check_output_file, ""); }

CLI::Validator output_directory() { return CLI::Validator(check_output_directory, ""); }

// Every option added this way refuses an empty value such as --name "".
CLI::Option* add_text_option(CLI::App& command, const std::string& name, std::string& target,
                             const std::string& help, const std::string& type_name) {
  return command.add_option(name, target, help)->type_name(type_name)->check(non_empty());
}

std::string hex_text(std::uint64_t value) {
  // Sixteen hex digits are enough for any 64-bit value, so 24 characters always leave room and
  // `error` is not checked.
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value, 16);
  return "0x" + std::string(digits, end);
}

// Returns the four created options in the order they were added.
std::vector<CLI::Option*> add_encoder_options(CLI::App& command, tc::EncoderConfig& config) {
  return {
      add_number_option(command, "--sequence", config.sequence, "token rows"),
      add_number_option(command, "--hidden", config.hidden, "model width"),
      add_number_option(command, "--heads", config.heads,
                        "attention heads; compile --encoder needs them to divide --hidden (its graph "
                        "splits no heads)"),
      add_number_option(command, "--feed-forward", config.feed_forward, "feed-forward width"),
  };
}

// The four output options are all added, but only the --report option is handed back to the
// caller.
CLI::Option* add_output_options(CLI::App& command, OutputPaths& paths) {
  command.add_option("--json", paths.json, "write the whole result as one JSON document to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(output_file());
  command.add_option("--commands", paths.commands, "write tile-<n>.bin, each tile's 32-byte commands, into DIR")
      ->type_name("DIR")
      ->check(output_directory());
  CLI::Option* report =
      command.add_option("--report", paths.report, "write a self-contained HTML report of the run to FILE")
          ->type_name("FILE")
          ->check(output_file());
  command
      .add_option("--trace", paths.trace,
                  "write trace-event JSON (chrome://tracing, Perfetto) to FILE: the stages in wall time, the "
                  "program's phases and exchange slots in cycles")
      ->type_name("FILE")
      ->check(output_file());
  return report;
}

// --commands takes no part here because its validator already refuses "-".
Checked<void> check_standard_output(const OutputPaths& paths) {
  std::vector<std::string> to_standard_output;
  for (const auto& [option, path] : {std::pair{"--json", &paths.json}, std::pair{"--report", &paths.report},
                                     std::pair{"--trace", &paths.trace}}) {
    if (*path == "-") to_standard_output.push_back(option);
  }
  // One option on standard output is fine; when two or more name "-", the first two in the order
  // --json, --report, --trace are named in the message.
  if (to_standard_output.size() < 2) return {};
  return std::unexpected(UsageError{to_standard_output[0] + " and " + to_standard_output[1] +
                                    " cannot both write to standard output"});
}

namespace {

// What a path names, for telling whether two paths name one file.
struct FileKey {
  // When the file does not exist, device and inode stay zero and only `path` is compared.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  fs::path path;  // absolute, normalised, with the links that exist followed

  [[nodiscard]] bool same_as(const FileKey& other) const {
    // An existing file never matches one that does not exist, even when their paths are equal.
    if (exists != other.exists) return false;
    return exists ? device == other.device && inode == other.inode : path == other.path;
  }
};

// The end of a chain of symbolic links, which a writer follows even when it
// dangles; the path itself when it is no link.
fs::path follow_links(fs::path path) {
  std::error_code error;
  // As many links as the system follows in one path lookup.
  for (int links = 0; links < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++links) {
    const fs::path target = fs::read_symlink(path, error);
    if (error) break;
    // A relative link target is resolved against the directory holding the link, not the current
    // directory.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

// Nothing for standard output and for character devices, which many outputs
// may share (/dev/null, a terminal).
std::optional<FileKey> file_key(const fs::path& given) {
  if (given.empty() || given == "-") return std::nullopt;
  std::error_code error;
  FileKey key;
  // The path is made absolute before links are followed, so every relative target is joined to an
  // absolute parent; weakly_canonical then resolves what exists and keeps the rest as written.
  key.path = fs::weakly_canonical(fs::absolute(follow_links(fs::absolute(given, error)), error), error);
  // If any step failed, a purely lexical form of the absolute path is used instead.
  if (error) key.path = fs::absolute(given, error).lexically_normal();
  // Drops a trailing separator, so "dir/" and "dir" give one key; the root itself is kept.
  if (!key.path.has_filename() && key.path != key.path.root_path()) key.path = key.path.parent_path();  // "dir/"
  struct stat info {};
  // ::stat follows links, so two links to one existing file share a device and inode and compare
  // equal.
  if (::stat(given.c_str(), &info) == 0) {
    if (S_ISCHR(info.st_mode)) return std::nullopt;
    key.exists = true;
    key.device = info.st_dev;
    key.inode = info.st_ino;
  }
  return key;
}

std::string shown(const NamedFile& file) { return file.role + " " + file.path; }

}  // namespace

// Only options that were given, meaning their path is not empty, are listed; --commands goes to
// `commands`, which is cleared first so an earlier value cannot linger.
std::vector<NamedFile> output_files(const OutputPaths& paths, std::optional<NamedFile>& commands) {
  std::vector<NamedFile> files;
  for (const auto& [option, path] : {std::pair{"--json", &paths.json}, std::pair{"--report", &paths.report},
                                     std::pair{"--trace", &paths.trace}}) {
    if (!path->empty()) files.push_back({option, *path});
  }
  commands.reset();
  if (!paths.commands.empty()) commands = NamedFile{"--commands", paths.commands};
  return files;
}

Checked<void> check_distinct_files(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                                   const std::optional<NamedFile>& commands) {
  // Each file keeps a pointer back to its NamedFile, so an error can quote its role and path; the
  // pointers stay valid because the vectors passed in are not changed here.
  struct Keyed {
    const NamedFile* file;
    std::optional<FileKey> key;
  };
  const auto keyed = [](const std::vector<NamedFile>& files) {
    std::vector<Keyed> list;
    for (const NamedFile& file : files) list.push_back({&file, file_key(file.path)});
    return list;
  };
  std::vector<Keyed> written = keyed(outputs);
  // The commands entry is added last, and the directory check below relies on finding it at
  // written.back().
  if (commands) written.push_back({&*commands, file_key(commands->path)});
  const std::vector<Keyed> read = keyed(inputs);

  const auto same = [](const Keyed& output, const Keyed& other) -> Checked<void> {
    // A missing key, standard output or a character device, never clashes with anything.
    if (!output.key || !other.key || !output.key->same_as(*other.key)) return {};
    return std::unexpected(UsageError{shown(*output.file) + " is the same file as " + shown(*other.file)});
  };
  // Each output is compared with every input and with every earlier output, so each pair is tested
  // once and the first clash is reported.
  for (std::size_t index = 0; index < written.size(); ++index) {
    for (const Keyed& input : read) {
      if (auto distinct = same(written[index], input); !distinct) return distinct;
    }
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (auto distinct = same(written[index], written[earlier]); !distinct) return distinct;
    }
  }

  // The commands directory is replaced whole, with whatever else is in it.
  if (!commands || !written.back().key) return {};
  const FileKey& directory = *written.back().key;
  for (const std::vector<Keyed>* files : {&read, static_cast<const std::vector<Keyed>*>(&written)}) {
    for (const Keyed& file : *files) {
      if (file.file == &*commands || !file.key) continue;
      // Only a file whose resolved parent is the commands directory itself is refused; its parent
      // is keyed like any other path so links and "." forms compare equal.
      const std::optional<FileKey> parent = file_key(file.key->path.parent_path());
      if (parent && parent->same_as(directory)) {
        return std::unexpected(UsageError{shown(*file.file) + " is inside the --commands directory " +
                                          commands->path + ", which is replaced whole"});
      }
    }
  }
  return {};
}

std::vector<CLI::Option*> add_window_options(CLI::App& command, tc::CompilerOptions& options,
                                             const std::string& what) {
  // The text in `what` is appended to each help string, and each default is shown in hexadecimal
  // rather than decimal.
  return {
      add_number_option(command, "--exchange-base", options.exchange_base, "staging window start" + what)
          ->default_str(hex_text(options.exchange_base)),
      add_number_option(command, "--exchange-limit", options.exchange_limit, "staging window end" + what)
          ->default_str(hex_text(options.exchange_limit)),
      add_number_option(command, "--data-base", options.data_base, "home window start" + what)
          ->default_str(hex_text(options.data_base)),
      add_number_option(command, "--data-limit", options.data_limit,
                        "home window end" + what + "; at most " + hex_text(tc::tile_sram_end) +
                            ", the end of a tile's SRAM")
          ->default_str(hex_text(options.data_limit)),
  };
}

// Zero tiles and any count above the board's tile count are refused; the message repeats the
// option as given.
Checked<void> check_tile_count(std::uint16_t tile_count) {
  const std::string given = "--tiles " + std::to_string(tile_count);
  if (tile_count == 0) return std::unexpected(UsageError{given + ": give at least 1 tile"});
  if (tile_count > tc::board_tile_count) {
    return std::unexpected(UsageError{given + ": the board has " + std::to_string(tc::board_tile_count) + " tiles"});
  }
  return {};
}

Checked<void> check_windows(const tc::CompilerOptions& options) {
  // Each option is quoted in hexadecimal in messages, the same form as its default in the help.
  const auto option = [](const char* name, std::uint32_t value) { return std::string(name) + ' ' + hex_text(value); };
  const std::string exchange_base = option("--exchange-base", options.exchange_base);
  const std::string exchange_limit = option("--exchange-limit", options.exchange_limit);
  const std::string data_base = option("--data-base", options.data_base);
  const std::string data_limit = option("--data-limit", options.data_limit);
  const auto refuse = [](const std::string& what) { return std::unexpected(UsageError{what}); };
  if (options.exchange_base < tc::staging_window_base) {
    return refuse(exchange_base + ": the staging window starts at " + hex_text(tc::staging_window_base) +
                  " or above (where the exchange receives)");
  }
  if (options.exchange_limit > tc::staging_window_limit) {
    return refuse(exchange_limit + ": the staging window ends at " + hex_text(tc::staging_window_limit) +
                  " or below (the reach of an exchange receive)");
  }
  // The limits act as ends past the window, so a window needs base below limit; a base equal to
  // its limit is refused as empty.
  if (options.exchange_base >= options.exchange_limit) {
    return refuse(exchange_base + " " + exchange_limit + ": the staging window must end after it starts");
  }
  if (options.data_base >= options.data_limit) {
    return refuse(data_base + " " + data_limit + ": the home window must end after it starts");
  }
  // data_base may equal exchange_limit, so the two windows may touch; exchange 0x1000 to 0x2000
  // with data_base 0x1800 is refused as overlapping.
  if (options.data_base < options.exchange_limit) {
    return refuse(exchange_limit + " " + data_base + ": the windows overlap; the home window starts at or above " +
                  "the staging window's end");
  }
  if (options.data_limit > tc::tile_sram_end) {
    return refuse(data_limit + ": past the end of a tile's SRAM at " + hex_text(tc::tile_sram_end));
  }
  return {};
}

Checked<void> check_encoder_config(const tc::EncoderConfig& config) {
  struct Dimension {
    const char* option;
    std::uint64_t value;
    const char* least;
  };
  for (const Dimension& dimension : {Dimension{"--sequence", config.sequence, "1 token row"},
                                     Dimension{"--hidden", config.hidden, "a width of 1"},
                                     Dimension{"--heads", config.heads, "1 head"},
                                     Dimension{"--feed-forward", config.feed_forward, "a width of 1"}}) {
    // Zero values are refused before the division test, so the modulo below never divides by zero
    // heads.
    if (dimension.value == 0) {
      return std::unexpected(
          UsageError{std::string(dimension.option) + " 0: the encoder needs at least " + dimension.least});
    }
  }
  // With hidden 768 and heads 12 the remainder is 0 and the config passes; heads 10 leaves 8 and
  // is refused.
  if (config.hidden % config.heads != 0) {
    return std::unexpected(UsageError{"--heads " + std::to_string(config.heads) + " does not divide --hidden " +
                                      std::to_string(config.hidden)});
  }
  return {};
}

namespace {

constexpr std::size_t max_input_bytes = tc::max_input_bytes;
constexpr std::string_view max_input_text = tc::max_input_text;

// Room for `size` bytes of input taken from the heap rather than mapped on
// its own, as glibc maps any large block: once the input is read and freed,
// its pages then serve what the command allocates next instead of going back
// to the kernel and being faulted in again (6,300 page faults fewer for
// tessalc lower of a 67 MB dump).
void reserve_from_heap(std::string& text, std::size_t size) {
#if defined(__GLIBC__)
  constexpr int default_mmap_max = 65536;
  struct MappingAllowedAgain {
    // The destructor puts the mapping limit back even if reserve throws.
    ~MappingAllowedAgain() { mallopt(M_MMAP_MAX, default_mmap_max); }
  } restore;
  // A limit of zero mappings makes malloc serve even a large block from the heap.
  mallopt(M_MMAP_MAX, 0);
#endif
  text.reserve(size);
}

}  // namespace

Checked<std::string> read_file(const std::string& path) {
  const auto too_large = [&path] {
    return std::unexpected(UsageError{"cannot read " + path + ": it holds more than " + std::string(max_input_text)});
  };
  const auto failed = [&path](int error) {
    return std::unexpected(UsageError{"cannot read " + path + ": " + errno_text(error)});
  };
  // O_CLOEXEC keeps the descriptor from leaking into any child process started later.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return failed(errno);
  struct Closer {
    int descriptor;
    // The descriptor is closed on every return below, error or not.
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};

  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return failed(errno);
  if (S_ISDIR(info.st_mode)) return std::unexpected(UsageError{"cannot read " + path + ": it is a directory"});
  // The size cap is tested before anything is read; a pipe or device has no useful size and is
  // capped only as its pieces arrive.
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > max_input_bytes) return too_large();
  // A regular file is read in one sized read, into storage not filled first;
  // whatever follows (a file that grew, a pipe, a device) in pieces until it ends.
  std::string text;
  int read_error = 0;
  if (S_ISREG(info.st_mode)) reserve_from_heap(text, static_cast<std::size_t>(info.st_size));
  // The string is sized to the file and filled directly; the lambda's return value becomes the
  // final size, so a file that shrank after fstat leaves no stale bytes.
  text.resize_and_overwrite(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0,
                            [&](char* data, std::size_t size) {
                              std::size_t filled = 0;
                              while (filled < size) {
                                const ::ssize_t count = ::read(descriptor, data + filled, size - filled);
                                // A read interrupted by a signal is retried; any other failure is
                                // kept in read_error, and end of file ends the loop early.
                                if (count < 0 && errno == EINTR) continue;
                                if (count < 0) read_error = errno;
                                if (count <= 0) break;
                                filled += static_cast<std::size_t>(count);
                              }
                              return filled;
                            });
  if (read_error != 0) return failed(read_error);
  // For a regular file this loop usually gets end of file at once; for a pipe or device it does
  // all the reading.
  char piece[65536];
  for (;;) {
    const ::ssize_t count = ::read(descriptor, piece, sizeof piece);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return failed(errno);
    if (count == 0) break;
    // Written as a subtraction so the sum cannot overflow; text.size() never exceeds
    // max_input_bytes here, because the regular-file size was capped above.
    if (static_cast<std::size_t>(count) > max_input_bytes - text.size()) return too_large();
    text.append(piece, static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace tessalc
