#include "tessalc/output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <streambuf>
#include <string_view>
#include <system_error>

namespace tessalc {

namespace {

namespace fs = std::filesystem;

std::string reason(int error) { return error != 0 ? std::strerror(error) : "write failed"; }

// As many links as the system follows in one path lookup.
constexpr int max_symbolic_links = 40;

// The signals after which a half-written output is removed before the process ends.
constexpr std::array<int, 3> ending_signals = {SIGHUP, SIGINT, SIGTERM};
// Faults: the output is removed, then the fault is handled as it would have
// been (a core dump, or a sanitizer's report).
constexpr std::array<int, 5> fault_signals = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV};

// ---- The output in progress ----
//
// At most one output is being written at a time. Signal handlers and the
// terminate handler read this record, so it is a fixed buffer, and it is
// changed only with the ending signals blocked.

enum PendingKind : int { nothing_pending = 0, pending_file = 1, pending_directory = 2 };

struct Pending {
  volatile std::sig_atomic_t kind = nothing_pending;
  // A pending directory holds at most tile-0.bin to tile-<files - 1>.bin.
  volatile std::sig_atomic_t files = 0;
  char path[PATH_MAX] = {};
};

Pending pending;

// "tile-<n>.bin" into `name`, without allocating: signal handlers use it.
void tile_file_name(long tile, std::array<char, 32>& name) {
  std::array<char, 24> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + tile % 10);
    tile /= 10;
  } while (tile != 0 && count < digits.size());
  std::size_t at = 0;
  for (const char c : std::string_view("tile-")) name[at++] = c;
  while (count != 0) name[at++] = digits[--count];
  for (const char c : std::string_view(".bin")) name[at++] = c;
  name[at] = '\0';
}

// Removes the pending output. Async-signal-safe: system calls only.
void remove_pending() {
  if (pending.kind == pending_file) {
    ::unlink(pending.path);
  } else if (pending.kind == pending_directory) {
    const int directory = ::open(pending.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      std::array<char, 32> name{};
      for (long tile = 0; tile < pending.files; ++tile) {
        tile_file_name(tile, name);
        ::unlinkat(directory, name.data(), 0);
      }
      ::close(directory);
    }
    ::rmdir(pending.path);
  }
  pending.kind = nothing_pending;
}

// Blocks the ending signals while it lives.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : ending_signals) sigaddset(&signals, signal);
    sigprocmask(SIG_BLOCK, &signals, &previous_);
  }
  ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

// Registers an output as pending while it lives; removes it unless released.
class PendingOutput {
 public:
  PendingOutput(PendingKind kind, const fs::path& path) {
    const EndingSignalsHeld held;
    const std::string& text = path.native();
    // A longer path cannot be created either: the system call fails first.
    if (text.size() >= sizeof pending.path) return;
    std::memcpy(pending.path, text.c_str(), text.size() + 1);
    pending.files = 0;
    pending.kind = kind;
  }
  ~PendingOutput() {
    const EndingSignalsHeld held;
    remove_pending();
  }
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Tile files 0 to files - 1 may now exist in the pending directory.
  void files_created(long files) { pending.files = static_cast<std::sig_atomic_t>(files); }
  // The output is complete and in place: nothing to remove any more.
  void release() {
    const EndingSignalsHeld held;
    pending.kind = nothing_pending;
  }
};

extern "C" void remove_pending_and_end(int signal) {
  remove_pending();
  std::signal(signal, SIG_DFL);
  std::raise(signal);  // delivered with the default action once the handler returns
}

// The handlers that were in place before ours, indexed by signal number.
std::array<struct sigaction, 32> previous_fault_actions{};

extern "C" void remove_pending_and_fault(int signal) {
  remove_pending();
  // Returning re-executes the faulting instruction, or lets abort() go on,
  // under the handler that was there before.
  sigaction(signal, &previous_fault_actions[static_cast<std::size_t>(signal)], nullptr);
}

