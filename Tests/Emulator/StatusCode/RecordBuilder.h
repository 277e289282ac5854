// Builds raw status-code records byte by byte, the way the image lays them
// out, for the decoder and service tests. Shared by this directory's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "Guid/Guids.h"
#include "Pi/PiStatusCode.h"

namespace emu::test {

// Header (20 bytes) + body. `size_override` replaces the Size field, to
// build inconsistent records.
inline std::vector<uint8_t> WithHeader(const EFI_GUID &type, const std::vector<uint8_t> &body, int size_override = -1) {
  EFI_STATUS_CODE_DATA header{sizeof(EFI_STATUS_CODE_DATA),
                              static_cast<UINT16>(size_override >= 0 ? size_override : body.size()), type};
  std::vector<uint8_t> record(sizeof(header));
  std::memcpy(record.data(), &header, sizeof(header));
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

inline std::vector<uint8_t> DebugBody(uint32_t level, std::initializer_list<uint64_t> slots, std::string_view format,
                                      bool terminate = true) {
  std::vector<uint8_t> body(EFI_DEBUG_INFO_FORMAT_OFFSET, 0);
  std::memcpy(body.data(), &level, sizeof(level));
  size_t i = 0;
  for (uint64_t slot : slots) {
    std::memcpy(body.data() + 4 + 8 * i++, &slot, sizeof(slot));
  }
  body.insert(body.end(), format.begin(), format.end());
  if (terminate) {
    body.push_back(0);
  }
  return body;
}

inline std::vector<uint8_t> DebugRecordBytes(uint32_t level, std::initializer_list<uint64_t> slots,
                                             std::string_view format) {
  return WithHeader(gEfiStatusCodeDataTypeDebugGuid, DebugBody(level, slots, format));
}

inline std::vector<uint8_t> AssertBody(uint32_t line, std::string_view file, std::string_view condition) {
  std::vector<uint8_t> body(sizeof(EFI_DEBUG_ASSERT_DATA), 0xCC);  // unfilled parts hold junk in the image too
  std::memcpy(body.data() + offsetof(EFI_DEBUG_ASSERT_DATA, LineNumber), &line, sizeof(line));
  body.insert(body.end(), file.begin(), file.end());
  body.push_back(0);
  body.insert(body.end(), condition.begin(), condition.end());
  body.push_back(0);
  return body;
}

inline std::vector<uint8_t> AssertRecordBytes(uint32_t line, std::string_view file, std::string_view condition) {
  return WithHeader(gEfiStatusCodeSpecificDataGuid, AssertBody(line, file, condition));
}

}  // namespace emu::test
