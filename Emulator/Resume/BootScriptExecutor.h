// The platform's S3 resume executor: it replays the boot script table that
// the firmware images recorded at boot time (Include/Guid/S3BootScriptTable.h)
// on the device model, as the resume path does before it hands control back
// to the OS.
//
// The table reaches the resume path as bytes out of a lock box, so nothing in
// it is trusted: the whole table is checked before the first write, and a
// table that does not hold together is refused with a one-line reason and
// writes nothing. A half-replayed table would leave the chipset in a state
// nobody recorded.
//
// What holds together: the header entry first (opcode 0xAA, length 13,
// version 1); then entries whose length covers at least their own head and
// does not run past the bytes given; memory writes (opcode 0x0002) of a known
// width code whose length is 19 + value size x count; a terminator (opcode
// 0xFF, length 3) somewhere. Bytes behind the terminator are not looked at:
// the lock box holds whole pages. The header's TableLength is not trusted
// either: entries placed inside SMM after the lock update the lock box from
// the entry on, so the copy's header keeps the length of the first close.
//
// Replay: every memory write goes through DeviceModel::MmioWrite in table
// order, so it shows in the ordered access log, with the entry's offset in
// the table as its site ("boot-script+0xd"). Plain widths write consecutive
// registers, FIFO widths (codes 4-7) write every value to the one address,
// fill widths (codes 8-11) write the first value to every address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Device/DeviceModel.h"

namespace emu {

// The site name the replay's accesses carry in the access log.
inline constexpr const char *kBootScriptSiteName = "boot-script";

// One entry as the check found it; offsets count from the table's first byte.
struct BootScriptEntry {
  size_t offset = 0;
  uint16_t opcode = 0;
  uint8_t length = 0;
  // Memory writes only.
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::span<const uint8_t> data;
};

struct BootScriptCheck {
  std::vector<BootScriptEntry> entries;  // header first, terminator last when valid
  std::string error;                     // one line: why the table is malformed; empty when valid
  uint16_t version = 0;
  uint32_t header_table_length = 0;  // as the header says, for the listing only
  explicit operator bool() const { return error.empty(); }
};

// Walks the whole table. The entries up to the first fault are kept, so a
// listing can show where a malformed table goes wrong.
BootScriptCheck CheckBootScript(std::span<const uint8_t> table);

struct BootScriptReplay {
  std::string error;   // one line: why the table was refused, and nothing written; empty when replayed
  size_t entries = 0;  // memory-write entries replayed
  size_t writes = 0;   // single register writes made
  explicit operator bool() const { return error.empty(); }
};

// Checks, then (only when valid) replays the memory writes up to the
// terminator on `device`.
BootScriptReplay ReplayBootScript(std::span<const uint8_t> table, DeviceModel &device);

// The table entry by entry, one line each, e.g.
//   "0x000D mem-write width 2 (Uint32) count 1 at 0xFDC43100: 0B 00 00 00"
// and, for a malformed table, the entries before the fault and then
// "malformed: <reason>".
std::vector<std::string> DecodeBootScript(std::span<const uint8_t> table);

// "Uint32", "FifoUint8", "FillUint64"; "unknown" past the last code.
std::string BootScriptWidthName(uint32_t width);

}  // namespace emu
