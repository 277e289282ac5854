// The EFI_STATUS_CODE_DATA header in front of every extended-data record,
// checked against the bytes actually held.
//
// A record is the header (HeaderSize bytes, at least 20) followed by Size
// bytes of body. Decoders of debug and assertion records start here so that a
// short or inconsistent record is refused before any body byte is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Pi/PiStatusCode.h"

namespace emu {

struct RecordView {
  uint16_t header_size;
  EFI_GUID type;
  std::span<const uint8_t> body;  // exactly Size bytes, inside the given record
};

// nullopt (and a reason in *error, if given) when the bytes cannot hold the
// header, HeaderSize is below 20, or the body would run past the bytes.
std::optional<RecordView> SplitRecord(std::span<const uint8_t> record, std::string *error = nullptr);

// The whole length a header announces (HeaderSize + Size, HeaderSize taken as
// at least 20), for copying a record out of the sender's memory.
size_t AnnouncedLength(const EFI_STATUS_CODE_DATA &header);

}  // namespace emu
