// signal-based emulation of the image's privileged instructions; see Traps.h.
//
// All process-global state of the trap machinery lives in `g` below. The
// handler reads it; RunGuarded and TrapImageRange write it outside handlers.
#include "Emulator/Loader/Traps.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Common/Text.h"
#include "Emulator/Loader/MemoryOperand.h"
#include "Emulator/Loader/SpinLoop.h"
#include "Emulator/Loader/SystemCallNames.h"
#include "Emulator/Loader/TrapDecode.h"

namespace emu {

uint32_t TrapClient::PortRead(uint16_t /*port*/, uint32_t width, const TrapSite & /*site*/) {
  return static_cast<uint32_t>(WidthMask(width));
}
void TrapClient::PortWrite(uint16_t /*port*/, uint32_t /*width*/, uint32_t /*value*/, const TrapSite & /*site*/) {}
void TrapClient::SetInterruptFlag(bool /*enabled*/, const TrapSite & /*site*/) {}
uint64_t TrapClient::MmioRead(uint64_t /*address*/, uint32_t width, const TrapSite & /*site*/) {
  return WidthMask(width);
}
void TrapClient::MmioWrite(uint64_t /*address*/, uint32_t /*width*/, uint64_t /*value*/, const TrapSite & /*site*/) {}
BreakpointAction TrapClient::Breakpoint(const TrapSite & /*site*/) { return BreakpointAction::Stop; }
uint64_t TrapClient::ReadTsc() { return 0; }
void TrapClient::Halt(const TrapSite & /*site*/) {}

namespace {

constexpr int kTrapSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE};
constexpr size_t kTrapSignalCount = sizeof(kTrapSignals) / sizeof(kTrapSignals[0]);
constexpr int kWatchdogSignal = SIGALRM;
// client callbacks run on the alternate stack, so it is generous.
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kSnapshotBytes = 16;
constexpr uint8_t kInt3 = 0xCC;
// syscall (0F 05), int 0x80 (CD 80) and sysenter (0F 34) are all two bytes;
// a SIGSYS reports the address after the call.
constexpr uintptr_t kSystemCallLength = 2;
// si_code of a SIGSYS: the process's seccomp filter trapped the call, or the
// kernel's syscall user dispatch did (a call from outside the allowed range).
constexpr int kSysSeccomp = 1;
constexpr int kSysUserDispatch = 2;
// After the timeout, how often and how many times the watchdog looks again
// while RIP is in host code before it stops the body anyway (about 1 s).
constexpr long kGraceIntervalNs = 10'000'000;
constexpr int kGraceTicks = 100;

struct RangeSlot {
  std::atomic<bool> used{false};
  uintptr_t base = 0;
  size_t size = 0;
  std::string name;
};

// What the handler saw when it ended the body; turned into a GuardResult
// after the jump, outside the handler.
struct StopRecord {
  GuardOutcome outcome = GuardOutcome::Fault;
  int signal = 0;
  int code = 0;
  uintptr_t fault_address = 0;
  uintptr_t rip = 0;
  uint8_t bytes[kSnapshotBytes] = {};
  size_t byte_count = 0;
  int64_t syscall_number = -1;  // SystemCall only
  uint32_t syscall_arch = 0;
};

struct GuardState {
  std::mutex ranges_lock;  // registration only; the handler reads lock-free
  RangeSlot ranges[TrapImageRange::kMaxTrapRanges];

