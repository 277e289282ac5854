/*
 * Supplies the baseline's byte load, volatile so that it survives an unused result.
 */
#include "Benchmarks/Baseline.h"

namespace bench {

namespace {
__attribute__((ms_abi, noinline)) uint8_t ReadByte(uintptr_t address) {
  return *reinterpret_cast<const volatile uint8_t *>(address);
}
}  // namespace

MsAbiByteReader volatile gReadByte = ReadByte;

}  // namespace bench
