/*
 * Simulates the memory and port bus of the platform for one current model per process. A memory
 * access is decoded to a window and an offset, with aliases resolved to the window they repeat,
 * and its bytes then come from attached memory, the sparse store or both. A port access charges
 * the clock first and then goes to the decoders on the port space. Bus accesses and interrupt flag
 * changes end in Record, whereas Preset and Peek bypass the log. Misuse by host code, such as an
 * unsupported width or overlapping windows, aborts the process instead of returning an error.
 */
#include "Emulator/Device/DeviceModel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "Emulator/Common/Text.h"
#include "Emulator/Device/AcpiPmTimer.h"
#include "Emulator/Device/PciConfigPorts.h"
#include "Emulator/Device/Uart16550.h"

namespace emu {

namespace {

// Set at the end of the constructor and cleared by the destructor. It is a plain pointer without
// locking, so models belong to one thread.
DeviceModel *g_current = nullptr;

// Ends the process, so code after a failed check may rely on the condition. Checks that concern a
// window and not an access pass width 0.
[[noreturn]] void Fail(const char *what, uint64_t address, uint32_t width) {
  std::fprintf(stderr, "emu::DeviceModel: %s (address 0x%" PRIX64 ", width %u)\n", what, address, width);
  std::abort();
}

bool IsMemoryWidth(uint32_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }
bool IsPortWidth(uint32_t width) { return width == 1 || width == 2 || width == 4; }

}  // namespace

// ---- Log formatting ---------------------------------------------------------

const char *InternSiteName(std::string_view name) {
  // Never freed: log entries keep pointing here after the image's host is gone.
  static std::vector<std::unique_ptr<std::string>> names;
  // Equal names share one string, so the same name gives the same pointer each time.
  for (const std::unique_ptr<std::string> &known : names) {
    if (*known == name) {
      return known->c_str();
    }
  }
  // Each string has its own allocation because the vector moves its elements when it grows; a
  // short string held directly in it would take its characters along and leave earlier pointers
  // dangling.
  names.push_back(std::make_unique<std::string>(name));
  return names.back()->c_str();
}

std::string ToString(const Access &a) {
  std::string line;
  if (a.space == AccessSpace::Cpu) {
    line = a.kind == AccessKind::InterruptsOff ? "cpu interrupts off" : "cpu interrupts on";
  } else {
    const bool read = a.kind == AccessKind::Read;
    // A two-byte memory read of 0x1F at 0xFD000000 prints as "mmio read2 0xFD000000 -> 0x001F";
    // the value is padded to two digits per byte of width.
    line = std::string(a.space == AccessSpace::Memory ? "mmio " : "port ") + (read ? "read" : "write") +
           std::to_string(a.width) + " " + HexUpper(a.address) + (read ? " -> " : " <- ") +
           HexUpper(a.value, static_cast<int>(a.width * 2));
    if (!a.decoded) {
      line += " (not decoded)";
    }
  }
  if (a.site.image != nullptr) {
    line += std::string("  ") + a.site.image + "+" + Hex(a.site.offset);
  }
  return line;
}

std::ostream &operator<<(std::ostream &os, const Access &access) { return os << ToString(access); }

// Works on its own copy, so the caller's log keeps its sites unless it was moved in. The result
// can be compared by what was accessed, regardless of which code did it.
std::vector<Access> WithoutSites(std::vector<Access> log) {
  for (Access &access : log) {
    access.site = {};
  }
  return log;
}

// ---- Life cycle -------------------------------------------------------------

DeviceModel::DeviceModel() {
  if (g_current != nullptr) {
    std::fprintf(stderr, "emu::DeviceModel: a second model was constructed while one is current\n");
    std::abort();
  }
  AddRegion("PCR", kPcrBase, kPcrSize);
  AddRegion("ECAM", kEcamBase, kEcamSize);
  // PortRead and PortWrite use clock_ without a null check, so a clock must be in place from the
  // start.
  SetClock(std::make_unique<RealClock>());
  pci_config_ = std::make_unique<PciConfigPorts>(*this);
  pm_timer_ = std::make_unique<AcpiPmTimer>(*this);
  uart_ = std::make_unique<Uart16550>(*this);
  ports_.RegisterDecoder(
      "trace control", [](uint16_t port, uint32_t width) { return port == kTraceControlPort && width == 1; },
      [this](uint16_t, uint32_t) { return uint32_t{trace_control_}; },
      [this](uint16_t, uint32_t, uint32_t value) { trace_control_ = static_cast<uint8_t>(value); });
  // Published last: if a step above throws, the destructor does not run, and nothing would clear
  // the pointer again.
  g_current = this;
}

void DeviceModel::SetClock(std::unique_ptr<Clock> clock) {
  if (clock == nullptr) {
    std::fprintf(stderr, "emu::DeviceModel: SetClock without a clock\n");
    std::abort();
  }
  // This destroys the former clock. CpuState holds a bare pointer to it, so the next line must
  // follow before any TSC read or pause.
  clock_ = std::move(clock);
  cpu_.SetClock(clock_.get());
}

DeviceModel::~DeviceModel() {
  if (g_current == this) {
    g_current = nullptr;
  }
}

DeviceModel &DeviceModel::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr,
                 "emu::DeviceModel: host I/O with no current device model - construct an emu::DeviceModel "
                 "before running firmware code\n");
    std::abort();
  }
  return *g_current;
}

