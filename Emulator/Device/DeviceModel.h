// The emulated PCH as the firmware reaches it over the bus: memory-mapped
// windows, the I/O port space and the processor state, plus a log of every
// access the firmware makes.
//
// Two windows exist from construction:
//   - the PCH private configuration register (PCR) window at 0xFD000000,
//     16 MiB, one 64 KiB block per port ID (PID);
//   - the PCI Express configuration window (ECAM) of segment 0 at
//     0x80000000, 256 MiB, 4 KiB per function.
// A board whose own segment map places segment 0's configuration space
// elsewhere decodes it there as well: an alias (AddAlias) of the ECAM window
// at that base, e.g. 0xC0000000..0xCFFFFFFF, the same bytes under a second
// address, so the CF8/CFC mechanism, the presets and both addresses see one
// configuration space. The log names the address the access was made at.
// Storage is sparse: never-written bytes read 0. An access that lies outside
// every window reaches no device: reads give all ones of the width, writes are
// dropped, and the log entry says it was not decoded.
//
// The port space holds, from construction, the PCI configuration mechanism
// at 0xCF8/0xCFC (PciConfigPorts.h: the same bytes as the ECAM window) and
// the ACPI PM timer (AcpiPmTimer.h: silent until the LPC bridge's registers
// enable it), the serial port at 0x3F8 (Uart16550.h) and the trace control
// byte at 0x81. Time comes from a clock (Clock.h): the host's real one unless
// SetClock installs another; every port access is reported to it, and the
// processor's TSC and pause go to it.
//
// Exactly one model is current at a time: constructing one makes it current,
// destroying it clears that. HostCpuIo.cpp forwards the host build's I/O
// calls to the current model. Tests build a model, preset registers (presets
// are not logged), run firmware code and assert on Log(). The runner that
// hosts the real image traps the image's loads and stores in the windows and
// sends them here, logged like the host build's. For speed it can instead
// map the windows at their physical addresses and hand that memory over with
// AttachBacking(), so presets, the image's direct loads and stores, and the
// model's own reads all see the same bytes, unlogged. Not thread-safe: the
// firmware and its tests run on one thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Device/Clock.h"
#include "Emulator/Device/CpuState.h"
#include "Emulator/Device/PortSpace.h"
#include "Emulator/Device/SparseMemory.h"

namespace emu {

class AcpiPmTimer;
class PciConfigPorts;
class Uart16550;

// ---- Address map -----------------------------------------------------------
constexpr uint64_t kPcrBase = 0xFD000000;
constexpr uint64_t kPcrSize = 16ULL << 20;
constexpr uint64_t kPcrPidStride = 0x10000;  // one 64 KiB register block per PID

constexpr uint64_t kEcamBase = 0x80000000;
constexpr uint64_t kEcamSize = 256ULL << 20;
constexpr unsigned kEcamBusShift = 20;
constexpr unsigned kEcamDeviceShift = 15;
constexpr unsigned kEcamFunctionShift = 12;

constexpr uint64_t PcrAddress(uint8_t pid, uint16_t offset) { return kPcrBase + pid * kPcrPidStride + offset; }
constexpr uint64_t PciConfigAddress(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) {
  return kEcamBase + (uint64_t{bus} << kEcamBusShift) + (uint64_t{device & 0x1Fu} << kEcamDeviceShift) +
         (uint64_t{function & 0x7u} << kEcamFunctionShift) + (offset & 0xFFFu);
}

// The LPC/eSPI bridge: bus 0, device 31, function 0.
constexpr uint8_t kLpcDevice = 31;
constexpr uint8_t kLpcFunction = 0;
constexpr uint16_t kPciVendorIdOffset = 0x00;
constexpr uint16_t kPciDeviceIdOffset = 0x02;
constexpr uint16_t kIntelVendorId = 0x8086;

// The register-access trace's control port: one byte the firmware reads on
// every trace call to decide what to print. The platform holds it (what its
// bits mean is the firmware's business); writes replace it. Byte accesses
// only; a wider one passes on, undecoded.
constexpr uint16_t kTraceControlPort = 0x81;

// ---- Access log ------------------------------------------------------------
// One ordered log of what the firmware did to the platform: memory-mapped
// and port accesses, and the changes of the interrupt flag, so that a
// sequence reads "interrupts off, latch write, data read, latch restored,
// interrupts on". TSC reads and pause are not logged: the calibration's wait
// would bury everything else under them.
enum class AccessSpace : uint8_t { Memory, Port, Cpu };
enum class AccessKind : uint8_t { Read, Write, InterruptsOff, InterruptsOn };

// The instruction that made an access: in the real image, the image's name
// and the instruction's offset in it; in the host build, none. Names are
// interned (InternSiteName), so log entries may outlive the image's host.
struct AccessSite {
  const char *image = nullptr;
  uint64_t offset = 0;

