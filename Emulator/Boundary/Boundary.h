// The system call boundary around the images a process runs natively.
//
// An image runs in this process with the user's rights. Once the platform is
// set up and every image is loaded, and before the first instruction of one
// runs, the process is sealed:
//   - syscall user dispatch (the kernel's PR_SET_SYSCALL_USER_DISPATCH), on
//     the thread that runs images: every system call made from outside the
//     host's code range traps before the kernel does anything. Images are
//     mapped below all host code (PeImage.h), so image code's own syscall,
//     int 0x80 (and sysenter, where the processor takes it as a call) never
//     reach the kernel;
//   - a seccomp filter (libseccomp) for the whole process: of the calls that
//     host code makes, only those the platform needs from then on. Any other
//     traps, whoever makes it: the image through host code it jumped into,
//     or the host itself.
// Every such call raises SIGSYS, never an error code that code could take
// for an answer. During a guarded run it ends the run (GuardOutcome::
// SystemCall, Traps.h); outside every run the process writes one line on
// stderr and exits with status 3.
//
// What it is not: the image still shares the process's memory. It can read
// and corrupt the emulator's state, so what a run reports is not to be
// trusted; the boundary only keeps it from acting on the host.
//
// Who calls it: each tool that runs an image (efi-run, the image fuzzer and
// its replay, the benchmarks that run the image), once, before it builds
// anything; the seal itself happens in the first guarded run. Process-
// global; a sealed process stays sealed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace emu {

struct BoundaryPolicy {
  enum class Kind {
    // Only the calls the platform needs (efi-run, the benchmarks).
    AllowList,
    // A process that must keep opening files and starting processes (libFuzzer
    // writes the corpus, starts threads and re-executes itself): image code's
    // own calls trap; host code is refused only what no fuzzer needs
    // (debugging other processes, reaching their memory, sockets, making
    // anonymous memory executable).
    Fuzzer,
  };
  Kind kind = Kind::AllowList;
  // Who reports a refusal outside every run: "efi-run: ...".
  std::string tool = "efi-run";
  // AllowList: descriptors that write and writev may use (the tool's own
  // output), and those that pread64, lseek and getdents64 may use (files
  // opened before the seal, such as the soak's /proc files).
  std::vector<int> output_descriptors{1, 2};
  std::vector<int> read_descriptors;
  // Fuzzer: the folders (or files) beneath which the process may still
  // create, write, rename or remove files (Landlock, on the sealing thread
  // and what it starts later); everywhere else it may only read. A path
  // that does not exist is left out. Where the kernel has no Landlock, the
  // seal says so in one line on stderr and goes on without it.
  std::vector<std::string> writable_paths;
};

// The first guarded run of the process seals it with `policy`. A seal that
// fails refuses that run and every later one, with the reason.
void ConfineBeforeFirstRun(BoundaryPolicy policy);

// Adds descriptors to the armed policy's read_descriptors; they count only
// if added before the seal. False when none is armed or it is sealed.
bool AdmitReadDescriptors(std::span<const int> descriptors);

// Seals the process now, on the calling thread (which must be the one that
// runs images). Empty on success, else what failed; a failure before the
// filter went on leaves the process as it was.
std::string SealProcess(const BoundaryPolicy &policy);

bool ProcessSealed();

// The lowest address of host code that the seal found: calls made from
// below it trap. Zero before the seal.
uintptr_t HostCodeStart();

}  // namespace emu