DeviceModel *DeviceModel::CurrentOrNull() { return g_current; }

// ---- Windows ----------------------------------------------------------------

void DeviceModel::CheckFree(uint64_t base, uint64_t size) const {
  // The sum also wraps to 0 for a window ending exactly at 2^64, which is refused too. For
  // accepted windows base + size therefore never wraps, and the overlap test below relies on that.
  if (size == 0 || base + size < base) {
    Fail("window of no size or past the end of the address space", base, 0);
  }
  for (const Region &r : regions_) {
    // Both ranges exclude their end, so a window at 0x2000 may directly follow one covering 0x1000
    // to 0x1FFF.
    if (base < r.base + r.size && r.base < base + size) {
      Fail("window overlaps another", base, 0);
    }
  }
}

void DeviceModel::AddRegion(std::string name, uint64_t base, uint64_t size) {
  CheckFree(base, size);
  Region region;
  region.name = std::move(name);
  region.base = base;
  region.size = size;
  regions_.push_back(std::move(region));
}

void DeviceModel::AddAlias(std::string name, uint64_t base, uint64_t size, uint64_t target) {
  CheckFree(base, size);
  const Region *repeated = Find(target, 1);
  // An alias of an alias is refused so that Decode needs only one step. The size is compared first
  // to keep the subtraction from wrapping: in a window of 0x1000 bytes, an alias of 0x400 may
  // start at offset 0xC00 at the latest.
  if (repeated == nullptr || repeated->alias_of || size > repeated->size ||
      target - repeated->base > repeated->size - size) {
    Fail("alias does not repeat the bytes of one window", target, 0);
  }
  Region region;
  region.name = std::move(name);
  region.base = base;
  region.size = size;
  region.alias_of = target;
  regions_.push_back(std::move(region));
}

std::vector<DeviceModel::Window> DeviceModel::Windows() const {
  std::vector<Window> windows;
  for (const Region &r : regions_) {
    windows.push_back({r.name, r.base, r.size, r.alias_of});
  }
  return windows;
}

std::optional<DeviceModel::Decoded> DeviceModel::Decode(uint64_t address, uint32_t width) const {
  const Region *r = Find(address, width);
  if (r == nullptr) {
    return std::nullopt;
  }
  if (!r->alias_of) {
    return Decoded{r, address - r->base};
  }
  // AddAlias made sure the whole alias lies inside one plain window.
  const uint64_t target = *r->alias_of + (address - r->base);
  // An alias at 0xF000 that repeats 0x2000 turns 0xF010 into 0x2010. The result names the plain
  // window, so both addresses reach the same stored bytes.
  const Region *repeated = Find(target, width);
  return Decoded{repeated, target - repeated->base};
}

std::optional<uint64_t> DeviceModel::DecodedAddress(uint64_t address, uint32_t width) const {
  const std::optional<Decoded> decoded = Decode(address, width);
  if (!decoded) {
    return std::nullopt;
  }
  // Addresses that reach the same byte, directly or through an alias, give the same result here.
  return decoded->region->base + decoded->offset;
}

void DeviceModel::AttachBacking(uint64_t base, uint64_t size, uint8_t *mem) {
  if (mem == nullptr || size == 0) {
    Fail("backing without memory or size", base, 0);
  }
  Region *r = nullptr;
  for (Region &candidate : regions_) {
    // Aliases are passed over because storage belongs to the plain window behind them.
    if (!candidate.alias_of && base >= candidate.base && base - candidate.base + size <= candidate.size) {
      r = &candidate;
    }
  }
  if (r == nullptr) {
    Fail("backing does not lie inside one window", base, 0);
  }
  // A window has room for one backing; DetachBacking must come before another is attached.
  if (r->backing != nullptr) {
    Fail("window already has a backing", base, 0);
  }
  // The model keeps only the pointer and does not free it, so the memory must stay valid until it
  // is detached.
  r->backing = mem;
  r->backing_offset = base - r->base;
  r->backing_size = size;
  // What was stored so far has to go along, because from now on Locate sends accesses in this
  // range to `mem`.
  r->sparse.MoveInto(r->backing_offset, size, mem);
}

