// A fixed home for the status-code fuzzer's input, so that pointers inside
// a record can be written into an input and mean the same on every run.
//
// A debug message carries its string, GUID and time arguments as pointers
// into the reporting image. For a fuzz input to exercise the listener's
// reads of real bytes, those pointers must land in memory the input itself
// supplies; libFuzzer's own copy of the input moves from run to run, so a
// crashing input would not reproduce. The arena is mapped once at
// kPreferredBase (low application memory, clear of ASan's shadow) and each
// input is copied to kInputAddress. Everything in the arena but the current
// input is poisoned for ASan, so an access just outside the input is caught
// as it would be in libFuzzer's heap copy.
//
// Read() is the MemoryReader the fuzzer gives the decoders: it serves bytes
// of the current input and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzz {

class InputArena {
 public:
  static constexpr uintptr_t kPreferredBase = 0x40000000;
  static constexpr size_t kArenaSize = 1u << 20;
  // A poisoned page in front of the input, and at least one behind it.
  static constexpr size_t kInputOffset = 0x1000;
  static constexpr uintptr_t kInputAddress = kPreferredBase + kInputOffset;
  static constexpr size_t kMaxInput = kArenaSize - 2 * kInputOffset;

  // Maps the arena; aborts when no memory can be had at all. When the fixed
  // address is taken it warns and uses another one: inputs still run, only
  // their pointers miss.
  InputArena();
  ~InputArena();
  InputArena(const InputArena &) = delete;
  InputArena &operator=(const InputArena &) = delete;

  // Copies the input in (at most kMaxInput bytes, the caller checks) and
  // returns the copy; the previous input is poisoned again.
  std::span<const uint8_t> Place(const uint8_t *data, size_t size);

  // Copies up to `length` bytes at `address` from the current input; returns
  // how many, 0 when `address` is not inside it.
  size_t Read(uint64_t address, void *out, size_t length) const;

 private:
  uint8_t *base_ = nullptr;
  uint8_t *input_ = nullptr;
  size_t size_ = 0;
};

}  // namespace fuzz
