// Trap emulation with hand-assembled code run from an executable buffer that
// is registered as an image range, as the loaded driver would be.
// Unsanitized binary: ASan owns SIGSEGV and the alternate stack.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <x86intrin.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Emulator/Loader/Traps.h"

namespace emu {
namespace {

using Code = std::vector<uint8_t>;
constexpr const char *kImageName = "trap-test";

// Code placed in its own R-X page, registered as image "trap-test".
class CodePage {
 public:
  explicit CodePage(const Code &code) {
    base_ = static_cast<uint8_t *>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memcpy(base_, code.data(), code.size());
    mprotect(base_, kSize, PROT_READ | PROT_EXEC);
    range_.emplace(kImageName, reinterpret_cast<uintptr_t>(base_), kSize);
  }
  ~CodePage() {
    range_.reset();
    munmap(base_, kSize);
  }
  uintptr_t Base() const { return reinterpret_cast<uintptr_t>(base_); }
  uint64_t Call() const { return reinterpret_cast<uint64_t (*)()>(base_)(); }

 private:
  static constexpr size_t kSize = 4096;
  uint8_t *base_;
  std::optional<TrapImageRange> range_;
};

Code Concat(std::initializer_list<Code> parts) {
  Code all;
  for (const Code &p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

Code MovRax(uint64_t v) {
  Code c = {0x48, 0xB8};
  for (int i = 0; i < 8; i++) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return c;
}
Code MovRdx(uint64_t v) {
  Code c = MovRax(v);
  c[1] = 0xBA;
  return c;
}
const Code kRet = {0xC3};

struct Access {
  bool write;
  uint16_t port;
  uint32_t width;
  uint32_t value;
  bool operator==(const Access &) const = default;
};

struct MmioAccess {
  bool write;
  uint64_t address;
  uint32_t width;
  uint64_t value;
  uintptr_t offset;  // of the instruction in the image
  bool operator==(const MmioAccess &) const = default;
};

class RecordingClient : public TrapClient {
 public:
  uint32_t PortRead(uint16_t port, uint32_t width, const TrapSite & /*site*/) override {
    accesses.push_back({false, port, width, 0});
    return 0xA1B2C3D4;  // wider than asked: the emulation must cut it
  }
  void PortWrite(uint16_t port, uint32_t width, uint32_t value, const TrapSite & /*site*/) override {
    accesses.push_back({true, port, width, value});
  }
  void SetInterruptFlag(bool enabled, const TrapSite &site) override {
    interrupt_flags.push_back(enabled);
    interrupt_sites.push_back(site.offset);
  }
  uint64_t MmioRead(uint64_t address, uint32_t width, const TrapSite &site) override {
    mmio.push_back({false, address, width, 0, site.offset});
    return mmio_answer;  // wider than asked: the emulation must cut it
  }
  void MmioWrite(uint64_t address, uint32_t width, uint64_t value, const TrapSite &site) override {
    mmio.push_back({true, address, width, value, site.offset});
  }
  BreakpointAction Breakpoint(const TrapSite &site) override {
    breakpoints.push_back(site);
    return on_breakpoint;
  }
  uint64_t ReadTsc() override { return tsc; }
  void Halt(const TrapSite &site) override { halts.push_back(site); }

  std::vector<Access> accesses;
  std::vector<bool> interrupt_flags;
  std::vector<uintptr_t> interrupt_sites;
  std::vector<MmioAccess> mmio;
  uint64_t mmio_answer = 0xA1B2C3D4E5F60718ull;
  std::vector<TrapSite> breakpoints;
  std::vector<TrapSite> halts;
  BreakpointAction on_breakpoint = BreakpointAction::Continue;
  uint64_t tsc = 0;
};

// Runs `code` guarded and returns its RAX; fails the test if it did not return.
uint64_t RunCode(RecordingClient &client, const Code &code, const GuardOptions &options = {}) {
  CodePage page(code);
  uint64_t rax = 0;
  const GuardResult r = RunGuarded(
      client, [&] { rax = page.Call(); }, options);
  EXPECT_TRUE(r.Returned()) << r.description;
  return rax;
}

// ---- port I/O -----------------------------------------------------------

constexpr uint64_t kRaxBefore = 0x1122334455667788ull;
constexpr uint64_t kRdxWithPort = 0xFFFFFFFFFFFF03F8ull;  // only DX selects the port

struct PortCase {
  const char *name;
  Code instruction;
  Access expected;
  uint64_t rax_after;
};

const PortCase kPortCases[] = {
    {"InAlImm", {0xE4, 0x60}, {false, 0x60, 1, 0}, 0x11223344556677D4ull},
    {"InAxImm", {0x66, 0xE5, 0x60}, {false, 0x60, 2, 0}, 0x112233445566C3D4ull},
    {"InEaxImmZeroExtends", {0xE5, 0x60}, {false, 0x60, 4, 0}, 0xA1B2C3D4ull},
    {"InAlDx", {0xEC}, {false, 0x3F8, 1, 0}, 0x11223344556677D4ull},
    {"InAxDx", {0x66, 0xED}, {false, 0x3F8, 2, 0}, 0x112233445566C3D4ull},
    {"InEaxDxZeroExtends", {0xED}, {false, 0x3F8, 4, 0}, 0xA1B2C3D4ull},
    {"OutImmAl", {0xE6, 0x80}, {true, 0x80, 1, 0x88}, kRaxBefore},
    {"OutImmAx", {0x66, 0xE7, 0x80}, {true, 0x80, 2, 0x7788}, kRaxBefore},
    {"OutImmEax", {0xE7, 0x80}, {true, 0x80, 4, 0x55667788}, kRaxBefore},
    {"OutDxAl", {0xEE}, {true, 0x3F8, 1, 0x88}, kRaxBefore},
    {"OutDxAx", {0x66, 0xEF}, {true, 0x3F8, 2, 0x7788}, kRaxBefore},
    {"OutDxEax", {0xEF}, {true, 0x3F8, 4, 0x55667788}, kRaxBefore},
};

class PortTrap : public testing::TestWithParam<PortCase> {};

// The instruction is followed by a second copy and a ret: if RIP were
// advanced by the wrong length, the next bytes would decode as garbage.
TEST_P(PortTrap, EmulatesAndMergesLikeTheProcessor) {
  const PortCase &c = GetParam();
  RecordingClient client;
  const uint64_t rax = RunCode(client, Concat({MovRdx(kRdxWithPort), MovRax(kRaxBefore), c.instruction, kRet}));
  EXPECT_EQ(rax, c.rax_after) << std::hex << rax;
  ASSERT_EQ(client.accesses.size(), 1u);
  EXPECT_EQ(client.accesses[0], c.expected);
}

// gtest shows a case by its name, not as the bytes of the struct.
void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Forms, PortTrap, testing::ValuesIn(kPortCases),
                         [](const testing::TestParamInfo<PortCase> &info) { return info.param.name; });

TEST(Traps, BackToBackAccessesEachResumeAtTheNextInstruction) {
  RecordingClient client;
  // out 0x80, al ; in al, dx ; out dx, al ; ret
  const uint64_t rax = RunCode(client, Concat({MovRdx(0x70), MovRax(0x0F), {0xE6, 0x80, 0xEC, 0xEE}, kRet}));
  EXPECT_EQ(rax, 0xD4u);
  const std::vector<Access> expected = {{true, 0x80, 1, 0x0F}, {false, 0x70, 1, 0}, {true, 0x70, 1, 0xD4}};
  EXPECT_EQ(client.accesses, expected);
}

// ---- Interrupt flag, breakpoints, halt ------------------------------------

TEST(Traps, CliStiReportTheInterruptFlag) {
  RecordingClient client;
  RunCode(client, {0xFA, 0xFB, 0xFA, 0xC3});
  EXPECT_EQ(client.interrupt_flags, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(client.interrupt_sites, (std::vector<uintptr_t>{0, 1, 2}));
}

// ---- Loads and stores into a trapped window ---------------------------------

// A page with no access rights, named to the guard as a trapped window.
class TrappedPage {
 public:
  TrappedPage() : base_(mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~TrappedPage() { munmap(base_, kSize); }
  uintptr_t Base() const { return reinterpret_cast<uintptr_t>(base_); }
  GuardOptions Options() const {
    GuardOptions options;
    options.mmio_windows = {{Base(), kSize}};
    return options;
  }

 private:
  static constexpr size_t kSize = 4096;
  void *base_;
};

TEST(Traps, WindowLoadsStoresAndReadModifyWritesGoToTheClientWithTheirSites) {
  TrappedPage window;
  RecordingClient client;
  const Code code = Concat({MovRax(kRaxBefore),
                            MovRdx(window.Base()),
                            {0x8A, 0x42, 0x02},                          // 20: mov al, [rdx+2]
                            {0x80, 0x4A, 0x01, 0x80},                    // 23: or byte [rdx+1], 0x80
                            {0xC7, 0x42, 0x04, 0x78, 0x56, 0x34, 0x12},  // 27: mov dword [rdx+4], 0x12345678
                            kRet});
  EXPECT_EQ(RunCode(client, code, window.Options()), 0x1122334455667718ull);
  const uint64_t w = window.Base();
  EXPECT_EQ(client.mmio, (std::vector<MmioAccess>{{false, w + 2, 1, 0, 20},
                                                  {false, w + 1, 1, 0, 23},
                                                  {true, w + 1, 1, 0x98, 23},
                                                  {true, w + 4, 4, 0x12345678, 27}}));
}

TEST(Traps, FlagsOfAWindowCompareAreTheProcessors) {
  TrappedPage window;
  // cmp byte [rdx], 0x18 ; sete al ; movzx eax, al ; ret
  const Code code = Concat({MovRdx(window.Base()), {0x80, 0x3A, 0x18, 0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0}, kRet});
  for (auto [answer, equal] : {std::pair{0x18ull, 1u}, std::pair{0x19ull, 0u}}) {
    RecordingClient client;
    client.mmio_answer = answer;
    EXPECT_EQ(RunCode(client, code, window.Options()), equal) << answer;
  }
}

TEST(Traps, WindowAccessItCannotEmulateEndsTheRunNamingTheInstruction) {
  TrappedPage window;
  RecordingClient client;
  // lock or byte [rdx], 1 at offset 10
  CodePage page(Concat({MovRdx(window.Base()), {0xF0, 0x80, 0x0A, 0x01}, kRet}));
  const GuardResult r = RunGuarded(
      client, [&] { page.Call(); }, window.Options());
  EXPECT_EQ(r.outcome, GuardOutcome::Unemulated);
  EXPECT_EQ(r.offset, 10u);
  EXPECT_NE(r.description.find("trap-test+0xa"), std::string::npos) << r.description;
  EXPECT_NE(r.description.find("f0 80 0a 01"), std::string::npos) << r.description;
  EXPECT_TRUE(client.mmio.empty());
}

TEST(Traps, HostCodeTouchingAWindowIsAFaultNotAnAccess) {
  TrappedPage window;
  RecordingClient client;
  const GuardResult r = RunGuarded(
      client, [&] { (void)*reinterpret_cast<volatile uint8_t *>(window.Base()); }, window.Options());
  EXPECT_EQ(r.outcome, GuardOutcome::Fault);
  EXPECT_EQ(r.fault_address, window.Base());
  EXPECT_TRUE(client.mmio.empty());
}

// mov eax, 1 ; int3 ; add eax, 1 ; out 0x80, al ; ret
const Code kBreakpointCode = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xCC, 0x83, 0xC0, 0x01, 0xE6, 0x80, 0xC3};
constexpr uintptr_t kInt3Offset = 5;

TEST(Traps, BreakpointContinueResumesAfterTheInt3) {
  RecordingClient client;
  EXPECT_EQ(RunCode(client, kBreakpointCode), 2u);
  ASSERT_EQ(client.breakpoints.size(), 1u);
  EXPECT_STREQ(client.breakpoints[0].image, kImageName);
  EXPECT_EQ(client.breakpoints[0].offset, kInt3Offset);
}

TEST(Traps, BreakpointStopEndsTheRunAtTheInt3) {
  RecordingClient client;
  client.on_breakpoint = BreakpointAction::Stop;
  CodePage page(kBreakpointCode);
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.outcome, GuardOutcome::Breakpoint);
  EXPECT_EQ(r.rip, page.Base() + kInt3Offset);
  EXPECT_EQ(r.offset, kInt3Offset);
  EXPECT_TRUE(client.accesses.empty()) << "code after the int3 ran";
}

TEST(Traps, HaltStopsAndSaysWhere) {
  RecordingClient client;
  CodePage page({0x90, 0xF4, 0xC3});  // nop ; hlt ; ret
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.outcome, GuardOutcome::Halted);
  EXPECT_EQ(r.offset, 1u);
  ASSERT_EQ(client.halts.size(), 1u);
  EXPECT_EQ(client.halts[0].offset, 1u);
  EXPECT_NE(r.description.find("trap-test+0x1"), std::string::npos) << r.description;
}

// ---- Faults the image must not take the process down with ------------------

struct FaultCase {
  const char *name;
  Code bytes;
  int signal;
  uintptr_t offset;  // of the faulting instruction
};

const FaultCase kFaultCases[] = {
    // nop x3 ; mov rax, [0]
    {"NullRead", {0x90, 0x90, 0x90, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0xC3}, SIGSEGV, 3},
    {"Ud2", {0x90, 0x0F, 0x0B}, SIGILL, 1},
    // xor ecx, ecx ; div ecx
    {"DivideByZero", {0x31, 0xC9, 0xF7, 0xF1, 0xC3}, SIGFPE, 2},
    // A privileged instruction we do not emulate (lgdt [rax]).
    {"UnemulatedPrivileged", {0x0F, 0x01, 0x10, 0xC3}, SIGSEGV, 0},
};

class FaultTrap : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTrap, IsContainedAndDescribed) {
  const FaultCase &c = GetParam();
  RecordingClient client;
  CodePage page(c.bytes);
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.outcome, GuardOutcome::Fault);
  EXPECT_EQ(r.signal, c.signal);
  EXPECT_EQ(r.image, kImageName);
  EXPECT_EQ(r.offset, c.offset);
  ASSERT_GE(r.bytes.size(), 2u);
  EXPECT_EQ(r.bytes[0], c.bytes[c.offset]);
  char where[32];
  std::snprintf(where, sizeof(where), "trap-test+0x%zx", static_cast<size_t>(c.offset));
  EXPECT_NE(r.description.find(where), std::string::npos) << r.description;
}

