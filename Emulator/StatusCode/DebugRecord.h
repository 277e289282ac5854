// Debug message records: decoding the raw bytes and printing the message as
// a serial debug console shows it.
//
// Record (after the 20-byte EFI_STATUS_CODE_DATA header, data type
// gEfiStatusCodeDataTypeDebugGuid): u32 ErrorLevel at 0, twelve u64 argument
// slots at 4..99, the zero-terminated ASCII format at 100 (at most 104 bytes).
// Conversions: %d %u %x %X (32-bit unless l/L), %p (16 hex digits), %a
// (ASCII string), %s %S (UTF-16 string), %g (GUID), %t (EFI_TIME), %c
// (character), %r (EFI_STATUS by name), %% ; width, '0', '-', '+', ' ',
// precision (digits of a number, characters of a string) and '*'. Pointer
// arguments are read through a MemoryReader; one that cannot be read prints
// "<bad ptr 0x...>".
//
// Used by StatusCodeService, and by tools (the runner, a fuzzer) on raw bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Emulator/StatusCode/FormatWalk.h"
#include "Emulator/StatusCode/ProcessMemory.h"

namespace emu {

struct DebugRecord {
  uint32_t error_level = 0;
  std::array<uint64_t, kDebugSlotCount> slots{};
  std::string format;
};

// `record` is header plus body. nullopt (reason in *error) when the header is
// inconsistent, the data type is not the debug GUID, the body is too short to
// hold level, slots and a terminator, or the format is not terminated within
// the body and its 104-byte limit.
std::optional<DebugRecord> DecodeDebugRecord(std::span<const uint8_t> record, std::string *error = nullptr);

// The message as printed: no newline is added (the format carries its own).
std::string FormatDebugMessage(std::string_view format, const std::array<uint64_t, kDebugSlotCount> &slots,
                               const MemoryReader &reader);
inline std::string FormatDebugMessage(const DebugRecord &record, const MemoryReader &reader) {
  return FormatDebugMessage(record.format, record.slots, reader);
}

}  // namespace emu
