#include "Emulator/Common/SelfMemory.h"

#include <link.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace emu {

namespace {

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

std::string WarmSelfMemory() {
  (void)SelfPid();
  (void)ProgramSegments();
  if (ThreadStack().end == 0) {
    return "cannot find this thread's stack";
  }
  // The copies' system call must answer for this process: a sandbox that
  // refuses it would leave every copy unreadable without saying so.
  uint64_t probe = 0x5AFE;
  uint64_t copy = 0;
  if (ReadSelfMemory(reinterpret_cast<uint64_t>(&probe), &copy, sizeof(copy)) != sizeof(copy) || copy != probe) {
    return std::string("process_vm_readv on this process fails: ") + std::strerror(errno);
  }
  return "";
}

size_t ReadSelfMemory(uint64_t address, void *out, size_t length) {
  size_t done = 0;
  while (done < length) {
    iovec local{static_cast<char *>(out) + done, length - done};
    iovec remote{reinterpret_cast<void *>(address + done), length - done};
    const ssize_t n = process_vm_readv(SelfPid(), &local, 1, &remote, 1, 0);
    if (n <= 0) {
      break;  // unmapped (EFAULT): the rest counts as unreadable
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t WriteSelfMemory(uint64_t address, const void *in, size_t length) {
  size_t done = 0;
  while (done < length) {
    iovec local{const_cast<char *>(static_cast<const char *>(in)) + done, length - done};
    iovec remote{reinterpret_cast<void *>(address + done), length - done};
    const ssize_t n = process_vm_writev(SelfPid(), &local, 1, &remote, 1, 0);
    if (n <= 0) {
      break;  // unmapped or read-only (EFAULT)
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace emu
