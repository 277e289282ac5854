#include "Emulator/Smm/MemoryAccess.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Emulator/Common/SelfMemory.h"

namespace emu {

namespace {

constexpr uint64_t kPage = 4096;

// Where a sandbox forbids process_vm_writev: the kernel checks the
// destination of a read() from a pipe and fails it with EFAULT. Whatever a
// failed piece left in the pipe is drained, so the next call starts empty.
bool WriteThroughPipe(uint64_t address, const void *in, size_t length) {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;  // no safe way to write: every write fails
  }
  size_t done = 0;
  while (done < length) {
    const uint64_t at = address + done;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, kPage - at % kPage));
    if (write(fds[1], static_cast<const char *>(in) + done, piece) != static_cast<ssize_t>(piece)) {
      return false;
    }
    const ssize_t n = read(fds[0], reinterpret_cast<void *>(at), piece);
    if (n != static_cast<ssize_t>(piece)) {
      char drain[kPage];
      while (read(fds[0], drain, sizeof(drain)) > 0) {
      }
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

bool SelfMemoryAccess::Read(uint64_t address, void *out, size_t length) {
  return ReadSelfMemory(address, out, length) == length;
}

bool SelfMemoryAccess::Write(uint64_t address, const void *in, size_t length) {
  static bool use_pipe = false;
  if (use_pipe) {
    return WriteThroughPipe(address, in, length);
  }
  size_t done = 0;
  while (done < length) {
    iovec local{const_cast<char *>(static_cast<const char *>(in)) + done, length - done};
    iovec remote{reinterpret_cast<void *>(address + done), length - done};
    const ssize_t n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (n < 0 && (errno == ENOSYS || errno == EPERM) && done == 0) {
      use_pipe = true;
      return WriteThroughPipe(address, in, length);
    }
    if (n <= 0) {
      return false;  // unmapped or read-only (EFAULT)
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace emu
