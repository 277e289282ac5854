#include "Emulator/Common/SelfMemory.h"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

// [begin, end) of memory that stays mapped.
struct Span {
  uint64_t begin;
  uint64_t end;
  bool Holds(uint64_t address, size_t length) const {
    return address >= begin && address < end && length <= end - address;
  }
};

// The main program's loaded segments, found once: the program is never
// unloaded, and nothing here unmaps its segments.
const std::vector<Span> &ProgramSegments() {
  static const std::vector<Span> kSegments = [] {
    std::vector<Span> found;
    (void)dl_iterate_phdr(  // always answers what the callback returns
        [](dl_phdr_info *info, size_t, void *data) {
          auto &spans = *static_cast<std::vector<Span> *>(data);
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_R) != 0 && ph.p_memsz != 0) {
              const uint64_t begin = info->dlpi_addr + ph.p_vaddr;
              spans.push_back({begin, begin + ph.p_memsz});
            }
          }
          return 1;  // the first object is the main program: stop there
        },
        &found);
    return found;
  }();
  return kSegments;
}

// This thread's stack, asked once per thread; empty when unknown.
Span ThreadStack() {
  thread_local const Span kStack = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
      return Span{0, 0};
    }
    void *lowest = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &lowest, &size) == 0;
    (void)pthread_attr_destroy(&attr);  // cannot fail on an initialised attribute
    const auto begin = reinterpret_cast<uint64_t>(lowest);
    return known ? Span{begin, begin + size} : Span{0, 0};
  }();
  return kStack;
}

// A byte loop a sanitizer does not check (and the compiler may not turn
// into a call to an intercepted memcpy).
__attribute__((no_sanitize("address"))) void CopyUnchecked(void *out, uint64_t address, size_t length) {
  auto *to = static_cast<volatile uint8_t *>(out);
  const auto *from = reinterpret_cast<const volatile uint8_t *>(address);
  for (size_t i = 0; i < length; i++) {
    to[i] = from[i];
  }
}

}  // namespace

__attribute__((noinline)) size_t ReadSelfMemoryHere(uint64_t address, void *out, size_t length) {
  // Everything from this frame up to the stack's top is the callers'
  // frames, mapped until they return; on another stack (a signal's), none.
  const Span thread = ThreadStack();
  const auto frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  bool mapped = thread.Holds(frame, 1) && Span{frame, thread.end}.Holds(address, length);
  for (const Span &segment : ProgramSegments()) {
    mapped = mapped || segment.Holds(address, length);
  }
  if (!mapped) {
    return ReadSelfMemory(address, out, length);
  }
  CopyUnchecked(out, address, length);
  return length;
}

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
