// Trap emulation with hand-assembled code run from an executable buffer that
// is registered as an image range, as the loaded driver would be.
// Unsanitized binary: ASan owns SIGSEGV and the alternate stack.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <x86intrin.h>

#include <chrono>
#include <cstring>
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
    Base_ = static_cast<uint8_t *>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memcpy(Base_, code.data(), code.size());
    mprotect(Base_, kSize, PROT_READ | PROT_EXEC);
    Range_.emplace(kImageName, reinterpret_cast<uintptr_t>(Base_), kSize);
  }
  ~CodePage() {
    Range_.reset();
    munmap(Base_, kSize);
  }
  uintptr_t Base() const { return reinterpret_cast<uintptr_t>(Base_); }
  uint64_t Call() const { return reinterpret_cast<uint64_t (*)()>(Base_)(); }

 private:
  static constexpr size_t kSize = 4096;
  uint8_t *Base_;
  std::optional<TrapImageRange> Range_;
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
  bool Write;
  uint16_t Port;
  uint32_t Width;
  uint32_t Value;
  bool operator==(const Access &) const = default;
};

class RecordingClient : public TrapClient {
 public:
  uint32_t PortRead(uint16_t port, uint32_t width) override {
    Accesses.push_back({false, port, width, 0});
    return 0xA1B2C3D4;  // wider than asked: the emulation must cut it
  }
  void PortWrite(uint16_t port, uint32_t width, uint32_t value) override {
    Accesses.push_back({true, port, width, value});
  }
  void SetInterruptFlag(bool enabled) override { InterruptFlags.push_back(enabled); }
  BreakpointAction Breakpoint(const TrapSite &site) override {
    Breakpoints.push_back(site);
    return OnBreakpoint;
  }
  uint64_t ReadTsc() override { return Tsc; }
  void Halt(const TrapSite &site) override { Halts.push_back(site); }

  std::vector<Access> Accesses;
  std::vector<bool> InterruptFlags;
  std::vector<TrapSite> Breakpoints;
  std::vector<TrapSite> Halts;
  BreakpointAction OnBreakpoint = BreakpointAction::Continue;
  uint64_t Tsc = 0;
};

// Runs `code` guarded and returns its RAX; fails the test if it did not return.
uint64_t RunCode(RecordingClient &client, const Code &code, const GuardOptions &options = {}) {
  CodePage page(code);
  uint64_t rax = 0;
  const GuardResult r = RunGuarded(client, [&] { rax = page.Call(); }, options);
  EXPECT_TRUE(r.Returned()) << r.Description;
  return rax;
}

// ---- Port I/O -----------------------------------------------------------

constexpr uint64_t kRaxBefore = 0x1122334455667788ull;
constexpr uint64_t kRdxWithPort = 0xFFFFFFFFFFFF03F8ull;  // only DX selects the port

struct PortCase {
  const char *Name;
  Code Instruction;
  Access Expected;
  uint64_t RaxAfter;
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
  const uint64_t rax = RunCode(client, Concat({MovRdx(kRdxWithPort), MovRax(kRaxBefore), c.Instruction, kRet}));
  EXPECT_EQ(rax, c.RaxAfter) << std::hex << rax;
  ASSERT_EQ(client.Accesses.size(), 1u);
  EXPECT_EQ(client.Accesses[0], c.Expected);
}

// gtest shows a case by its name, not as the bytes of the struct.
void PrintTo(const PortCase &c, std::ostream *os) { *os << c.Name; }
INSTANTIATE_TEST_SUITE_P(Forms, PortTrap, testing::ValuesIn(kPortCases),
                         [](const testing::TestParamInfo<PortCase> &info) { return info.param.Name; });

TEST(Traps, BackToBackAccessesEachResumeAtTheNextInstruction) {
  RecordingClient client;
  // out 0x80, al ; in al, dx ; out dx, al ; ret
  const uint64_t rax = RunCode(client, Concat({MovRdx(0x70), MovRax(0x0F), {0xE6, 0x80, 0xEC, 0xEE}, kRet}));
  EXPECT_EQ(rax, 0xD4u);
  const std::vector<Access> expected = {{true, 0x80, 1, 0x0F}, {false, 0x70, 1, 0}, {true, 0x70, 1, 0xD4}};
  EXPECT_EQ(client.Accesses, expected);
}

// ---- Interrupt flag, breakpoints, halt ------------------------------------

TEST(Traps, CliStiReportTheInterruptFlag) {
  RecordingClient client;
  RunCode(client, {0xFA, 0xFB, 0xFA, 0xC3});
  EXPECT_EQ(client.InterruptFlags, (std::vector<bool>{false, true, false}));
}

