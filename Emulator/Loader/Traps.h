// Runs the driver image in this process and emulates what user mode forbids.
//
// The real image executes privileged instructions: port I/O, cli/sti, hlt,
// int3 (from its breakpoint helpers) and, once the platform supplies the
// TSC, rdtsc. In user mode each one raises a signal. Its loads and stores
// into the memory-mapped windows of the platform fault too when the caller
// maps those with no access rights and names them in GuardOptions: the
// handler decodes the instruction (MemoryOperand.h) and performs it on the
// client, so every one of them is seen. While RunGuarded runs
// its body, handlers for SIGSEGV, SIGBUS, SIGILL, SIGTRAP and SIGFPE (and
// SIGALRM for the watchdog) are installed on an alternate stack; a fault whose
// RIP lies in a registered image range and that is one of these instructions
// is emulated through the active TrapClient and the image resumes. Anything
// else (a real crash in the image, or a fault in host code called by it)
// ends the body: RunGuarded jumps back and returns a description instead of
// letting the process die. SIGALRM is the guard's for the whole body, with or
// without a watchdog: somebody else's alarm (a fuzzer's timer) is held and
// raised again when RunGuarded returns, because its handler would run in the
// middle of image code, on a thread whose rdtsc traps.
//
// Who calls it: the runner, around LoadedPeImage::CallEntry and every later
// call into the image's protocol; integration tests the same way.
//
// A system call during a run ends the body too, as GuardOutcome::SystemCall:
// image code's own (syscall, int 0x80), which the kernel's syscall user
// dispatch traps before it does anything, and host code's that the
// process's filter refuses. SIGSYS is the boundary's signal (Boundary.h),
// whose handler hands such a call to EndGuardedRunAtSystemCall.
//
// Process-global state, all kept in Traps.cpp: the registered image ranges,
// the handlers' alternate stack (mapped by the first RunGuarded, kept for
// the process, installed only during a run), and, during RunGuarded only,
// the signal dispositions listed above, the thread's alternate signal stack,
// its signal mask, its TSC mode, the watchdog's timer and the active client.
// All are restored when RunGuarded returns, unless a GuardSession lives on
// the thread: then everything but the client, the windows and the armed
// watchdog stays as the runs set it until the session ends (a host that
// makes many short calls pays the set-up once). One RunGuarded at a time in
// the process (a second, nested or from another thread, is refused; so is
// one on another thread while a session lives). Faults on other threads
// while a guard is active are passed on to the disposition that was there
// before.
//
// State left after an abnormal end: the image stopped mid-way. Its globals,
// the emulated platform and any host objects it was in the middle of
// changing are as they were at that instant, and no destructors ran for host
// frames between the body and the fault (the jump skips them). Callers
// should treat the image as dead and only report.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

// Where a trapped instruction is, for the client and for reports.
struct TrapSite {
  uintptr_t address = 0;
  const char *image = nullptr;  // registered range name, nullptr outside every range
  uintptr_t offset = 0;         // from the start of that range
};

enum class BreakpointAction { Continue, Stop };

// The platform side of the emulated instructions. Called from the signal
// handler, synchronously on the thread that runs the image: the image holds
// no host locks, so ordinary C++ (allocation, logging) is fine here, but a
// callback must not itself fault and must not throw. `site` is the trapped
// instruction.
class TrapClient {
 public:
  virtual ~TrapClient() = default;
  // Width in bytes: 1, 2 or 4; the value is limited to it on both sides.
  virtual uint32_t PortRead(uint16_t port, uint32_t width, const TrapSite &site);  // default: floating bus, all ones
  virtual void PortWrite(uint16_t port, uint32_t width, uint32_t value, const TrapSite &site);  // default: dropped
  virtual void SetInterruptFlag(bool enabled, const TrapSite &site);  // cli/sti; default: ignored
  // A load or store of the image inside one of GuardOptions::mmio_windows;
  // width 1, 2, 4 or 8 bytes. An instruction that reads and writes (or, add,
  // ...) calls MmioRead, then MmioWrite.
  virtual uint64_t MmioRead(uint64_t address, uint32_t width, const TrapSite &site);               // default: all ones
  virtual void MmioWrite(uint64_t address, uint32_t width, uint64_t value, const TrapSite &site);  // default: dropped
  // int3 at site.address. Continue resumes after it, Stop ends the body.
  virtual BreakpointAction Breakpoint(const TrapSite &site);  // default: Stop
  // rdtsc/rdtscp in the image while GuardOptions::trap_tsc is on.
  virtual uint64_t ReadTsc();  // default: 0
  // hlt at site.address; the body then ends with GuardOutcome::Halted.
  virtual void Halt(const TrapSite &site);  // default: nothing
};

// Memory the image reaches only through the trap: mapped with no access
// rights, so every load and store there faults and is emulated.
struct TrapWindow {
  uintptr_t base = 0;
  size_t size = 0;
};

// Registers [base, base + size) as image code whose faults may be emulated
// and whose addresses reports give as name+offset. RAII; at most
// kMaxTrapRanges at once (further ones stay unregistered: Registered()).
class TrapImageRange {
 public:
  static constexpr size_t kMaxTrapRanges = 16;