// gtest shows a case by its name, not as the bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Kinds, FaultTrap, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

TEST(Traps, NullReadReportsTheFaultAddressAndBytes) {
  RecordingClient client;
  CodePage page(kFaultCases[0].bytes);
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.fault_address, 0u);
  EXPECT_NE(r.description.find("48 8b 04 25 00 00 00 00"), std::string::npos) << r.description;
}

TEST(Traps, HostCodeFaultDuringTheRunIsContained) {
  RecordingClient client;
  void *guard_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const GuardResult r = RunGuarded(client, [&] { (void)*static_cast<volatile int *>(guard_page); });
  munmap(guard_page, 4096);
  EXPECT_EQ(r.outcome, GuardOutcome::Fault);
  EXPECT_EQ(r.fault_address, reinterpret_cast<uintptr_t>(guard_page));
  EXPECT_TRUE(r.image.empty());
  EXPECT_NE(r.description.find("outside the image"), std::string::npos) << r.description;
}

TEST(Traps, WildJumpIsDescribedWithoutReadingTheBadAddress) {
  RecordingClient client;
  // mov rax, 0x10 ; jmp rax
  CodePage page(Concat({MovRax(0x10), {0xFF, 0xE0}}));
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.outcome, GuardOutcome::Fault);
  EXPECT_EQ(r.rip, 0x10u);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_NE(r.description.find("unreadable"), std::string::npos) << r.description;
}

