// The PCH's ACPI power-management timer: a free-running counter at
// 3.579545 MHz, read as a 32-bit port at the ACPI I/O base + 8.
//
// Where it answers is decided on every access from the PCH's own
// configuration registers, because the firmware programs them itself:
//   - the LPC bridge (0:31.0) offset 0x44 bit 7 enables decoding of the ACPI
//     I/O block; while it is clear the timer does not answer at all;
//   - the PMC (0:31.2) offset 0x40 holds the block's base (bits 1:0 are not
//     address bits).
// The four ports base+8..base+11 hold the counter's bytes, so a narrower
// read gives the bytes at its port (a 32-bit read at base+8 is the usual
// one). Writes are ignored: the counter is read-only.
//
// Value = floor(clock ns x 3579545 / 1e9) + offset, kept to 24 or 32 bits
// (both exist; firmware must handle the 24-bit wrap). The offset lets a test
// start the counter just before a wrap. Frozen, it reads offset (masked) for
// ever: a dead timer, which calibration code must not wait on for good.
//
// Every DeviceModel installs one at construction, reading its model's clock
// (DeviceModel::Time()); a bare model leaves decoding off. The Platform
// configures it (PlatformConfig::pm_timer_*) and presets the registers.
#pragma once

#include <cstdint>
#include <optional>

#include "Emulator/Device/PortSpace.h"

namespace emu {

class DeviceModel;

constexpr uint64_t kPmTimerHz = 3'579'545;

// The LPC bridge's ACPI control and base registers (function 0).
constexpr uint16_t kLpcAcpiBaseOffset = 0x40;
constexpr uint16_t kLpcAcpiControlOffset = 0x44;
constexpr uint8_t kLpcAcpiDecodeEnable = 0x80;
// The PMC, where the firmware reads the ACPI base back.
constexpr uint8_t kPmcFunction = 2;
constexpr uint16_t kPmcAcpiBaseOffset = 0x40;
constexpr uint16_t kAcpiBaseMask = 0xFFFC;
// The timer register in the ACPI I/O block.
constexpr uint16_t kPmTimerRegister = 0x08;
constexpr uint32_t kPmTimerPorts = 4;

struct PmTimerSettings {
  unsigned bits = 24;   // 24 or 32
  uint32_t offset = 0;  // added to the count before masking
  bool frozen = false;  // reads `offset` (masked) for ever
};

class AcpiPmTimer {
 public:
  // Registers the decoder on `model`'s port space; the model outlives this.
  explicit AcpiPmTimer(DeviceModel &model);
  ~AcpiPmTimer();
  AcpiPmTimer(const AcpiPmTimer &) = delete;
  AcpiPmTimer &operator=(const AcpiPmTimer &) = delete;

  // Throws std::invalid_argument when bits is neither 24 nor 32.
  void Configure(const PmTimerSettings &settings);
  // The same refusal, without a timer to configure.
  static void CheckSettings(const PmTimerSettings &settings);
  const PmTimerSettings &Settings() const { return settings_; }

  // The counter's first port as the registers stand now; nullopt while
  // decoding is off (or the block would run past port 0xFFFF).
  std::optional<uint16_t> Port() const;
  // The counter now, as a 32-bit read would give it (reading the clock
  // costs no emulated time).
  uint32_t Value() const;
  // The counter after `ns` nanoseconds of the clock.
  static uint32_t CounterAt(uint64_t ns, const PmTimerSettings &settings);

 private:
  DeviceModel &model_;
  PmTimerSettings settings_;
  PortSpace::HandlerId id_;
};

}  // namespace emu
