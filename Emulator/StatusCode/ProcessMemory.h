// Defensive reads of memory that a status-code record points at.
//
// Arguments of debug messages (%a, %s, %g, %t) are pointers into the reporting
// image, which runs in this same process. The listener must never crash on a
// bad one, so it reads through a MemoryReader: the default one copies with
// process_vm_readv on our own pid, which fails cleanly on unmapped memory
// instead of faulting (or, where a sandbox forbids that call, through a pipe,
// which fails as cleanly), and directly where the memory is known to be
// mapped (ReadSelfMemoryHere). Tests and fuzzers may pass their own reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace emu {

// Copies up to `length` bytes at `address` into `out`; returns how many of
// the first bytes could be read (0 when the first one cannot).
using MemoryReader = std::function<size_t(uint64_t address, void *out, size_t length)>;

// Reads the memory of this process without ever faulting.
MemoryReader ProcessMemoryReader();

// Longest string an argument pointer may yield, in characters; a longer one
// is cut there (a runaway pointer into non-string memory).
constexpr size_t kMaxArgumentString = 1024;

// Zero-terminated strings at `address`: nullopt when not even the first
// character is readable; otherwise the characters up to the terminator, the
// first unreadable byte or `max_chars`, whichever comes first.
std::optional<std::string> ReadAsciiString(const MemoryReader &reader, uint64_t address,
                                           size_t max_chars = kMaxArgumentString);
// UTF-16 code units, converted to UTF-8 (an unpaired surrogate becomes '?').
std::optional<std::string> ReadUtf16String(const MemoryReader &reader, uint64_t address,
                                           size_t max_chars = kMaxArgumentString);

// Exactly `length` bytes or nothing.
bool ReadExact(const MemoryReader &reader, uint64_t address, void *out, size_t length);

}  // namespace emu