TEST(Traps, RestoresTheProcessStateAfterEachRun) {
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  stack_t stack_before{};
  sigaltstack(nullptr, &stack_before);

  RecordingClient client;
  CodePage page(kFaultCases[0].bytes);
  EXPECT_EQ(RunGuarded(client, [&] { page.Call(); }).outcome, GuardOutcome::Fault);
  // A second run after a fault works the same (nothing left armed or blocked).
  EXPECT_EQ(RunGuarded(client, [&] { page.Call(); }).outcome, GuardOutcome::Fault);

  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(reinterpret_cast<void *>(after.sa_sigaction), reinterpret_cast<void *>(before.sa_sigaction));
  stack_t stack_after{};
  sigaltstack(nullptr, &stack_after);
  EXPECT_EQ(stack_after.ss_sp, stack_before.ss_sp);
}

TEST(Traps, NestedRunIsRefused) {
  RecordingClient client;
  GuardResult inner;
  const GuardResult outer = RunGuarded(client, [&] { inner = RunGuarded(client, [] {}); });
  EXPECT_TRUE(outer.Returned()) << outer.description;
  EXPECT_EQ(inner.outcome, GuardOutcome::Refused);
}

// ---- TSC ------------------------------------------------------------------

// rdtsc ; shl rdx, 32 ; or rax, rdx ; ret
const Code kRdtsc = {0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3};
// rdtscp ; shl rdx, 32 ; or rax, rdx ; ret
const Code kRdtscp = {0x0F, 0x01, 0xF9, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3};

