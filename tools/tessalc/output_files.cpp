#include "tessalc/output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <utility>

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

// ---- The outputs in progress ----
//
// A run stages all its outputs before putting any in place, so several can be
// pending at once. Signal handlers and the terminate handler read these
// records, so they are fixed buffers, changed only with the ending signals blocked.

enum PendingKind : int { nothing_pending = 0, pending_file = 1, pending_directory = 2 };

struct Pending {
  volatile std::sig_atomic_t kind = nothing_pending;
  // A pending directory holds at most tile-0.bin to tile-<files - 1>.bin.
  volatile std::sig_atomic_t files = 0;
  char path[PATH_MAX] = {};
};

// More than the four outputs of compile (--json, --commands, --report, --trace).
constexpr std::size_t max_pending = 8;
std::array<Pending, max_pending> pending;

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

// Removes one pending output. Async-signal-safe: system calls only.
void remove_pending(Pending& output) {
  if (output.kind == pending_file) {
    ::unlink(output.path);
  } else if (output.kind == pending_directory) {
    const int directory = ::open(output.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      std::array<char, 32> name{};
      for (long tile = 0; tile < output.files; ++tile) {
        tile_file_name(tile, name);
        ::unlinkat(directory, name.data(), 0);
      }
      ::close(directory);
    }
    ::rmdir(output.path);
  }
  output.kind = nothing_pending;
}

// Removes every pending output.
void remove_pending() {
  for (Pending& output : pending) remove_pending(output);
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
    if (text.size() >= sizeof(Pending::path)) return;
    for (Pending& free : pending) {
      if (free.kind != nothing_pending) continue;
      std::memcpy(free.path, text.c_str(), text.size() + 1);
      free.files = 0;
      free.kind = kind;
      slot_ = &free;
      return;
    }
  }
  ~PendingOutput() {
    const EndingSignalsHeld held;
    if (slot_ != nullptr) remove_pending(*slot_);
  }
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Tile files 0 to files - 1 may now exist in the pending directory.
  void files_created(long files) {
    if (slot_ != nullptr) slot_->files = static_cast<std::sig_atomic_t>(files);
  }
  // The output is complete and in place: nothing to remove any more.
  void release() {
    const EndingSignalsHeld held;
    if (slot_ != nullptr) slot_->kind = nothing_pending;
    slot_ = nullptr;
  }

 private:
  Pending* slot_ = nullptr;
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
std::expected<void, std::string> write_in_place(const fs::path& path, const OutputText& write) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  int error = file.valid() ? write_through(file.get(), write) : errno;
  if (error == 0 && file.close() != 0) error = errno;
  if (error != 0) return std::unexpected("cannot write " + path.string() + ": " + reason(error));
  return {};
}

std::expected<void, std::string> write_standard_output(const OutputText& write) {
  errno = 0;
  write(std::cout);
  std::cout.flush();
  if (!std::cout) return std::unexpected("cannot write to standard output: " + reason(errno));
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

// Gives the unnamed file open as `descriptor` the name `path`, replacing a
// file left there; 0 or the errno of the failure.
int link_unnamed(int descriptor, const fs::path& path) {
  const std::string descriptor_path = "/proc/self/fd/" + std::to_string(descriptor);
  const auto link = [&] {
    return ::linkat(AT_FDCWD, descriptor_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  };
  if (link() == 0 || (errno == EEXIST && ::unlink(path.c_str()) == 0 && link() == 0)) return 0;
  return errno;
}

// Exchanges what `first` and `second` name, both of which exist; 0 or the
// errno of the failure, with both as they were.
int exchange(const fs::path& first, const fs::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No atomic exchange on this file system: three renames, undone if one fails.
  fs::path aside = second;
  aside += process_suffix(".old");
  if (::rename(second.c_str(), aside.c_str()) != 0) return errno;
  if (::rename(first.c_str(), second.c_str()) != 0) {
    const int error = errno;
    ::rename(aside.c_str(), second.c_str());
    return error;
  }
  if (::rename(aside.c_str(), first.c_str()) != 0) {
    const int error = errno;
    ::rename(second.c_str(), first.c_str());
    ::rename(aside.c_str(), second.c_str());
    return error;
  }
  return 0;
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

// The process id in "<name>.tessalc-<pid>.tmp", the name a run stages
// `name` under; nothing for any other name.
std::optional<long> staging_process(std::string_view entry, std::string_view name) {
  const std::string prefix = std::string(name) + ".tessalc-";
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) return std::nullopt;
  const std::string_view digits = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
  long process = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), process);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return process;
}

