// The processor's 64 KiB I/O port space of the emulated platform.
//
// Devices register a handler for a fixed range of ports, or a decoder that
// decides on every access whether it answers (a PCH block whose base or
// enable lives in configuration registers the firmware programs, or a port
// that only answers accesses of one width). An access is dispatched to the
// fixed range containing every byte of it; failing that, to the first
// decoder, in registration order, that claims it. Any other access hits
// nothing and, as on a real bus, reads all ones and drops writes. Fixed
// ranges go first so a test's stand-in device can sit where the model's own
// decoders (PciConfigPorts, AcpiPmTimer) would answer. Owned by DeviceModel,
// which logs each access.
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
  // Whether a decoder answers this access, asked afresh each time.
  using Claim = std::function<bool(uint16_t port, uint32_t width)>;
  using HandlerId = int;

  // Claims ports [first, first + count). Overlapping an existing range is a
  // platform set-up bug and aborts. Either handler may be empty: reads then
  // give all ones, writes are dropped.
  HandlerId Register(std::string name, uint16_t first, uint32_t count, ReadHandler read, WriteHandler write);
  // A decoder with no fixed ports; `claims` must not be empty. Decoders are
  // not checked for overlap: the first that claims an access takes it.
  HandlerId RegisterDecoder(std::string name, Claim claims, ReadHandler read, WriteHandler write);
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
    Claim claims;  // set for decoders, whose first/count mean nothing
  };
  const Range *Find(uint16_t port, uint32_t width) const;

  std::vector<Range> ranges_;
  HandlerId next_id_ = 1;
};

}  // namespace emu
