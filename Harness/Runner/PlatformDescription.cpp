/*
 * Turns the runner's configuration and the state left after a run into lines of report text;
 * nothing here prints, the callers get strings back. Some functions read only the configuration,
 * others take what a run left behind: the device model's access log, the console and serial text,
 * the lock boxes, or the boot script table in this process's own memory. An empty optional or
 * vector means there is nothing worth a line. Text from one function can feed another: the
 * comparison of segment maps before and after a run is built on the wording of the single-map
 * description.
 */
#include "Harness/Runner/PlatformDescription.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"
#include "Emulator/Common/UntrustedBytes.h"
#include "Emulator/Device/PchSeries.h"
#include "Emulator/Resume/BootScriptExecutor.h"
#include "Guid/Guids.h"
#include "Guid/MmcfgTable.h"
#include "Guid/S3BootScriptTable.h"
#include "Guid/SmmLockBox.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Pi/PiHob.h"

namespace emu {

namespace {

// Has to stay a power of two, because the rounding below masks with its complement. With the
// 24-byte header, 5 data bytes give 24 + 5 + 7 = 36, masked down to 32.
constexpr size_t kHobAlignment = 8;

// Keeps ASCII and puts '?' for each other UTF-16 unit, so a surrogate pair shows as two question
// marks.
std::string Narrow(const std::u16string &text) {
  std::string narrow;
  for (char16_t c : text) {
    narrow += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return narrow;
}

}  // namespace

// Describes the configuration as LegacyInterruptBoard completes it, not as passed in. The device
// id is dereferenced without a check, so this relies on the completed configuration holding one.
std::string DescribePlatform(const PlatformConfig &config) {
  const PlatformConfig platform = LegacyInterruptBoard(config);
  std::string line = "platform: LPC device id " + HexUpper(*platform.lpc_device_id, 4) + ", " +
                     (platform.hob_list ? "HOB list present" : "no HOB list") + ", PIRQ routes " +
                     HexByteList(PirqRoutes(platform)) +
                     ", segment map: " + DescribeSegmentMap(SegmentMapAtStart(platform));
  // An alias equal to kEcamBase adds no second address, so it is left out.
  if (platform.ecam_alias && *platform.ecam_alias != kEcamBase) {
    line += ", configuration space also at " + HexUpper(*platform.ecam_alias);
  }
  return line;
}

// Checks run from the least data needed to the most, and the first one that fails names the
// reason. The word "empty" is also compared by DescribeSegmentMapAfterRun, so changing it here
// means changing it there.
std::string DescribeSegmentMap(std::span<const uint8_t> bytes) {
  // The fields the image's resolution reads, where the setting holds them.
  const std::string too_short = std::to_string(bytes.size()) + " bytes, shorter than its header";
  UINT32 length = 0;
  // Length is read on its own before the whole header, so a buffer that ends early but holds a
  // zero Length still counts as empty rather than too short.
  if (!ReadAt(bytes, offsetof(MMCFG_TABLE_HEADER, Length), length)) {
    return too_short;
  }
  if (length == 0) {
    return "empty";
  }
  MMCFG_TABLE_HEADER header;
  if (!ReadAt(bytes, 0, header)) {
    return too_short;
  }
  // Bit 0 of ValidSegMap stands for segment 0: a map of 0xFE marks seven other segments valid and
  // still ends here.
  if (header.SegMax == 0 || (header.ValidSegMap & 1) == 0) {
    return "segment 0 not valid (SegMax " + std::to_string(header.SegMax) + ", ValidSegMap " +
           HexUpper(header.ValidSegMap, 4) + ")";
  }
  UINT64 base = 0;
  // Entry 0 follows the header directly, and only its base address has to fit in the buffer, not
  // the whole entry.
  if (!ReadAt(bytes, sizeof(MMCFG_TABLE_HEADER) + offsetof(MMCFG_SEGMENT, BaseAddress), base)) {
    return "no entry for segment 0";
  }
  return "segment 0 at " + HexUpper(base);
}

// Compares all bytes and the lengths too, so a change in a field the description does not show is
// still reported as changed.
std::string DescribeSegmentMapAfterRun(std::span<const uint8_t> before, std::span<const uint8_t> after) {
  const std::string now = DescribeSegmentMap(after);
  if (std::equal(before.begin(), before.end(), after.begin(), after.end())) {
    return "segment map: left as it was, " + now;
  }
  // "Filled" is kept for a map that went from empty to anything else; every other difference is
  // "changed", including one that ends up empty.
  const bool filled = DescribeSegmentMap(before) == "empty" && now != "empty";
  return std::string("segment map: ") + (filled ? "filled" : "changed") + " by the image, " + now;
}

// Combines two sources: the image's reads of the LPC Device ID register in the access log, and the
// unsupported-SKU messages in its console text. The value of the last matching read decides the
// series; earlier reads only add to the count.
std::string DescribePchSeries(const DeviceModel &device, const std::string &console, bool traced) {
  if (!traced) {
    return "PCH series: not observed (the image's accesses are not traced)";
  }
  // The Device ID register's place in any 256 MiB configuration window.
  constexpr uint64_t kWindowOffsetMask = kEcamSize - 1;
  const uint64_t device_id = PciConfigAddress(0, kLpcDevice, kLpcFunction, kPciDeviceIdOffset);
  std::vector<Access> reads;
  for (const Access &access : device.Log()) {
    // Only 2-byte memory reads attributed to an image count; a wider read that covers the register
    // is passed over.
    if (access.space != AccessSpace::Memory || access.kind != AccessKind::Read || access.width != 2 ||
        access.site.image == nullptr) {
      continue;
    }
    // A decoded access is compared by the full address the device model resolves it to. One that
    // nothing decodes has no such address, so only its offset within a 256 MiB window is compared:
    // 0xC0001002 would count as offset 0x1002.
    const bool at_device_id = access.decoded ? device.DecodedAddress(access.address, 2) == device_id
                                             : (access.address & kWindowOffsetMask) == (device_id - kEcamBase);
    if (at_device_id) {
      reads.push_back(access);
    }
  }
  size_t reported = 0;
  const std::string unsupported = "Unsupported PCH SKU, LpcDeviceId: ";
  // Resuming one character after a match cannot count a message twice, since the searched text
  // does not overlap itself.
  for (size_t at = console.find(unsupported); at != std::string::npos; at = console.find(unsupported, at + 1)) {
    reported++;
  }
  const auto times = [](size_t n) { return n == 1 ? std::string("once") : std::to_string(n) + " times"; };
  const std::string reports = "the image reported an unsupported SKU " + times(reported);
  if (reads.empty()) {
    return "PCH series: not read" + (reported > 0 ? "; " + reports : std::string());
  }
  const Access &last = reads.back();
  const uint16_t id = static_cast<uint16_t>(last.value);
  const PchSeries series = SeriesOfLpcDeviceId(id);
  const std::string where = last.decoded ? HexUpper(last.address) : HexUpper(last.address) + ", which nothing decodes";
  if (series != PchSeries::Unsupported) {
    return std::string("PCH series: ") + PchSeriesName(series) + " (LPC device id " + HexUpper(id, 4) + " read at " +
           where + (reads.size() > 1 ? ", " + times(reads.size()) : std::string()) + ")" +
           (reported > 0 ? "; " + reports : std::string());
  }
  // The message count is mentioned only when it differs from the number of reads: 3 reads with 3
  // messages add nothing, 3 reads with 2 messages add the count, and no message at all is stated
  // outright.
  return "PCH series: undetermined, LPC device id " + HexUpper(id, 4) + " not supported (read " + times(reads.size()) +
         (last.decoded ? std::string() : " at " + where) + ")" +
         (reported == 0              ? "; the image reported nothing"
          : reported != reads.size() ? "; " + reports
                                     : std::string());
}

// A missing variable service hides the not-ready state, as only the first of the two is reported.
// Configured variables are listed in either case.
std::vector<std::string> DescribeDebugSettings(const PlatformConfig &platform) {
  std::vector<std::string> lines;
  if (!platform.variable_service) {
    lines.push_back("variables: no variable service (GetVariable answers " + StatusText(EFI_UNSUPPORTED) + ")");
  } else if (platform.variables_not_ready) {
    lines.push_back("variables: store not ready (every call answers " + StatusText(EFI_NOT_AVAILABLE_YET) + ")");
  }
  for (const PlatformVariable &variable : platform.variables) {
    // The name and data stay out of this fixed buffer because their length is not bounded; the
    // numbers alone fit easily.
    char head[96];
    std::snprintf(head, sizeof(head), ": attributes 0x%X, %zu bytes: ", variable.attributes, variable.data.size());
    lines.push_back("variable " + Narrow(variable.name) + head + HexByteList(variable.data));
  }
  for (const GuidHob &hob : platform.guid_hobs) {
    // A GUID HOB is its 24-byte header and name, then the data rounded up
    // to the 8-byte alignment of the list (as HobBuilder lays it out).
    const size_t natural = (sizeof(EFI_HOB_GUID_TYPE) + hob.data.size() + kHobAlignment - 1) & ~(kHobAlignment - 1);
    // A configured raw length replaces the computed one, even where it disagrees with the data
    // size.
    const size_t length = hob.raw_length ? *hob.raw_length : natural;
    char text[96];
    // With fewer than four data bytes there is no level to read, so such a HOB falls through to
    // the general form.
    if (CompareGuid(hob.name, gDebugMessageConfigGuid) && hob.data.size() >= sizeof(uint32_t)) {
      uint32_t level;
      std::memcpy(&level, hob.data.data(), sizeof(level));
      std::snprintf(text, sizeof(text), "HOB DebugMessageConfig: level 0x%X, HobLength %zu", level, length);
      lines.push_back(text);
    } else {
      std::snprintf(text, sizeof(text), ": %zu data bytes, HobLength %zu", hob.data.size(), length);
      lines.push_back("HOB " + FormatGuid(hob.name) + text);
    }
    // Amends the line just added, so it must come after both branches.
    if (!platform.hob_list) {
      lines.back() += " (not published: no HOB list)";
    }
  }
  return lines;
}

std::string DescribeTimeSettings(const PlatformConfig &platform) {
  char text[192];
  // The port comes from the masked base, while the line below prints the base as configured, so
  // the two may differ by more than the register offset.
  const uint16_t timer_port = static_cast<uint16_t>((platform.acpi_base & kAcpiBaseMask) + kPmTimerRegister);
  // The length returned is where the next snprintf continues. The longest first part is 43
  // characters, well within the buffer.
  const int clock_length = platform.clock == ClockKind::Virtual
                               ? std::snprintf(text, sizeof(text), "clock: virtual, TSC %llu Hz",
                                               static_cast<unsigned long long>(platform.tsc_hz))
                               : std::snprintf(text, sizeof(text), "clock: real");
  std::snprintf(text + clock_length, sizeof(text) - clock_length,
                "; ACPI decoding %s, base 0x%04X; PM timer at port 0x%04X, %u-bit, offset 0x%X%s",
                platform.acpi_decoding ? "on" : "off", platform.acpi_base, timer_port, platform.pm_timer_bits,
                platform.pm_timer_offset, platform.pm_timer_frozen ? ", frozen" : "");
  return text;
}

// Zero is treated as nothing to report, so the caller gets no line.
std::optional<std::string> DescribeTraceControl(const PlatformConfig &platform) {
  if (platform.trace_control == 0) {
    return std::nullopt;
  }
  return "trace control: port 0x81 holds " + HexUpper(platform.trace_control, 2);
}

std::optional<std::string> DescribeSerialPort(const PlatformConfig &platform) {
  if (!platform.serial_stuck) {
    return std::nullopt;
  }
  return "serial: transmitter stuck, never reports empty";
}

// Splits the output at newlines and frames it; no bytes give no frame either. The backslash is
// escaped along with unprintable bytes, so a literal backslash cannot be mistaken for an escape:
// "A\r\n" becomes the line A\x0D.
std::vector<std::string> DescribeSerialOutput(const std::string &bytes) {
  if (bytes.empty()) {
    return {};
  }
  std::vector<std::string> lines = {"---- serial: " + std::to_string(bytes.size()) + " bytes ----"};
  std::string line;
  for (const char c : bytes) {
    // Through unsigned char, a byte such as 0xFF prints as two hex digits instead of a
    // sign-extended value, and the range test holds for it.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else if (c == '\t' || (byte >= 0x20 && byte < 0x7F && c != '\\')) {
      line += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
      line += escaped;
    }
  }
  // Output that does not end in a newline still has its last piece to add.
  if (!line.empty()) {
    lines.push_back(std::move(line));
  }
  lines.push_back("---- end of serial ----");
  return lines;
}

// A rule with a GUID ignores nth, so the number is left out of its text.
std::string DescribeFault(const FaultRule &rule) {
  if (rule.guid) {
    return "fault: every " + rule.service + " naming " + FormatGuid(*rule.guid) + " answers " + StatusText(rule.status);
  }
  return "fault: call " + std::to_string(rule.nth) + " of " + rule.service + " answers " + StatusText(rule.status);
}

// The frequency itself does not tell who published it; the platform's own table setting does.
std::string DescribeTscFrequency(const PlatformConfig &platform, std::optional<uint64_t> published) {
  if (!published) {
    return "TSC frequency: none published";
  }
  return "TSC frequency: " + std::to_string(*published) + " Hz, " +
         (platform.tsc_table ? "already published" : "published by the image");
}

// The low two bits of width are a power-of-two exponent: 2 gives 1 << 2 = 4 bytes, and the value
// is then shown with 8 hex digits.
std::string DescribePeerWrite(const PeerWrite &write) {
  const uint32_t width = 1u << (write.width & 3u);
  return HexUpper(write.address, 8) + ":" + std::to_string(width) + "=" + HexUpper(write.value, 2 * width);
}

// A lock box whose GUID is not among the names is still listed, by GUID alone.
std::vector<std::string> DescribeLockBoxes(const LockBoxHandler &lock_boxes) {
  const std::pair<const EFI_GUID *, const char *> names[] = {
      {&gBootScriptDataLockBoxGuid, "boot script table"},
      {&gBootScriptHeaderLockBoxGuid, "boot script header"},
      {&gBootScriptBootTimeLockBoxGuid, "boot-time part"},
      {&gBootScriptSmmControlLockBoxGuid, "SMM control record"},
  };
  std::vector<std::string> lines;
  for (const LockBoxInfo &info : lock_boxes.LockBoxes()) {
    std::string line = "lock box " + FormatGuid(info.guid);
    for (const auto &[guid, name] : names) {
      if (CompareGuid(*guid, info.guid)) {
        line += std::string(" (") + name + ")";
      }
    }
    line += ": " + std::to_string(info.length) + " bytes, attributes " + Hex(info.attributes) +
            ((info.attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0 ? " (restore in place)" : "") +
            ", saved from " + HexUpper(info.saved_from);
    lines.push_back(std::move(line));
  }
  return lines;
}

// Lists the control record, then the decoded entries of the table it points to. Without a control
// record the result is empty; with one, the first line is present even if the table is absent or
// unreadable.
std::vector<std::string> DescribeBootScriptTable(Platform &platform) {
  const auto shared = ReadSharedControlRecord(platform);
  if (!shared) {
    return {};
  }
  const BOOT_SCRIPT_TABLE_CONTROL &record = shared->record;
  std::vector<std::string> lines = {"control record at " + HexUpper(shared->address) + ": table at " +
                                    HexUpper(record.TableAddress) + ", " + std::to_string(record.PageCount) +
                                    " pages, " + std::to_string(record.UsedLength) + " bytes used, " +
                                    (record.Locked != 0 ? "locked" : "open (no terminator before the lock)")};
  if (record.TableAddress == 0) {
    return lines;
  }
  // Locked: the terminator stands behind the used bytes. Open: the listing
  // closes a copy of the used bytes, so the entries show one by one.
  std::vector<uint8_t> bytes(record.UsedLength + sizeof(BOOT_SCRIPT_TERMINATOR_ENTRY));
  // The buffer has room for a terminator in both cases, but an open table is read only up to its
  // used length, as no terminator is expected behind it.
  const size_t wanted = record.Locked != 0 ? bytes.size() : record.UsedLength;
  const size_t read = ReadSelfMemory(record.TableAddress, bytes.data(), wanted);
  // A short read ends the listing with the number of bytes obtained; the partial table is not
  // decoded.
  if (read != wanted) {
    lines.push_back("the table cannot be read past byte " + std::to_string(read));
    return lines;
  }
  // Goes into the local copy only; the table in memory stays as it was.
  if (record.Locked == 0) {
    const uint8_t terminator[] = {0xFF, 0x00, 0x03};
    std::memcpy(bytes.data() + record.UsedLength, terminator, sizeof(terminator));
  }
  for (std::string &line : DecodeBootScript(bytes)) {
    lines.push_back(std::move(line));
  }
  // Drops the line for the terminator added above, so the listing shows only what the table holds.
  // If decoding ended in some other line, that one stays. The control record line keeps the vector
  // from being empty here.
  if (record.Locked == 0 && lines.back().ends_with("terminator")) {
    lines.pop_back();
  }
  return lines;
}

}  // namespace emu
