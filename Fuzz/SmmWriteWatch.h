// What SMM may write, watched from outside: SMRAM outside the blocks SMM
// owns, and a region of ordinary pages that forged addresses name.
//
// SMRAM's range is read from the platform's Smram object whenever it is
// needed, never kept as a constant, so the watch follows SMRAM wherever the
// platform puts it. Inside it:
//   - the part the lock box handler has carved (Smram::Used bytes from the
//     base) holds the lock boxes' copies: only the handler changes it, so
//     the watch takes a copy after each message the handler ran and
//     compares before the next one and after each step (Carved);
//   - the rest is kept all zero: the watch clears the whole range at the
//     start of each session (Prepare: a reset platform's SMRAM is heap that
//     its other parts may have used in between), checks a range before the
//     handler carves it (BeforeCarve) and the whole rest at the end (Free).
//     Carving clears a block, so a stray write there would be lost if it
//     were not checked first;
//   - blocks SMM code owns (the boot script library's SMM copy, from SMM
//     pool) are left out of both comparisons, wherever the pool serves them.
// SMRAM's other range, where the SMM core serves SMM pool and SMM pages
// (CoreFree): every page the core never gave out in this session must be
// as the session found it, zero (Prepare clears what was not given out).
// Pages the core gave out are SMM's own; a write into one while it was
// free is not told apart from its owner's.
// The ordinary region (Ordinary) is pages the harness owns: a step may
// change its bytes only inside the ranges the step was entitled to (the
// table ranges and records it was handed, what the handler restored).
//
// Every check returns an empty string or one line saying what was written
// where; the caller aborts on a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"

namespace fuzz {

struct Range {
  uint64_t start;
  uint64_t length;
  bool Contains(uint64_t address) const { return address >= start && address - start < length; }
};

class SmmWriteWatch {
 public:
  // At the start of a session on a platform just reset, before anything was
  // carved: SMRAM all zero, the ordinary region filled with its pattern.
  void Prepare(emu::Platform &platform, uint64_t ordinary, uint64_t ordinary_length);

  // Blocks inside SMRAM that SMM code owns; replaced on each call.
  void SetOwned(std::vector<Range> owned) { owned_ = std::move(owned); }

  // The handler's carved part against the copy taken after its last message.
  std::string Carved(const char *when) const;
  // A copy of the carved part as the handler left it.
  void TakeCarved();
  // Before the handler carves up to `length` bytes: they must still be zero.
  std::string BeforeCarve(uint64_t length) const;
  // The whole free part.
  std::string Free() const;
  // The SMM core's range: every page it has not given out this session.
  std::string CoreFree() const;

  // The ordinary region: a copy before a step, and after it every byte that
  // changed outside `allowed`.
  void TakeOrdinary();
  std::string Ordinary(const std::vector<Range> &allowed) const;
  // Part of the ordinary region back to its pattern, in memory and in the
  // copy: pages a step freed (a table it moved) and the harness took again.
  void Refill(uint64_t offset, uint64_t length);

  // In either of SMRAM's ranges: the lock box handler's or the SMM core's.
  bool InSmram(uint64_t address, uint64_t length) const;
  uint64_t CoreBase() const;
  uint64_t CoreSize() const;
  uint64_t SmramBase() const;
  uint64_t SmramSize() const;

 private:
  bool Owned(uint64_t address) const;
  // Inside a run the SMM core gave out this session.
  bool GivenOut(uint64_t page) const;
  // The first byte of SMRAM's [from, to) that is not zero and not owned.
  std::string Stray(uint64_t from, uint64_t to) const;

  emu::Platform *platform_ = nullptr;
  std::vector<Range> owned_;
  std::vector<uint8_t> carved_;
  uint64_t ordinary_ = 0;
  std::vector<uint8_t> ordinary_copy_;
  std::vector<uint8_t> pattern_;
};

}  // namespace fuzz
