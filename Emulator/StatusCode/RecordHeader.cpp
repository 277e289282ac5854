/*
 * Checks a record's header against the bytes held and hands out a view of its body, or computes
 * how long a record claims to be. The view points into the caller's bytes, so those must outlive
 * it.
 */
#include "Emulator/StatusCode/RecordHeader.h"

#include <cstring>

namespace emu {

std::optional<RecordView> SplitRecord(std::span<const uint8_t> record, std::string *error) {
  auto fail = [error](const char *why) -> std::optional<RecordView> {
    if (error != nullptr) {
      *error = why;
    }
    return std::nullopt;
  };
  if (record.size() < sizeof(EFI_STATUS_CODE_DATA)) {
    return fail("record shorter than its header");
  }
  EFI_STATUS_CODE_DATA header;
  std::memcpy(&header, record.data(), sizeof(header));
  if (header.HeaderSize < sizeof(EFI_STATUS_CODE_DATA)) {
    return fail("header size below 20");
  }
  // A header size of 24 with Size 8 needs 32 bytes; bytes beyond that are accepted and left out of
  // the body.
  if (size_t{header.HeaderSize} + header.Size > record.size()) {
    return fail("header announces more bytes than the record holds");
  }
  return RecordView{header.HeaderSize, header.Type, record.subspan(header.HeaderSize, header.Size)};
}

// A header size of 0 with Size 8 gives 28, so the header is still copied whole and SplitRecord can
// name the real problem.
size_t AnnouncedLength(const EFI_STATUS_CODE_DATA &header) {
  const size_t header_size =
      header.HeaderSize < sizeof(EFI_STATUS_CODE_DATA) ? sizeof(EFI_STATUS_CODE_DATA) : header.HeaderSize;
  return header_size + header.Size;
}

}  // namespace emu