  std::atomic<bool> busy{false};   // a RunGuarded is in progress
  std::atomic<bool> armed{false};  // Jump is valid and the handler may end the body
  pid_t thread = 0;                // the installing thread, where the watchdog's timer aims
  TrapClient *client = nullptr;
  bool trap_tsc = false;      // this run's rdtsc in image code reads the client's TSC
  bool tsc_trapping = false;  // rdtsc faults on the installing thread (PR_TSC_SIGSEGV)
  // A GuardSession holds the set-up between runs, on the thread `thread`.
  std::atomic<bool> session{false};
  int grace_ticks = 0;
  sigjmp_buf jump;
  StopRecord last;
  TrapWindow mmio_windows[GuardOptions::kMaxTrapWindows];
  size_t mmio_window_count = 0;
  struct sigaction previous[kTrapSignalCount] = {};
  struct sigaction previous_watchdog = {};
  // Another's SIGALRM (a fuzzer's timer) that arrived while the body ran:
  // raised again once the guard has put the thread back.
  volatile sig_atomic_t held_alarm = 0;
  void *alt_stack = nullptr;  // the handlers' stack, kept once mapped
  // Run once before the first run's set-up (RunBeforeFirstGuardedRun); its
  // refusal, once given, refuses every run.
  std::function<std::string()> before_first_run;
  std::string first_run_refusal;
};

GuardState g;

// Whether this thread runs the guarded body: what the handlers ask on every
// signal, read from the thread's own storage rather than by a gettid call.
// Initial-exec, so reading it in a handler never allocates.
__attribute__((tls_model("initial-exec"))) thread_local bool on_guarded_thread = false;
// The thread's id, asked of the kernel once per thread (the watchdog's timer
// is aimed at it).
__attribute__((tls_model("initial-exec"))) thread_local pid_t this_thread_id = 0;

// Signals the handler took on the guarded thread, for the benchmarks' count
// of traps per execution; only that thread writes it.
std::atomic<uint64_t> traps_taken{0};

int FindRange(uintptr_t address) {
  for (size_t i = 0; i < TrapImageRange::kMaxTrapRanges; i++) {
    const RangeSlot &slot = g.ranges[i];
    if (slot.used.load(std::memory_order_acquire) && address >= slot.base && address - slot.base < slot.size) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TrapSite SiteOf(uintptr_t address) {
  TrapSite site;
  site.address = address;
  const int slot = FindRange(address);
  if (slot >= 0) {
    site.image = g.ranges[slot].name.c_str();
    site.offset = address - g.ranges[slot].base;
  }
  return site;
}

// Reads up to `size` bytes at an address that may be unmapped (a wild RIP)
// without faulting. Returns the number of bytes read. Runs in the signal
// handler: the interrupted code's errno is kept.
size_t SafeRead(uintptr_t address, uint8_t *out, size_t size) {
  const int saved_errno = errno;
  const size_t n = ReadSelfMemory(address, out, size);
  errno = saved_errno;
  return n;
}

[[noreturn]] void EndBody(GuardOutcome outcome, int sig, const siginfo_t *info, uintptr_t rip) {
  StopRecord &r = g.last;
  r.outcome = outcome;
  r.signal = sig;
  r.code = info->si_code;
  r.fault_address = reinterpret_cast<uintptr_t>(info->si_addr);
  r.rip = rip;
  r.byte_count = SafeRead(rip, r.bytes, sizeof(r.bytes));
  g.armed.store(false, std::memory_order_release);
  siglongjmp(g.jump, 1);
}

// A system call during the body: the kernel has not carried it out. RIP is
// the instruction after the call; the record names the call itself.
[[noreturn]] void EndBodyAtSystemCall(int sig, const siginfo_t *info, uintptr_t rip) {
  StopRecord &r = g.last;
  r.syscall_number = info->si_syscall;
  r.syscall_arch = info->si_arch;
  EndBody(GuardOutcome::SystemCall, sig, info, rip - kSystemCallLength);
}

// A signal that is not ours to handle goes to whatever handled it before;
// with no previous handler the default action (usually: die) happens.
void PassOn(int sig, siginfo_t *info, void *context, const struct sigaction &previous) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) {
    return;
  }
  if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(sig);
    return;
  }
  (void)signal(sig, SIG_DFL);  // cannot fail for these signal numbers
  if (info->si_code <= 0) {
    (void)raise(sig);  // sent by a process: re-send; a fault simply recurs on return
  }
}

const struct sigaction &PreviousFor(int sig) {
  for (size_t i = 0; i < kTrapSignalCount; i++) {
    if (kTrapSignals[i] == sig) {
      return g.previous[i];
    }
  }
  return g.previous_watchdog;
}

uint64_t RealTsc(bool with_aux, uint32_t &aux) {
  // The thread's TSC is trapping: lift it for one read. prctl is a plain
  // system call, fine in a handler; it cannot fail once it succeeded in set-up.
  (void)prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  const uint64_t tsc = with_aux ? __rdtscp(&aux) : __rdtsc();
  (void)prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  return tsc;
}

void SetTscRegisters(greg_t *regs, uint64_t tsc) {
  regs[REG_RAX] = static_cast<greg_t>(tsc & 0xFFFFFFFFu);  // 32-bit results clear the upper halves
  regs[REG_RDX] = static_cast<greg_t>(tsc >> 32);
}

// rdtsc/rdtscp while the thread's TSC faults, answered with the real TSC.
void EmulateRealTsc(greg_t *regs, const TrappedInstruction &insn) {
  uint32_t aux = 0;
  SetTscRegisters(regs, RealTsc(insn.kind == TrappedKind::Rdtscp, aux));
  if (insn.kind == TrappedKind::Rdtscp) {
    regs[REG_RCX] = aux;
  }
  regs[REG_RIP] += insn.length;
}