std::terminate_handler previous_terminate = nullptr;

// std::bad_alloc thrown where it cannot be caught, such as in a destructor
// that frees a tree of nodes, ends here rather than in an abort.
[[noreturn]] void end_on_terminate() {
  remove_pending();
  bool out_of_memory = false;
  if (const std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (...) {
    }
  }
  if (out_of_memory) {
    constexpr std::string_view message = "tessalc: out of memory\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(1);
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

// ---- Writing to a file descriptor ----

// Closes the descriptor it owns.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  [[nodiscard]] int get() const { return descriptor_; }
  [[nodiscard]] bool valid() const { return descriptor_ >= 0; }
  // 0, or -1 with errno set: some file systems report a failed write only here.
  int close() {
    const int closed = ::close(descriptor_);
    descriptor_ = -1;
    return closed;
  }

 private:
  int descriptor_;
};

// Writes `size` bytes, or returns the errno of the failure.
int write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// An output stream buffer over a descriptor that keeps the errno of the first failure.
class DescriptorBuffer final : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) { reset(); }

  // The errno of the first failed write; 0 while every write succeeded.
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return drain() ? 0 : -1; }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (count < static_cast<std::streamsize>(buffer_.size())) return std::streambuf::xsputn(text, count);
    if (!drain()) return 0;
    error_ = write_all(descriptor_, text, static_cast<std::size_t>(count));
    return error_ == 0 ? count : 0;
  }

 private:
  void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  bool drain() {
    if (error_ == 0) error_ = write_all(descriptor_, pbase(), static_cast<std::size_t>(pptr() - pbase()));
    reset();
    return error_ == 0;
  }

  int descriptor_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_{};
};

// Runs `write` into the descriptor; the errno of a failure, or 0.
int write_through(int descriptor, const std::function<void(std::ostream&)>& write) {
  DescriptorBuffer buffer(descriptor);
  std::ostream out(&buffer);
  write(out);
  out.flush();
  if (buffer.error() != 0) return buffer.error();
  return out ? 0 : EIO;
}

std::string process_suffix(std::string_view kind) {
  std::string suffix = ".tessalc-";
  suffix += std::to_string(::getpid());
  suffix += kind;
  return suffix;
}

