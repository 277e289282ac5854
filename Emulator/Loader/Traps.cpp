// Signal-based emulation of the image's privileged instructions; see Traps.h.
//
// All process-global state of the trap machinery lives in `g` below. The
// handler reads it; RunGuarded and TrapImageRange write it outside handlers.
#include "Emulator/Loader/Traps.h"

#include "Emulator/Common/SelfMemory.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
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
#include <mutex>
#include <optional>

#include "Emulator/Loader/TrapDecode.h"

namespace emu {

uint32_t TrapClient::PortRead(uint16_t /*port*/, uint32_t width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}
void TrapClient::PortWrite(uint16_t /*port*/, uint32_t /*width*/, uint32_t /*value*/) {}
void TrapClient::SetInterruptFlag(bool /*enabled*/) {}
BreakpointAction TrapClient::Breakpoint(const TrapSite & /*site*/) { return BreakpointAction::Stop; }
uint64_t TrapClient::ReadTsc() { return 0; }
void TrapClient::Halt(const TrapSite & /*site*/) {}

namespace {

constexpr int kTrapSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE};
constexpr size_t kTrapSignalCount = sizeof(kTrapSignals) / sizeof(kTrapSignals[0]);
constexpr int kWatchdogSignal = SIGALRM;
// Client callbacks run on the alternate stack, so it is generous.
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kSnapshotBytes = 16;
constexpr uint8_t kInt3 = 0xCC;
// After the timeout, how often and how many times the watchdog looks again
// while RIP is in host code before it stops the body anyway (about 1 s).
constexpr long kGraceIntervalNs = 10'000'000;
constexpr int kGraceTicks = 100;

struct RangeSlot {
  std::atomic<bool> Used{false};
  uintptr_t Base = 0;
  size_t Size = 0;
  std::string Name;
};

// What the handler saw when it ended the body; turned into a GuardResult
// after the jump, outside the handler.
struct StopRecord {
  GuardOutcome Outcome = GuardOutcome::Fault;
  int Signal = 0;
  int Code = 0;
  uintptr_t FaultAddress = 0;
  uintptr_t Rip = 0;
  uint8_t Bytes[kSnapshotBytes] = {};
  size_t ByteCount = 0;
};

struct GuardState {
  std::mutex RangesLock;  // registration only; the handler reads lock-free
  RangeSlot Ranges[TrapImageRange::kMaxTrapRanges];