bool IsTsc(const TrappedInstruction &insn) {
  return insn.kind == TrappedKind::Rdtsc || insn.kind == TrappedKind::Rdtscp;
}

// Between the runs of a GuardSession: host code's rdtsc, the only fault of
// our making there (no image code runs outside a run).
bool EmulateBetweenRuns(greg_t *regs, int sig, const siginfo_t *info) {
  if (!g.tsc_trapping || sig != SIGSEGV || info->si_code != SI_KERNEL) {
    return false;
  }
  const uintptr_t rip = static_cast<uintptr_t>(regs[REG_RIP]);
  uint8_t code[kMaxTrappedInstructionLength];
  const std::optional<TrappedInstruction> insn = DecodeTrappedInstruction({code, SafeRead(rip, code, sizeof(code))});
  if (!insn || !IsTsc(*insn)) {
    return false;
  }
  EmulateRealTsc(regs, *insn);
  return true;
}

// Emulates the instruction at RIP if it is one we know; false otherwise.
bool Emulate(greg_t *regs, int sig, const siginfo_t *info) {
  const uintptr_t rip = static_cast<uintptr_t>(regs[REG_RIP]);
  uint8_t code[kMaxTrappedInstructionLength];
  // Image code is mapped for as long as its range is registered: copy the
  // bytes directly. Anywhere else, let the kernel check the address (one
  // system call, which costs as much again as the trap itself).
  size_t n;
  const int slot = FindRange(rip);
  if (slot >= 0) {
    n = std::min<size_t>(sizeof(code), g.ranges[slot].base + g.ranges[slot].size - rip);
    std::memcpy(code, reinterpret_cast<const void *>(rip), n);
  } else {
    n = SafeRead(rip, code, sizeof(code));
  }
  const std::optional<TrappedInstruction> insn = DecodeTrappedInstruction({code, n});
  if (!insn) {
    return false;
  }
  if (slot < 0) {
    // Host code: only the TSC trap is of our making, and it gets the real value.
    if (!g.tsc_trapping || !IsTsc(*insn)) {
      return false;
    }
    EmulateRealTsc(regs, *insn);
    return true;
  }
  if (IsTsc(*insn) && !g.trap_tsc) {
    // The TSC traps for a session's other runs; this one reads the real TSC.
    EmulateRealTsc(regs, *insn);
    return true;
  }

  const uint64_t rax = static_cast<uint64_t>(regs[REG_RAX]);
  const uint16_t port = insn->port_in_dx ? static_cast<uint16_t>(regs[REG_RDX]) : insn->imm_port;
  const TrapSite site = SiteOf(rip);
  switch (insn->kind) {
    case TrappedKind::PortIn:
      regs[REG_RAX] = static_cast<greg_t>(MergePortRead(rax, insn->width, g.client->PortRead(port, insn->width, site)));
      break;
    case TrappedKind::PortOut:
      g.client->PortWrite(port, insn->width, PortWriteValue(rax, insn->width), site);
      break;
    case TrappedKind::Cli:
      g.client->SetInterruptFlag(false, site);
      break;
    case TrappedKind::Sti:
      g.client->SetInterruptFlag(true, site);
      break;
    case TrappedKind::Hlt:
      g.client->Halt(site);
      EndBody(GuardOutcome::Halted, sig, info, rip);
    case TrappedKind::Rdtsc:
    case TrappedKind::Rdtscp:
      SetTscRegisters(regs, g.client->ReadTsc());
      if (insn->kind == TrappedKind::Rdtscp) {
        regs[REG_RCX] = 0;  // TSC_AUX: the emulated platform has one processor
      }
      break;
  }
  regs[REG_RIP] += insn->length;
  return true;
}

// ---- Loads and stores into the trapped windows ----------------------------

bool InMmioWindow(uint64_t address, uint64_t width) {
  for (size_t i = 0; i < g.mmio_window_count; i++) {
    const TrapWindow &w = g.mmio_windows[i];
    if (address >= w.base && address - w.base < w.size && width <= w.size - (address - w.base)) {
      return true;
    }
  }
  return false;
}