void DeviceModel::DetachBacking(uint64_t base) {
  for (Region &r : regions_) {
    // Matches only the exact address given to AttachBacking, not one further inside the backing.
    if (r.backing != nullptr && r.base + r.backing_offset == base) {
      // Only non-zero pages need storing: the sparse store reads 0 elsewhere.
      // Pages never touched are not even resident; asking the kernel first
      // saves faulting in hundreds of megabytes of zero pages.
      std::vector<unsigned char> resident;
      const long host_page = sysconf(_SC_PAGESIZE);
      // mincore takes only a page-aligned start address; for other memory the vector stays empty
      // and every chunk is scanned.
      const bool page_aligned = host_page > 0 && reinterpret_cast<uintptr_t>(r.backing) % host_page == 0;
      if (page_aligned) {
        // One entry per host page, rounded up: with 4096-byte pages, 5000 bytes need two.
        resident.resize((r.backing_size + host_page - 1) / host_page);
        if (mincore(r.backing, r.backing_size, resident.data()) != 0) {
          resident.clear();  // unknown: scan everything
        }
      }
      for (uint64_t at = 0; at < r.backing_size; at += SparseMemory::kPageSize) {
        // The last chunk is shorter when the size is not a multiple of the page size.
        const uint64_t chunk = std::min(SparseMemory::kPageSize, r.backing_size - at);
        const uint8_t *bytes = r.backing + at;
        // An entry describes one chunk only when both page sizes agree; otherwise the residency
        // answer is not used. Bit 0 is the resident flag.
        if (!resident.empty() && SparseMemory::kPageSize == static_cast<uint64_t>(host_page) &&
            (resident[at / host_page] & 1) == 0) {
          continue;
        }
        if (std::any_of(bytes, bytes + chunk, [](uint8_t b) { return b != 0; })) {
          r.sparse.Write(r.backing_offset + at, bytes, chunk);
        }
      }
      // Cleared only after the copy, since the scan reads through this pointer. From here on
      // Locate sends the whole window to the sparse store.
      r.backing = nullptr;
      r.backing_offset = 0;
      r.backing_size = 0;
      return;
    }
  }
  Fail("no backing attached at this address", base, 0);
}

const DeviceModel::Region *DeviceModel::Find(uint64_t address, uint32_t width) const {
  // CheckFree keeps windows apart, so the first match is the only one. An access that runs over
  // the end of its window is not decoded, even if another window follows directly.
  for (const Region &r : regions_) {
    // Written so that neither side can wrap: the whole access must be inside.
    if (address >= r.base && address - r.base < r.size && width <= r.size - (address - r.base)) {
      return &r;
    }
  }
  return nullptr;
}

// Decoding is shared by reads and writes; a write may change the bytes.
DeviceModel::Region &DeviceModel::Writable(const Decoded &decoded) { return const_cast<Region &>(*decoded.region); }

namespace {
// Says which storage holds the bytes of an access: the attached memory, the sparse store, or some
// in each.
enum class Store { Backing, Sparse, Both };
}  // namespace

// Where [offset, offset + length) of a window lives. Only an access that
// straddles the edge of the backing needs the byte-by-byte path.
static Store Locate(uint64_t offset, uint32_t length, const uint8_t *backing, uint64_t backing_offset,
                    uint64_t backing_size) {
  // An access that ends where the backing begins, or begins where it ends, does not touch it.
  if (backing == nullptr || offset + length <= backing_offset || offset >= backing_offset + backing_size) {
    return Store::Sparse;
  }
  if (offset >= backing_offset && offset + length <= backing_offset + backing_size) {
    return Store::Backing;
  }
  return Store::Both;
}

void DeviceModel::ReadBytes(const Region &r, uint64_t offset, uint8_t *out, uint32_t length) {
  switch (Locate(offset, length, r.backing, r.backing_offset, r.backing_size)) {
    case Store::Sparse:
      r.sparse.Read(offset, out, length);
      return;
    case Store::Backing:
      std::memcpy(out, r.backing + (offset - r.backing_offset), length);
      return;
    case Store::Both:
      // A single byte cannot straddle an edge, so the recursion goes one level deep. With a
      // backing from offset 0x1000, four bytes at 0xFFE take two from the sparse store and two
      // from the memory.
      for (uint32_t i = 0; i < length; i++) {
        ReadBytes(r, offset + i, &out[i], 1);
      }
      return;
  }
}

void DeviceModel::WriteBytes(Region &r, uint64_t offset, const uint8_t *in, uint32_t length) {
  switch (Locate(offset, length, r.backing, r.backing_offset, r.backing_size)) {
    case Store::Sparse:
      r.sparse.Write(offset, in, length);
      return;
    case Store::Backing:
      std::memcpy(r.backing + (offset - r.backing_offset), in, length);
      return;
    case Store::Both:
      // Split in the same way as in ReadBytes, so each byte lands where a later read looks for it.
      for (uint32_t i = 0; i < length; i++) {
        WriteBytes(r, offset + i, &in[i], 1);
      }
      return;
  }
}

