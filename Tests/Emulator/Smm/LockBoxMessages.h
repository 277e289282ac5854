// Lock box messages as raw bytes, laid out by hand: the communicate head
// (the lock box handler's GUID, MessageLength), Command, DataLength,
// ReturnStatus sent as all ones, the lock box GUID, then the command's
// fields. Offsets: ReturnStatus at 32, a restore's Length at 64.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace test {

// {2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0} in its byte layout.
inline const std::vector<uint8_t> kLockBoxHandlerGuidBytes = {0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D,
                                                              0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0};

inline void PutLe(std::vector<uint8_t> &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

inline std::vector<uint8_t> GuidBytes(const EFI_GUID &guid) {
  std::vector<uint8_t> out;
  PutLe(out, guid.Data1, 4);
  PutLe(out, guid.Data2, 2);
  PutLe(out, guid.Data3, 2);
  out.insert(out.end(), guid.Data4, guid.Data4 + 8);
  return out;
}

// A whole message: 24-byte head, 16-byte parameter head, GUID, then the
// 64-bit fields. MessageLength and DataLength are 16 + 16 + 8 per field.
inline std::vector<uint8_t> LockBoxMessage(uint32_t command, const EFI_GUID &guid,
                                           std::initializer_list<uint64_t> fields) {
  const uint64_t parameters = 32 + 8 * fields.size();
  std::vector<uint8_t> out = kLockBoxHandlerGuidBytes;
  PutLe(out, parameters, 8);
  PutLe(out, command, 4);
  PutLe(out, parameters, 4);
  PutLe(out, ~uint64_t{0}, 8);
  std::vector<uint8_t> g = GuidBytes(guid);
  out.insert(out.end(), g.begin(), g.end());
  for (uint64_t field : fields) {
    PutLe(out, field, 8);
  }
  return out;
}

inline uint64_t GetLe64(const std::vector<uint8_t> &bytes, size_t offset) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + offset, 8);
  return value;
}

inline uint64_t Address(const void *p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace test