// The saved registers in encoding order (RAX, RCX, RDX, RBX, RSP, RBP, RSI,
// RDI, R8..R15), as the kernel's ucontext numbers them.
constexpr int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                             REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// The memory side of a trapped instruction: window accesses go to the
// client; the other side of a string move is ordinary memory of this
// process, reached through the kernel so a bad pointer is refused rather
// than faulting inside the handler.
class TrapBus : public MemoryBus {
 public:
  explicit TrapBus(const TrapSite &site) : site_(site) {}
  bool Read(uint64_t address, uint32_t width, uint64_t &value) override {
    if (InMmioWindow(address, width)) {
      value = g.client->MmioRead(address, width, site_) & WidthMask(width);
      return true;
    }
    value = 0;
    return SafeRead(address, reinterpret_cast<uint8_t *>(&value), width) == width;
  }
  bool Write(uint64_t address, uint32_t width, uint64_t value) override {
    if (InMmioWindow(address, width)) {
      g.client->MmioWrite(address, width, value & WidthMask(width), site_);
      return true;
    }
    const int saved_errno = errno;
    const size_t written = WriteSelfMemory(address, &value, width);
    errno = saved_errno;
    return written == width;
  }

 private:
  TrapSite site_;
};

// Carries out the image's instruction at RIP that touched a window; false
// when it is not one the emulation takes (the registers are then as they were).
bool EmulateMmio(greg_t *regs, uintptr_t rip) {
  const int slot = FindRange(rip);
  uint8_t code[kMaxInstructionLength];
  const size_t n = std::min<size_t>(sizeof(code), g.ranges[slot].base + g.ranges[slot].size - rip);
  std::memcpy(code, reinterpret_cast<const void *>(rip), n);
  CpuRegisters cpu;
  for (size_t i = 0; i < 16; i++) {
    cpu.gpr[i] = static_cast<uint64_t>(regs[kGregOf[i]]);
  }
  cpu.rip = rip;
  cpu.rflags = static_cast<uint64_t>(regs[REG_EFL]);
  TrapBus bus(SiteOf(rip));
  const MemoryStep step = EmulateMemoryInstruction({code, n}, cpu, bus);
  if (step.outcome != MemoryOutcome::Done) {
    return false;
  }
  for (size_t i = 0; i < 16; i++) {
    regs[kGregOf[i]] = static_cast<greg_t>(cpu.gpr[i]);
  }
  regs[REG_RIP] = static_cast<greg_t>(cpu.rip);
  regs[REG_EFL] = static_cast<greg_t>(cpu.rflags);
  return true;
}

void OnWatchdog(int sig, siginfo_t *info, void *context) {
  const bool our_timer = info->si_code == SI_TIMER && info->si_value.sival_ptr == &g;
  if (!our_timer) {
    if (on_guarded_thread) {
      // Its handler would run here, on the thread whose rdtsc traps (in the
      // middle of image code, or while the guard is being taken down before
      // the TSC mode is back): it waits until the guard ends.
      g.held_alarm = 1;
      return;
    }
    PassOn(sig, info, context, g.previous_watchdog);
    return;
  }
  if (!g.armed.load(std::memory_order_acquire) || !on_guarded_thread) {
    return;  // a tick that was already queued when the body ended
  }
  const uintptr_t rip = static_cast<uintptr_t>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
  if (FindRange(rip) < 0 && ++g.grace_ticks < kGraceTicks) {
    return;  // in host code: let it get back to the image first
  }
  EndBody(GuardOutcome::TimedOut, sig, info, rip);
}

void OnTrap(int sig, siginfo_t *info, void *context) {
  if (!g.armed.load(std::memory_order_acquire) || !on_guarded_thread) {
    if (on_guarded_thread) {
      // Between a session's runs, on its thread.
      if (EmulateBetweenRuns(static_cast<ucontext_t *>(context)->uc_mcontext.gregs, sig, info)) {
        return;
      }
      if (g.tsc_trapping) {
        // Whoever handles this may read the clock: not into a fault it cannot take.
        (void)prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);  // lifting our own trap: cannot fail
        g.tsc_trapping = false;                           // the next run that wants it sets it again
      }
    }
    PassOn(sig, info, context, PreviousFor(sig));
    return;
  }
  traps_taken.store(traps_taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const uintptr_t rip = static_cast<uintptr_t>(regs[REG_RIP]);
  // int3 reports RIP after the CC byte.
  if (sig == SIGTRAP && info->si_code == SI_KERNEL && rip != 0 && FindRange(rip - 1) >= 0) {
    uint8_t byte = 0;
    if (SafeRead(rip - 1, &byte, 1) == 1 && byte == kInt3) {
      if (g.client->Breakpoint(SiteOf(rip - 1)) == BreakpointAction::Continue) {
        return;
      }
      EndBody(GuardOutcome::Breakpoint, sig, info, rip - 1);
    }
  }
  // A load or store of image code into a window mapped with no access rights.
  const uintptr_t fault_address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (sig == SIGSEGV && info->si_code == SEGV_ACCERR && InMmioWindow(fault_address, 1) && FindRange(rip) >= 0) {
    if (EmulateMmio(regs, rip)) {
      return;
    }
    EndBody(GuardOutcome::Unemulated, sig, info, rip);
  }
  // Privileged instructions raise #GP, which arrives as SIGSEGV from the kernel.
  if (sig == SIGSEGV && info->si_code == SI_KERNEL && Emulate(regs, sig, info)) {
    return;
  }
  EndBody(GuardOutcome::Fault, sig, info, rip);
}

