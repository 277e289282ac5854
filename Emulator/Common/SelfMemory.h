// Reads memory of this very process without ever faulting.
//
// The real image runs in the emulator's process, and what it hands over
// (pointers in status-code records, code addresses, the memory below a code
// address that the dead-loop locator searches) may point anywhere. The
// kernel copies through process_vm_readv on our own pid and fails cleanly on
// unmapped memory; where a sandbox forbids that call, a pipe does the same
// check. Safe to call from a signal handler (only system calls).
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// Copies up to `length` bytes at `address` into `out`; returns how many of
// the first bytes could be read (0 when the first one cannot).
size_t ReadSelfMemory(uint64_t address, void *out, size_t length);

}  // namespace emu
