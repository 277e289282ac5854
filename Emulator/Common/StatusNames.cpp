/*
 * Translates EFI_STATUS values to text and back through one constant table that is searched from
 * the front. Printing looks up a row by value and returns the wanted spelling, and StatusText
 * falls back to bare hex digits when no row matches. Parsing compares the text with the C
 * spellings and hands whatever matches none of them to ParseUnsigned. The string views given out
 * point at string literals, so they stay valid for the whole run.
 */
#include "Emulator/Common/StatusNames.h"

#include <cinttypes>
#include <cstdio>

#include "Emulator/Common/Text.h"

namespace emu {

namespace {

// One row of the table. ParseStatus cuts the first four characters off c_name, so a new row's C
// name has to begin with "EFI_".
struct NamedStatus {
  EFI_STATUS status;
  std::string_view console_name;
  std::string_view c_name;
};

// Console names spelled as consoles have always shown them, odd capitals
// included.
constexpr NamedStatus kNames[] = {
    {EFI_SUCCESS, "Success", "EFI_SUCCESS"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph", "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure", "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure", "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small", "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data", "EFI_WARN_STALE_DATA"},
    {EFI_LOAD_ERROR, "Load Error", "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter", "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "Unsupported", "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size", "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small", "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "Not Ready", "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "Device Error", "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "Write Protected", "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources", "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt", "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "Volume Full", "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "No Media", "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "Media changed", "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "Not Found", "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "Access Denied", "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "No Response", "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "No mapping", "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "Time out", "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "Not started", "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "Already started", "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "Aborted", "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "ICMP Error", "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "TFTP Error", "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "Protocol Error", "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version", "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "Security Violation", "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "CRC Error", "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "End of Media", "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "End of File", "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "Invalid Language", "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "Compromised Data", "EFI_COMPROMISED_DATA"},
    {EFI_NOT_AVAILABLE_YET, "Not Available Yet", "EFI_NOT_AVAILABLE_YET"},
};

// Only the length is used, to cut the prefix off the table's names; substr would throw on a name
// shorter than these four characters.
constexpr std::string_view kCPrefix = "EFI_";

// Matches the exact value and gives null when no row has it. The pointer refers to static storage,
// so callers need not copy the row.
const NamedStatus *Find(EFI_STATUS status) {
  for (const NamedStatus &named : kNames) {
    if (named.status == status) {
      return &named;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> StatusName(EFI_STATUS status) {
  const NamedStatus *named = Find(status);
  return named != nullptr ? std::optional(named->console_name) : std::nullopt;
}

std::string StatusText(EFI_STATUS status) {
  if (auto name = StatusName(status)) {
    return std::string(*name);
  }
  // Sixteen hex digits of a 64-bit value and the terminating NUL fill this exactly.
  char text[17];
  std::snprintf(text, sizeof(text), "%" PRIX64, static_cast<uint64_t>(status));
  return text;
}

std::optional<std::string_view> StatusCName(EFI_STATUS status) {
  const NamedStatus *named = Find(status);
  return named != nullptr ? std::optional(named->c_name) : std::nullopt;
}

std::optional<EFI_STATUS> ParseStatus(std::string_view text) {
  for (const NamedStatus &named : kNames) {
    // The row of EFI_DEVICE_ERROR matches "EFI_DEVICE_ERROR" and "DEVICE_ERROR". Case matters and
    // the console spelling is not tried, so "Device Error" goes on to ParseUnsigned, which refuses
    // it.
    if (text == named.c_name || text == named.c_name.substr(kCPrefix.size())) {
      return named.status;
    }
  }
  // Hex needs its 0x here, so the bare digits StatusText prints for an unknown value must be given
  // that prefix to be read back.
  return ParseUnsigned(text);
}

}  // namespace emu
