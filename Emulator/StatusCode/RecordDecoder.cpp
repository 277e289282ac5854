/*
 * Sorts a status code into debug message, assertion, malformed or other, and builds its console
 * text. The type class, the value and the data's GUID together decide which decoder is tried. A
 * decoder that refuses the bytes supplies the reason, and the code is then reported as malformed
 * with a general description. Callers always get a result, since there is no error return.
 */
#include "Emulator/StatusCode/RecordDecoder.h"

#include <cstdio>
#include <cstring>

#include "Emulator/Common/GuidText.h"
#include "Emulator/StatusCode/AssertRecord.h"
#include "Emulator/StatusCode/DebugRecord.h"
#include "Guid/Guids.h"

namespace emu {

namespace {

constexpr uint32_t kAssertValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

std::string Describe(const RawStatusCode &code, const ModuleRegistry &modules) {
  char text[80];
  // With all three numbers at eight digits this is 60 characters, so the buffer is never filled;
  // the caller's name, of unknown length, is appended to the string instead.
  std::snprintf(text, sizeof(text), "type=0x%08X value=0x%08X instance=0x%X caller=", code.type, code.value,
                code.instance);
  std::string line = text;
  line += modules.NameOf(code.caller ? &*code.caller : nullptr);
  if (!code.has_data) {
    return line;
  }
  if (code.data.size() < sizeof(EFI_STATUS_CODE_DATA)) {
    return line + " data=<unreadable>";
  }
  EFI_STATUS_CODE_DATA header;
  std::memcpy(&header, code.data.data(), sizeof(header));
  // The size shown is the one the header claims, not the number of bytes held, which helps when
  // the two disagree.
  return line + " data=" + FormatGuid(header.Type) + " size=" + std::to_string(header.Size);
}

// Whether the data claims to be of `type`. Data too short to hold even a
// header counts as a claim, so it is reported as a malformed record of the
// kind its type and value announce rather than passing as an ordinary code.
bool DataClaims(const RawStatusCode &code, const EFI_GUID &type) {
  if (!code.has_data) {
    return false;
  }
  if (code.data.size() < sizeof(EFI_STATUS_CODE_DATA)) {
    return true;
  }
  EFI_GUID have;
  std::memcpy(&have, code.data.data() + offsetof(EFI_STATUS_CODE_DATA, Type), sizeof(have));
  return CompareGuid(have, type);
}

}  // namespace

DecodedStatusCode DecodeStatusCode(const RawStatusCode &code, const ModuleRegistry &modules,
                                   const MemoryReader &reader) {
  DecodedStatusCode out;
  // The mask strips the other bits of the type, such as severity, so an error of any severity can
  // be an assertion.
  const uint32_t type_class = code.type & EFI_STATUS_CODE_TYPE_MASK;
  const bool is_debug = type_class == EFI_DEBUG_CODE && DataClaims(code, gEfiStatusCodeDataTypeDebugGuid);
  // The value must match in full. Another error code carrying the same data GUID is reported as an
  // ordinary code.
  const bool is_assert =
      type_class == EFI_ERROR_CODE && code.value == kAssertValue && DataClaims(code, gEfiStatusCodeSpecificDataGuid);

  if (is_debug) {
    // The decoder writes its reason straight into out.malformed. On failure no branch returns, and
    // control reaches the malformed result at the end.
    if (auto record = DecodeDebugRecord(code.data, &out.malformed)) {
      out.kind = RecordKind::Debug;
      out.error_level = record->error_level;
      out.text = FormatDebugMessage(*record, reader);
      return out;
    }
  } else if (is_assert) {
    if (auto record = DecodeAssertRecord(code.data, &out.malformed)) {
      out.kind = RecordKind::Assert;
      out.text = FormatAssertLine(*record, modules.NameOf(code.caller ? &*code.caller : nullptr));
      return out;
    }
  } else {
    out.kind = RecordKind::Other;
    out.text = "STATUS CODE " + Describe(code, modules) + "\n";
    return out;
  }
  out.kind = RecordKind::Malformed;
  out.text = "MALFORMED STATUS CODE (" + out.malformed + ") " + Describe(code, modules) + "\n";
  return out;
}

}  // namespace emu
