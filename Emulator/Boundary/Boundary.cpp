// The seal: syscall user dispatch for image code, a seccomp filter for the
// process; see Boundary.h.
#include "Emulator/Boundary/Boundary.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Common/Text.h"
#include "Emulator/Loader/SystemCallNames.h"
#include "Emulator/Loader/Traps.h"

#ifndef PR_SET_SYSCALL_USER_DISPATCH
#define PR_SET_SYSCALL_USER_DISPATCH 59
#define PR_SYS_DISPATCH_ON 1
#endif

namespace emu {

namespace {

// The top of the 47-bit user address space: host code lies below it.
constexpr uintptr_t kUserSpaceEnd = uintptr_t{1} << 47;

struct BoundaryState {
  std::mutex lock;
  std::optional<BoundaryPolicy> armed;
  bool sealed = false;
  uintptr_t host_code_start = 0;
  char tool[64] = "efi-run";  // the refusal line's prefix, for the handler
};

BoundaryState state;

// stdout's buffer, given before the seal: the C library otherwise asks the
// kernel about the descriptor (fstat, a terminal ioctl) on its first write.
char stdout_buffer[BUFSIZ];

// ---- The line a refusal outside every run gets, made without allocating --

struct Line {
  char text[256];
  size_t length = 0;
  void Add(const char *s) {
    while (*s != '\0' && length < sizeof(text) - 1) {
      text[length++] = *s++;
    }
  }
  void AddNumber(uint64_t value, unsigned base) {
    char digits[24];
    size_t n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[value % base];
      value /= base;
    } while (value != 0);
    if (base == 16) {
      Add("0x");
    }
    while (n > 0 && length < sizeof(text) - 1) {
      text[length++] = digits[--n];
    }
  }
};

void OnSystemCall(int /*sig*/, siginfo_t *info, void *context) {
  if (EndGuardedRunAtSystemCall(info, context)) {
    return;  // not reached: the run's body ended
  }
  // Outside every run: nothing is left to hand it to. What the tool has
  // reported so far goes out first (stdout's buffer, written as it stands:
  // fflush is not for a signal handler), then one line, then the status of
  // an image that did not return.
  if (stdout->_IO_write_ptr > stdout->_IO_write_base) {
    (void)!write(STDOUT_FILENO, stdout->_IO_write_base,
                 static_cast<size_t>(stdout->_IO_write_ptr - stdout->_IO_write_base));  // best effort, as below
  }
  Line line;
  line.Add(state.tool);
  line.Add(": ");
  if (info->si_arch == kAuditArchI386) {
    line.Add("32-bit ");
  }
  line.Add("system call ");
  line.AddNumber(static_cast<uint64_t>(info->si_syscall), 10);
  const char *name = SystemCallName(info->si_syscall, info->si_arch);
  line.Add(" (");
  line.Add(name != nullptr ? name : "unknown");
  line.Add(") refused: made by ");
  line.Add(info->si_code == 2 ? "code outside the host's" : "host code");
  line.Add(" at ");
  line.AddNumber(reinterpret_cast<uintptr_t>(info->si_call_addr) - 2, 16);
  line.Add(" outside every image run\n");
  (void)!write(STDERR_FILENO, line.text, line.length);  // the last word: nothing to do if it fails
  _exit(3);
}

// What the platform asks the kernel once, lazily, done now: afterwards the
// filter would refuse it.
std::string WarmUp() {
  PrepareSystemCallNames();
  if (const std::string failed = WarmSelfMemory(); !failed.empty()) {
    return failed;
  }
  if (__fbufsize(stdout) == 0) {
    // Keep the C library's choice: line-buffered on a terminal, else full.
    (void)setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof(stdout_buffer));  // valid
  }
  return "";
}

// The lowest start of host code: every executable mapping that is not an
// image. Images must all lie below it, and no memory that is writable and
// executable may lie above it (code written there would pass for the
// host's).
std::string FindHostCodeStart(uintptr_t &start) {
  const std::vector<ImageRangeSpan> images = RegisteredImageRanges();
  const auto in_image = [&](uintptr_t lo, uintptr_t hi) {
    for (const ImageRangeSpan &image : images) {
      if (lo < image.base + image.size && hi > image.base) {
        return true;
      }
    }
    return false;
  };
  std::ifstream maps("/proc/self/maps");
  if (!maps) {
    return "cannot read /proc/self/maps";
  }
  start = kUserSpaceEnd;
  struct Mapping {
    uintptr_t lo, hi;
    bool writable;
  };
  std::vector<Mapping> executable;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long lo = 0;
    unsigned long long hi = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) != 3 || perms[2] != 'x' || hi > kUserSpaceEnd) {
      continue;  // not executable, or the vsyscall page above user space
    }
    executable.push_back({lo, hi, perms[1] == 'w'});
    if (!in_image(lo, hi) && lo < start) {
      start = lo;
    }
  }
  for (const ImageRangeSpan &image : images) {
    if (image.base + image.size > start) {
      return "an image at " + Hex(image.base) + " lies above host code at " + Hex(start);
    }
  }
  for (const Mapping &m : executable) {
    if (m.writable && m.hi > start) {
      return "writable executable memory at " + Hex(m.lo) + " lies among host code";
    }
  }
  return "";
}