const char *SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGFPE:
      return "SIGFPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "signal";
  }
}

// Host code at `address` as "libc.so.6+0x1234", or empty when no loaded
// object holds it.
std::string HostObjectOf(uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(address), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  std::string name = info.dli_fname;
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  return name + "+" + Hex(address - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

// A fault at one of the system call instructions that the processor did not
// take as a call: sysenter raises #UD on some processors (SIGILL) and
// int 0x80 #GP where the kernel has no 32-bit call table (SIGSEGV).
std::string SystemCallInstructionAt(const uint8_t *bytes, size_t count) {
  if (count < 2) {
    return "";
  }
  if (bytes[0] == 0x0F && bytes[1] == 0x34) {
    return "sysenter (a 32-bit system call) ";
  }
  if (bytes[0] == 0xCD && bytes[1] == 0x80) {
    return "int 0x80 (a 32-bit system call) ";
  }
  if (bytes[0] == 0x0F && bytes[1] == 0x05) {
    return "syscall ";
  }
  return "";
}

GuardResult ResultFromStop(const StopRecord &r, const GuardOptions &options) {
  GuardResult result;
  result.outcome = r.outcome;
  result.signal = r.signal;
  result.code = r.code;
  result.fault_address = r.fault_address;
  result.rip = r.rip;
  result.bytes.assign(r.bytes, r.bytes + r.byte_count);
  std::string where = Hex(r.rip);
  std::optional<SpinLoop> loop;
  uintptr_t range_base = 0;
  {
    std::lock_guard<std::mutex> lock(g.ranges_lock);
    const int slot = FindRange(r.rip);
    if (slot >= 0) {
      range_base = g.ranges[slot].base;
      result.image = g.ranges[slot].name;
      result.offset = r.rip - range_base;
      where = result.image + "+" + Hex(result.offset) + " (" + Hex(r.rip) + ")";
      if (r.outcome == GuardOutcome::TimedOut) {
        std::vector<uint8_t> code(g.ranges[slot].size);
        code.resize(ReadSelfMemory(range_base, code.data(), code.size()));
        loop = FindSpinLoop(code, range_base, r.rip);
      }
    } else if (r.outcome == GuardOutcome::SystemCall) {
      const std::string object = HostObjectOf(r.rip);
      where += object.empty() ? " (outside the image and the host's code)" : " (host code, " + object + ")";
    } else {
      where += " (outside the image)";
    }
  }
  const auto hex_bytes = [](const uint8_t *data, size_t count) {
    std::string text = count == 0 ? " unreadable" : "";
    for (size_t i = 0; i < count; i++) {
      char byte[4];
      std::snprintf(byte, sizeof(byte), " %02x", data[i]);
      text += byte;
    }
    return text;
  };
  std::string bytes = hex_bytes(r.bytes, r.byte_count);
  if (loop) {
    // The stopped instruction is wherever the signal landed in the loop;
    // the loop itself is the same on every run.
    result.loop_begin = loop->begin;
    result.loop_end = loop->end;
    where = "the loop " + result.image + "+" + Hex(loop->begin - range_base) + "..+" + Hex(loop->end - range_base) +
            " (" + Hex(loop->begin) + ")";
    uint8_t loop_bytes[kSnapshotBytes];
    const size_t count =
        ReadSelfMemory(loop->begin, loop_bytes, std::min<uint64_t>(loop->end - loop->begin, sizeof(loop_bytes)));
    bytes = hex_bytes(loop_bytes, count);
  }
  switch (r.outcome) {
    case GuardOutcome::Fault:
      result.description = SystemCallInstructionAt(r.bytes, r.byte_count) + std::string(SignalName(r.signal)) +
                           " (si_code " + std::to_string(r.code) + ", address " + Hex(r.fault_address) + ") at " +
                           where + ", bytes:" + bytes;
      break;
    case GuardOutcome::SystemCall: {
      result.syscall_number = r.syscall_number;
      result.syscall_arch = r.syscall_arch;
      result.syscall_by_image = r.code == kSysUserDispatch;
      const std::string call = DescribeSystemCall(r.syscall_number, r.syscall_arch);
      if (result.syscall_by_image) {
        // The 32-bit table is reached by int 0x80 (and by sysenter on
        // processors that take it in 64-bit mode): say which.
        const bool int80 = r.byte_count >= 2 && r.bytes[0] == 0xCD && r.bytes[1] == 0x80;
        const bool sysenter = r.byte_count >= 2 && r.bytes[0] == 0x0F && r.bytes[1] == 0x34;
        const char *with = int80 ? " with int 0x80" : sysenter ? " with sysenter" : "";
        result.description =
            call + " made by image code" + with + " at " + where + ", stopped before it ran, bytes:" + bytes;
      } else {
        result.description = call + " refused: made by host code at " + where + " while the image had control";
      }
      break;
    }
    case GuardOutcome::Unemulated:
      result.description = "cannot emulate the access to " + Hex(r.fault_address) + " at " + where + ", bytes:" + bytes;
      break;
    case GuardOutcome::Breakpoint:
      result.description = "stopped at breakpoint at " + where;
      break;
    case GuardOutcome::Halted:
      result.description = "halted (hlt) at " + where;
      break;
    case GuardOutcome::TimedOut:
      result.description = "did not return within " + std::to_string(options.timeout.count()) + " ms; " +
                           (loop ? "spinning in " : "stuck at ") + where + ", bytes:" + bytes;
      break;
    default:
      break;
  }
  return result;
}

// What a guard sets up on its thread and takes down again: the alternate
// stack, the handlers, the unblocked signals, the watchdog's timer (made
// when a run first asks for one) and rdtsc trapping (set when a run first
// asks for it). A run without a session owns one for its length; a
// GuardSession owns one across its runs.
class Installation {
 public:
  Installation() = default;
  ~Installation() { Remove(); }
  Installation(const Installation &) = delete;
  Installation &operator=(const Installation &) = delete;

  // Null on success, else what failed (errno says why); what did go up
  // comes down with Remove.
  const char *Install() {
    installed_ = true;
    if (this_thread_id == 0) {
      this_thread_id = gettid();
    }
    g.thread = this_thread_id;
    on_guarded_thread = true;
    // One guard runs at a time, so one signal stack serves them all: mapped
    // by the first and kept for the process, not mapped anew per call.
    if (g.alt_stack == nullptr) {
      void *mapped = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) {
        return "cannot allocate the signal stack";
      }
      g.alt_stack = mapped;
    }
    stack_t stack{};
    stack.ss_sp = g.alt_stack;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, &previous_stack_) != 0) {
      return "sigaltstack";
    }
    stack_set_ = true;

    struct sigaction action {};
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kTrapSignals) {
      sigaddset(&action.sa_mask, sig);
    }
    sigaddset(&action.sa_mask, kWatchdogSignal);  // no watchdog stop inside a client callback
    action.sa_sigaction = OnTrap;
    for (size_t i = 0; i < kTrapSignalCount; i++) {
      if (sigaction(kTrapSignals[i], &action, &g.previous[i]) != 0) {
        return "sigaction";
      }
      handlers_set_ = i + 1;
    }
    // The alarm's handler is ours while the guard is installed, with or
    // without a watchdog: another's alarm is held (OnWatchdog), not run on
    // this thread in the middle of image code or while its rdtsc traps.
    g.held_alarm = 0;
    action.sa_sigaction = OnWatchdog;
    if (sigaction(kWatchdogSignal, &action, &g.previous_watchdog) != 0) {
      return "sigaction";
    }
    watchdog_handler_set_ = true;

    // The caller may have these blocked; the guard needs them delivered.
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : kTrapSignals) {
      sigaddset(&unblock, sig);
    }
    sigaddset(&unblock, kWatchdogSignal);
    (void)pthread_sigmask(SIG_UNBLOCK, &unblock, &previous_mask_);  // valid arguments: cannot fail
    mask_set_ = true;
    return nullptr;
  }

  // The watchdog's timer, aimed at the installing thread; null on success.
  const char *EnsureTimer() {
    if (timer_set_) {
      return nullptr;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kWatchdogSignal;
    event.sigev_value.sival_ptr = &g;  // tells our ticks from anybody's SIGALRM
    event._sigev_un._tid = g.thread;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      return "timer_create";
    }
    timer_set_ = true;
    return nullptr;
  }
  timer_t Timer() const { return timer_; }

  // rdtsc faults on this thread from now until Remove; null on success.
  const char *TrapTsc() {
    if (g.tsc_trapping) {
      return nullptr;
    }
    if (!tsc_read_) {
      if (prctl(PR_GET_TSC, &previous_tsc_, 0, 0, 0) != 0) {
        return "cannot make rdtsc trap (PR_SET_TSC)";
      }
      tsc_read_ = true;
    }
    if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) {
      return "cannot make rdtsc trap (PR_SET_TSC)";
    }
    g.tsc_trapping = true;
    return nullptr;
  }

  void Remove() {
    if (!installed_) {
      return;
    }
    installed_ = false;
    if (timer_set_) {
      // SIGALRM is unblocked here, so a tick already queued is delivered to
      // OnWatchdog (which ignores it) before the old disposition returns.
      (void)timer_delete(timer_);  // our own timer: cannot fail
      timer_set_ = false;
    }
    if (tsc_read_) {
      (void)prctl(PR_SET_TSC, previous_tsc_, 0, 0, 0);  // a mode the kernel gave us: accepted
      tsc_read_ = false;
    }
    g.tsc_trapping = false;
    if (watchdog_handler_set_) {
      (void)sigaction(kWatchdogSignal, &g.previous_watchdog, nullptr);  // a disposition we read: valid
      watchdog_handler_set_ = false;
    }
    for (size_t i = 0; i < handlers_set_; i++) {
      (void)sigaction(kTrapSignals[i], &g.previous[i], nullptr);  // as above
    }
    handlers_set_ = 0;
    if (mask_set_) {
      (void)pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);  // the mask we read: valid
      mask_set_ = false;
    }
    if (stack_set_) {
      (void)sigaltstack(&previous_stack_, nullptr);  // not running on ours now: accepted
      stack_set_ = false;
    }
    if (g.held_alarm != 0) {
      g.held_alarm = 0;
      (void)raise(kWatchdogSignal);  // to the disposition it was meant for, now back in place
    }
    on_guarded_thread = false;
  }

 private:
  stack_t previous_stack_{};
  bool stack_set_ = false;
  size_t handlers_set_ = 0;
  bool watchdog_handler_set_ = false;
  sigset_t previous_mask_{};
  bool mask_set_ = false;
  timer_t timer_{};
  bool timer_set_ = false;
  int previous_tsc_ = PR_TSC_ENABLE;
  bool tsc_read_ = false;
  bool installed_ = false;
};

