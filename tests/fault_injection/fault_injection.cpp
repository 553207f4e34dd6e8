// Preloaded (LD_PRELOAD) into a child process by the tests, to make the
// system fail where a test needs it. Descriptors 0 to 2 are never affected.
//
//   TESSAL_FAIL_WRITES_AFTER=N
//       after N writes to files have succeeded, every further one fails with
//       ENOSPC, as on a full disk
//   TESSAL_FAIL_ALLOCATION_AFTER_WRITE=K
//       the K-th allocation after the first write to a file fails, once, as
//       when memory runs out part-way through writing an output

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

long long writes_allowed = -1;         // -1: writes never fail
long long allocation_after_write = 0;  // 0: allocations never fail
long long allocation_countdown = 0;    // counts down once armed
bool written = false;

long long setting(const char* name, long long otherwise) {
  const char* value = std::getenv(name);
  return value == nullptr ? otherwise : std::atoll(value);
}

__attribute__((constructor)) void read_settings() {
  writes_allowed = setting("TESSAL_FAIL_WRITES_AFTER", -1);
  allocation_after_write = setting("TESSAL_FAIL_ALLOCATION_AFTER_WRITE", 0);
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