// The final target of a chain of symbolic links, which keep pointing at what
// they name even when it does not exist yet: the output replaces or creates it.
std::expected<fs::path, std::string> link_target(const fs::path& requested) {
  std::error_code error;
  fs::path path = requested;
  for (int links = 0; fs::is_symlink(fs::symlink_status(path, error)); ++links) {
    if (links == max_symbolic_links) {
      return std::unexpected("cannot write " + requested.string() + ": too many levels of symbolic links");
    }
    const fs::path target = fs::read_symlink(path, error);
    if (error) return std::unexpected("cannot write " + requested.string() + ": " + error.message());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

// Writes straight into something that is not a regular file, such as a
// terminal, a pipe or /dev/null: renaming over it would replace the device.
std::expected<void, std::string> write_in_place(const fs::path& path, const std::function<void(std::ostream&)>& write) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  int error = file.valid() ? write_through(file.get(), write) : errno;
  if (error == 0 && file.close() != 0) error = errno;
  if (error != 0) return std::unexpected("cannot write " + path.string() + ": " + reason(error));
  return {};
}

// An unnamed file in `directory`, or -1 with errno set. Linking it in later
// goes through /proc/self/fd, so without /proc there is none to be had.
int open_unnamed(const fs::path& directory) {
  if (::access("/proc/self/fd", X_OK) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// Whether open_unnamed failed only because the file system has no unnamed files.
bool unnamed_files_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Writes one file whole: into an unnamed file linked in once complete, so that
// not even a killed process leaves a partial file behind, or else into a named
// sibling that an ending signal removes.
std::expected<void, std::string> write_file(const fs::path& requested,
                                            const std::function<void(std::ostream&)>& write) {
  std::error_code error;
  const fs::file_status status = fs::status(requested, error);
  if (fs::is_directory(status)) return std::unexpected("cannot write " + requested.string() + ": it is a directory");
  if (fs::exists(status) && !fs::is_regular_file(status)) return write_in_place(requested, write);
  const auto resolved = link_target(requested);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& path = *resolved;
  const auto failure = [&path](int number) -> std::expected<void, std::string> {
    return std::unexpected("cannot write " + path.string() + ": " + reason(number));
  };

  fs::path temporary = path;
  temporary += process_suffix(".tmp");
  const int unnamed_file = open_unnamed(path.has_parent_path() ? path.parent_path() : fs::path("."));
  const bool unnamed = unnamed_file >= 0;
  if (!unnamed && !unnamed_files_unsupported(errno)) return failure(errno);

  PendingOutput output(pending_file, temporary);
  Descriptor file(unnamed ? unnamed_file : ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return failure(errno);
  if (const int written = write_through(file.get(), write); written != 0) return failure(written);
  if (unnamed) {
    // Named only for the moment between the link and the rename over the target.
    const std::string descriptor_path = "/proc/self/fd/" + std::to_string(file.get());
    const auto link = [&] {
      return ::linkat(AT_FDCWD, descriptor_path.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
    };
    if (link() != 0 && (errno != EEXIST || ::unlink(temporary.c_str()) != 0 || link() != 0)) return failure(errno);
  }
  if (file.close() != 0) return failure(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failure(errno);
  output.release();
  return {};
}

// ---- Command directories ----

// tile-<n>.bin with n written in canonical decimal.
bool is_tile_file_name(std::string_view name) {
  if (!name.starts_with("tile-") || !name.ends_with(".bin")) return false;
  const std::string_view number = name.substr(5, name.size() - 9);
  return !number.empty() && number.size() <= 5 && (number == "0" || number.front() != '0') &&
         number.find_first_not_of("0123456789") == std::string_view::npos;
}

// The directory to replace: absolute, without a trailing separator, at the end
// of any chain of symbolic links.
std::expected<fs::path, std::string> command_directory_target(const fs::path& directory) {
  std::error_code error;
  fs::path path = fs::absolute(directory, error).lexically_normal();
  if (error) return std::unexpected("cannot write commands to " + directory.string() + ": " + error.message());
  if (!path.has_filename()) path = path.parent_path();
  if (path == path.root_path()) {
    return std::unexpected("cannot write commands to " + directory.string() + ": give a directory of their own");
  }
  return link_target(path);
}

// Why `target` may not be replaced by a directory of tile files, if it may not.
std::expected<void, std::string> check_replaceable(const fs::path& target, const std::string& shown) {
  std::error_code error;
  const fs::file_status status = fs::status(target, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return std::unexpected("cannot look at " + shown + ": " + error.message());
  if (!fs::is_directory(status)) return std::unexpected(shown + " is not a directory");
  fs::directory_iterator entries(target, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (!is_tile_file_name(name) || !fs::is_regular_file(entries->symlink_status(error))) {
      return std::unexpected(shown + " holds " + name +
                             ", which is not a tile command file (only a directory of tile-<n>.bin files is replaced)");
    }
  }
  if (error) return std::unexpected("cannot read directory " + shown + ": " + error.message());
  return {};
}

int write_tile_file(const fs::path& path, std::span<const tessal_compiler::EncodedTileCommand> commands) {
  std::string bytes;
  bytes.reserve(commands.size() * 32);
  for (const tessal_compiler::EncodedTileCommand& command : commands) {
    const auto encoded = command.to_le_bytes();
    bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid()) return errno;
  if (const int error = write_all(file.get(), bytes.data(), bytes.size()); error != 0) return error;
  return file.close() == 0 ? 0 : errno;
}

// Puts `fresh` in the place of `target`; afterwards `fresh` names what the
// target held, if anything. The ending signals are held by the caller.
int swap_in(const fs::path& fresh, const fs::path& target, bool replacing) {
  if (!replacing) return ::rename(fresh.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No atomic exchange on this file system: two renames, undone if the second fails.
  fs::path old = target;
  old += process_suffix(".old");
  if (::rename(target.c_str(), old.c_str()) != 0) return errno;
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::rename(old.c_str(), target.c_str());
    return error;
  }
  return ::rename(old.c_str(), fresh.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void prepare_outputs() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != descriptor) {
      ::dup2(null, descriptor);
      ::close(null);
    }
  }

  struct sigaction action {};
  action.sa_handler = remove_pending_and_end;
  sigemptyset(&action.sa_mask);
  for (const int signal : ending_signals) sigaddset(&action.sa_mask, signal);
  for (const int signal : ending_signals) {
    struct sigaction previous {};
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  struct sigaction fault {};
  fault.sa_handler = remove_pending_and_fault;
  sigemptyset(&fault.sa_mask);
  for (const int signal : fault_signals) {
    sigaction(signal, &fault, &previous_fault_actions[static_cast<std::size_t>(signal)]);
  }
  // A file past the size limit is a failed write, reported like any other.
  std::signal(SIGXFSZ, SIG_IGN);

  previous_terminate = std::set_terminate(end_on_terminate);
}

int finish_outputs(int status) {
  errno = 0;
  std::cout.flush();
  int error = errno;
  const bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (error == 0) error = errno;
  if (!failed || status != 0) return status;
  std::cerr << "tessalc: cannot write to standard output: " << reason(error) << '\n';
  return 2;
}

std::expected<void, std::string> write_output(const std::string& path,
                                              const std::function<void(std::ostream&)>& write) {
  if (path != "-") return write_file(path, write);
  errno = 0;
  write(std::cout);
  std::cout.flush();
  if (!std::cout) return std::unexpected("cannot write to standard output: " + reason(errno));
  return {};
}

std::expected<void, std::string> check_command_directory(const fs::path& directory) {
  const auto target = command_directory_target(directory);
  if (!target) return std::unexpected(target.error());
  return check_replaceable(*target, directory.string());
}

std::expected<void, std::string> write_command_files(
    const fs::path& directory, std::span<const std::vector<tessal_compiler::EncodedTileCommand>> tiles) {
  const auto resolved = command_directory_target(directory);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
  if (auto replaceable = check_replaceable(target, directory.string()); !replaceable) {
    return std::unexpected("cannot write commands: " + replaceable.error());
  }

  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return std::unexpected("cannot create directory " + target.parent_path().string() + ": " + error.message());
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;

  fs::path fresh = target;
  fresh += process_suffix(".tmp");
  fs::remove_all(fresh, error);  // left by a killed run that had this process id
  PendingOutput output(pending_directory, fresh);
  if (::mkdir(fresh.c_str(), 0777) != 0) {
    return std::unexpected("cannot write commands to " + directory.string() + ": " + reason(errno));
  }
  if (replacing) ::chmod(fresh.c_str(), existing.st_mode & 07777);

  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    const std::string name = "tile-" + std::to_string(tile) + ".bin";
    output.files_created(static_cast<long>(tile) + 1);
    if (const int failed = write_tile_file(fresh / name, tiles[tile]); failed != 0) {
      return std::unexpected("cannot write " + (directory / name).string() + ": " + reason(failed));
    }
  }

  const EndingSignalsHeld held;
  if (const int failed = swap_in(fresh, target, replacing); failed != 0) {
    return std::unexpected("cannot write commands to " + directory.string() + ": " + reason(failed));
  }
  output.release();
  // What the directory held before. The new files are in place whatever
  // happens here, so a failure to tidy up is no failure of the run.
  try {
    fs::remove_all(fresh, error);
  } catch (const std::bad_alloc&) {
  }
  return {};
}

}  // namespace tessalc