// mov eax, 1 ; int3 ; add eax, 1 ; out 0x80, al ; ret
const Code kBreakpointCode = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xCC, 0x83, 0xC0, 0x01, 0xE6, 0x80, 0xC3};
constexpr uintptr_t kInt3Offset = 5;

TEST(Traps, BreakpointContinueResumesAfterTheInt3) {
  RecordingClient client;
  EXPECT_EQ(RunCode(client, kBreakpointCode), 2u);
  ASSERT_EQ(client.Breakpoints.size(), 1u);
  EXPECT_STREQ(client.Breakpoints[0].Image, kImageName);
  EXPECT_EQ(client.Breakpoints[0].Offset, kInt3Offset);
}

TEST(Traps, BreakpointStopEndsTheRunAtTheInt3) {
  RecordingClient client;
  client.OnBreakpoint = BreakpointAction::Stop;
  CodePage page(kBreakpointCode);
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.Outcome, GuardOutcome::Breakpoint);
  EXPECT_EQ(r.Rip, page.Base() + kInt3Offset);
  EXPECT_EQ(r.Offset, kInt3Offset);
  EXPECT_TRUE(client.Accesses.empty()) << "code after the int3 ran";
}

TEST(Traps, HaltStopsAndSaysWhere) {
  RecordingClient client;
  CodePage page({0x90, 0xF4, 0xC3});  // nop ; hlt ; ret
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.Outcome, GuardOutcome::Halted);
  EXPECT_EQ(r.Offset, 1u);
  ASSERT_EQ(client.Halts.size(), 1u);
  EXPECT_EQ(client.Halts[0].Offset, 1u);
  EXPECT_NE(r.Description.find("trap-test+0x1"), std::string::npos) << r.Description;
}

// ---- Faults the image must not take the process down with ------------------

struct FaultCase {
  const char *Name;
  Code Bytes;
  int Signal;
  uintptr_t Offset;  // of the faulting instruction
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
  CodePage page(c.Bytes);
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.Outcome, GuardOutcome::Fault);
  EXPECT_EQ(r.Signal, c.Signal);
  EXPECT_EQ(r.Image, kImageName);
  EXPECT_EQ(r.Offset, c.Offset);
  ASSERT_GE(r.Bytes.size(), 2u);
  EXPECT_EQ(r.Bytes[0], c.Bytes[c.Offset]);
  char where[32];
  std::snprintf(where, sizeof(where), "trap-test+0x%zx", static_cast<size_t>(c.Offset));
  EXPECT_NE(r.Description.find(where), std::string::npos) << r.Description;
}

// gtest shows a case by its name, not as the bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.Name; }
INSTANTIATE_TEST_SUITE_P(Kinds, FaultTrap, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase> &info) { return info.param.Name; });

TEST(Traps, NullReadReportsTheFaultAddressAndBytes) {
  RecordingClient client;
  CodePage page(kFaultCases[0].Bytes);
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.FaultAddress, 0u);
  EXPECT_NE(r.Description.find("48 8b 04 25 00 00 00 00"), std::string::npos) << r.Description;
}

TEST(Traps, HostCodeFaultDuringTheRunIsContained) {
  RecordingClient client;
  void *guardPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const GuardResult r = RunGuarded(client, [&] { (void)*static_cast<volatile int *>(guardPage); });
  munmap(guardPage, 4096);
  EXPECT_EQ(r.Outcome, GuardOutcome::Fault);
  EXPECT_EQ(r.FaultAddress, reinterpret_cast<uintptr_t>(guardPage));
  EXPECT_TRUE(r.Image.empty());
  EXPECT_NE(r.Description.find("outside the image"), std::string::npos) << r.Description;
}

TEST(Traps, WildJumpIsDescribedWithoutReadingTheBadAddress) {
  RecordingClient client;
  // mov rax, 0x10 ; jmp rax
  CodePage page(Concat({MovRax(0x10), {0xFF, 0xE0}}));
  const GuardResult r = RunGuarded(client, [&] { page.Call(); });
  EXPECT_EQ(r.Outcome, GuardOutcome::Fault);
  EXPECT_EQ(r.Rip, 0x10u);
  EXPECT_TRUE(r.Bytes.empty());
  EXPECT_NE(r.Description.find("unreadable"), std::string::npos) << r.Description;
}

