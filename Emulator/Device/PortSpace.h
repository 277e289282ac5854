// The processor's 64 KiB I/O port space of the emulated platform.
//
// Devices (later: the PCI configuration mechanism at 0xCF8/0xCFC, the ACPI
// power-management timer) register a handler for a range of ports. An access
// is dispatched to the handler whose range contains every byte of it; any
// other access hits no decoder and, as on a real bus, reads all ones and
// drops writes. Owned by DeviceModel, which logs each access.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

class PortSpace {
 public:
  // Width in bytes: 1, 2 or 4. Values are already limited to the width.
  using ReadHandler = std::function<uint32_t(uint16_t port, uint32_t width)>;
  using WriteHandler = std::function<void(uint16_t port, uint32_t width, uint32_t value)>;
  using HandlerId = int;

  // Claims ports [first, first + count). Overlapping an existing range is a
  // platform set-up bug and aborts. Either handler may be empty: reads then
  // give all ones, writes are dropped.
  HandlerId Register(std::string name, uint16_t first, uint32_t count, ReadHandler read, WriteHandler write);
  void Unregister(HandlerId id);

  // Return false when no handler decodes the access; `value` is then all ones.
  bool Read(uint16_t port, uint32_t width, uint32_t &value) const;
  bool Write(uint16_t port, uint32_t width, uint32_t value) const;

 private:
  struct Range {
    HandlerId id;
    std::string name;
    uint32_t first;
    uint32_t count;
    ReadHandler read;
    WriteHandler write;
  };
  const Range *Find(uint16_t port, uint32_t width) const;

  std::vector<Range> ranges_;
  HandlerId next_id_ = 1;
};

// All ones of `width` bytes (1, 2, 4 or 8): what an undecoded read returns.
constexpr uint64_t AllOnes(uint32_t width) { return width >= 8 ? ~0ULL : (1ULL << (width * 8)) - 1; }

}  // namespace emu