  std::atomic<bool> Busy{false};   // a RunGuarded is in progress
  std::atomic<bool> Armed{false};  // Jump is valid and the handler may end the body
  pid_t Thread = 0;
  TrapClient *Client = nullptr;
  bool TrapTsc = false;
  int GraceTicks = 0;
  sigjmp_buf Jump;
  StopRecord Last;
  struct sigaction Previous[kTrapSignalCount] = {};
  struct sigaction PreviousWatchdog = {};
};

GuardState g;

int FindRange(uintptr_t address) {
  for (size_t i = 0; i < TrapImageRange::kMaxTrapRanges; i++) {
    const RangeSlot &slot = g.Ranges[i];
    if (slot.Used.load(std::memory_order_acquire) && address >= slot.Base && address - slot.Base < slot.Size) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TrapSite SiteOf(uintptr_t address) {
  TrapSite site;
  site.Address = address;
  const int slot = FindRange(address);
  if (slot >= 0) {
    site.Image = g.Ranges[slot].Name.c_str();
    site.Offset = address - g.Ranges[slot].Base;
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
  StopRecord &r = g.Last;
  r.Outcome = outcome;
  r.Signal = sig;
  r.Code = info->si_code;
  r.FaultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
  r.Rip = rip;
  r.ByteCount = SafeRead(rip, r.Bytes, sizeof(r.Bytes));
  g.Armed.store(false, std::memory_order_release);
  siglongjmp(g.Jump, 1);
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
      return g.Previous[i];
    }
  }
  return g.PreviousWatchdog;
}

uint64_t RealTsc(bool withAux, uint32_t &aux) {
  // The thread's TSC is trapping: lift it for one read. prctl is a plain
  // system call, fine in a handler; it cannot fail once it succeeded in set-up.
  (void)prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  const uint64_t tsc = withAux ? __rdtscp(&aux) : __rdtsc();
  (void)prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  return tsc;
}

void SetTscRegisters(greg_t *regs, uint64_t tsc) {
  regs[REG_RAX] = static_cast<greg_t>(tsc & 0xFFFFFFFFu);  // 32-bit results clear the upper halves
  regs[REG_RDX] = static_cast<greg_t>(tsc >> 32);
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
    n = std::min<size_t>(sizeof(code), g.Ranges[slot].Base + g.Ranges[slot].Size - rip);
    std::memcpy(code, reinterpret_cast<const void *>(rip), n);
  } else {
    n = SafeRead(rip, code, sizeof(code));
  }
  const std::optional<TrappedInstruction> insn = DecodeTrappedInstruction({code, n});
  if (!insn) {
    return false;
  }
  const bool isTsc = insn->Kind == TrappedKind::Rdtsc || insn->Kind == TrappedKind::Rdtscp;
  if (slot < 0) {
    // Host code: only the TSC trap is of our making, and it gets the real value.
    if (!g.TrapTsc || !isTsc) {
      return false;
    }
    uint32_t aux = 0;
    SetTscRegisters(regs, RealTsc(insn->Kind == TrappedKind::Rdtscp, aux));
    if (insn->Kind == TrappedKind::Rdtscp) {
      regs[REG_RCX] = aux;
    }
    regs[REG_RIP] += insn->Length;
    return true;
  }

  const uint64_t rax = static_cast<uint64_t>(regs[REG_RAX]);
  const uint16_t port = insn->PortInDx ? static_cast<uint16_t>(regs[REG_RDX]) : insn->ImmPort;
  switch (insn->Kind) {
    case TrappedKind::PortIn:
      regs[REG_RAX] = static_cast<greg_t>(MergePortRead(rax, insn->Width, g.Client->PortRead(port, insn->Width)));
      break;
    case TrappedKind::PortOut:
      g.Client->PortWrite(port, insn->Width, PortWriteValue(rax, insn->Width));
      break;
    case TrappedKind::Cli:
      g.Client->SetInterruptFlag(false);
      break;
    case TrappedKind::Sti:
      g.Client->SetInterruptFlag(true);
      break;
    case TrappedKind::Hlt:
      g.Client->Halt(SiteOf(rip));
      EndBody(GuardOutcome::Halted, sig, info, rip);
    case TrappedKind::Rdtsc:
    case TrappedKind::Rdtscp:
      SetTscRegisters(regs, g.Client->ReadTsc());
      if (insn->Kind == TrappedKind::Rdtscp) {
        regs[REG_RCX] = 0;  // TSC_AUX: the emulated platform has one processor
      }
      break;
  }
  regs[REG_RIP] += insn->Length;
  return true;
}

void OnWatchdog(int sig, siginfo_t *info, void *context) {
  const bool ourTimer = info->si_code == SI_TIMER && info->si_value.sival_ptr == &g;
  if (!ourTimer) {
    PassOn(sig, info, context, g.PreviousWatchdog);
    return;
  }
  if (!g.Armed.load(std::memory_order_acquire) || gettid() != g.Thread) {
    return;  // a tick that was already queued when the body ended
  }
  const uintptr_t rip = static_cast<uintptr_t>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
  if (FindRange(rip) < 0 && ++g.GraceTicks < kGraceTicks) {
    return;  // in host code: let it get back to the image first
  }
  EndBody(GuardOutcome::TimedOut, sig, info, rip);
}

void OnTrap(int sig, siginfo_t *info, void *context) {
  if (!g.Armed.load(std::memory_order_acquire) || gettid() != g.Thread) {
    PassOn(sig, info, context, PreviousFor(sig));
    return;
  }
  greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const uintptr_t rip = static_cast<uintptr_t>(regs[REG_RIP]);
  // int3 reports RIP after the CC byte.
  if (sig == SIGTRAP && info->si_code == SI_KERNEL && rip != 0 && FindRange(rip - 1) >= 0) {
    uint8_t byte = 0;
    if (SafeRead(rip - 1, &byte, 1) == 1 && byte == kInt3) {
      if (g.Client->Breakpoint(SiteOf(rip - 1)) == BreakpointAction::Continue) {
        return;
      }
      EndBody(GuardOutcome::Breakpoint, sig, info, rip - 1);
    }
  }
  // Privileged instructions raise #GP, which arrives as SIGSEGV from the kernel.
  if (sig == SIGSEGV && info->si_code == SI_KERNEL && Emulate(regs, sig, info)) {
    return;
  }
  EndBody(GuardOutcome::Fault, sig, info, rip);
}

const char *SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGFPE: return "SIGFPE";
    case SIGALRM: return "SIGALRM";
    default: return "signal";
  }
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

