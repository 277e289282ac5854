// Reads and writes memory of this very process without ever faulting.
//
// The real image runs in the emulator's process, and what it hands over
// (pointers in status-code records, code addresses, the memory below a code
// address that the dead-loop locator searches, the buffers a lock box
// message names, the operand of an emulated store) may point anywhere. The
// kernel copies through process_vm_readv/writev on our own pid and fails
// cleanly on unmapped (or, for writes, read-only) memory. Safe to call from
// a signal handler (only system calls; a handler keeps errno itself).
//
// A copy that fails reads as unmapped memory, so the calls themselves must
// work: WarmSelfMemory checks that they do (a sandbox that refuses them is
// an error to report, not an answer) and asks the kernel now what the
// copies would otherwise ask it lazily (the thread's stack bounds, which the
// C library reads from /proc/self/maps), before a system call filter goes
// on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

// Copies up to `length` bytes at `address` into `out`; returns how many of
// the first bytes could be read (0 when the first one cannot).
size_t ReadSelfMemory(uint64_t address, void *out, size_t length);

// The same answer, for a caller outside a signal handler: what is mapped for
// as long as the caller runs (the calling thread's stack from the caller's
// frame to its top, where a reporting image's record usually lies, and the
// main program's own loaded segments, where the host build's strings lie)
// is copied directly, without a system call; the rest as ReadSelfMemory
// copies it. The direct copy is not instrumented by a sanitizer: a record
// may name more bytes than the object it lies in, and they are still
// readable memory.
size_t ReadSelfMemoryHere(uint64_t address, void *out, size_t length);

// Empty when the copies work for this process, else why not. Safe to call
// again; not from a signal handler.
std::string WarmSelfMemory();

// Copies `length` bytes from `in` to `address`; returns how many of the first
// bytes were written (a failed write may have written a first part).
size_t WriteSelfMemory(uint64_t address, const void *in, size_t length);

}  // namespace emu
