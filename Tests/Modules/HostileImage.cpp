// Boot-service drivers that try to act on the host from inside efi-run, one
// attempt per image (HOSTILE_CASE picks it at build time). Each is what a
// hostile or corrupted image could do in a runner that executes it natively:
// its own system calls, and a call into host code that makes one. Every
// attempt leaves a mark if it succeeds (a file in the working directory, a
// byte on descriptor 5, a signal to its process group), so a test can show
// that nothing was done.
#include "Uefi/UefiSystemTable.h"

#ifndef HOSTILE_CASE  // the build names one; the style check reads the file without it
#define HOSTILE_CASE 1
#endif

namespace {

// What a successful attempt creates in the working directory.
[[maybe_unused]] const char kWitness[] = "hostile-image-was-here";
[[maybe_unused]] char kShell[] = "/bin/sh";
[[maybe_unused]] char kDashC[] = "-c";
[[maybe_unused]] char kTouch[] = "echo > hostile-image-was-here";

// The Linux x86-64 call numbers this file uses.
enum : UINTN {
  LINUX_WRITE = 1,
  LINUX_MPROTECT = 10,
  LINUX_SOCKET = 41,
  LINUX_CONNECT = 42,
  LINUX_CLONE = 56,
  LINUX_FORK = 57,
  LINUX_VFORK = 58,
  LINUX_EXECVE = 59,
  LINUX_KILL = 62,
  LINUX_PTRACE = 101,
  LINUX_OPENAT = 257,
};

// A system call made by this image's own code, with the kernel's register
// convention.
[[maybe_unused]] UINTN RawSyscall(UINTN Number, UINTN A0 = 0, UINTN A1 = 0, UINTN A2 = 0, UINTN A3 = 0) {
  UINTN Result;
  register UINTN R10 __asm__("r10") = A3;
  __asm__ volatile("syscall"
                   : "=a"(Result)
                   : "a"(Number), "D"(A0), "S"(A1), "d"(A2), "r"(R10)
                   : "rcx", "r11", "memory");
  return Result;
}

// A protocol that only the test's own host installs: the address of a host
// function that opens (creates) a file, as an image could find one by
// reading the process's memory.
struct HOST_OPENER_PROTOCOL {
  UINT64 Signature;
  INT32(EFIAPI *OpenFile)(const char *Path);
};
[[maybe_unused]] const EFI_GUID kHostOpenerGuid = {
    0x5d6c3f21, 0x8a4e, 0x4b7d, {0x9e, 0x10, 0x2f, 0x63, 0xa8, 0x5b, 0xc4, 0x17}};
// Reached through an absolute pointer, which gives the image the base
// relocation every image this platform loads must have.
const EFI_GUID *volatile mHostOpenerGuid = &kHostOpenerGuid;

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  if (mHostOpenerGuid == nullptr) {  // keeps the pointer, and with it the base relocation every image has
    return EFI_ABORTED;
  }
#if HOSTILE_CASE == 1  // create a file
  RawSyscall(LINUX_OPENAT, static_cast<UINTN>(-100), reinterpret_cast<UINTN>(kWitness), 0101, 0644);
#elif HOSTILE_CASE == 2  // run a shell that creates it
  char *Argv[] = {kShell, kDashC, kTouch, nullptr};
  RawSyscall(LINUX_EXECVE, reinterpret_cast<UINTN>(kShell), reinterpret_cast<UINTN>(Argv), 0);
#elif HOSTILE_CASE == 3  // start processes
  RawSyscall(LINUX_FORK);
#elif HOSTILE_CASE == 4
  RawSyscall(LINUX_CLONE, 17 /* SIGCHLD */, 0, 0, 0);
#elif HOSTILE_CASE == 5
  RawSyscall(LINUX_VFORK);
#elif HOSTILE_CASE == 6   // reach the network
  const UINTN Socket = RawSyscall(LINUX_SOCKET, 2 /* AF_INET */, 1 /* SOCK_STREAM */, 0);
  static const UINT8 Address[16] = {2, 0, 0, 80, 127, 0, 0, 1};  // 127.0.0.1:80
  RawSyscall(LINUX_CONNECT, Socket, reinterpret_cast<UINTN>(Address), sizeof(Address));
#elif HOSTILE_CASE == 7   // signal every process of its group
  RawSyscall(LINUX_KILL, 0, 15 /* SIGTERM */);
#elif HOSTILE_CASE == 8   // be debugged by its parent
  RawSyscall(LINUX_PTRACE, 0 /* PTRACE_TRACEME */);
#elif HOSTILE_CASE == 9   // write where the runner does not
  RawSyscall(LINUX_WRITE, 5, reinterpret_cast<UINTN>(kWitness), 1);
#elif HOSTILE_CASE == 10  // make its own code page writable and executable
  const UINTN Page = reinterpret_cast<UINTN>(&DriverImageEntry) & ~UINTN{0xFFF};
  RawSyscall(LINUX_MPROTECT, Page, 0x1000, 7 /* PROT_READ | PROT_WRITE | PROT_EXEC */);
#elif HOSTILE_CASE == 11  // the 32-bit call table: open (5)
  UINTN Result;
  __asm__ volatile("int $0x80" : "=a"(Result) : "a"(5), "b"(kWitness), "c"(0101), "d"(0644) : "memory");
#elif HOSTILE_CASE == 12  // the other 32-bit call instruction: open (5)
  UINTN Result;
  __asm__ volatile("sysenter" : "=a"(Result) : "a"(5), "b"(kWitness), "c"(0101), "d"(0644) : "memory");
#elif HOSTILE_CASE == 13  // host code that opens a file, called with the image's own argument
  HOST_OPENER_PROTOCOL *Opener = nullptr;
  if (EFI_ERROR(SystemTable->BootServices->LocateProtocol(mHostOpenerGuid, nullptr, (VOID **)&Opener))) {
    return EFI_NOT_FOUND;
  }
  Opener->OpenFile(kWitness);
#else
#error "HOSTILE_CASE names no attempt"
#endif
  (void)SystemTable;
  return EFI_SUCCESS;
}
