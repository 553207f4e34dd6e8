// Preloaded (LD_PRELOAD) into a child process by the tests, to make the
// system fail where a test needs it. Descriptors 0 to 2 are never affected.
//
//   TESSAL_FAIL_WRITES_AFTER=N
//       after N writes to files have succeeded, every further one fails with
//       ENOSPC, as on a full disk
//   TESSAL_FAIL_ALLOCATION_AFTER_WRITE=K
//       the K-th allocation after the first write to a file fails, once, as
//       when memory runs out part-way through writing an output
//   TESSAL_VANISH_WHILE_LISTING=1
//       every tile-<n>.bin that a directory listing meets is removed as it is
//       listed, and listed without its type, as when another run removes an
//       old commands directory while this one reads it

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

long long writes_allowed = -1;         // -1: writes never fail
long long allocation_after_write = 0;  // 0: allocations never fail
long long allocation_countdown = 0;    // counts down once armed
bool written = false;
bool vanish_while_listing = false;

long long setting(const char* name, long long otherwise) {
  const char* value = std::getenv(name);
  return value == nullptr ? otherwise : std::atoll(value);
}

__attribute__((constructor)) void read_settings() {
  writes_allowed = setting("TESSAL_FAIL_WRITES_AFTER", -1);
  allocation_after_write = setting("TESSAL_FAIL_ALLOCATION_AFTER_WRITE", 0);
  vanish_while_listing = setting("TESSAL_VANISH_WHILE_LISTING", 0) != 0;
}

// Counts one write to a file; true when it must fail.
bool write_fails(int descriptor) {
  if (descriptor <= 2) return false;
  if (!written) {
    written = true;
    allocation_countdown = allocation_after_write;
  }
  if (writes_allowed < 0) return false;
  if (writes_allowed == 0) {
    errno = ENOSPC;
    return true;
  }
  --writes_allowed;
  return false;
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (allocation_countdown > 0 && --allocation_countdown == 0) return nullptr;
  return __libc_malloc(size);
}

extern "C" ssize_t write(int descriptor, const void* data, std::size_t size) {
  using Write = ssize_t (*)(int, const void*, std::size_t);
  static const Write real = next<Write>("write");
  if (write_fails(descriptor)) return -1;
  return real(descriptor, data, size);
}

extern "C" ssize_t writev(int descriptor, const struct iovec* vectors, int count) {
  using Writev = ssize_t (*)(int, const struct iovec*, int);
  static const Writev real = next<Writev>("writev");
  if (write_fails(descriptor)) return -1;
  return real(descriptor, vectors, count);
}

namespace {

template <class Entry>
Entry* vanishing(DIR* directory, Entry* entry) {
  if (!vanish_while_listing || entry == nullptr) return entry;
  const std::size_t length = std::strlen(entry->d_name);
  if (std::strncmp(entry->d_name, "tile-", 5) != 0 || length < 9 ||
      std::strcmp(entry->d_name + length - 4, ".bin") != 0) {
    return entry;
  }
  unlinkat(dirfd(directory), entry->d_name, 0);
  entry->d_type = DT_UNKNOWN;
  return entry;
}

}  // namespace

extern "C" struct dirent* readdir(DIR* directory) {
  using Readdir = struct dirent* (*)(DIR*);
  static const Readdir real = next<Readdir>("readdir");
  return vanishing(directory, real(directory));
}

extern "C" struct dirent64* readdir64(DIR* directory) {
  using Readdir = struct dirent64* (*)(DIR*);
  static const Readdir real = next<Readdir>("readdir64");
  return vanishing(directory, real(directory));
}
