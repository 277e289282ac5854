// The yardstick of the PIRQ benchmarks: the cheapest thing a caller of the
// legacy interrupt protocol could do instead, a one-byte load through an
// out-of-line function with the same (Microsoft x64) calling convention the
// protocol's members use. Called through a volatile pointer so the compiler
// can neither inline it nor hoist the load out of the benchmark loop.
#pragma once

#include <cstdint>

namespace bench {

using MsAbiByteReader = uint8_t(__attribute__((ms_abi)) *)(uintptr_t address);

// Reads the byte at `address` with one load.
extern MsAbiByteReader volatile gReadByte;

}  // namespace bench
