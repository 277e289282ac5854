#include "Tests/Support/Expectations.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Tests/Support/SegmentMap.h"

namespace test::expect {

using emu::Access;

// The header's extern declaration gives these const strings external linkage; without that include
// each would be local to this file and the tests would not link.
const std::string kStartupConsole =
    "LegacyInterruptInstall() Start\n"
    "LegacyInterruptInstall() End\n";

const std::string kNoHobListConsole = StatusMessage("Not Found") + AssertLine(site::kHobListLookup) +
                                      AssertLine(site::kHobListFound) + StatusMessage("Not Found") +
                                      AssertLine(site::kHobLibConstructor) +
                                      "LegacyInterruptInstall() Start\n"
                                      "LegacyInterruptInstall() End\n";

const std::string kInstallFailureConsole = "LegacyInterruptInstall() Start\n" + StatusMessage("Out of Resources") +
                                           AssertLine(site::kInstall) +
                                           "LegacyInterruptInstall() End\n"
                                           "S3BootScriptLibDeinitialize() in LegacyInterrupt module\n";

const std::string kDeadTimerConsole =
    "TSC calibration: the ACPI PM timer does not count, or counts too slowly; no frequency published\n"
    "LegacyInterruptInstall() Start\n"
    "LegacyInterruptInstall() End\n";

std::vector<Access> ReadPirq(uint8_t pirq, uint8_t raw) { return {Access::Read(0xFDC43100 + pirq, 1, raw)}; }

std::vector<Access> WritePirq(uint8_t pirq, uint8_t value) {
  // Both addresses are 0xFD000000 + (port << 16) + offset: port 0xC4 with 0x3100, port 0xC7 with
  // 0x3418. The order matters, because the read-back must follow the write it flushes.
  return {Access::Write(0xFDC43100 + pirq, 1, value), Access::Read(0xFDC73418, 4, 0x00000000)};
}

std::vector<Access> SeriesQuery(uint64_t address, uint16_t lpc_device_id) {
  return {Access::Read(address, 2, lpc_device_id)};
}

std::vector<Access> FirstWritePirq(uint8_t pirq, uint8_t value) {
  // Uses the default arguments, so the result fits only a platform with the default window base
  // and device ID.
  std::vector<Access> sequence = SeriesQuery();
  for (const Access &access : WritePirq(pirq, value)) {
    sequence.push_back(access);
  }
  return sequence;
}

std::vector<uint8_t> FilledSegmentMap(uint64_t base0) {
  // Length 144 is the 16-byte header plus 8 entries of 16 bytes; the other 128 of the 272 bytes
  // stay zero.
  return SegmentMapBytes(144, 8, 0x00FF, {base0, 0, 0, 0, 0, 0, 0, 0}, 272);
}

std::string UnsupportedSkuConsole(uint16_t lpc_device_id) {
  char message[64];
  std::snprintf(message, sizeof(message), "Unsupported PCH SKU, LpcDeviceId: 0x%04x!\n", lpc_device_id);
  return message + AssertLine(site::kUnsupportedSku);
}

std::vector<Access> CalibrationDecodingOn(uint32_t latch) {
  return {
      Access::InterruptsOff(),
      Access::PortRead(0xCF8, 4, latch),
      Access::PortWrite(0xCF8, 4, 0x8000F844),
      Access::PortRead(0xCFC, 1, 0x80),
      Access::PortWrite(0xCF8, 4, latch),
      Access::InterruptsOn(),
      Access::InterruptsOff(),
      Access::PortRead(0xCF8, 4, latch),
      Access::PortWrite(0xCF8, 4, 0x8000FA40),
      Access::PortRead(0xCFC, 2, 0x0501),
      Access::PortWrite(0xCF8, 4, latch),
      Access::InterruptsOn(),
  };
}

std::vector<Access> CalibrationDecodingOff(uint32_t latch) {
  return {
      // 0:31.0 offset 0x44: decoding is off
      Access::InterruptsOff(),
      Access::PortRead(0xCF8, 4, latch),
      Access::PortWrite(0xCF8, 4, 0x8000F844),
      Access::PortRead(0xCFC, 1, 0x00),
      Access::PortWrite(0xCF8, 4, latch),
      Access::InterruptsOn(),
      // 0:31.0 offset 0x40: the base
      Access::InterruptsOff(),
      Access::PortRead(0xCF8, 4, latch),
      Access::PortWrite(0xCF8, 4, 0x8000F840),
      Access::PortWrite(0xCFC, 2, 0x0500),
      Access::PortWrite(0xCF8, 4, latch),
      Access::InterruptsOn(),
      // 0:31.0 offset 0x44: decode bit 7 set, read and written in one section
      Access::InterruptsOff(),
      Access::PortRead(0xCF8, 4, latch),
      Access::PortWrite(0xCF8, 4, 0x8000F844),
      Access::PortRead(0xCFC, 1, 0x00),
      Access::PortWrite(0xCFC, 1, 0x80),
      Access::PortWrite(0xCF8, 4, latch),
      Access::InterruptsOn(),
      // 0:31.2 offset 0x40: the PMC's ACPI base
      Access::InterruptsOff(),
      Access::PortRead(0xCF8, 4, latch),
      Access::PortWrite(0xCF8, 4, 0x8000FA40),
      Access::PortRead(0xCFC, 2, 0x0501),
      Access::PortWrite(0xCF8, 4, latch),
      Access::InterruptsOn(),
  };
}

void ExpectCalibration(const std::vector<Access> &log, const std::vector<Access> &configuration) {
  const std::vector<Access> plain = emu::WithoutSites(log);
  // A fatal failure here returns before the prefix is copied, which would otherwise run past the
  // end of a short log.
  ASSERT_GE(plain.size(), configuration.size());
  EXPECT_EQ(std::vector<Access>(plain.begin(), plain.begin() + configuration.size()), configuration);
  std::vector<uint32_t> reads;
  for (size_t i = configuration.size(); i < plain.size(); i++) {
    const Access &a = plain[i];
    ASSERT_TRUE(a.space == emu::AccessSpace::Port && a.kind == emu::AccessKind::Read && a.address == kPmTimerPort &&
                a.width == 4)
        << "entry " << i << " is not a timer read: " << a;
    reads.push_back(static_cast<uint32_t>(a.value));
  }
  // The first read is the starting point and the last ends the wait, so two are the minimum.
  ASSERT_GE(reads.size(), 2u);
  // The mask keeps the difference right across a counter wrap: from 0xFFFFF0 to 0x000010 gives
  // 0x20 ticks.
  auto elapsed = [&](uint32_t v) { return (v - reads.front()) & 0xFFFFFFu; };
  for (size_t i = 1; i + 1 < reads.size(); i++) {
    EXPECT_LT(elapsed(reads[i]), 3580u) << "read " << i << " should have ended the wait";
  }
  EXPECT_GE(elapsed(reads.back()), 3580u);
}

}  // namespace test::expect