TEST(Traps, TrappedTscComesFromTheClientWhileHostClocksKeepWorking) {
  RecordingClient client;
  client.tsc = 0x123456789ABCDEF0ull;
  GuardOptions options;
  options.trap_tsc = true;
  CodePage rdtsc(kRdtsc);
  CodePage rdtscp(kRdtscp);
  uint64_t from_rdtsc = 0;
  uint64_t from_rdtscp = 0;
  timespec t0{}, t1{};
  const GuardResult r = RunGuarded(
      client,
      [&] {
        clock_gettime(CLOCK_MONOTONIC, &t0);  // host code reading the TSC through the vDSO
        from_rdtsc = rdtsc.Call();
        from_rdtscp = rdtscp.Call();
        clock_gettime(CLOCK_MONOTONIC, &t1);
      },
      options);
  if (r.outcome == GuardOutcome::Refused) {
    GTEST_SKIP() << r.description;
  }
  ASSERT_TRUE(r.Returned()) << r.description;
  EXPECT_EQ(from_rdtsc, client.tsc);
  EXPECT_EQ(from_rdtscp, client.tsc);
  EXPECT_GE(t1.tv_sec * 1'000'000'000ll + t1.tv_nsec, t0.tv_sec * 1'000'000'000ll + t0.tv_nsec);
  // Off by default, and the host TSC is ours again afterwards.
  EXPECT_NE(RunCode(client, kRdtsc), client.tsc);
  EXPECT_NE(__rdtsc(), 0u);
}

