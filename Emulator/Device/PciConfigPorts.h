// The legacy PCI configuration mechanism of the emulated platform: the
// address latch at port 0xCF8 and the data window at 0xCFC..0xCFF.
//
// Software writes 0x80000000 | bus << 16 | device << 11 | function << 8 |
// register (dword aligned) to 0xCF8, then reads or writes 1, 2 or 4 bytes at
// 0xCFC + n, which reach configuration bytes register + n onward of that
// function. The bytes are the very ones of the PCI Express window (ECAM) of
// the device model, so a register preset through ECAM reads back here and a
// write here is seen through ECAM; reaching them this way puts no memory
// accesses in the log (the port accesses themselves are logged by the
// model, as every port access is).
//
// What the host bridge passes on instead, as ordinary I/O nothing else
// decodes (all ones, writes dropped, logged as not decoded):
//   - accesses to 0xCF8..0xCFB other than a 32-bit one at 0xCF8 (byte
//     port 0xCF9 belongs to another function of the chipset);
//   - data port accesses while latch bit 31 (enable) is clear;
//   - a data access that runs past 0xCFF.
//
// Every DeviceModel installs one at construction (as decoders, so a test's
// own handler for these ports still takes precedence). The PCI library of
// the firmware (its TSC calibration) is the caller on the other side.
#pragma once

#include <cstdint>

#include "Emulator/Device/PortSpace.h"

namespace emu {

class DeviceModel;

constexpr uint16_t kPciConfigAddressPort = 0xCF8;
constexpr uint16_t kPciConfigDataPort = 0xCFC;
constexpr uint32_t kPciConfigDataPorts = 4;
constexpr uint32_t kPciConfigEnable = 0x80000000;  // latch bit 31: the next data access is a configuration cycle

// The latch value that selects configuration register `offset` (bits 1:0
// dropped) of bus:device.function.
constexpr uint32_t PciConfigLatch(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset) {
  return kPciConfigEnable | uint32_t{bus} << 16 | uint32_t{device & 0x1Fu} << 11 | uint32_t{function & 0x7u} << 8 |
         (offset & 0xFCu);
}

class PciConfigPorts {
 public:
  // Registers the two decoders on `model`'s port space; the model outlives this.
  explicit PciConfigPorts(DeviceModel &model);
  ~PciConfigPorts();
  PciConfigPorts(const PciConfigPorts &) = delete;
  PciConfigPorts &operator=(const PciConfigPorts &) = delete;

  // What 0xCF8 holds now (0 after reset); all 32 bits read back as written.
  uint32_t Latch() const { return latch_; }

 private:
  uint64_t SelectedAddress(uint16_t port) const;  // ECAM address of the byte at data port `port`

  DeviceModel &model_;
  uint32_t latch_ = 0;
  PortSpace::HandlerId address_id_;
  PortSpace::HandlerId data_id_;
};

}  // namespace emu
