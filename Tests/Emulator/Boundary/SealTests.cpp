// The seal as host code meets it, in child processes: under efi-run's
// allow-list a call off the list ends the process with one line and status
// 3, and what the platform needs still works; under the fuzzer's kind the
// process keeps its files but may write only beneath the paths it was given,
// and the deny-list still traps. Each case runs in a fork: the filter and
// the dispatch stay on a process for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "Emulator/Boundary/Boundary.h"

namespace {

namespace fs = std::filesystem;

struct Child {
  int exit_code = -1;  // 128 + signal when killed
  std::string err;     // what it wrote on stderr
};

// Runs `body` in a child with stderr on a pipe; the child exits with the
// status `body` returns.
Child InChild(const std::function<int()> &body) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    (void)dup2(pipe_fds[1], STDERR_FILENO);
    (void)close(pipe_fds[0]);
    (void)close(pipe_fds[1]);
    _exit(body());
  }
  (void)close(pipe_fds[1]);
  Child child;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
    child.err.append(buffer, static_cast<size_t>(n));
  }
  (void)close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return child;
}

class Seal : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("seal-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "writable");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Each call off the list, made by host code after the seal: one line naming
// it, status 3, and the call not made.
TEST_F(Seal, TheAllowListRefusesEachCallWithOneLineAndStatus3) {
  const std::string file = (dir_ / "created").string();
  const pid_t parent = getpid();  // the children's parent: asked before any seal
  struct Case {
    const char *name;  // as the line gives it
    std::function<void()> call;
  };
  const Case cases[] = {
      {"openat", [&] { (void)open(file.c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"socket", [] { (void)socket(AF_INET, SOCK_STREAM, 0); }},
      {"kill", [&] { (void)kill(parent, 0); }},
      {"mmap", [] { (void)mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
      {"mprotect",
       [] {
         void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         (void)mprotect(page, 4096, PROT_READ | PROT_EXEC);
       }},
      {"write", [] { (void)!write(7, "x", 1); }},
      {"process_vm_readv", [&] { (void)syscall(SYS_process_vm_readv, parent, nullptr, 0, nullptr, 0, 0); }},
      {"prctl", [] { (void)prctl(PR_SET_DUMPABLE, 1); }},
      // Another architecture's call table, from host code: getpid (20).
      {"getpid",
       [] {
         long result;
         __asm__ volatile("int $0x80" : "=a"(result) : "a"(20) : "memory");
       }},
  };
  for (const Case &c : cases) {
    const Child child = InChild([&] {
      const std::string failed = emu::SealProcess({.tool = "seal-test"});
      if (!failed.empty()) {
        (void)!write(STDERR_FILENO, failed.data(), failed.size());
        return 99;
      }
      c.call();
      return 0;  // the call was made: the test fails on the status
    });
    EXPECT_EQ(child.exit_code, 3) << c.name << ": " << child.err;
    const std::regex line(std::string("seal-test: (32-bit )?system call [0-9]+ \\(") + c.name +
                          "\\) refused: made by host code at 0x[0-9A-F]+ outside every image run\n");
    EXPECT_TRUE(std::regex_match(child.err, line)) << c.name << ": " << child.err;
  }
  EXPECT_FALSE(fs::exists(file));
}

// What the platform does once images run still works under the list:
// memory that is not executable, its own signals, the clock, the report.
TEST_F(Seal, TheAllowListKeepsWhatThePlatformNeeds) {
  const Child child = InChild([] {
    if (!emu::SealProcess({.tool = "seal-test"}).empty()) {
      return 99;
    }
    void *page = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || mprotect(page, 4096, PROT_NONE) != 0 || munmap(page, 1 << 20) != 0) {
      return 10;
    }
    std::vector<char> heap(64 << 20, 'x');  // the allocator maps blocks of its own
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0 || heap.back() != 'x') {
      return 11;
    }
    (void)!write(STDERR_FILENO, "report\n", 7);
    return emu::ProcessSealed() ? 0 : 12;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.err, "report\n");
}

// The fuzzer's kind: files may still be opened and written beneath its
// paths; elsewhere the kernel refuses the write (Landlock); what no fuzzer
// needs still traps.
TEST_F(Seal, TheFuzzerMayWriteOnlyBeneathItsPaths) {
  const fs::path inside = dir_ / "writable" / "new-input";
  const fs::path outside = dir_ / "elsewhere";
  const Child child = InChild([&] {
    const std::string failed =
        emu::SealProcess({.kind = emu::BoundaryPolicy::Kind::Fuzzer,
                          .tool = "seal-test",
                          .writable_paths = {(dir_ / "writable").string(), (dir_ / "missing").string()}});
    if (!failed.empty()) {
      (void)!write(STDERR_FILENO, failed.data(), failed.size());
      return 99;
    }
    const int in = open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (in < 0 || write(in, "x", 1) != 1) {
      return 10;
    }
    (void)close(in);
    errno = 0;
    if (open(outside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) >= 0 || errno != EACCES) {
      return 11;
    }
    if (open(inside.c_str(), O_RDONLY | O_CLOEXEC) < 0) {  // reading stays free
      return 12;
    }
    (void)socket(AF_INET, SOCK_STREAM, 0);  // traps: the line and status 3
    return 13;
  });
  EXPECT_EQ(child.exit_code, 3) << child.err;
  EXPECT_TRUE(std::regex_match(
      child.err, std::regex("seal-test: system call 41 \\(socket\\) refused: made by host code at 0x[0-9A-F]+ "
                            "outside every image run\n")))
      << child.err;
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(outside));
}

}  // namespace