// The session's installation, while a GuardSession holds one.
Installation *session_installation = nullptr;

// One run: the client, the windows and the watchdog, on the session's
// installation or on one of its own.
class GuardScope {
 public:
  GuardScope(TrapClient &client, const GuardOptions &options) : options_(options) {
    if (g.session.load()) {
      if (!on_guarded_thread) {
        errno = EBUSY;
        Fail("another thread holds a guard session");
        return;
      }
      installation_ = session_installation;
    } else {
      installation_ = &own_;
      if (const char *failed = own_.Install(); failed != nullptr) {
        Fail(failed);
        return;
      }
    }
    g.client = &client;
    g.trap_tsc = false;
    g.grace_ticks = 0;
    g.mmio_window_count = 0;
    if (options.mmio_windows.size() > GuardOptions::kMaxTrapWindows) {
      errno = E2BIG;
      Fail("too many trapped windows");
      return;
    }
    for (const TrapWindow &window : options.mmio_windows) {
      g.mmio_windows[g.mmio_window_count++] = window;
    }
    if (options.timeout.count() > 0) {
      if (const char *failed = installation_->EnsureTimer(); failed != nullptr) {
        Fail(failed);
        return;
      }
      timer_ = true;
    }
    if (options.trap_tsc) {
      if (const char *failed = installation_->TrapTsc(); failed != nullptr) {
        Fail(failed);
        return;
      }
      g.trap_tsc = true;
    }
  }

