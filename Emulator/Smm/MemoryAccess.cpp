/*
 * Turns the byte count of a kernel-checked copy into a yes or no: a partial copy counts as
 * failure.
 */
#include "Emulator/Smm/MemoryAccess.h"

#include "Emulator/Common/SelfMemory.h"

namespace emu {

bool SelfMemoryAccess::Read(uint64_t address, void *out, size_t length) {
  return ReadSelfMemory(address, out, length) == length;
}

bool SelfMemoryAccess::Write(uint64_t address, const void *in, size_t length) {
  return WriteSelfMemory(address, in, length) == length;
}

}  // namespace emu