GuardResult ResultFromStop(const StopRecord &r, const GuardOptions &options) {
  GuardResult result;
  result.Outcome = r.Outcome;
  result.Signal = r.Signal;
  result.Code = r.Code;
  result.FaultAddress = r.FaultAddress;
  result.Rip = r.Rip;
  result.Bytes.assign(r.Bytes, r.Bytes + r.ByteCount);
  std::string where = Hex(r.Rip);
  {
    std::lock_guard<std::mutex> lock(g.RangesLock);
    const int slot = FindRange(r.Rip);
    if (slot >= 0) {
      result.Image = g.Ranges[slot].Name;
      result.Offset = r.Rip - g.Ranges[slot].Base;
      where = result.Image + "+" + Hex(result.Offset) + " (" + Hex(r.Rip) + ")";
    } else {
      where += " (outside the image)";
    }
  }
  std::string bytes = r.ByteCount == 0 ? " unreadable" : "";
  for (size_t i = 0; i < r.ByteCount; i++) {
    char text[4];
    std::snprintf(text, sizeof(text), " %02x", r.Bytes[i]);
    bytes += text;
  }
  switch (r.Outcome) {
    case GuardOutcome::Fault:
      result.Description = std::string(SignalName(r.Signal)) + " (si_code " + std::to_string(r.Code) +
                           ", address " + Hex(r.FaultAddress) + ") at " + where + ", bytes:" + bytes;
      break;
    case GuardOutcome::Breakpoint:
      result.Description = "stopped at breakpoint at " + where;
      break;
    case GuardOutcome::Halted:
      result.Description = "halted (hlt) at " + where;
      break;
    case GuardOutcome::TimedOut:
      result.Description = "did not return within " + std::to_string(options.Timeout.count()) +
                           " ms; stuck at " + where + ", bytes:" + bytes;
      break;
    default:
      break;
  }
  return result;
}

// Installs and, on destruction, restores everything RunGuarded changes.
class GuardScope {
 public:
  GuardScope(TrapClient &client, const GuardOptions &options) : Options_(options) {
    g.Thread = gettid();
    g.Client = &client;
    g.TrapTsc = false;
    g.GraceTicks = 0;

    AltStack_ = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (AltStack_ == MAP_FAILED) {
      AltStack_ = nullptr;
      Fail("cannot allocate the signal stack");
      return;
    }
    stack_t stack{};
    stack.ss_sp = AltStack_;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, &PreviousStack_) != 0) {
      Fail("sigaltstack");
      return;
    }
    StackSet_ = true;

    struct sigaction action {};
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kTrapSignals) {
      sigaddset(&action.sa_mask, sig);
    }
    sigaddset(&action.sa_mask, kWatchdogSignal);  // no watchdog stop inside a client callback
    action.sa_sigaction = OnTrap;
    for (size_t i = 0; i < kTrapSignalCount; i++) {
      if (sigaction(kTrapSignals[i], &action, &g.Previous[i]) != 0) {
        Fail("sigaction");
        return;
      }
      HandlersSet_ = i + 1;
    }
    if (options.Timeout.count() > 0) {
      action.sa_sigaction = OnWatchdog;
      if (sigaction(kWatchdogSignal, &action, &g.PreviousWatchdog) != 0) {
        Fail("sigaction");
        return;
      }
      WatchdogHandlerSet_ = true;
      sigevent event{};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = kWatchdogSignal;
      event.sigev_value.sival_ptr = &g;  // tells our ticks from anybody's SIGALRM
      event._sigev_un._tid = g.Thread;
      if (timer_create(CLOCK_MONOTONIC, &event, &Timer_) != 0) {
        Fail("timer_create");
        return;
      }
      TimerSet_ = true;
    }

    // The caller may have these blocked; the guard needs them delivered.
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : kTrapSignals) {
      sigaddset(&unblock, sig);
    }
    sigaddset(&unblock, kWatchdogSignal);
    (void)pthread_sigmask(SIG_UNBLOCK, &unblock, &PreviousMask_);  // valid arguments: cannot fail
    MaskSet_ = true;

    if (options.TrapTsc) {
      if (prctl(PR_GET_TSC, &PreviousTsc_, 0, 0, 0) != 0 || prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) {
        Fail("cannot make rdtsc trap (PR_SET_TSC)");
        return;
      }
      TscSet_ = true;
      g.TrapTsc = true;
    }
  }

  ~GuardScope() {
    g.Armed.store(false, std::memory_order_release);
    if (TimerSet_) {
      // SIGALRM is unblocked here, so a tick already queued is delivered to
      // OnWatchdog (which ignores it) before the old disposition returns.
      (void)timer_delete(Timer_);  // our own timer: cannot fail
    }
    if (TscSet_) {
      (void)prctl(PR_SET_TSC, PreviousTsc_, 0, 0, 0);  // a mode the kernel gave us: accepted
    }
    if (WatchdogHandlerSet_) {
      (void)sigaction(kWatchdogSignal, &g.PreviousWatchdog, nullptr);  // a disposition we read: valid
    }
    for (size_t i = 0; i < HandlersSet_; i++) {
      (void)sigaction(kTrapSignals[i], &g.Previous[i], nullptr);  // as above
    }
    if (MaskSet_) {
      (void)pthread_sigmask(SIG_SETMASK, &PreviousMask_, nullptr);  // the mask we read: valid
    }
    if (StackSet_) {
      (void)sigaltstack(&PreviousStack_, nullptr);  // not running on ours now: accepted
    }
    if (AltStack_ != nullptr) {
      (void)munmap(AltStack_, kAltStackSize);  // our own mapping: cannot fail
    }
    g.Client = nullptr;
    g.TrapTsc = false;
    g.Busy.store(false, std::memory_order_release);
  }

  GuardScope(const GuardScope &) = delete;
  GuardScope &operator=(const GuardScope &) = delete;

  const std::string &Error() const { return Error_; }

  void StartWatchdog() {
    if (!TimerSet_) {
      return;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Options_.Timeout).count();
    itimerspec timeout{};
    timeout.it_value.tv_sec = ns / 1'000'000'000;
    timeout.it_value.tv_nsec = ns % 1'000'000'000;
    timeout.it_interval.tv_nsec = kGraceIntervalNs;
    (void)timer_settime(Timer_, 0, &timeout, nullptr);  // our timer, valid times: cannot fail
  }

 private:
  void Fail(const char *what) {
    if (Error_.empty()) {
      Error_ = std::string("refused: ") + what + ": " + std::strerror(errno);
    }
  }

  GuardOptions Options_;
  std::string Error_;
  void *AltStack_ = nullptr;
  stack_t PreviousStack_{};
  bool StackSet_ = false;
  size_t HandlersSet_ = 0;
  bool WatchdogHandlerSet_ = false;
  timer_t Timer_{};
  bool TimerSet_ = false;
  sigset_t PreviousMask_{};
  bool MaskSet_ = false;
  int PreviousTsc_ = PR_TSC_ENABLE;
  bool TscSet_ = false;
};