  ~GuardScope() {
    g.armed.store(false, std::memory_order_release);
    if (watchdog_started_) {
      const itimerspec stop{};
      (void)timer_settime(installation_->Timer(), 0, &stop, nullptr);  // our timer: cannot fail
    }
    g.client = nullptr;
    g.trap_tsc = false;
    g.mmio_window_count = 0;
    own_.Remove();  // a run of its own takes everything down; one on a session's, nothing
    g.busy.store(false, std::memory_order_release);
  }

  GuardScope(const GuardScope &) = delete;
  GuardScope &operator=(const GuardScope &) = delete;

  const std::string &Error() const { return error_; }

  void StartWatchdog() {
    if (!timer_) {
      return;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.timeout).count();
    itimerspec timeout{};
    timeout.it_value.tv_sec = ns / 1'000'000'000;
    timeout.it_value.tv_nsec = ns % 1'000'000'000;
    timeout.it_interval.tv_nsec = kGraceIntervalNs;
    (void)timer_settime(installation_->Timer(), 0, &timeout, nullptr);  // our timer, valid times: cannot fail
    watchdog_started_ = true;
  }

 private:
  void Fail(const char *what) {
    if (error_.empty()) {
      error_ = std::string("refused: ") + what + ": " + std::strerror(errno);
    }
  }