  bool operator==(const AccessSite &) const = default;
};

// The lasting copy of an image name for AccessSite; the same text gives the
// same pointer.
const char *InternSiteName(std::string_view name);

struct Access {
  AccessSpace space;
  AccessKind kind;
  uint64_t address;  // physical address, or port number; 0 for the processor
  uint32_t width;    // bytes; 0 for the processor
  uint64_t value;    // value read (all ones when not decoded) or written (limited to the width)
  bool decoded;      // false: no window or port handler answered
  AccessSite site = {};

  bool operator==(const Access &) const = default;

  static Access Read(uint64_t address, uint32_t width, uint64_t value, bool decoded = true) {
    return {AccessSpace::Memory, AccessKind::Read, address, width, value, decoded};
  }
  static Access Write(uint64_t address, uint32_t width, uint64_t value, bool decoded = true) {
    return {AccessSpace::Memory, AccessKind::Write, address, width, value, decoded};
  }
  static Access PortRead(uint16_t port, uint32_t width, uint32_t value, bool decoded = true) {
    return {AccessSpace::Port, AccessKind::Read, port, width, value, decoded};
  }
  static Access PortWrite(uint16_t port, uint32_t width, uint32_t value, bool decoded = true) {
    return {AccessSpace::Port, AccessKind::Write, port, width, value, decoded};
  }
  static Access InterruptsOff() { return {AccessSpace::Cpu, AccessKind::InterruptsOff, 0, 0, 0, true}; }
  static Access InterruptsOn() { return {AccessSpace::Cpu, AccessKind::InterruptsOn, 0, 0, 0, true}; }

  Access At(AccessSite where) const {
    Access copy = *this;
    copy.site = where;
    return copy;
  }
};
// One line per entry, e.g. "mmio read1 0xFDC43102 -> 0x0B  LegacyInterrupt.efi+0x1a2b",
// "port write4 0xCF8 <- 0x8000F840", "cpu interrupts off" (gtest prints log
// entries with it).
std::string ToString(const Access &access);
std::ostream &operator<<(std::ostream &os, const Access &access);
// The log with every site cleared: what the host build and the real image
// must agree on.
std::vector<Access> WithoutSites(std::vector<Access> log);

// ---- The model -------------------------------------------------------------
class DeviceModel {
 public:
  DeviceModel();  // becomes current; aborts if another model is current
  ~DeviceModel();
  DeviceModel(const DeviceModel &) = delete;
  DeviceModel &operator=(const DeviceModel &) = delete;

  // The current model; aborts with a message when there is none.
  static DeviceModel &Current();
  static DeviceModel *CurrentOrNull();

  // Another decoded window (sparse, zero-filled). Overlap aborts.
  void AddRegion(std::string name, uint64_t base, uint64_t size);
  // [base, base + size) answers with the bytes of [target, target + size),
  // which must lie inside one window that is not itself an alias; the alias
  // must overlap no window. Either mistake aborts.
  void AddAlias(std::string name, uint64_t base, uint64_t size, uint64_t target);

  // The decoded windows in the order they were added (aliases with the
  // address they repeat), for hosts that must map them.
  struct Window {
    std::string name;
    uint64_t base;
    uint64_t size;
    std::optional<uint64_t> alias_of;  // the target of an alias
  };
  std::vector<Window> Windows() const;
  // Where an access of `width` at `address` lands: the same address in a
  // window, the target's address for an alias, none when nothing decodes it.
  std::optional<uint64_t> DecodedAddress(uint64_t address, uint32_t width) const;

  // Backs [base, base + size) - which must lie inside one window - by `mem`
  // (the caller keeps ownership and keeps it alive until DetachBacking or the
  // model's end). Bytes preset before are copied into `mem`; bytes of `mem`
  // itself are otherwise left as they are. One backing per window.
  void AttachBacking(uint64_t base, uint64_t size, uint8_t *mem);
  // Copies the backing's bytes back into the model's own storage and forgets
  // the caller's memory (before the runner unmaps it).
  void DetachBacking(uint64_t base);

  // ---- The bus and the processor as the firmware sees them (logged) ----
  // Width: 1, 2, 4 or 8 bytes for memory, 1, 2 or 4 for ports; anything else
  // is a bug of the caller and aborts. `site` is the real image's
  // instruction; the host build has none.
  uint64_t MmioRead(uint64_t address, uint32_t width, AccessSite site = {});
  void MmioWrite(uint64_t address, uint32_t width, uint64_t value, AccessSite site = {});
  uint32_t PortRead(uint16_t port, uint32_t width, AccessSite site = {});
  void PortWrite(uint16_t port, uint32_t width, uint32_t value, AccessSite site = {});
  // cli/sti, and the restore of a saved state (which is one or the other):
  // every call is logged, also one that leaves the flag as it was.
  void SetInterruptFlag(bool enabled, AccessSite site = {});

