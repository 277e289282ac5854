/*
 * Turns accesses to the latch and data ports into reads and writes of the device model's
 * configuration window. One decoder stores the latch; the other consults it twice, in its claim to
 * decide whether to answer at all, and in SelectedAddress to find the byte. A data access
 * therefore goes wherever the last latch write pointed.
 */
#include "Emulator/Device/PciConfigPorts.h"

#include "Emulator/Device/DeviceModel.h"

namespace emu {

namespace {
// Fields of the latch.
constexpr unsigned kLatchBusShift = 16;
constexpr unsigned kLatchDeviceShift = 11;
constexpr unsigned kLatchFunctionShift = 8;
constexpr uint32_t kLatchBusMask = 0xFF;
constexpr uint32_t kLatchDeviceMask = 0x1F;
constexpr uint32_t kLatchFunctionMask = 0x7;
constexpr uint32_t kLatchRegisterMask = 0xFC;
constexpr uint32_t kLatchWidth = 4;
}  // namespace

PciConfigPorts::PciConfigPorts(DeviceModel &model) : model_(model) {
  address_id_ = model_.Ports().RegisterDecoder(
      "PCI configuration address",
      [](uint16_t port, uint32_t width) { return port == kPciConfigAddressPort && width == kLatchWidth; },
      [this](uint16_t, uint32_t) { return latch_; }, [this](uint16_t, uint32_t, uint32_t value) { latch_ = value; });
  data_id_ = model_.Ports().RegisterDecoder(
      "PCI configuration data",
      [this](uint16_t port, uint32_t width) {
        return (latch_ & kPciConfigEnable) != 0 && port >= kPciConfigDataPort &&
               uint32_t{port} + width <= kPciConfigDataPort + kPciConfigDataPorts;
      },
      [this](uint16_t port, uint32_t width) {
        return static_cast<uint32_t>(model_.Peek(SelectedAddress(port), width));
      },
      [this](uint16_t port, uint32_t width, uint32_t value) { model_.Preset(SelectedAddress(port), width, value); });
}

PciConfigPorts::~PciConfigPorts() {
  // The registered handlers capture this object, so they must leave the port space before it is
  // gone.
  model_.Ports().Unregister(data_id_);
  model_.Ports().Unregister(address_id_);
}

uint64_t PciConfigPorts::SelectedAddress(uint16_t port) const {
  // Latch 0x8000F840 with port 0xCFE gives offset 0x40 + 2 = 0x42 of device 31, function 0, hence
  // address 0x800F8042. The offset cannot exceed 0xFF, so only a function's first 256 bytes are
  // reachable.
  const uint16_t offset = static_cast<uint16_t>((latch_ & kLatchRegisterMask) + (port - kPciConfigDataPort));
  return PciConfigAddress(static_cast<uint8_t>((latch_ >> kLatchBusShift) & kLatchBusMask),
                          static_cast<uint8_t>((latch_ >> kLatchDeviceShift) & kLatchDeviceMask),
                          static_cast<uint8_t>((latch_ >> kLatchFunctionShift) & kLatchFunctionMask), offset);
}

}  // namespace emu
