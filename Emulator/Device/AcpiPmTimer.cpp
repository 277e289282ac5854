/*
 * Serves a read-only counter on I/O ports, computing it from the model's clock at each read, so no
 * running count is stored. The decoder registered by the constructor looks up the port in PCI
 * configuration space on every access, so a register write that moves or disables the range needs
 * no notification here.
 */
#include "Emulator/Device/AcpiPmTimer.h"

#include <stdexcept>
#include <string>

#include "Emulator/Device/DeviceModel.h"

namespace emu {

namespace {
constexpr uint32_t kPortSpaceEnd = 0x10000;
constexpr unsigned kBitsPerByte = 8;

bool ValidBits(unsigned bits) { return bits == 24 || bits == 32; }
}  // namespace

AcpiPmTimer::AcpiPmTimer(DeviceModel &model) : model_(model) {
  id_ = model_.Ports().RegisterDecoder(
      "ACPI PM timer",
      [this](uint16_t port, uint32_t width) {
        const std::optional<uint16_t> first = Port();
        return first && port >= *first && uint32_t{port} + width <= uint32_t{*first} + kPmTimerPorts;
      },
      [this](uint16_t port, uint32_t) {
        // Port() is known to be set: the claim just said so. The port space
        // limits the value to the width.
        return Value() >> (kBitsPerByte * (port - *Port()));
      },
      [](uint16_t, uint32_t, uint32_t) { /* read-only counter: writes are ignored */ });
}

// The decoder's callbacks hold this object's address, so they must go before it does; the model
// must outlive the timer.
AcpiPmTimer::~AcpiPmTimer() { model_.Ports().Unregister(id_); }

void AcpiPmTimer::CheckSettings(const PmTimerSettings &settings) {
  if (!ValidBits(settings.bits)) {
    throw std::invalid_argument("ACPI PM timer: " + std::to_string(settings.bits) + " bits; it has 24 or 32");
  }
}

void AcpiPmTimer::Configure(const PmTimerSettings &settings) {
  // Checked before the assignment, so a throw leaves the old settings in force.
  CheckSettings(settings);
  settings_ = settings;
}

std::optional<uint16_t> AcpiPmTimer::Port() const {
  const uint32_t control = model_.PeekPciConfig(0, kLpcDevice, kLpcFunction, kLpcAcpiControlOffset, 1);
  if ((control & kLpcAcpiDecodeEnable) == 0) {
    return std::nullopt;
  }
  const uint32_t base = model_.PeekPciConfig(0, kLpcDevice, kPmcFunction, kPmcAcpiBaseOffset, 2) & kAcpiBaseMask;
  // Summed in 32 bits, so a range running past the port space is refused instead of wrapping in
  // the cast below.
  if (base + kPmTimerRegister + kPmTimerPorts > kPortSpaceEnd) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(base + kPmTimerRegister);
}

uint32_t AcpiPmTimer::CounterAt(uint64_t ns, const PmTimerSettings &settings) {
  const uint64_t mask = settings.bits >= 32 ? 0xFFFFFFFFull : (1ull << settings.bits) - 1;
  const uint64_t ticks = settings.frozen ? 0 : TicksAfter(ns, kPmTimerHz);
  // Masking after the addition makes the offset wrap too: with 24 bits, 0xFFFFFF ticks plus offset
  // 1 reads 0.
  return static_cast<uint32_t>((ticks + settings.offset) & mask);
}

uint32_t AcpiPmTimer::Value() const { return CounterAt(model_.Time().Nanoseconds(), settings_); }

}  // namespace emu
