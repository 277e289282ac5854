#include "Emulator/Runner/PlatformDescription.h"

#include <cstdio>
#include <cstring>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"
#include "Guid/Guids.h"
#include "Pi/PiHob.h"

namespace emu {

namespace {

// Must stay a power of two, because DescribeDebugSettings rounds with a bit mask built from it.
constexpr size_t kHobAlignment = 8;

// Works on UTF-16 units, not characters: a surrogate pair comes out as two question marks, and the
// result has as many characters as the input has units.
std::string Narrow(const std::u16string &text) {
  std::string narrow;
  for (char16_t c : text) {
    narrow += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return narrow;
}

}  // namespace

std::string DescribePlatform(const PlatformConfig &platform) {
  return "platform: LPC device id " + HexUpper(platform.lpc_device_id, 4) + ", " +
         (platform.hob_list ? "HOB list present" : "no HOB list") + ", PIRQ routes " +
         HexByteList(platform.pirq_routes);
}

std::vector<std::string> DescribeDebugSettings(const PlatformConfig &platform) {
  std::vector<std::string> lines;
  // A missing service hides the not-ready state, so at most one of these two lines appears. The
  // configured variables are listed in either case.
  if (!platform.variable_service) {
    lines.push_back("variables: no variable service (GetVariable answers " + StatusText(EFI_UNSUPPORTED) + ")");
  } else if (platform.variables_not_ready) {
    lines.push_back("variables: store not ready (every call answers " + StatusText(EFI_NOT_AVAILABLE_YET) + ")");
  }
  for (const PlatformVariable &variable : platform.variables) {
    char head[96];
    // Only numbers of bounded length go through the fixed buffer; the name and the data can be of
    // any length and are appended as strings.
    std::snprintf(head, sizeof(head), ": attributes 0x%X, %zu bytes: ", variable.attributes, variable.data.size());
    lines.push_back("variable " + Narrow(variable.name) + head + HexByteList(variable.data));
  }
  for (const GuidHob &hob : platform.guid_hobs) {
    // A GUID HOB is its 24-byte header and name, then the data rounded up
    // to the 8-byte alignment of the list (as HobBuilder lays it out).
    const size_t natural = (sizeof(EFI_HOB_GUID_TYPE) + hob.data.size() + kHobAlignment - 1) & ~(kHobAlignment - 1);
    // A configured raw length wins even when it disagrees with the data, so the line shows the
    // HobLength as configured.
    const size_t length = hob.raw_length ? *hob.raw_length : natural;
    char text[96];
    // The size check protects the four-byte copy below; a HOB with this GUID but less data falls
    // through to the general form.
    if (CompareGuid(hob.name, gDebugMessageConfigGuid) && hob.data.size() >= sizeof(uint32_t)) {
      uint32_t level;
      std::memcpy(&level, hob.data.data(), sizeof(level));
      std::snprintf(text, sizeof(text), "HOB DebugMessageConfig: level 0x%X, HobLength %zu", level, length);
      lines.push_back(text);
    } else {
      std::snprintf(text, sizeof(text), ": %zu data bytes, HobLength %zu", hob.data.size(), length);
      lines.push_back("HOB " + FormatGuid(hob.name) + text);
    }
    // Both branches above push exactly one line, so the last line belongs to this HOB.
    if (!platform.hob_list) {
      lines.back() += " (not published: no HOB list)";
    }
  }
  return lines;
}

std::string DescribeTimeSettings(const PlatformConfig &platform) {
  char text[192];
  // The port comes from the masked base, while the line below prints acpi_base as configured, so
  // the two may not differ by exactly the register offset.
  const uint16_t timer_port = static_cast<uint16_t>((platform.acpi_base & kAcpiBaseMask) + kPmTimerRegister);
  const int clock_length = platform.clock == ClockKind::Virtual
                               ? std::snprintf(text, sizeof(text), "clock: virtual, TSC %llu Hz",
                                               static_cast<unsigned long long>(platform.tsc_hz))
                               : std::snprintf(text, sizeof(text), "clock: real");
  // Appends at the length returned by the first call. That is right only while the first part fits
  // the buffer, because snprintf returns the untruncated length; its longest form is 43
  // characters.
  std::snprintf(text + clock_length, sizeof(text) - clock_length,
                "; ACPI decoding %s, base 0x%04X; PM timer at port 0x%04X, %u-bit, offset 0x%X%s",
                platform.acpi_decoding ? "on" : "off", platform.acpi_base, timer_port, platform.pm_timer_bits,
                platform.pm_timer_offset, platform.pm_timer_frozen ? ", frozen" : "");
  return text;
}

// A GUID takes precedence: nth is ignored when one is set, as in ArmFaultRules.
std::string DescribeFault(const FaultRule &rule) {
  if (rule.guid) {
    return "fault: every " + rule.service + " naming " + FormatGuid(*rule.guid) + " answers " + StatusText(rule.status);
  }
  return "fault: call " + std::to_string(rule.nth) + " of " + rule.service + " answers " + StatusText(rule.status);
}

std::string DescribeTscFrequency(const PlatformConfig &platform, std::optional<uint64_t> published) {
  if (!published) {
    return "TSC frequency: none published";
  }
  return "TSC frequency: " + std::to_string(*published) + " Hz, " +
         (platform.tsc_table ? "already published" : "published by the image");
}

}  // namespace emu