  // ---- Presets and read-back by tests (not logged) ----
  // Outside every window these abort: a preset nobody can read is a test bug.
  void Preset(uint64_t address, uint32_t width, uint64_t value);
  uint64_t Peek(uint64_t address, uint32_t width) const;

  void SetByte(uint64_t address, uint8_t value) { Preset(address, 1, value); }
  void SetWord(uint64_t address, uint16_t value) { Preset(address, 2, value); }
  void SetDword(uint64_t address, uint32_t value) { Preset(address, 4, value); }
  void SetQword(uint64_t address, uint64_t value) { Preset(address, 8, value); }
  uint8_t PeekByte(uint64_t address) const { return static_cast<uint8_t>(Peek(address, 1)); }
  uint16_t PeekWord(uint64_t address) const { return static_cast<uint16_t>(Peek(address, 2)); }
  uint32_t PeekDword(uint64_t address) const { return static_cast<uint32_t>(Peek(address, 4)); }
  uint64_t PeekQword(uint64_t address) const { return Peek(address, 8); }

  // A PCR register of port ID `pid`; width 1, 2 or 4.
  void SetPcr(uint8_t pid, uint16_t offset, uint32_t width, uint32_t value) {
    Preset(PcrAddress(pid, offset), width, value);
  }
  uint32_t PeekPcr(uint8_t pid, uint16_t offset, uint32_t width) const {
    return static_cast<uint32_t>(Peek(PcrAddress(pid, offset), width));
  }
  // A PCI configuration register of segment 0; width 1, 2 or 4.
  void SetPciConfig(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset, uint32_t width, uint32_t value) {
    Preset(PciConfigAddress(bus, device, function, offset), width, value);
  }
  uint32_t PeekPciConfig(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset, uint32_t width) const {
    return static_cast<uint32_t>(Peek(PciConfigAddress(bus, device, function, offset), width));
  }
  // Makes the LPC bridge (0:31.0) answer with Intel's vendor ID and `device_id`.
  void SetLpcDeviceId(uint16_t device_id);

  // ---- Log ----
  const std::vector<Access> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Benchmarks of long runs may switch logging off; it is on by default.
  void SetLogging(bool enabled) { logging_ = enabled; }

  PortSpace &Ports() { return ports_; }
  CpuState &Cpu() { return cpu_; }
  PciConfigPorts &PciConfigMechanism() { return *pci_config_; }
  AcpiPmTimer &PmTimer() { return *pm_timer_; }
  Uart16550 &Uart() { return *uart_; }
  const Uart16550 &Uart() const { return *uart_; }

  // The byte at kTraceControlPort (0 at construction).
  void SetTraceControl(uint8_t value) { trace_control_ = value; }
  uint8_t TraceControl() const { return trace_control_; }

  // The clock in use, and its replacement (null aborts). A test that keeps a
  // pointer to the clock it installed may drive it directly.
  Clock &Time() { return *clock_; }
  const Clock &Time() const { return *clock_; }
  void SetClock(std::unique_ptr<Clock> clock);

 private:
  struct Region {
    std::string name;
    uint64_t base;
    uint64_t size;
    SparseMemory sparse;
    uint8_t *backing = nullptr;  // covers [backing_offset, backing_offset + backing_size)
    uint64_t backing_offset = 0;
    uint64_t backing_size = 0;
    std::optional<uint64_t> alias_of;  // an alias keeps no bytes: they are the target's
  };
  // A decoded access: the window that holds the bytes, and the offset in it.
  struct Decoded {
    const Region *region;
    uint64_t offset;
  };

  void CheckFree(uint64_t base, uint64_t size) const;
  const Region *Find(uint64_t address, uint32_t width) const;
  std::optional<Decoded> Decode(uint64_t address, uint32_t width) const;
  Region &Writable(const Decoded &decoded);
  static void ReadBytes(const Region &region, uint64_t offset, uint8_t *out, uint32_t length);
  static void WriteBytes(Region &region, uint64_t offset, const uint8_t *in, uint32_t length);
  void Record(const Access &access);

  std::vector<Region> regions_;
  std::vector<Access> log_;
  bool logging_ = true;
  PortSpace ports_;
  CpuState cpu_;
  std::unique_ptr<Clock> clock_;
  // After ports_: they unregister from it when the model goes.
  std::unique_ptr<PciConfigPorts> pci_config_;
  std::unique_ptr<AcpiPmTimer> pm_timer_;
  std::unique_ptr<Uart16550> uart_;
  uint8_t trace_control_ = 0;
};

}  // namespace emu