// Another's alarm (a fuzzer's timer) landing while the body runs with the
// TSC trapped: its handler reads the clock through the vDSO and must not run
// there, in the middle of image code, where that read traps inside a signal
// handler. It is held, and delivered once the run has put the thread back.
volatile sig_atomic_t alarms_seen = 0;
volatile sig_atomic_t alarms_seen_in_run = -1;
void CountAlarm(int) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  alarms_seen = alarms_seen + 1;
}

TEST(Traps, AnotherAlarmDuringTheRunIsHeldUntilItEnds) {
  struct sigaction count {};
  struct sigaction previous {};
  count.sa_handler = CountAlarm;
  sigemptyset(&count.sa_mask);
  sigaddset(&count.sa_mask, SIGSEGV);  // as a fuzzer's handler may: no fault handled inside it
  ASSERT_EQ(sigaction(SIGALRM, &count, &previous), 0);
  alarms_seen = 0;
  RecordingClient client;
  for (bool trap_tsc : {true, false}) {
    SCOPED_TRACE(trap_tsc ? "TSC trapped" : "TSC not trapped");
    GuardOptions options;
    options.trap_tsc = trap_tsc;
    const int before = alarms_seen;
    const GuardResult r = RunGuarded(
        client,
        [&] {
          raise(SIGALRM);
          alarms_seen_in_run = alarms_seen;
        },
        options);
    if (r.outcome == GuardOutcome::Refused) {
      GTEST_SKIP() << r.description;
    }
    ASSERT_TRUE(r.Returned()) << r.description;
    EXPECT_EQ(alarms_seen_in_run, before);
    EXPECT_EQ(alarms_seen, before + 1);
  }
  ASSERT_EQ(sigaction(SIGALRM, &previous, nullptr), 0);
}