// Adds one rule; false (with `error` set) when libseccomp refuses it.
bool Rule(scmp_filter_ctx filter, uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args,
          std::string &error) {
  const int rc = seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(args.size()), args.begin());
  if (rc != 0) {
    error = "seccomp rule for call " + std::to_string(call) + ": " + std::strerror(-rc);
    return false;
  }
  return true;
}

// The allow-list. Each entry says why the platform needs it once images run.
bool AddAllowList(scmp_filter_ctx f, const BoundaryPolicy &policy, std::string &e) {
  const uint64_t pid = static_cast<uint64_t>(getpid());
  const uint32_t allow = SCMP_ACT_ALLOW;
  const scmp_arg_cmp no_exec = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
  bool ok =
      // The allocator's arenas and blocks, and the platform's own page
      // protections (pool and page arenas, trapped windows): never executable
      // once the last image is loaded.
      Rule(f, allow, SCMP_SYS(mmap), {no_exec}, e) && Rule(f, allow, SCMP_SYS(mprotect), {no_exec}, e) &&
      Rule(f, allow, SCMP_SYS(munmap), {}, e) && Rule(f, allow, SCMP_SYS(mremap), {}, e) &&
      Rule(f, allow, SCMP_SYS(madvise), {}, e) && Rule(f, allow, SCMP_SYS(brk), {}, e) &&
      // The guard: its handlers, signal stack and mask, the returns from its
      // handlers, the watchdog's timer and the TSC trap (PR_SET_TSC only).
      Rule(f, allow, SCMP_SYS(rt_sigaction), {}, e) && Rule(f, allow, SCMP_SYS(rt_sigprocmask), {}, e) &&
      Rule(f, allow, SCMP_SYS(rt_sigreturn), {}, e) && Rule(f, allow, SCMP_SYS(sigaltstack), {}, e) &&
      Rule(f, allow, SCMP_SYS(timer_create), {}, e) && Rule(f, allow, SCMP_SYS(timer_settime), {}, e) &&
      Rule(f, allow, SCMP_SYS(timer_delete), {}, e) &&
      Rule(f, allow, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_TSC)}, e) &&
      Rule(f, allow, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_GET_TSC)}, e) &&
      // A held alarm raised again, and abort(): signals to this process only.
      Rule(f, allow, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, pid)}, e) && Rule(f, allow, SCMP_SYS(getpid), {}, e) &&
      Rule(f, allow, SCMP_SYS(gettid), {}, e) &&
      // The real clock, where the vDSO falls back to the kernel.
      Rule(f, allow, SCMP_SYS(clock_gettime), {}, e) && Rule(f, allow, SCMP_SYS(gettimeofday), {}, e) &&
      // Copies that must not fault (SelfMemory.h): of this process only.
      Rule(f, allow, SCMP_SYS(process_vm_readv), {SCMP_A0(SCMP_CMP_EQ, pid)}, e) &&
      Rule(f, allow, SCMP_SYS(process_vm_writev), {SCMP_A0(SCMP_CMP_EQ, pid)}, e) &&
      // Locks inside this process (the allocator, stdio).
      Rule(f, allow, SCMP_SYS(futex), {}, e) &&
      // The kernel's own resumption of a call a signal interrupted.
      Rule(f, allow, SCMP_SYS(restart_syscall), {}, e) &&
      // The end: the tool's files closed (a benchmark's output file), the exit.
      Rule(f, allow, SCMP_SYS(close), {}, e) && Rule(f, allow, SCMP_SYS(exit_group), {}, e) &&
      Rule(f, allow, SCMP_SYS(exit), {}, e);
  // The tool's report: its own output descriptors only.
  for (int fd : policy.output_descriptors) {
    const scmp_arg_cmp on_fd = SCMP_A0(SCMP_CMP_EQ, static_cast<uint64_t>(fd));
    ok = ok && Rule(f, allow, SCMP_SYS(write), {on_fd}, e) && Rule(f, allow, SCMP_SYS(writev), {on_fd}, e);
  }
  // Files opened before the seal (the soak's samples of /proc/self): read in
  // place, never opened again.
  for (int fd : policy.read_descriptors) {
    const scmp_arg_cmp on_fd = SCMP_A0(SCMP_CMP_EQ, static_cast<uint64_t>(fd));
    ok = ok && Rule(f, allow, SCMP_SYS(pread64), {on_fd}, e) && Rule(f, allow, SCMP_SYS(lseek), {on_fd}, e) &&
         Rule(f, allow, SCMP_SYS(getdents64), {on_fd}, e);
  }
  return ok;
}