  TrapImageRange(std::string name, uintptr_t base, size_t size);
  ~TrapImageRange();
  TrapImageRange(const TrapImageRange &) = delete;
  TrapImageRange &operator=(const TrapImageRange &) = delete;

  bool Registered() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

struct GuardOptions {
  // Watchdog: stop the body when it has not returned by then; zero: none.
  // If RIP is in host code at that moment (a boot service the image
  // called), the stop waits up to a second for it to return to the image,
  // so host state is not cut mid-way, then stops anyway.
  std::chrono::milliseconds timeout{0};
  // Make rdtsc/rdtscp fault on this thread (PR_SET_TSC) so the image's
  // TSC comes from TrapClient::ReadTsc. Host code on the thread (the vDSO
  // clock) keeps getting the real TSC, emulated.
  bool trap_tsc = false;
  // Windows whose accesses by image code are emulated through
  // TrapClient::MmioRead/MmioWrite (at most kMaxTrapWindows; more refuse
  // the run). An instruction the emulation cannot carry out ends the body
  // with GuardOutcome::Unemulated, never runs wrongly.
  std::vector<TrapWindow> mmio_windows;
  static constexpr size_t kMaxTrapWindows = 4;
};

enum class GuardOutcome {
  Returned,    // the body returned normally
  Fault,       // a signal that was not an emulated instruction
  Breakpoint,  // int3 and the client said Stop
  Halted,      // hlt
  TimedOut,    // watchdog
  Unemulated,  // an access to a trapped window by an instruction the emulation does not carry out
  SystemCall,  // a system call: made by image code, or refused by the process's filter (Boundary.h)
  Refused,     // not run: a guard is already active, or the set-up failed
};

struct GuardResult {
  GuardOutcome outcome = GuardOutcome::Refused;
  int signal = 0;  // Fault: the signal, and its si_code
  int code = 0;
  uintptr_t fault_address = 0;  // Fault: si_addr
  uintptr_t rip = 0;            // where it stopped; for Breakpoint the int3 itself
  std::string image;            // range holding Rip, empty if none
  uintptr_t offset = 0;         // Rip - range start
  std::vector<uint8_t> bytes;   // up to 16 bytes at Rip, as many as are readable
  // TimedOut in an image: the loop Rip was spinning in (SpinLoop.h), as
  // addresses [loop_begin, loop_end); both zero when none was found. The
  // description then names the loop and its first bytes instead of Rip,
  // which varies from run to run with where the watchdog's signal landed.
  uintptr_t loop_begin = 0;
  uintptr_t loop_end = 0;
  // SystemCall: the call's number in its table, the table (an AUDIT_ARCH_*
  // value: x86-64, or i386 for int 0x80), and whether image code made it
  // (otherwise host code made it and the filter refused it). Rip is then
  // the calling instruction, not the one after it.
  int64_t syscall_number = -1;
  uint32_t syscall_arch = 0;
  bool syscall_by_image = false;
  std::string description;  // one line for logs: outcome, place, bytes

  bool Returned() const { return outcome == GuardOutcome::Returned; }
};

GuardResult RunGuarded(TrapClient &client, const std::function<void()> &body, const GuardOptions &options = {});

// Runs `hook` once, in the first RunGuarded of the process after this call,
// before its body and before the guard's set-up: what the boundary
// (Boundary.h) uses to confine the process once every image is loaded and
// before the first instruction of one runs. A non-empty answer refuses that
// run (GuardOutcome::Refused, with the answer as its description) and every
// later one, so no image runs unconfined once confinement was asked for.
void RunBeforeFirstGuardedRun(std::function<std::string()> hook);

// For a SIGSYS handler: when a guarded run is armed on this thread and the
// signal is a trapped system call (seccomp or syscall user dispatch), ends
// the run's body with GuardOutcome::SystemCall and does not return. False
// otherwise: the call came from outside every run.
bool EndGuardedRunAtSystemCall(const siginfo_t *info, void *context);

// [base, base + size) of every registered image range, as TrapImageRange
// registered them.
struct ImageRangeSpan {
  uintptr_t base = 0;
  size_t size = 0;
};
std::vector<ImageRangeSpan> RegisteredImageRanges();

// Keeps the guard's set-up on this thread from its construction to its end,
// for the RunGuarded calls made on the thread meanwhile, and then restores
// what it found. Between those runs the thread is still guarded: its rdtsc
// may trap (once a run asked for it), and host code's rdtsc is answered
// with the real TSC; another's SIGALRM is held until the session ends; any
// other fault goes to the disposition that was there before, with the TSC
// running natively again. Made while a run or another session is active,
// or when the set-up fails, it holds nothing (Holds() false) and the runs
// set up their own as without it.
class GuardSession {
 public:
  GuardSession();
  ~GuardSession();
  GuardSession(const GuardSession &) = delete;
  GuardSession &operator=(const GuardSession &) = delete;

  bool Holds() const { return holds_; }

 private:
  bool holds_ = false;
};

// Signals taken by guarded image code since the process started (emulated
// or not): what the image's privileged instructions and window accesses cost.
uint64_t TrapsTaken();

}  // namespace emu
