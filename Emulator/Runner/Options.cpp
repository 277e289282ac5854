#include "Emulator/Runner/Options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"

#include "Guid/Guids.h"
#include "Pi/PiHob.h"
#include "Protocol/DebugMask.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/StatusCode.h"

namespace emu {

namespace {

std::optional<uint64_t> ParseNumber(const std::string &text, uint64_t max) {
  if (text.empty()) {
    return std::nullopt;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || value > max || text[0] == '-') {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) {
      return parts;
    }
    start = at + 1;
  }
}

// Hex bytes, two digits each, in groups separated by commas, spaces or
// nothing: "00,01,02", "00 01 02", "000102", "0001 02".
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string &text) {
  std::vector<uint8_t> bytes;
  std::string group;
  auto flush = [&]() {
    if (group.size() % 2 != 0) {
      return false;
    }
    for (size_t at = 0; at < group.size(); at += 2) {
      bytes.push_back(static_cast<uint8_t>(std::strtoul(group.substr(at, 2).c_str(), nullptr, 16)));
    }
    group.clear();
    return true;
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!flush()) {
        return std::nullopt;
      }
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      group += c;
    } else {
      return std::nullopt;
    }
  }
  if (!flush()) {
    return std::nullopt;
  }
  return bytes;
}

constexpr size_t kHobAlignment = 8;

bool HasDebugMessageConfig(const PlatformConfig &platform) {
  for (const PlatformVariable &variable : platform.variables) {
    if (variable.name == kDebugMessageConfigName && CompareGuid(variable.guid, gDebugMessageConfigGuid)) {
      return true;
    }
  }
  return false;
}

std::string Narrow(const std::u16string &text) {
  std::string narrow;
  for (char16_t c : text) {
    narrow += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return narrow;
}

std::string HexBytes(const std::vector<uint8_t> &bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof(byte), "%s%02X", text.empty() ? "" : " ", b);
    text += byte;
  }
  return text;
}

