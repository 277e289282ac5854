// The names of Linux system calls, by number and call table, for reports of
// a call that image code made or that the process's filter refused.
//
// Who calls it: the guard (Traps.cpp) when it describes a run that ended at
// a system call, and the boundary's SIGSYS handler (Boundary.cpp). The names
// come from libseccomp's tables, copied once into this file's own table by
// PrepareSystemCallNames, so that the handler can look them up without
// allocating; a lookup before that prepares them first.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

// AUDIT_ARCH_X86_64 and AUDIT_ARCH_I386: the 64-bit call table, and the
// 32-bit one that int 0x80 (and sysenter, where it is a call) reaches.
constexpr uint32_t kAuditArchX64 = 0xC000003Eu;
constexpr uint32_t kAuditArchI386 = 0x40000003u;

// Fills the table; safe to call again. Not from a signal handler.
void PrepareSystemCallNames();

// The call's name, or nullptr when the table has none for it. Safe in a
// signal handler once PrepareSystemCallNames has run.
const char *SystemCallName(int64_t number, uint32_t arch);

// "system call 2 (open)", "32-bit system call 5 (open)",
// "system call 999 (unknown)", "system call 1 of call table 0x40000028".
std::string DescribeSystemCall(int64_t number, uint32_t arch);

}  // namespace emu