  GuardOptions options_;
  std::string error_;
  Installation own_;  // installed only when no session holds one
  Installation *installation_ = nullptr;
  bool timer_ = false;
  bool watchdog_started_ = false;
};

// The recovery point. Kept apart from RunGuarded so no local of the caller
// is live across the jump. True when the body returned normally.
bool RunBody(const std::function<void()> &body, GuardScope &scope) {
  if (sigsetjmp(g.jump, 1) != 0) {
    return false;
  }
  g.armed.store(true, std::memory_order_release);
  scope.StartWatchdog();
  body();
  g.armed.store(false, std::memory_order_release);
  return true;
}

}  // namespace

TrapImageRange::TrapImageRange(std::string name, uintptr_t base, size_t size) {
  std::lock_guard<std::mutex> lock(g.ranges_lock);
  for (size_t i = 0; i < kMaxTrapRanges; i++) {
    RangeSlot &slot = g.ranges[i];
    if (!slot.used.load(std::memory_order_relaxed)) {
      slot.base = base;
      slot.size = size;
      slot.name = std::move(name);
      slot.used.store(true, std::memory_order_release);
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

TrapImageRange::~TrapImageRange() {
  if (slot_ >= 0) {
    std::lock_guard<std::mutex> lock(g.ranges_lock);
    g.ranges[slot_].used.store(false, std::memory_order_release);
  }
}

uint64_t TrapsTaken() { return traps_taken.load(std::memory_order_relaxed); }

GuardSession::GuardSession() {
  if (g.busy.load() || g.session.exchange(true)) {
    return;  // a run or another session holds the set-up: runs set up their own
  }
  if (g.busy.load()) {  // a run on another thread began meanwhile
    g.session.store(false);
    return;
  }
  auto installation = std::make_unique<Installation>();
  if (installation->Install() != nullptr) {
    installation.reset();  // takes down what did go up
    g.session.store(false);
    return;
  }
  session_installation = installation.release();
  holds_ = true;
}

GuardSession::~GuardSession() {
  if (!holds_) {
    return;
  }
  delete session_installation;  // everything back as the session found it
  session_installation = nullptr;
  g.session.store(false);
}

bool EndGuardedRunAtSystemCall(const siginfo_t *info, void *context) {
  if (!g.armed.load(std::memory_order_acquire) || !on_guarded_thread ||
      (info->si_code != kSysSeccomp && info->si_code != kSysUserDispatch)) {
    return false;
  }
  traps_taken.store(traps_taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const greg_t *regs = static_cast<const ucontext_t *>(context)->uc_mcontext.gregs;
  EndBodyAtSystemCall(SIGSYS, info, static_cast<uintptr_t>(regs[REG_RIP]));
}

void RunBeforeFirstGuardedRun(std::function<std::string()> hook) { g.before_first_run = std::move(hook); }

std::vector<ImageRangeSpan> RegisteredImageRanges() {
  std::lock_guard<std::mutex> lock(g.ranges_lock);
  std::vector<ImageRangeSpan> spans;
  for (const RangeSlot &slot : g.ranges) {
    if (slot.used.load(std::memory_order_acquire)) {
      spans.push_back({slot.base, slot.size});
    }
  }
  return spans;
}

GuardResult RunGuarded(TrapClient &client, const std::function<void()> &body, const GuardOptions &options) {
  GuardResult result;
  if (g.busy.exchange(true, std::memory_order_acq_rel)) {
    result.description = "refused: another guarded run is active";
    return result;
  }
  if (g.before_first_run) {
    const std::function<std::string()> hook = std::move(g.before_first_run);
    g.before_first_run = nullptr;
    g.first_run_refusal = hook();
  }
  if (!g.first_run_refusal.empty()) {
    g.busy.store(false, std::memory_order_release);
    result.description = "refused: " + g.first_run_refusal;
    return result;
  }
  GuardScope scope(client, options);  // from here on its destructor clears Busy
  if (!scope.Error().empty()) {
    result.description = scope.Error();
    return result;
  }
  if (RunBody(body, scope)) {
    result.outcome = GuardOutcome::Returned;
    result.description = "returned";
    return result;
  }
  return ResultFromStop(g.last, options);
}

}  // namespace emu