// ---- A session of runs ----------------------------------------------------

// What a guard changes on the thread, to compare before and after.
struct ThreadSetUp {
  void *segv_handler;
  void *alarm_handler;
  void *alt_stack;
  int tsc_mode;
  bool segv_blocked;
  bool operator==(const ThreadSetUp &) const = default;
};
ThreadSetUp ReadThreadSetUp() {
  struct sigaction segv {
  }, alarm{};
  sigaction(SIGSEGV, nullptr, &segv);
  sigaction(SIGALRM, nullptr, &alarm);
  stack_t stack{};
  sigaltstack(nullptr, &stack);
  int mode = 0;
  prctl(PR_GET_TSC, &mode, 0, 0, 0);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return {reinterpret_cast<void *>(segv.sa_sigaction), reinterpret_cast<void *>(alarm.sa_sigaction),
          (stack.ss_flags & SS_DISABLE) != 0 ? nullptr : stack.ss_sp, mode, sigismember(&mask, SIGSEGV) == 1};
}

// The set-up stays from one run to the next: host code between the runs
// reads a real TSC though rdtsc still traps, later runs still emulate and
// still contain their faults, a run that does not ask for the client's TSC
// reads the real one, and the session's end puts back what it found.
TEST(Traps, SessionKeepsTheSetUpBetweenRunsAndRestoresItAtItsEnd) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGSEGV);
  sigset_t caller_mask;
  pthread_sigmask(SIG_BLOCK, &block, &caller_mask);  // a caller that blocks it: the session unblocks
  const ThreadSetUp before = ReadThreadSetUp();
  RecordingClient client;
  client.tsc = 0x123456789ABCDEF0ull;
  GuardOptions trapped;
  trapped.trap_tsc = true;
  trapped.timeout = std::chrono::milliseconds(60'000);
  CodePage rdtsc(kRdtsc);
  CodePage fault(kFaultCases[0].bytes);
  CodePage in_port(Concat({MovRdx(kRdxWithPort), {0xEC}, kRet}));  // in al, dx
  {
    GuardSession session;
    ASSERT_TRUE(session.Holds());
    EXPECT_FALSE(GuardSession().Holds());  // one at a time
    uint64_t first = 0;
    GuardResult r = RunGuarded(
        client, [&] { first = rdtsc.Call(); }, trapped);
    if (r.outcome == GuardOutcome::Refused) {
      GTEST_SKIP() << r.description;
    }
    ASSERT_TRUE(r.Returned()) << r.description;
    EXPECT_EQ(first, client.tsc);

    const ThreadSetUp between = ReadThreadSetUp();
    EXPECT_NE(between.segv_handler, before.segv_handler);
    EXPECT_EQ(between.tsc_mode, PR_TSC_SIGSEGV);
    EXPECT_FALSE(between.segv_blocked);
    const uint64_t host_tsc = __rdtsc();  // traps, and is answered with the real TSC
    EXPECT_NE(host_tsc, client.tsc);
    EXPECT_NE(host_tsc, 0u);

    EXPECT_EQ(RunGuarded(
                  client, [&] { fault.Call(); }, trapped)
                  .outcome,
              GuardOutcome::Fault);
    r = RunGuarded(
        client, [&] { in_port.Call(); }, trapped);
    ASSERT_TRUE(r.Returned()) << r.description;
    EXPECT_EQ(client.accesses, (std::vector<Access>{{false, 0x3F8, 1, 0}}));
    uint64_t again = 0;
    r = RunGuarded(
        client, [&] { again = rdtsc.Call(); }, trapped);
    ASSERT_TRUE(r.Returned()) << r.description;
    EXPECT_EQ(again, client.tsc);
    uint64_t untrapped = 0;
    r = RunGuarded(client, [&] { untrapped = rdtsc.Call(); });
    ASSERT_TRUE(r.Returned()) << r.description;
    EXPECT_NE(untrapped, client.tsc);
    EXPECT_NE(untrapped, 0u);
  }
  EXPECT_EQ(ReadThreadSetUp(), before);
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
}

