// Turns one status code (type, value, instance, caller, raw data bytes) into
// what the console prints for it, and says what kind of record it was.
//
//   debug message   type class EFI_DEBUG_CODE with debug-GUID data: the
//                   formatted message, verbatim, no newline added;
//   assertion       type class EFI_ERROR_CODE, value 0x03050007, with
//                   specific-data GUID: "ASSERT [module] file(line): cond\n";
//   malformed       one of the two above whose bytes do not decode (data
//                   too short to show its GUID counts as claiming it):
//                   "MALFORMED STATUS CODE (<reason>) type=... \n";
//   other           "STATUS CODE type=0x... value=0x... instance=0x... caller=...\n".
// Bounds-checked on the bytes given; pointers inside a debug message are read
// through the MemoryReader. Used by StatusCodeService and by tools.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Emulator/StatusCode/ModuleRegistry.h"
#include "Emulator/StatusCode/ProcessMemory.h"
#include "Pi/PiStatusCode.h"

namespace emu {

enum class RecordKind : uint8_t { Debug, Assert, Malformed, Other };

struct RawStatusCode {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  std::optional<EFI_GUID> caller;
  bool has_data = false;          // the sender passed a data pointer
  std::span<const uint8_t> data;  // header plus body, as far as it was readable
};

struct DecodedStatusCode {
  RecordKind kind = RecordKind::Other;
  std::string text;          // exactly what the console prints
  std::string malformed;     // the reason, for RecordKind::Malformed
  uint32_t error_level = 0;  // of a debug message
};

DecodedStatusCode DecodeStatusCode(const RawStatusCode &code, const ModuleRegistry &modules,
                                   const MemoryReader &reader);

}  // namespace emu