// The fuzzer's deny-list: what neither libFuzzer nor the platform needs.
bool AddFuzzerDenyList(scmp_filter_ctx f, std::string &e) {
  const uint64_t pid = static_cast<uint64_t>(getpid());
  const uint32_t trap = SCMP_ACT_TRAP;
  const scmp_arg_cmp exec = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC);
  return Rule(f, trap, SCMP_SYS(ptrace), {}, e) &&
         Rule(f, trap, SCMP_SYS(process_vm_readv), {SCMP_A0(SCMP_CMP_NE, pid)}, e) &&
         Rule(f, trap, SCMP_SYS(process_vm_writev), {SCMP_A0(SCMP_CMP_NE, pid)}, e) &&
         Rule(f, trap, SCMP_SYS(socket), {}, e) && Rule(f, trap, SCMP_SYS(socketpair), {}, e) &&
         Rule(f, trap, SCMP_SYS(connect), {}, e) && Rule(f, trap, SCMP_SYS(bind), {}, e) &&
         Rule(f, trap, SCMP_SYS(mprotect), {exec}, e) && Rule(f, trap, SCMP_SYS(pkey_mprotect), {exec}, e) &&
         Rule(f, trap, SCMP_SYS(mmap), {exec, SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)}, e) &&
         Rule(f, trap, SCMP_SYS(memfd_create), {}, e) && Rule(f, trap, SCMP_SYS(kexec_load), {}, e) &&
         Rule(f, trap, SCMP_SYS(init_module), {}, e) && Rule(f, trap, SCMP_SYS(finit_module), {}, e) &&
         Rule(f, trap, SCMP_SYS(mount), {}, e) && Rule(f, trap, SCMP_SYS(unshare), {}, e) &&
         Rule(f, trap, SCMP_SYS(setns), {}, e) && Rule(f, trap, SCMP_SYS(bpf), {}, e) &&
         Rule(f, trap, SCMP_SYS(perf_event_open), {}, e) && Rule(f, trap, SCMP_SYS(keyctl), {}, e);
}

// Landlock's file system rights that change something: the ones a
// fuzzer keeps only beneath its writable paths. Rights of later ABIs are
// added where the kernel has them.
uint64_t LandlockWriteRights(long abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) {
    rights |= uint64_t{1} << 13;  // LANDLOCK_ACCESS_FS_REFER: links and renames between folders
  }
  if (abi >= 3) {
    rights |= uint64_t{1} << 14;  // LANDLOCK_ACCESS_FS_TRUNCATE
  }
  return rights;
}

// Writes only beneath `paths`, on this thread and what it starts. Empty
// on success; "unavailable" when the kernel has no Landlock.
std::string RestrictWrites(const std::vector<std::string> &paths) {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    return "unavailable";
  }
  const uint64_t rights = LandlockWriteRights(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = rights;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
  if (ruleset < 0) {
    return std::string("landlock_create_ruleset: ") + std::strerror(errno);
  }
  std::string error;
  for (const std::string &path : paths) {
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      continue;  // nothing there to write beneath
    }
    struct stat info {};
    landlock_path_beneath_attr beneath{};
    // A file (not a folder) takes only the rights that apply to files.
    beneath.allowed_access = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)
                                 ? rights & (LANDLOCK_ACCESS_FS_WRITE_FILE | (uint64_t{1} << 14))
                                 : rights;
    beneath.parent_fd = fd;
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0 && error.empty()) {
      error = "landlock_add_rule(" + path + "): " + std::strerror(errno);
    }
    (void)close(fd);  // an O_PATH descriptor of our own
  }
  if (error.empty() && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    error = std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
  }
  if (error.empty() && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    error = std::string("landlock_restrict_self: ") + std::strerror(errno);
  }
  (void)close(ruleset);  // the restriction, once made, no longer needs it
  return error;
}

