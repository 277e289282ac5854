#include "Emulator/Common/SelfMemory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace emu {

namespace {

constexpr uint64_t kPage = 4096;

// Fallback where a sandbox forbids process_vm_readv: the kernel also checks
// the source of a write() to a pipe and fails it with EFAULT, never faulting
// us. Page-sized pieces stay below the pipe's capacity.
size_t ReadThroughPipe(uint64_t address, void *out, size_t length) {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return 0;  // no way to read safely: everything counts as unreadable
  }
  size_t done = 0;
  while (done < length) {
    const uint64_t at = address + done;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, kPage - at % kPage));
    const ssize_t n = write(fds[1], reinterpret_cast<const void *>(at), piece);
    if (n <= 0) {
      break;
    }
    const ssize_t back = read(fds[0], static_cast<char *>(out) + done, static_cast<size_t>(n));
    if (back != n) {
      break;  // cannot happen with an empty pipe of our own; stop rather than guess
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// The same for writes: the kernel checks the destination of a read() from a
// pipe. Whatever a failed piece left in the pipe is drained, so the next
// call starts empty.
size_t WriteThroughPipe(uint64_t address, const void *in, size_t length) {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return 0;  // no way to write safely: every write fails
  }
  size_t done = 0;
  while (done < length) {
    const uint64_t at = address + done;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, kPage - at % kPage));
    if (write(fds[1], static_cast<const char *>(in) + done, piece) != static_cast<ssize_t>(piece)) {
      break;
    }
    const ssize_t n = read(fds[0], reinterpret_cast<void *>(at), piece);
    if (n != static_cast<ssize_t>(piece)) {
      char drain[kPage];
      while (read(fds[0], drain, sizeof(drain)) > 0) {
      }
      break;
    }
    done += piece;
  }
  return done;
}

// This process's id, asked of the kernel once and again in a forked child
// (the C library no longer caches it): each copy is then one system call.
pid_t SelfPid() {
  static pid_t pid = [] {
    (void)pthread_atfork(nullptr, nullptr, [] { pid = getpid(); });  // only fails without memory: then no fork either
    return getpid();
  }();
  return pid;
}

}  // namespace

size_t ReadSelfMemory(uint64_t address, void *out, size_t length) {
  static bool use_pipe = false;
  if (use_pipe) {
    return ReadThroughPipe(address, out, length);
  }
  size_t done = 0;
  while (done < length) {
    iovec local{static_cast<char *>(out) + done, length - done};
    iovec remote{reinterpret_cast<void *>(address + done), length - done};
    const ssize_t n = process_vm_readv(SelfPid(), &local, 1, &remote, 1, 0);
    if (n < 0 && (errno == ENOSYS || errno == EPERM) && done == 0) {
      use_pipe = true;
      return ReadThroughPipe(address, out, length);
    }
    if (n <= 0) {
      break;  // unmapped (EFAULT): the rest counts as unreadable
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t WriteSelfMemory(uint64_t address, const void *in, size_t length) {
  static bool use_pipe = false;
  if (use_pipe) {
    return WriteThroughPipe(address, in, length);
  }
  size_t done = 0;
  while (done < length) {
    iovec local{const_cast<char *>(static_cast<const char *>(in)) + done, length - done};
    iovec remote{reinterpret_cast<void *>(address + done), length - done};
    const ssize_t n = process_vm_writev(SelfPid(), &local, 1, &remote, 1, 0);
    if (n < 0 && (errno == ENOSYS || errno == EPERM) && done == 0) {
      use_pipe = true;
      return WriteThroughPipe(address, in, length);
    }
    if (n <= 0) {
      break;  // unmapped or read-only (EFAULT)
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace emu