TEST(Traps, RunOnAnotherThreadDuringASessionIsRefused) {
  RecordingClient client;
  GuardSession session;
  ASSERT_TRUE(session.Holds());
  GuardResult elsewhere;
  std::thread other([&] { elsewhere = RunGuarded(client, [] {}); });
  other.join();
  EXPECT_EQ(elsewhere.outcome, GuardOutcome::Refused);
  EXPECT_NE(elsewhere.description.find("another thread holds a guard session"), std::string::npos)
      << elsewhere.description;
  const GuardResult here = RunGuarded(client, [] {});
  EXPECT_TRUE(here.Returned()) << here.description;
}

// Another's alarm between a session's runs finds the thread's rdtsc still
// trapping: it is held until the session ends, and then delivered once.
TEST(Traps, AnotherAlarmBetweenASessionsRunsIsHeldUntilItEnds) {
  struct sigaction count {};
  struct sigaction previous {};
  count.sa_handler = CountAlarm;
  sigemptyset(&count.sa_mask);
  sigaddset(&count.sa_mask, SIGSEGV);
  ASSERT_EQ(sigaction(SIGALRM, &count, &previous), 0);
  alarms_seen = 0;
  RecordingClient client;
  GuardOptions trapped;
  trapped.trap_tsc = true;
  {
    GuardSession session;
    ASSERT_TRUE(session.Holds());
    GuardResult r = RunGuarded(
        client, [] {}, trapped);
    if (r.outcome == GuardOutcome::Refused) {
      GTEST_SKIP() << r.description;
    }
    raise(SIGALRM);
    EXPECT_EQ(alarms_seen, 0);
    r = RunGuarded(
        client, [] {}, trapped);
    EXPECT_TRUE(r.Returned()) << r.description;
    EXPECT_EQ(alarms_seen, 0);
  }
  EXPECT_EQ(alarms_seen, 1);
  ASSERT_EQ(sigaction(SIGALRM, &previous, nullptr), 0);
}

