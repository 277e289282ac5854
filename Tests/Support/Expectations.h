// What the driver does, as one table for both products: the host build's
// tests and the real image's integration tests assert against the same data
// (access sequences, image sites aside, and console text). Every value is
// written out here from the hardware's and the driver's documented
// behaviour, never taken from the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Device/DeviceModel.h"

namespace test::expect {

// ---- Platform ---------------------------------------------------------------

// The routing bytes PIRQA..H of the default platform, bit 7 (disable) included.
inline constexpr std::array<uint8_t, 8> kDefaultRoutes = {0x0B, 0x0A, 0x8B, 0x0A, 0x0B, 0x80, 0x05, 0x8A};
// What code before the driver leaves in the 0xCF8 latch in the tests that
// check it is saved and restored.
inline constexpr uint32_t kEarlierLatch = 0x80001234;

// ---- Assertions ----------------------------------------------------------------

// Where an assertion reports itself: the source name, line and condition
// text its record carries. The fault sweep's rules name these too; header
// only, so that the sweep needs nothing of the test framework.
struct AssertSite {
  std::string_view file;
  uint32_t line;
  std::string_view condition;
};

// The condition text of every status assertion.
inline constexpr std::string_view kStatusCondition = "!EFI_ERROR (Status)";

namespace site {
inline constexpr std::string_view kAutoGen = "LegacyInterrupt/Dxe/LegacyInterrupt/DEBUG/AutoGen";
inline constexpr std::string_view kBootScriptSave = "Library/PiDxeS3BootScriptLib/BootScriptSave";
inline constexpr std::string_view kSmmLockBoxDxeLib = "Library/SmmLockBoxLib/SmmLockBoxDxeLib";

// A failing library constructor or destructor, at its place in the start-up
// order: the HOB list, the debug level control, and its destructor.
inline constexpr AssertSite kHobLibConstructor = {kAutoGen, 405, kStatusCondition};
inline constexpr AssertSite kDebugLevelConstructor = {kAutoGen, 408, kStatusCondition};
inline constexpr AssertSite kDebugLevelDestructor = {kAutoGen, 447, kStatusCondition};
// The driver's install of its protocol.
inline constexpr AssertSite kInstall = {"LegacyInterrupt/Dxe/LegacyInterrupt", 189, kStatusCondition};
// No HOB list in the configuration table, then none found.
inline constexpr AssertSite kHobListLookup = {"Library/DxeHobLib/HobLib", 49, kStatusCondition};
inline constexpr AssertSite kHobListFound = {"Library/DxeHobLib/HobLib", 50, "mHobList != ((void *) 0)"};
// An LPC Device ID outside both series.
inline constexpr AssertSite kUnsupportedSku = {"Library/PeiDxeSmmPchInfoLib/PchInfoLib", 264, "((BOOLEAN)(0==1))"};
// No pool for the TSC record.
inline constexpr AssertSite kTscRecordPool = {"Library/TscTimerLib/DxeTscTimerLib", 78, kStatusCondition};
// The PCD protocol not found, then no protocol kept.
inline constexpr AssertSite kPcdLocate = {"Library/DxePcdLib/DxePcdLib", 43, kStatusCondition};
inline constexpr AssertSite kPcdFound = {"Library/DxePcdLib/DxePcdLib", 44, "mPcd != ((void *) 0)"};
// A protocol notification's event, then its registration.
inline constexpr AssertSite kNotifyEvent = {"Library/UefiLib/UefiLib", 62, kStatusCondition};
inline constexpr AssertSite kNotifyRegister = {"Library/UefiLib/UefiLib", 68, kStatusCondition};
// The boot script's shared record: its page, its setting, the lock
// notification's event; when the destructor runs, the event closed, the
// page freed and the setting cleared.
inline constexpr AssertSite kControlAllocate = {kBootScriptSave, 300, kStatusCondition};
inline constexpr AssertSite kControlPublish = {kBootScriptSave, 304, kStatusCondition};
inline constexpr AssertSite kLockEvent = {kBootScriptSave, 309, "mEventDxeSmmReadyToLock != ((void *) 0)"};
inline constexpr AssertSite kCloseLockEvent = {kBootScriptSave, 370, kStatusCondition};
inline constexpr AssertSite kControlFree = {kBootScriptSave, 388, kStatusCondition};
inline constexpr AssertSite kControlClear = {kBootScriptSave, 390, kStatusCondition};
// The lock saves the table and then its address, each saved and then marked
// restore-in-place.
inline constexpr AssertSite kSaveData = {kBootScriptSave, 420, kStatusCondition};
inline constexpr AssertSite kDataAttributes = {kBootScriptSave, 422, kStatusCondition};
inline constexpr AssertSite kSaveHeader = {kBootScriptSave, 424, kStatusCondition};
inline constexpr AssertSite kHeaderAttributes = {kBootScriptSave, 426, kStatusCondition};
// The lock box client's exchange with SMM, for a save and for setting
// attributes.
inline constexpr AssertSite kSaveCommunicate = {kSmmLockBoxDxeLib, 118, kStatusCondition};
inline constexpr AssertSite kSetAttributesCommunicate = {kSmmLockBoxDxeLib, 180, kStatusCondition};
}  // namespace site

// The console line of an assertion at `where`.
inline std::string AssertLine(const AssertSite &where) {
  return "ASSERT [LegacyInterrupt] " + std::string(where.file) + "(" + std::to_string(where.line) +
         "): " + std::string(where.condition) + "\n";
}
// The message a status assertion sends before its record, the status as the
// console names it.
inline std::string StatusMessage(std::string_view status) {
  return "\nASSERT_EFI_ERROR (Status = " + std::string(status) + ")\n";
}

// ---- Console text of start-up -------------------------------------------------

extern const std::string kStartupConsole;    // default platform
extern const std::string kNoHobListConsole;  // no HOB list: three assertions, then the usual two lines
extern const std::string
    kInstallFailureConsole;                  // installing the protocol fails with OUT_OF_RESOURCES; the destructors run
extern const std::string kDeadTimerConsole;  // the PM timer never advances

// ---- Protocol operations ----------------------------------------------------

// GetNumberPirqs and GetLocation touch nothing.
inline constexpr uint8_t kPirqCount = 8;
inline constexpr uint8_t kRouterBus = 0, kRouterDevice = 31, kRouterFunction = 0;

// ReadPirq(n): one byte read of the routing register PCR[0xC4] 0x3100 + n.
std::vector<emu::Access> ReadPirq(uint8_t pirq, uint8_t raw);
// WritePirq(n, v): the byte written unchanged, then the 32-bit read-back of
// PCR[0xC7] 0x3418 that makes the PCH complete the posted write.
std::vector<emu::Access> WritePirq(uint8_t pirq, uint8_t value);
// The write gate's first question, before the first WritePirq's own
// accesses: the LPC function's Device ID, 16 bits at 0:31.0 offset 2 of the
// configuration window that segment 0's map entry names (0x80000000 on the
// default platform, whose id is 0xA1C1).
std::vector<emu::Access> SeriesQuery(uint64_t address = 0x800F8002, uint16_t lpc_device_id = 0xA1C1);
// Both, in order: what the first WritePirq of a fresh image does.
std::vector<emu::Access> FirstWritePirq(uint8_t pirq, uint8_t value);

// ---- PCH series and the segment map ------------------------------------------

// The segment map setting (272 bytes) as the image fills an empty one, or a
// platform module stores one for segment 0 at `base0`: "MCFG", Length 144,
// byte 8 = 1, SegMax 8, ValidSegMap 0x00FF, then entries 0..7 with their
// segment number, buses 0..0xFF, and a base only in entry 0.
std::vector<uint8_t> FilledSegmentMap(uint64_t base0 = 0x80000000);
// An LPC Device ID outside both series: the message (level 0x80000000, the
// ID as four lower-case hex digits) and the assertion at kUnsupportedSku.
std::string UnsupportedSkuConsole(uint16_t lpc_device_id);

// ---- TSC calibration --------------------------------------------------------

// The PCI configuration accesses before the timer wait. Each one is a
// section: interrupts off, the latch saved, ours latched, the data, the
// latch restored, interrupts back on.
// ACPI decoding on, ACPI base 0x0501 (the default platform), latch `latch`:
// read 0:31.0 offset 0x44, then the PMC's ACPI base at 0:31.2 offset 0x40.
std::vector<emu::Access> CalibrationDecodingOn(uint32_t latch);
// ACPI decoding off: the base 0x0500 programmed at 0:31.0 offset 0x40 and
// the decode bit set at 0x44 by read-or-write, before the PMC's base is read.
std::vector<emu::Access> CalibrationDecodingOff(uint32_t latch);
// The ACPI PM timer the wait reads: (0x0501 & ~3) + 8.
inline constexpr uint16_t kPmTimerPort = 0x0508;

// Asserts that `log` is `configuration` followed by the timer wait: 32-bit
// reads of the timer port and nothing else, the last one the first to see
// the counter 3580 ticks (of a 24-bit counter) past the first read.
void ExpectCalibration(const std::vector<emu::Access> &log, const std::vector<emu::Access> &configuration);

}  // namespace test::expect