// ---- The bus ----------------------------------------------------------------

void DeviceModel::Record(const Access &access) {
  // The callers have already carried out the access, so switching logging off changes the record
  // and not the behaviour.
  if (logging_) {
    log_.push_back(access);
  }
}

// Values travel as little-endian bytes, the byte order of the bus and host.
uint64_t DeviceModel::MmioRead(uint64_t address, uint32_t width, AccessSite site) {
  if (!IsMemoryWidth(width)) {
    Fail("memory read of an unsupported width", address, width);
  }
  const std::optional<Decoded> decoded = Decode(address, width);
  // A read that no window decodes returns all ones in its width, such as 0xFFFF for two bytes.
  uint64_t value = WidthMask(width);
  if (decoded) {
    // ReadBytes fills only the low `width` bytes, so the ones set above must be cleared first or
    // they would stay in the upper part.
    value = 0;
    ReadBytes(*decoded->region, decoded->offset, reinterpret_cast<uint8_t *>(&value), width);
  }
  Record(Access::Read(address, width, value, decoded.has_value()).At(site));
  return value;
}

void DeviceModel::MmioWrite(uint64_t address, uint32_t width, uint64_t value, AccessSite site) {
  if (!IsMemoryWidth(width)) {
    Fail("memory write of an unsupported width", address, width);
  }
  // Drops the bits above the width so that the log shows exactly what was stored. An undecoded
  // write changes nothing but is still logged.
  value &= WidthMask(width);
  const std::optional<Decoded> decoded = Decode(address, width);
  if (decoded) {
    WriteBytes(Writable(*decoded), decoded->offset, reinterpret_cast<const uint8_t *>(&value), width);
  }
  Record(Access::Write(address, width, value, decoded.has_value()).At(site));
}

uint32_t DeviceModel::PortRead(uint16_t port, uint32_t width, AccessSite site) {
  if (!IsPortWidth(width)) {
    Fail("port read of an unsupported width", port, width);
  }
  clock_->PortAccess();  // the value is what the counter shows once the read completes
  uint32_t value = 0;
  const bool decoded = ports_.Read(port, width, value);
  Record(Access::PortRead(port, width, value, decoded).At(site));
  return value;
}

void DeviceModel::PortWrite(uint16_t port, uint32_t width, uint32_t value, AccessSite site) {
  if (!IsPortWidth(width)) {
    Fail("port write of an unsupported width", port, width);
  }
  value &= static_cast<uint32_t>(WidthMask(width));
  // Charged before the handlers run, as for reads, so a handler that looks at the clock sees the
  // access time included.
  clock_->PortAccess();
  const bool decoded = ports_.Write(port, width, value);
  Record(Access::PortWrite(port, width, value, decoded).At(site));
}

void DeviceModel::SetInterruptFlag(bool enabled, AccessSite site) {
  cpu_.SetInterruptsEnabled(enabled);
  Record((enabled ? Access::InterruptsOn() : Access::InterruptsOff()).At(site));
}

// ---- Presets ----------------------------------------------------------------

void DeviceModel::Preset(uint64_t address, uint32_t width, uint64_t value) {
  if (!IsMemoryWidth(width)) {
    Fail("preset of an unsupported width", address, width);
  }
  const std::optional<Decoded> decoded = Decode(address, width);
  // A bus write outside every window is dropped and logged; a preset there aborts, because the
  // value would be lost unnoticed.
  if (!decoded) {
    Fail("preset outside every window", address, width);
  }
  value &= WidthMask(width);
  WriteBytes(Writable(*decoded), decoded->offset, reinterpret_cast<const uint8_t *>(&value), width);
}

uint64_t DeviceModel::Peek(uint64_t address, uint32_t width) const {
  if (!IsMemoryWidth(width)) {
    Fail("peek of an unsupported width", address, width);
  }
  const std::optional<Decoded> decoded = Decode(address, width);
  // Aborts where MmioRead would return all ones, so a caller cannot mistake an unmapped address
  // for a register holding that value.
  if (!decoded) {
    Fail("peek outside every window", address, width);
  }
  uint64_t value = 0;
  ReadBytes(*decoded->region, decoded->offset, reinterpret_cast<uint8_t *>(&value), width);
  return value;
}

void DeviceModel::SetLpcDeviceId(uint16_t device_id) {
  // The vendor ID is written along with the device ID, so the pair identifies an Intel device
  // whatever was there before.
  SetPciConfig(0, kLpcDevice, kLpcFunction, kPciVendorIdOffset, 2, kIntelVendorId);
  SetPciConfig(0, kLpcDevice, kLpcFunction, kPciDeviceIdOffset, 2, device_id);
}

}  // namespace emu