std::string LoadFilter(const BoundaryPolicy &policy) {
  const bool allow_list = policy.kind == BoundaryPolicy::Kind::AllowList;
  scmp_filter_ctx filter = seccomp_init(allow_list ? SCMP_ACT_TRAP : SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    return "seccomp_init failed";
  }
  std::string error;
  // Another architecture's call table (int 0x80 from host code, x32 numbers)
  // traps too, instead of killing the process unannounced. No new
  // privileges: required to load a filter without CAP_SYS_ADMIN. All
  // threads: a fuzzer's threads get the same filter.
  int rc = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP);
  rc = rc != 0 ? rc : seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1);
  rc = rc != 0 ? rc : seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
  // The filter runs on every call: a binary tree of the call numbers, and
  // the calls every trap of the image makes (the return from its handler,
  // the mask the guard restores) tested first.
  rc = rc != 0 ? rc : seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (const int hot : {SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(process_vm_readv)}) {
    rc = rc != 0 ? rc : seccomp_syscall_priority(filter, hot, 255);
  }
  if (rc != 0) {
    error = std::string("seccomp attributes: ") + std::strerror(-rc);
  } else if (allow_list ? AddAllowList(filter, policy, error) : AddFuzzerDenyList(filter, error)) {
    rc = seccomp_load(filter);
    if (rc != 0) {
      error = std::string("seccomp_load: ") + std::strerror(-rc);
    }
  }
  seccomp_release(filter);
  return error;
}

}  // namespace

void ConfineBeforeFirstRun(BoundaryPolicy policy) {
  {
    std::lock_guard<std::mutex> lock(state.lock);
    state.armed = std::move(policy);
  }
  RunBeforeFirstGuardedRun([] {
    BoundaryPolicy armed;
    {
      std::lock_guard<std::mutex> lock(state.lock);
      armed = *state.armed;
    }
    const std::string failed = SealProcess(armed);
    return failed.empty() ? failed : "the system call boundary could not be set up: " + failed;
  });
}

bool AdmitReadDescriptors(std::span<const int> descriptors) {
  std::lock_guard<std::mutex> lock(state.lock);
  if (!state.armed || state.sealed) {
    return false;
  }
  state.armed->read_descriptors.insert(state.armed->read_descriptors.end(), descriptors.begin(), descriptors.end());
  return true;
}

std::string SealProcess(const BoundaryPolicy &policy) {
  if (ProcessSealed()) {
    return "";
  }
  if (std::string failed = WarmUp(); !failed.empty()) {
    return failed;
  }
  uintptr_t host_start = 0;
  if (std::string failed = FindHostCodeStart(host_start); !failed.empty()) {
    return failed;
  }
  std::snprintf(state.tool, sizeof(state.tool), "%s", policy.tool.c_str());

  struct sigaction action {};
  action.sa_sigaction = OnSystemCall;
  // On the guard's signal stack while it is installed; never blocked in
  // itself (a SIGSYS the kernel must force while blocked kills instead).
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, nullptr) != 0) {
    return std::string("sigaction(SIGSYS): ") + std::strerror(errno);
  }
  sigset_t sys;
  sigemptyset(&sys);
  sigaddset(&sys, SIGSYS);
  (void)pthread_sigmask(SIG_UNBLOCK, &sys, nullptr);  // valid arguments: cannot fail

  // From here on, calls from below host code trap on this thread.
  if (prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, host_start, kUserSpaceEnd - host_start, 0) != 0) {
    return std::string("syscall user dispatch (PR_SET_SYSCALL_USER_DISPATCH): ") + std::strerror(errno);
  }
  if (policy.kind == BoundaryPolicy::Kind::Fuzzer) {
    const std::string failed = RestrictWrites(policy.writable_paths);
    if (failed == "unavailable") {
      std::fprintf(stderr, "%s: this kernel has no Landlock: the process's writes are not confined\n", state.tool);
    } else if (!failed.empty()) {
      return failed;
    }
  }
  if (std::string failed = LoadFilter(policy); !failed.empty()) {
    return failed;
  }
  std::lock_guard<std::mutex> lock(state.lock);
  state.sealed = true;
  state.host_code_start = host_start;
  return "";
}

bool ProcessSealed() {
  std::lock_guard<std::mutex> lock(state.lock);
  return state.sealed;
}

uintptr_t HostCodeStart() {
  std::lock_guard<std::mutex> lock(state.lock);
  return state.host_code_start;
}

}  // namespace emu