// A fault in host code between a session's runs is not the guard's: it goes
// to the handler that was there before, which finds the TSC running
// natively (its own clock reads must not trap), and the next run that wants
// the client's TSC gets it again.
sigjmp_buf host_fault_return;
volatile int tsc_mode_in_handler = -1;
void RecordTscModeAndLeave(int, siginfo_t *, void *) {
  int mode = -1;
  prctl(PR_GET_TSC, &mode, 0, 0, 0);
  tsc_mode_in_handler = mode;
  siglongjmp(host_fault_return, 1);
}

TEST(Traps, HostFaultBetweenASessionsRunsGoesToTheHandlerBeforeWithTheTscNative) {
  struct sigaction record {};
  struct sigaction previous {};
  record.sa_sigaction = RecordTscModeAndLeave;
  record.sa_flags = SA_SIGINFO;
  sigemptyset(&record.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &record, &previous), 0);
  RecordingClient client;
  client.tsc = 0x0FEDCBA987654321ull;
  GuardOptions trapped;
  trapped.trap_tsc = true;
  CodePage rdtsc(kRdtsc);
  tsc_mode_in_handler = -1;
  {
    GuardSession session;
    ASSERT_TRUE(session.Holds());
    uint64_t value = 0;
    GuardResult r = RunGuarded(
        client, [&] { value = rdtsc.Call(); }, trapped);
    if (r.outcome == GuardOutcome::Refused) {
      GTEST_SKIP() << r.description;
    }
    ASSERT_EQ(value, client.tsc);
    if (sigsetjmp(host_fault_return, 1) == 0) {
      *static_cast<volatile int *>(nullptr) = 1;  // host code's own fault
    }
    EXPECT_EQ(tsc_mode_in_handler, PR_TSC_ENABLE);
    r = RunGuarded(
        client, [&] { value = rdtsc.Call(); }, trapped);
    ASSERT_TRUE(r.Returned()) << r.description;
    EXPECT_EQ(value, client.tsc);
  }
  ASSERT_EQ(sigaction(SIGSEGV, &previous, nullptr), 0);
}

// ---- Watchdog -------------------------------------------------------------

TEST(Traps, WatchdogStopsAnImageStuckInALoopAndSaysWhere) {
  RecordingClient client;
  CodePage page({0x90, 0x90, 0xEB, 0xFE});  // nop ; nop ; jmp $
  GuardOptions options;
  options.timeout = std::chrono::milliseconds(30);
  const GuardResult r = RunGuarded(
      client, [&] { page.Call(); }, options);
  EXPECT_EQ(r.outcome, GuardOutcome::TimedOut);
  EXPECT_EQ(r.offset, 2u);
  EXPECT_NE(r.description.find("trap-test+0x2"), std::string::npos) << r.description;
  EXPECT_NE(r.description.find("eb fe"), std::string::npos) << r.description;
}

TEST(Traps, WatchdogGivesHostCodeTimeBeforeStoppingIt) {
  RecordingClient client;
  GuardOptions options;
  options.timeout = std::chrono::milliseconds(10);
  volatile bool forever = true;
  const auto start = std::chrono::steady_clock::now();
  const GuardResult r = RunGuarded(
      client,
      [&] {
        while (forever) {
        }
      },
      options);
  EXPECT_EQ(r.outcome, GuardOutcome::TimedOut);
  EXPECT_TRUE(r.image.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// The timer must not outlive the run: a tick that lands as the body returns
// would otherwise hit the restored default disposition and kill the process.
TEST(Traps, WatchdogTicksNeverOutliveTheRun) {
  RecordingClient client;
  GuardOptions options;
  options.timeout = std::chrono::milliseconds(1);
  for (int i = 0; i < 100; i++) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(900 + 20 * (i % 10));
    const GuardResult r = RunGuarded(
        client,
        [&] {
          while (std::chrono::steady_clock::now() < until) {
          }
        },
        options);
    ASSERT_TRUE(r.Returned()) << r.description;
  }
  struct timespec pause = {0, 5'000'000};
  nanosleep(&pause, nullptr);  // any stray SIGALRM would be delivered (and fatal) by now
}

}  // namespace
}  // namespace emu