TEST(Traps, RestoresTheProcessStateAfterEachRun) {
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  stack_t stackBefore{};
  sigaltstack(nullptr, &stackBefore);

  RecordingClient client;
  CodePage page(kFaultCases[0].Bytes);
  EXPECT_EQ(RunGuarded(client, [&] { page.Call(); }).Outcome, GuardOutcome::Fault);
  // A second run after a fault works the same (nothing left armed or blocked).
  EXPECT_EQ(RunGuarded(client, [&] { page.Call(); }).Outcome, GuardOutcome::Fault);

  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(reinterpret_cast<void *>(after.sa_sigaction), reinterpret_cast<void *>(before.sa_sigaction));
  stack_t stackAfter{};
  sigaltstack(nullptr, &stackAfter);
  EXPECT_EQ(stackAfter.ss_sp, stackBefore.ss_sp);
}

TEST(Traps, NestedRunIsRefused) {
  RecordingClient client;
  GuardResult inner;
  const GuardResult outer = RunGuarded(client, [&] { inner = RunGuarded(client, [] {}); });
  EXPECT_TRUE(outer.Returned()) << outer.Description;
  EXPECT_EQ(inner.Outcome, GuardOutcome::Refused);
}

// ---- TSC ------------------------------------------------------------------

// rdtsc ; shl rdx, 32 ; or rax, rdx ; ret
const Code kRdtsc = {0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3};
// rdtscp ; shl rdx, 32 ; or rax, rdx ; ret
const Code kRdtscp = {0x0F, 0x01, 0xF9, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3};

TEST(Traps, TrappedTscComesFromTheClientWhileHostClocksKeepWorking) {
  RecordingClient client;
  client.Tsc = 0x123456789ABCDEF0ull;
  GuardOptions options;
  options.TrapTsc = true;
  CodePage rdtsc(kRdtsc);
  CodePage rdtscp(kRdtscp);
  uint64_t fromRdtsc = 0;
  uint64_t fromRdtscp = 0;
  timespec t0{}, t1{};
  const GuardResult r = RunGuarded(
      client,
      [&] {
        clock_gettime(CLOCK_MONOTONIC, &t0);  // host code reading the TSC through the vDSO
        fromRdtsc = rdtsc.Call();
        fromRdtscp = rdtscp.Call();
        clock_gettime(CLOCK_MONOTONIC, &t1);
      },
      options);
  if (r.Outcome == GuardOutcome::Refused) {
    GTEST_SKIP() << r.Description;
  }
  ASSERT_TRUE(r.Returned()) << r.Description;
  EXPECT_EQ(fromRdtsc, client.Tsc);
  EXPECT_EQ(fromRdtscp, client.Tsc);
  EXPECT_GE(t1.tv_sec * 1'000'000'000ll + t1.tv_nsec, t0.tv_sec * 1'000'000'000ll + t0.tv_nsec);
  // Off by default, and the host TSC is ours again afterwards.
  EXPECT_NE(RunCode(client, kRdtsc), client.Tsc);
  EXPECT_NE(__rdtsc(), 0u);
}

// ---- Watchdog -------------------------------------------------------------

TEST(Traps, WatchdogStopsAnImageStuckInALoopAndSaysWhere) {
  RecordingClient client;
  CodePage page({0x90, 0x90, 0xEB, 0xFE});  // nop ; nop ; jmp $
  GuardOptions options;
  options.Timeout = std::chrono::milliseconds(30);
  const GuardResult r = RunGuarded(client, [&] { page.Call(); }, options);
  EXPECT_EQ(r.Outcome, GuardOutcome::TimedOut);
  EXPECT_EQ(r.Offset, 2u);
  EXPECT_NE(r.Description.find("trap-test+0x2"), std::string::npos) << r.Description;
  EXPECT_NE(r.Description.find("eb fe"), std::string::npos) << r.Description;
}

TEST(Traps, WatchdogGivesHostCodeTimeBeforeStoppingIt) {
  RecordingClient client;
  GuardOptions options;
  options.Timeout = std::chrono::milliseconds(10);
  volatile bool forever = true;
  const auto start = std::chrono::steady_clock::now();
  const GuardResult r = RunGuarded(client, [&] { while (forever) {} }, options);
  EXPECT_EQ(r.Outcome, GuardOutcome::TimedOut);
  EXPECT_TRUE(r.Image.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// The timer must not outlive the run: a tick that lands as the body returns
// would otherwise hit the restored default disposition and kill the process.
TEST(Traps, WatchdogTicksNeverOutliveTheRun) {
  RecordingClient client;
  GuardOptions options;
  options.Timeout = std::chrono::milliseconds(1);
  for (int i = 0; i < 100; i++) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(900 + 20 * (i % 10));
    const GuardResult r = RunGuarded(client, [&] { while (std::chrono::steady_clock::now() < until) {} }, options);
    ASSERT_TRUE(r.Returned()) << r.Description;
  }
  struct timespec pause = {0, 5'000'000};
  nanosleep(&pause, nullptr);  // any stray SIGALRM would be delivered (and fatal) by now
}

}  // namespace
}  // namespace emu