// The recovery point. Kept apart from RunGuarded so no local of the caller
// is live across the jump. True when the body returned normally.
bool RunBody(const std::function<void()> &body, GuardScope &scope) {
  if (sigsetjmp(g.Jump, 1) != 0) {
    return false;
  }
  g.Armed.store(true, std::memory_order_release);
  scope.StartWatchdog();
  body();
  g.Armed.store(false, std::memory_order_release);
  return true;
}

}  // namespace

TrapImageRange::TrapImageRange(std::string name, uintptr_t base, size_t size) {
  std::lock_guard<std::mutex> lock(g.RangesLock);
  for (size_t i = 0; i < kMaxTrapRanges; i++) {
    RangeSlot &slot = g.Ranges[i];
    if (!slot.Used.load(std::memory_order_relaxed)) {
      slot.Base = base;
      slot.Size = size;
      slot.Name = std::move(name);
      slot.Used.store(true, std::memory_order_release);
      Slot_ = static_cast<int>(i);
      return;
    }
  }
}

TrapImageRange::~TrapImageRange() {
  if (Slot_ >= 0) {
    std::lock_guard<std::mutex> lock(g.RangesLock);
    g.Ranges[Slot_].Used.store(false, std::memory_order_release);
  }
}

GuardResult RunGuarded(TrapClient &client, const std::function<void()> &body, const GuardOptions &options) {
  GuardResult result;
  if (g.Busy.exchange(true, std::memory_order_acq_rel)) {
    result.Description = "refused: another guarded run is active";
    return result;
  }
  GuardScope scope(client, options);  // from here on its destructor clears Busy
  if (!scope.Error().empty()) {
    result.Description = scope.Error();
    return result;
  }
  if (RunBody(body, scope)) {
    result.Outcome = GuardOutcome::Returned;
    result.Description = "returned";
    return result;
  }
  return ResultFromStop(g.Last, options);
}

}  // namespace emu
