// Assertion records: decoding the raw bytes and the console line.
//
// Record (after the 20-byte header, data type gEfiStatusCodeSpecificDataGuid):
// a 40-byte fixed part of which only the u32 LineNumber at offset 20 is
// filled, then the zero-terminated ASCII file name, then the zero-terminated
// ASCII condition text. Console line:
//   ASSERT [<module>] <file>(<line>): <condition>\n
// Used by StatusCodeService, and by tools on raw bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace emu {

struct AssertRecord {
  uint32_t line = 0;
  std::string file;
  std::string condition;
};

// nullopt (reason in *error) when the header is inconsistent, the data type is
// not the specific-data GUID, the body cannot hold the fixed part, or either
// string is not terminated inside the body.
std::optional<AssertRecord> DecodeAssertRecord(std::span<const uint8_t> record, std::string *error = nullptr);

std::string FormatAssertLine(const AssertRecord &record, std::string_view module);

}  // namespace emu