// Why the check of `target` met a directory that changed under it: another
// run is putting its own files in place. Names that run when its staging
// directory is still beside the target.
std::string written_by_another_run(const fs::path& target, const std::string& shown) {
  std::error_code error;
  const std::string name = target.filename().string();
  for (fs::directory_iterator entries(target.parent_path(), error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    const std::optional<long> process = staging_process(entries->path().filename().string(), name);
    if (!process || *process == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(*process), 0) == 0 || errno == EPERM) {
      return shown + " is being written by another run (process " + std::to_string(*process) +
             ") at the same time; run again once it has finished";
    }
  }
  return shown + " changed while it was checked: another run is writing it at the same time; run again once it "
                 "has finished";
}

// The identity of what `path` names now, or nothing when it cannot be looked at.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// Why `target` may not be replaced by a directory of tile files, if it may not.
// Another run replacing the same directory swaps it out while it is listed,
// and the old one's files vanish: that is said as such, not as a foreign file.
std::expected<void, std::string> check_replaceable(const fs::path& target, const std::string& shown) {
  std::error_code error;
  const auto before = identity(target);
  const fs::file_status status = fs::status(target, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return std::unexpected("cannot look at " + shown + ": " + error.message());
  if (!fs::is_directory(status)) return std::unexpected(shown + " is not a directory");
  std::string foreign;
  bool vanished = false;
  fs::directory_iterator entries(target, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::file_status entry = entries->symlink_status(error);
    if (error) {
      vanished = error == std::errc::no_such_file_or_directory;
      break;
    }
    const std::string name = entries->path().filename().string();
    if (!is_tile_file_name(name) || !fs::is_regular_file(entry)) {
      foreign = name;
      break;
    }
  }
  vanished = vanished || (error == std::errc::no_such_file_or_directory) || identity(target) != before;
  if (vanished) return std::unexpected(written_by_another_run(target, shown));
  if (!foreign.empty()) {
    return std::unexpected(shown + " holds " + foreign +
                           ", which is not a tile command file (only a directory of tile-<n>.bin files is replaced)");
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

std::expected<void, std::string> check_command_directory(const fs::path& directory) {
  const auto target = command_directory_target(directory);
  if (!target) return std::unexpected(target.error());
  return check_replaceable(*target, directory.string());
}

// ---- Output sets ----

struct OutputSet::Staged {
  enum class Kind : std::uint8_t { Stream, File, Directory };
  Kind kind = Kind::Stream;
  fs::path target;        // Stream: the device, or "-" for standard output
  OutputText write;       // Stream: written by commit()
  fs::path staged;        // File, Directory: the name beside the target it is staged under
  std::string failure;    // "cannot write <what>: " for an error while putting it in place
  std::optional<Descriptor> unnamed;     // File: the unnamed file, until commit() names it
  std::optional<PendingOutput> pending;  // the staged name, removed unless released
  bool replaced = false;  // commit() exchanged it with a target that existed
  bool swapped = false;   // commit() put it in place
};

OutputSet::OutputSet() = default;

// The staged entries remove their names (and close unnamed files) as they go;
// with signals held, so a signal cannot meet a half-removed set.
OutputSet::~OutputSet() {
  const EndingSignalsHeld held;
  staged_.clear();
}

std::expected<void, std::string> OutputSet::add_file(const std::string& path, OutputText write) {
  auto entry = std::make_unique<Staged>();
  entry->write = std::move(write);
  std::error_code error;
  const fs::file_status status = path == "-" ? fs::file_status{} : fs::status(path, error);
  if (fs::is_directory(status)) return std::unexpected("cannot write " + path + ": it is a directory");
  if (path == "-" || (fs::exists(status) && !fs::is_regular_file(status))) {
    entry->target = path;
    staged_.push_back(std::move(entry));
    return {};
  }
  const auto resolved = link_target(path);
  if (!resolved) return std::unexpected(resolved.error());
  Staged& file = *entry;
  file.kind = Staged::Kind::File;
  file.target = *resolved;
  file.failure = "cannot write " + file.target.string() + ": ";
  file.staged = file.target;
  file.staged += process_suffix(".tmp");
  const auto failure = [&file](int number) -> std::expected<void, std::string> {
    return std::unexpected(file.failure + reason(number));
  };

  const int unnamed = open_unnamed(file.target.has_parent_path() ? file.target.parent_path() : fs::path("."));
  if (unnamed < 0 && !unnamed_files_unsupported(errno)) return failure(errno);
  int descriptor = unnamed;
  if (unnamed >= 0) {
    file.unnamed.emplace(unnamed);
  } else {
    file.pending.emplace(pending_file, file.staged);
    descriptor = ::open(file.staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) return failure(errno);
  }
  Descriptor named(unnamed >= 0 ? -1 : descriptor);
  staged_.push_back(std::move(entry));
  if (const int written = write_through(descriptor, file.write); written != 0) return failure(written);
  file.write = nullptr;
  if (named.valid() && named.close() != 0) return failure(errno);
  return {};
}

std::expected<void, std::string> OutputSet::add_command_files(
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

  auto entry = std::make_unique<Staged>();
  Staged& staged = *entry;
  staged.kind = Staged::Kind::Directory;
  staged.target = target;
  staged.failure = "cannot write commands to " + directory.string() + ": ";
  staged.staged = target;
  staged.staged += process_suffix(".tmp");
  fs::remove_all(staged.staged, error);  // left by a killed run that had this process id
  staged.pending.emplace(pending_directory, staged.staged);
  staged_.push_back(std::move(entry));
  if (::mkdir(staged.staged.c_str(), 0777) != 0) return std::unexpected(staged.failure + reason(errno));
  if (replacing) ::chmod(staged.staged.c_str(), existing.st_mode & 07777);

  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    const std::string name = "tile-" + std::to_string(tile) + ".bin";
    staged.pending->files_created(static_cast<long>(tile) + 1);
    if (const int failed = write_tile_file(staged.staged / name, tiles[tile]); failed != 0) {
      return std::unexpected("cannot write " + (directory / name).string() + ": " + reason(failed));
    }
  }
  return {};
}

std::expected<void, std::string> OutputSet::commit() {
  // What cannot be staged goes first: nothing is in place yet if it fails.
  for (const auto& entry : staged_) {
    if (entry->kind != Staged::Kind::Stream) continue;
    const auto written =
        entry->target == "-" ? write_standard_output(entry->write) : write_in_place(entry->target, entry->write);
    if (!written) return written;
  }

  const EndingSignalsHeld held;
  for (const auto& entry : staged_) {
    if (!entry->unnamed) continue;
    entry->pending.emplace(pending_file, entry->staged);
    if (const int failed = link_unnamed(entry->unnamed->get(), entry->staged); failed != 0) {
      return std::unexpected(entry->failure + reason(failed));
    }
    // Some file systems report a failed write only when the file is closed.
    if (entry->unnamed->close() != 0) return std::unexpected(entry->failure + reason(errno));
    entry->unnamed.reset();
  }

  // Each staged output takes its target's place; the target's old content, if
  // any, then sits under the staged name until the set is complete.
  const auto undo = [this] {
    for (auto entry = staged_.rbegin(); entry != staged_.rend(); ++entry) {
      Staged& staged = **entry;
      if (!staged.swapped) continue;
      if (staged.replaced) {
        static_cast<void>(exchange(staged.staged, staged.target));
      } else {
        ::rename(staged.target.c_str(), staged.staged.c_str());
      }
      staged.swapped = false;
    }
  };
  for (const auto& entry : staged_) {
    if (entry->kind == Staged::Kind::Stream) continue;
    struct stat existing {};
    entry->replaced = ::lstat(entry->target.c_str(), &existing) == 0;
    const int failed = entry->replaced ? exchange(entry->staged, entry->target)
                                       : (::rename(entry->staged.c_str(), entry->target.c_str()) == 0 ? 0 : errno);
    if (failed != 0) {
      undo();
      return std::unexpected(entry->failure + reason(failed));
    }
    entry->swapped = true;
  }

  // Every output is in place. What the targets held before goes; a failure to
  // tidy up is no failure of the run.
  for (const auto& entry : staged_) {
    if (entry->pending) entry->pending->release();
    if (entry->replaced && entry->kind == Staged::Kind::File) ::unlink(entry->staged.c_str());
  }
  for (const auto& entry : staged_) {
    if (!entry->replaced || entry->kind != Staged::Kind::Directory) continue;
    std::error_code error;
    try {
      fs::remove_all(entry->staged, error);
    } catch (const std::bad_alloc&) {
    }
  }
  staged_.clear();
  return {};
}

std::expected<void, std::string> write_output(const std::string& path, const OutputText& write) {
  OutputSet outputs;
  if (auto staged = outputs.add_file(path, write); !staged) return staged;
  return outputs.commit();
}

}  // namespace tessalc
