// What efi-run says about the platform it built, before the image runs and
// after: one line each, as printed after "efi-run: ".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Harness/Runner/Options.h"

namespace emu {

// "platform: LPC device id 0xA1C1, HOB list present, PIRQ routes 0B 0A ...,
// segment map: empty", and where the board also decodes segment 0's
// configuration space when it has a second address for it.
std::string DescribePlatform(const PlatformConfig &platform);

// What a segment map setting's bytes hold, as far as the image resolves
// segment 0 through them: "empty" (Length 0), "segment 0 at 0xC0000000",
// "segment 0 not valid (SegMax 8, ValidSegMap 0x00FE)", or a map too short
// to say ("6 bytes, shorter than its header", "no entry for segment 0").
std::string DescribeSegmentMap(std::span<const uint8_t> bytes);

// "segment map: filled by the image, segment 0 at 0x80000000", "... left as
// it was, empty", "... changed by the image, ...": the setting after the run
// against what the platform started with.
std::string DescribeSegmentMapAfterRun(std::span<const uint8_t> before, std::span<const uint8_t> after);

// "PCH series: ..." as the image's accesses show it found the series: its
// 16-bit reads of the LPC bridge's Device ID (0:31.0 offset 2, at whatever
// address it read it; a read nothing decodes counts when it lands at that
// offset of a 256 MiB configuration window) and the "Unsupported PCH SKU"
// reports on the console. The ID's series comes from the silicon's list
// (Emulator/Device/PchSeries.h). Untraced accesses are not logged: then it
// says the series was not observed.
std::string DescribePchSeries(const DeviceModel &device, const std::string &console, bool traced);

// The clock and ACPI PM timer set-up.
std::string DescribeTimeSettings(const PlatformConfig &platform);

// What the command line set up for the image's debug level (variable
// service, variables, GUID HOBs); none when it is all default.
std::vector<std::string> DescribeDebugSettings(const PlatformConfig &platform);

// "trace control: port 0x81 holds 0x85"; none while it holds 0, the
// platform's default.
std::optional<std::string> DescribeTraceControl(const PlatformConfig &platform);

// "serial: transmitter stuck, never reports empty"; none for a working port.
std::optional<std::string> DescribeSerialPort(const PlatformConfig &platform);

// The serial console as lines: "---- serial: N bytes ----", the bytes cut
// at their line feeds (tabs kept; backslashes and other bytes outside
// printable ASCII written \xNN, so a stray control byte cannot upset the
// terminal and the escapes stay unambiguous; a last line without its line
// feed still ends one), then "---- end of serial ----". None when nothing
// was sent, so a run without serial output prints nothing for it.
std::vector<std::string> DescribeSerialOutput(const std::string &bytes);

// "fault: call 2 of AllocatePool answers Device Error".
std::string DescribeFault(const FaultRule &rule);

// "TSC frequency: ..." after the images started: the record found in the
// configuration table (`published`), and who put it there.
std::string DescribeTscFrequency(const PlatformConfig &platform, std::optional<uint64_t> published);

// "0xFDC43100:1=0x0B", as --peer-writes takes it.
std::string DescribePeerWrite(const PeerWrite &write);

// The lock boxes the SMM handler keeps, one line each:
// "lock box 1810AB4A-... (boot script header): 8 bytes, attributes 0x1 (restore in place), saved from 0x..."
std::vector<std::string> DescribeLockBoxes(const LockBoxHandler &lock_boxes);

// The shared boot script table, found through the PCD setting
// PcdS3BootScriptControlPtr: one line on the control record, then the table
// entry by entry. Before the lock the table has no terminator yet; the
// listing covers the bytes in use. None when there is no record or table.
std::vector<std::string> DescribeBootScriptTable(Platform &platform);

}  // namespace emu
