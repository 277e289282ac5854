// This board as the LegacyInterrupt driver finds it: the general platform
// (Emulator/Platform) set up with the PCH's PIRQ routing as the board's
// early code leaves it, the LPC bridge of a supported PCH, and the driver's
// file GUID named "LegacyInterrupt" on the status code console; and the
// readers for what the driver leaves on it (its protocol instances, the
// routes it wrote).
//
// Every harness part, test, fuzzer and benchmark that runs this driver
// builds its Platform from LegacyInterruptBoard(config); the platform
// itself knows nothing of PIRQs or of this driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Protocol/LegacyInterrupt.h"

namespace emu {

// PIRQ routing registers of the PCH: PID 0xC4, offsets 0x3100..0x3107.
constexpr uint8_t kPirqRoutePid = 0xC4;
constexpr uint16_t kPirqRouteOffset = 0x3100;
constexpr size_t kPirqCount = 8;
// The PCR the driver reads back after every write.
constexpr uint64_t kPcrReadBackAddress = 0xFDC73418;

// A supported first-series LPC device identifier.
constexpr uint16_t kDefaultLpcDeviceId = 0xA1C1;
// Routes as a board's early code might leave them: IRQ 11, 10, 5 and a few
// lines disabled (bit 7).
constexpr std::array<uint8_t, kPirqCount> kDefaultPirqRoutes = {0x0B, 0x0A, 0x8B, 0x0A, 0x0B, 0x80, 0x05, 0x8A};

// `config` on this board: its LPC device identifier unless `config` names
// one, the default routes preset ahead of the presets `config` brings (so
// its own win), and the driver's module name. Applying it again changes
// nothing the platform sees.
PlatformConfig LegacyInterruptBoard(PlatformConfig config = {});

// Presets the PIRQ routing bytes PIRQA..H to `routes`, after (so over) any
// the configuration holds.
void SetPirqRoutes(PlatformConfig &config, const std::array<uint8_t, kPirqCount> &routes);

// The routing bytes a platform built from LegacyInterruptBoard(config)
// starts with.
std::array<uint8_t, kPirqCount> PirqRoutes(const PlatformConfig &config);

// PIRQ routing bytes as the platform's device model holds them now.
std::array<uint8_t, kPirqCount> PirqRoutes(const Platform &platform);

// The legacy interrupt protocol instances installed so far, in install order.
std::vector<EFI_LEGACY_INTERRUPT_PROTOCOL *> LegacyInterruptProtocols(Platform &platform);

}  // namespace emu
