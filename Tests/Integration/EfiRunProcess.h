// efi-run started as a user starts it, in a process of its own: its exit
// status and what it printed on stdout and stderr, apart.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace test {

struct CliRun {
  int exit_code;
  std::string out;
  std::string err;
};

// `command` run by the shell, what it printed on stdout and stderr apart.
inline CliRun RunCaptured(const std::string &command) {
  // ctest runs the cases as parallel processes: keep their files apart.
  std::string err_file = testing::TempDir() + "efi-run-stderr-" + std::to_string(getpid()) + ".txt";
  CliRun run{};
  FILE *pipe = popen((command + " 2>" + err_file).c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    run.out.append(buffer, n);
  }
  int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream err(err_file);
  run.err.assign(std::istreambuf_iterator<char>(err), {});
  std::remove(err_file.c_str());
  return run;
}

// `args` as a shell would split them, after the runner's path.
inline CliRun RunEfiRun(const std::string &args) { return RunCaptured(std::string(LI_EFI_RUN_PATH) + " " + args); }

// RunEfiRun for a path that a broken runner would block on or read without
// end (a FIFO, /dev/zero), under a watchdog that only makes such a
// regression fail fast and never decides a pass: a run still going after
// `seconds` is stopped (exit status 124), and the address space is capped at
// 2 GiB, twice what a whole session takes, so an unbounded read ends in a
// refused allocation instead of taking the machine's memory.
inline CliRun RunEfiRunWatched(const std::string &args, int seconds = 120) {
  return RunCaptured("ulimit -v 2097152 && exec timeout -k 5 " + std::to_string(seconds) + " " + LI_EFI_RUN_PATH + " " +
                     args);
}

// The lines of `text` that start with `prefix`, in order: one kind of the
// runner's output (consumer:, conout:, trace:, ...) taken out of the rest.
inline std::vector<std::string> LinesStarting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Writes `bytes` to a file of the test's own in the temporary folder (the
// process id keeps ctest's parallel cases apart) and returns its path.
inline std::string WriteTempFile(const std::string &name, const std::vector<uint8_t> &bytes) {
  std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  return path;
}

}  // namespace test