const std::pair<const char *, EFI_STATUS> kStatusNames[] = {
    {"SUCCESS", EFI_SUCCESS},
    {"LOAD_ERROR", EFI_LOAD_ERROR},
    {"INVALID_PARAMETER", EFI_INVALID_PARAMETER},
    {"UNSUPPORTED", EFI_UNSUPPORTED},
    {"BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
    {"BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
    {"NOT_READY", EFI_NOT_READY},
    {"DEVICE_ERROR", EFI_DEVICE_ERROR},
    {"WRITE_PROTECTED", EFI_WRITE_PROTECTED},
    {"OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
    {"NOT_FOUND", EFI_NOT_FOUND},
    {"ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"TIMEOUT", EFI_TIMEOUT},
    {"NOT_STARTED", EFI_NOT_STARTED},
    {"ALREADY_STARTED", EFI_ALREADY_STARTED},
    {"ABORTED", EFI_ABORTED},
    {"INCOMPATIBLE_VERSION", EFI_INCOMPATIBLE_VERSION},
    {"SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
    {"NOT_AVAILABLE_YET", EFI_NOT_AVAILABLE_YET},
};

const std::pair<const char *, const EFI_GUID *> kGuidNames[] = {
    {"legacy-interrupt", &gEfiLegacyInterruptProtocolGuid},
    {"status-code", &gEfiStatusCodeRuntimeProtocolGuid},
    {"loaded-image", &gEfiLoadedImageProtocolGuid},
    {"hob-list", &gEfiHobListGuid},
    {"debug-mask", &gDebugMaskProtocolGuid},
};

}  // namespace

std::optional<EFI_STATUS> ParseStatus(const std::string &text) {
  std::string name = text.rfind("EFI_", 0) == 0 ? text.substr(4) : text;
  for (const auto &[known, value] : kStatusNames) {
    if (name == known) {
      return value;
    }
  }
  return ParseNumber(text, UINT64_MAX);
}

std::optional<EFI_GUID> ParseGuid(const std::string &text) {
  for (const auto &[known, guid] : kGuidNames) {
    if (text == known) {
      return *guid;
    }
  }
  // 8-4-4-4-12 hex digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::string digits;
  for (char c : text) {
    if (c != '-') {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return std::nullopt;
      }
      digits += c;
    }
  }
  auto hex = [&](size_t at, size_t length) { return std::strtoull(digits.substr(at, length).c_str(), nullptr, 16); };
  EFI_GUID guid;
  guid.Data1 = static_cast<UINT32>(hex(0, 8));
  guid.Data2 = static_cast<UINT16>(hex(8, 4));
  guid.Data3 = static_cast<UINT16>(hex(12, 4));
  for (size_t i = 0; i < 8; i++) {
    guid.Data4[i] = static_cast<UINT8>(hex(16 + 2 * i, 2));
  }
  return guid;
}

std::string RunnerUsage() {
  return "usage: efi-run [options] IMAGE.efi\n"
         "Loads a PE32+ x64 boot-service driver into an emulated platform, starts it,\n"
         "then uses its legacy interrupt protocol as a consumer would.\n"
         "\n"
         "platform:\n"
         "  --lpc-id ID            LPC device identifier at 0:31.0 offset 2 (default 0xA1C1)\n"
         "  --pirq-routes B,...    the eight routing bytes PIRQA..H (default 0B,0A,8B,0A,0B,80,05,8A)\n"
         "  --no-hob-list          publish no HOB list\n"
         "  --no-status-code       install no status code protocol (the image's reports are lost)\n"
         "  --table-revision REV   system table revision (default 2.70: 0x00020046)\n"
         "  --fail SERVICE[:N][=STATUS]\n"
         "                         make the N-th call (default 1st) of a boot or runtime service fail\n"
         "  --fail-guid SERVICE:GUID[=STATUS]\n"
         "                         make every call of SERVICE naming GUID fail; GUID is 8-4-4-4-12 hex\n"
         "                         or one of legacy-interrupt, status-code, loaded-image, hob-list, debug-mask\n"
         "                         (STATUS: a name such as OUT_OF_RESOURCES, or a number; default OUT_OF_RESOURCES)\n"
         "debug level:\n"
         "  --debug-config BYTES   the DebugMessageConfig variable's bytes (attributes NV|BS|RT), 1 to 64\n"
         "                         two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101; missing bytes\n"
         "                         count as zero\n"
         "  --debug-preset N       the same variable as a 22-byte preset record: byte 0 = N, byte 4 = 0\n"
         "  --debug-level-hob LEVEL[:HOBLENGTH]\n"
         "                         add a DebugMessageConfig GUID HOB: u32 LEVEL, 4 zero bytes; HOBLENGTH\n"
         "                         gives it that raw HobLength (24..65535, e.g. 40: one the image ignores);\n"
         "                         repeatable\n"
         "  --variables-not-ready  the variable service answers NOT_AVAILABLE_YET (the image uses the HOB)\n"
         "  --no-variable-service  no variable service (GetVariable answers UNSUPPORTED)\n"
         "time and the ACPI PM timer:\n"
         "  --clock real|virtual   the host's clock and TSC (default), or a deterministic virtual clock\n"
         "                         (port access 1000 ns, rdtsc 20 ns, pause 10 ns)\n"
         "  --tsc-hz HZ            the virtual clock's TSC rate (default 2400000000)\n"
         "  --pm-timer-bits 24|32  width of the PM timer counter (default 24)\n"
         "  --pm-timer-offset N    PM timer counter value at the start (default 0)\n"
         "  --pm-timer-frozen      the PM timer never advances\n"
         "  --acpi-decoding-off    LPC 0:31.0 offset 0x44 bit 7 clear: the ACPI block (and timer) is not decoded\n"
         "  --acpi-base N          ACPI I/O base at PMC 0:31.2 offset 0x40 (default 0x0501; timer at base & ~3 + 8)\n"
         "  --tsc-table HZ         an earlier image already published a TSC frequency of HZ\n"
         "image and consumer:\n"
         "  --instances N          load and start the image N times (default 1)\n"
         "  --write-pirq N=VALUE   after reading the routes, write VALUE to PIRQ N, then read them again (repeatable)\n"
         "  --timeout MS           stop image code that does not return within MS milliseconds (default 5000)\n"
         "  --raw                  also print every status code record's bytes\n"
         "  -h, --help             this text\n"
         "\n"
         "exit status: 0 started and answered; 1 image refused; 2 bad command line;\n"
         "             3 image faulted or did not return; 4 the image or a protocol call returned an error\n";
}

std::vector<std::string> DescribeDebugSettings(const PlatformConfig &platform) {
  std::vector<std::string> lines;
  if (!platform.variable_service) {
    lines.push_back("variables: no variable service (GetVariable answers " + StatusText(EFI_UNSUPPORTED) + ")");
  } else if (platform.variables_not_ready) {
    lines.push_back("variables: store not ready (every call answers " + StatusText(EFI_NOT_AVAILABLE_YET) + ")");
  }
  for (const PlatformVariable &variable : platform.variables) {
    char head[96];
    std::snprintf(head, sizeof(head), ": attributes 0x%X, %zu bytes: ", variable.attributes, variable.data.size());
    lines.push_back("variable " + Narrow(variable.name) + head + HexBytes(variable.data));
  }
  for (const GuidHob &hob : platform.guid_hobs) {
    // A GUID HOB is its 24-byte header and name, then the data rounded up
    // to the 8-byte alignment of the list (as HobBuilder lays it out).
    const size_t natural = (sizeof(EFI_HOB_GUID_TYPE) + hob.data.size() + kHobAlignment - 1) & ~(kHobAlignment - 1);
    const size_t length = hob.raw_length ? *hob.raw_length : natural;
    char text[96];
    if (CompareGuid(hob.name, gDebugMessageConfigGuid) && hob.data.size() >= sizeof(uint32_t)) {
      uint32_t level;
      std::memcpy(&level, hob.data.data(), sizeof(level));
      std::snprintf(text, sizeof(text), "HOB DebugMessageConfig: level 0x%X, HobLength %zu", level, length);
      lines.push_back(text);
    } else {
      std::snprintf(text, sizeof(text), ": %zu data bytes, HobLength %zu", hob.data.size(), length);
      lines.push_back("HOB " + FormatGuid(hob.name) + text);
    }
    if (!platform.hob_list) {
      lines.back() += " (not published: no HOB list)";
    }
  }
  return lines;
}

std::string DescribeTimeSettings(const PlatformConfig &platform) {
  char text[192];
  const uint16_t timer_port = static_cast<uint16_t>((platform.acpi_base & kAcpiBaseMask) + kPmTimerRegister);
  const int clock_length =
      platform.clock == ClockKind::Virtual
          ? std::snprintf(text, sizeof(text), "clock: virtual, TSC %llu Hz",
                          static_cast<unsigned long long>(platform.tsc_hz))
          : std::snprintf(text, sizeof(text), "clock: real");
  std::snprintf(text + clock_length, sizeof(text) - clock_length,
                "; ACPI decoding %s, base 0x%04X; PM timer at port 0x%04X, %u-bit, offset 0x%X%s",
                platform.acpi_decoding ? "on" : "off", platform.acpi_base, timer_port, platform.pm_timer_bits,
                platform.pm_timer_offset, platform.pm_timer_frozen ? ", frozen" : "");
  return text;
}

std::string DescribeTscFrequency(const PlatformConfig &platform, std::optional<uint64_t> published) {
  if (!published) {
    return "TSC frequency: none published";
  }
  return "TSC frequency: " + std::to_string(*published) + " Hz, " +
         (platform.tsc_table ? "already published" : "published by the image");
}

std::optional<RunnerOptions> ParseRunnerOptions(const std::vector<std::string> &args, std::string *error) {
  RunnerOptions options;
  bool tsc_hz_given = false;
  auto fail = [&](std::string why) -> std::optional<RunnerOptions> {
    *error = std::move(why);
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        return std::nullopt;
      }
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--no-hob-list") {
      options.platform.hob_list = false;
    } else if (arg == "--no-status-code") {
      options.platform.status_code_protocol = false;
    } else if (arg == "--raw") {
      options.raw = true;
    } else if (arg == "--variables-not-ready") {
      options.platform.variables_not_ready = true;
    } else if (arg == "--no-variable-service") {
      options.platform.variable_service = false;
    } else if (arg == "--debug-config" || arg == "--debug-preset") {
      auto text = value();
      if (!text) {
        return fail(arg + " needs a value");
      }
      if (HasDebugMessageConfig(options.platform)) {
        return fail(arg + ": the DebugMessageConfig variable is already given");
      }
      std::vector<uint8_t> bytes;
      if (arg == "--debug-config") {
        auto parsed = ParseHexBytes(*text);
        if (!parsed || parsed->empty() || parsed->size() > kMaxDebugConfigBytes) {
          return fail("--debug-config takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101");
        }
        bytes = std::move(*parsed);
      } else {
        auto level = ParseNumber(*text, 0xFF);
        if (!level) {
          return fail("--debug-preset takes a preset level 0..255: " + *text);
        }
        bytes.assign(kDebugMessageConfigSize, 0);
        bytes[kDebugPresetLevelByte] = static_cast<uint8_t>(*level);
        bytes[kDebugFormByte] = 0;  // the preset form
      }
      options.platform.variables.push_back(
          {kDebugMessageConfigName, gDebugMessageConfigGuid, kDebugMessageConfigAttributes, std::move(bytes)});
    } else if (arg == "--debug-level-hob") {
      auto text = value();
      if (!text) {
        return fail(arg + " needs LEVEL[:HOBLENGTH]");
      }
      auto parts = Split(*text, ':');
      auto level = parts.size() <= 2 ? ParseNumber(parts[0], UINT32_MAX) : std::nullopt;
      if (!level) {
        return fail("--debug-level-hob takes LEVEL[:HOBLENGTH] with LEVEL a 32-bit number, e.g. 0x80000004:40");
      }
      GuidHob hob{gDebugMessageConfigGuid, std::vector<uint8_t>(kDebugLevelHobDataSize, 0), std::nullopt};
      const uint32_t level32 = static_cast<uint32_t>(*level);
      std::memcpy(hob.data.data(), &level32, sizeof(level32));
      if (parts.size() == 2) {
        // At least the header and the name: the list must stay walkable.
        auto length = ParseNumber(parts[1], 0xFFFF);
        if (!length || *length < sizeof(EFI_HOB_GUID_TYPE)) {
          return fail("--debug-level-hob: HOBLENGTH is 24..65535: " + parts[1]);
        }
        hob.raw_length = static_cast<uint16_t>(*length);
      }
      options.platform.guid_hobs.push_back(std::move(hob));
    } else if (arg == "--lpc-id" || arg == "--table-revision" || arg == "--instances" || arg == "--timeout") {
      auto text = value();
      if (!text) {
        return fail(arg + " needs a value");
      }
      uint64_t max = arg == "--lpc-id" ? 0xFFFF : arg == "--instances" ? 16 : 0xFFFFFFFF;
      auto number = ParseNumber(*text, max);
      if (!number || (arg == "--instances" && *number == 0)) {
        return fail(arg + ": not a valid number: " + *text);
      }
      if (arg == "--lpc-id") {
        options.platform.lpc_device_id = static_cast<uint16_t>(*number);
      } else if (arg == "--table-revision") {
        options.platform.system_table_revision = static_cast<uint32_t>(*number);
      } else if (arg == "--instances") {
        options.instances = static_cast<unsigned>(*number);
      } else {
        options.timeout_ms = static_cast<unsigned>(*number);
      }
    } else if (arg == "--pm-timer-frozen") {
      options.platform.pm_timer_frozen = true;
    } else if (arg == "--acpi-decoding-off") {
      options.platform.acpi_decoding = false;
    } else if (arg == "--clock") {
      auto text = value();
      if (text && *text == "real") {
        options.platform.clock = ClockKind::Real;
      } else if (text && *text == "virtual") {
        options.platform.clock = ClockKind::Virtual;
      } else {
        return fail("--clock takes real or virtual");
      }
    } else if (arg == "--tsc-hz" || arg == "--tsc-table" || arg == "--pm-timer-bits" || arg == "--pm-timer-offset" ||
               arg == "--acpi-base") {
      auto text = value();
      if (!text) {
        return fail(arg + " needs a value");
      }
      const uint64_t max = arg == "--acpi-base" ? 0xFFFF : arg == "--pm-timer-offset" ? UINT32_MAX : UINT64_MAX;
      auto number = ParseNumber(*text, max);
      if (arg == "--pm-timer-bits") {
        if (!number || (*number != 24 && *number != 32)) {
          return fail("--pm-timer-bits takes 24 or 32: " + *text);
        }
        options.platform.pm_timer_bits = static_cast<unsigned>(*number);
      } else if (!number || (arg == "--tsc-hz" && *number == 0)) {
        return fail(arg + ": not a valid number: " + *text);
      } else if (arg == "--tsc-hz") {
        options.platform.tsc_hz = *number;
        tsc_hz_given = true;
      } else if (arg == "--tsc-table") {
        options.platform.tsc_table = *number;
      } else if (arg == "--pm-timer-offset") {
        options.platform.pm_timer_offset = static_cast<uint32_t>(*number);
      } else {
        options.platform.acpi_base = static_cast<uint16_t>(*number);
      }
    } else if (arg == "--pirq-routes") {
      auto text = value();
      if (!text) {
        return fail(arg + " needs a value");
      }
      auto bytes = Split(*text, ',');
      if (bytes.size() != kPirqCount) {
        return fail("--pirq-routes takes eight bytes, e.g. 0B,0A,8B,0A,0B,80,05,8A");
      }
      for (size_t pirq = 0; pirq < kPirqCount; pirq++) {
        auto byte = ParseNumber("0x" + bytes[pirq], 0xFF);
        if (!byte || bytes[pirq].empty() || bytes[pirq].size() > 2) {
          return fail("--pirq-routes: not a hex byte: " + bytes[pirq]);
        }
        options.platform.pirq_routes[pirq] = static_cast<uint8_t>(*byte);
      }
    } else if (arg == "--write-pirq") {
      auto text = value();
      if (!text) {
        return fail(arg + " needs N=VALUE");
      }
      auto parts = Split(*text, '=');
      auto pirq = parts.size() == 2 ? ParseNumber(parts[0], 0xFF) : std::nullopt;
      auto byte = parts.size() == 2 ? ParseNumber(parts[1], 0xFF) : std::nullopt;
      if (!pirq || !byte) {
        return fail("--write-pirq takes N=VALUE with N and VALUE 0..255, e.g. 3=0x0B");
      }
      options.writes.push_back({static_cast<uint8_t>(*pirq), static_cast<uint8_t>(*byte)});
    } else if (arg == "--fail" || arg == "--fail-guid") {
      auto text = value();
      if (!text) {
        return fail(arg + " needs a rule");
      }
      FaultRule rule;
      std::string rule_text = *text;
      size_t equals = rule_text.find('=');
      if (equals != std::string::npos) {
        auto status = ParseStatus(rule_text.substr(equals + 1));
        if (!status) {
          return fail(arg + ": unknown status: " + rule_text.substr(equals + 1));
        }
        rule.status = *status;
        rule_text = rule_text.substr(0, equals);
      }
      size_t colon = rule_text.find(':');
      rule.service = rule_text.substr(0, colon);
      if (rule.service.empty()) {
        return fail(arg + ": no service named");
      }
      if (arg == "--fail-guid") {
        auto guid = colon == std::string::npos ? std::nullopt : ParseGuid(rule_text.substr(colon + 1));
        if (!guid) {
          return fail("--fail-guid takes SERVICE:GUID[=STATUS]");
        }
        rule.guid = *guid;
      } else if (colon != std::string::npos) {
        auto nth = ParseNumber(rule_text.substr(colon + 1), UINT32_MAX);
        if (!nth || *nth == 0) {
          return fail("--fail: N counts calls from 1");
        }
        rule.nth = *nth;
      }
      options.faults.push_back(rule);
    } else if (!arg.empty() && arg[0] == '-') {
      return fail("unknown option " + arg);
    } else if (options.image_path.empty()) {
      options.image_path = arg;
    } else {
      return fail("more than one image given: " + arg);
    }
  }
  if (!options.help && options.image_path.empty()) {
    return fail("no image given");
  }
  if (tsc_hz_given && options.platform.clock != ClockKind::Virtual) {
    // The real clock's TSC is the host's; a rate for it would be silently ignored.
    return fail("--tsc-hz sets the virtual clock's rate: add --clock virtual");
  }
  return options;
}

}  // namespace emu
