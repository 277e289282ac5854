#include "Emulator/Resume/BootScriptExecutor.h"

#include <cstring>

#include "Emulator/Common/Text.h"
#include "Guid/S3BootScriptTable.h"

namespace emu {
namespace {

constexpr size_t kEntryHeadSize = sizeof(BOOT_SCRIPT_ENTRY_HEAD);
constexpr size_t kHeaderSize = sizeof(BOOT_SCRIPT_HEADER_ENTRY);
constexpr size_t kMemWriteHeadSize = sizeof(BOOT_SCRIPT_MEM_WRITE_ENTRY);
constexpr size_t kTerminatorSize = sizeof(BOOT_SCRIPT_TERMINATOR_ENTRY);

// Entries are packed back to back, so a field can sit at an odd offset: the first entry after the
// header starts at 13. Copying the bytes avoids an unaligned access. The range is not checked
// here; callers first make sure that offset + sizeof(T) lies inside the table.
template <typename T>
T ReadField(std::span<const uint8_t> table, size_t offset) {
  T value;
  std::memcpy(&value, table.data() + offset, sizeof(T));
  return value;
}

std::string At(size_t offset) { return "entry at " + HexUpper(offset, 4) + ": "; }

// Value size of a width code: 1 << (code & 3) bytes.
uint32_t ValueSize(uint32_t width) { return 1u << (width & 3u); }

bool IsFifo(uint32_t width) { return width >= EfiBootScriptWidthFifoUint8 && width <= EfiBootScriptWidthFifoUint64; }
bool IsFill(uint32_t width) { return width >= EfiBootScriptWidthFillUint8 && width <= EfiBootScriptWidthFillUint64; }

// Checks the header entry at offset 0; the refusal, or none.
std::optional<std::string> CheckHeader(std::span<const uint8_t> table, BootScriptCheck &check) {
  // Has to come first: the field reads below rely on this size, and so does CheckBootScript when
  // it subtracts the header size from the table size.
  if (table.size() < kHeaderSize) {
    return std::to_string(table.size()) + " bytes, short of the 13-byte header entry";
  }
  const auto opcode = ReadField<uint16_t>(table, offsetof(BOOT_SCRIPT_HEADER_ENTRY, OpCode));
  const auto length = ReadField<uint8_t>(table, offsetof(BOOT_SCRIPT_HEADER_ENTRY, Length));
  const auto version = ReadField<uint16_t>(table, offsetof(BOOT_SCRIPT_HEADER_ENTRY, Version));
  if (opcode != BOOT_SCRIPT_TABLE_OPCODE) {
    return "the table starts with opcode " + HexUpper(opcode, 4) + ", not the header entry 0x00AA";
  }
  if (length != kHeaderSize) {
    return "header entry length " + std::to_string(length) + ", not 13";
  }
  if (version != BOOT_SCRIPT_TABLE_VERSION) {
    return "header entry version " + std::to_string(version) + ", not 1";
  }
  check.version = version;
  check.header_table_length = ReadField<uint32_t>(table, offsetof(BOOT_SCRIPT_HEADER_ENTRY, TableLength));
  check.entries.push_back({.offset = 0, .opcode = opcode, .length = length});
  return std::nullopt;
}

// Expects an entry whose length already fits the bytes left in the table, so testing it against
// the 19-byte head is enough before the fields are read.
std::optional<std::string> CheckMemWrite(std::span<const uint8_t> table, BootScriptEntry &entry) {
  const size_t o = entry.offset;
  if (entry.length < kMemWriteHeadSize) {
    return At(o) + "memory write of length " + std::to_string(entry.length) + ", short of its 19-byte head";
  }
  entry.width = ReadField<uint32_t>(table, o + offsetof(BOOT_SCRIPT_MEM_WRITE_ENTRY, Width));
  entry.count = ReadField<uint32_t>(table, o + offsetof(BOOT_SCRIPT_MEM_WRITE_ENTRY, Count));
  entry.address = ReadField<uint64_t>(table, o + offsetof(BOOT_SCRIPT_MEM_WRITE_ENTRY, Address));
  if (entry.width >= EfiBootScriptWidthMaximum) {
    return At(o) + "memory write of unknown width code " + std::to_string(entry.width);
  }
  const uint64_t size = ValueSize(entry.width);
  // Computed in 64 bits so that a huge count cannot wrap into a match: 8 x 0x20000000 would be 0
  // in 32 bits and make a 19-byte entry look right. For comparison, two 4-byte values give 19 + 8
  // = 27.
  const uint64_t expected = kMemWriteHeadSize + size * entry.count;
  if (expected != entry.length) {
    return At(o) + "memory write of length " + std::to_string(entry.length) + ", but 19 + " + std::to_string(size) +
           " x " + std::to_string(entry.count) + " = " + std::to_string(expected);
  }
  entry.data = table.subspan(o + kMemWriteHeadSize, entry.length - kMemWriteHeadSize);
  return std::nullopt;
}

}  // namespace

std::string BootScriptWidthName(uint32_t width) {
  static constexpr const char *kSizes[] = {"Uint8", "Uint16", "Uint32", "Uint64"};
  if (width >= EfiBootScriptWidthMaximum) {
    return "unknown";
  }
  // The low two bits pick the size within each group of four codes, so code 9 gives "Fill" and
  // index 1: "FillUint16".
  const char *kind = IsFifo(width) ? "Fifo" : IsFill(width) ? "Fill" : "";
  return std::string(kind) + kSizes[width & 3u];
}

BootScriptCheck CheckBootScript(std::span<const uint8_t> table) {
  BootScriptCheck check;
  if (auto refusal = CheckHeader(table, check)) {
    check.error = std::move(*refusal);
    return check;
  }
  size_t offset = kHeaderSize;
  while (true) {
    const size_t left = table.size() - offset;
    if (left == 0) {
      check.error = "no terminator in the table's " + std::to_string(table.size()) + " bytes";
      return check;
    }
    if (left < kEntryHeadSize) {
      check.error = At(offset) + std::to_string(left) + " bytes left, short of an entry head";
      return check;
    }
    BootScriptEntry entry{.offset = offset,
                          .opcode = ReadField<uint16_t>(table, offset + offsetof(BOOT_SCRIPT_ENTRY_HEAD, OpCode)),
                          .length = ReadField<uint8_t>(table, offset + offsetof(BOOT_SCRIPT_ENTRY_HEAD, Length))};
    if (entry.length == 0) {
      check.error = At(offset) + "length 0";
      return check;
    }
    if (entry.length < kEntryHeadSize) {
      check.error = At(offset) + "length " + std::to_string(entry.length) + ", short of the 3-byte entry head";
      return check;
    }
    if (entry.length > left) {
      check.error = At(offset) + "length " + std::to_string(entry.length) + " runs past the end of the table (" +
                    std::to_string(left) + " bytes left)";
      return check;
    }
    std::optional<std::string> refusal;
    switch (entry.opcode) {
      case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
        refusal = CheckMemWrite(table, entry);
        break;
      case BOOT_SCRIPT_TERMINATE_OPCODE:
        if (entry.length != kTerminatorSize) {
          refusal = At(offset) + "terminator of length " + std::to_string(entry.length) + ", not 3";
        }
        break;
      case BOOT_SCRIPT_TABLE_OPCODE:
        refusal = At(offset) + "a second header entry";
        break;
      default:
        refusal = At(offset) + "unknown opcode " + HexUpper(entry.opcode, 4);
        break;
    }
    if (refusal) {
      check.error = std::move(*refusal);
      return check;
    }
    check.entries.push_back(entry);
    if (entry.opcode == BOOT_SCRIPT_TERMINATE_OPCODE) {
      return check;
    }
    offset += entry.length;
  }
}

BootScriptReplay ReplayBootScript(std::span<const uint8_t> table, DeviceModel &device) {
  BootScriptReplay replay;
  BootScriptCheck check = CheckBootScript(table);
  if (!check) {
    replay.error = std::move(check.error);
    return replay;
  }
  const char *site_name = InternSiteName(kBootScriptSiteName);
  for (const BootScriptEntry &entry : check.entries) {
    if (entry.opcode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) {
      continue;
    }
    const uint32_t size = ValueSize(entry.width);
    const AccessSite site{site_name, entry.offset};
    for (uint32_t i = 0; i < entry.count; ++i) {
      // Fill: the first value everywhere; otherwise value i.
      const size_t value_index = IsFill(entry.width) ? 0 : i;
      uint64_t value = 0;
      std::memcpy(&value, entry.data.data() + value_index * size, size);
      // FIFO: one register takes every value; otherwise consecutive registers.
      const uint64_t address = IsFifo(entry.width) ? entry.address : entry.address + uint64_t{i} * size;
      device.MmioWrite(address, size, value, site);
      ++replay.writes;
    }
    ++replay.entries;
  }
  return replay;
}

std::vector<std::string> DecodeBootScript(std::span<const uint8_t> table) {
  const BootScriptCheck check = CheckBootScript(table);
  std::vector<std::string> lines;
  for (const BootScriptEntry &entry : check.entries) {
    std::string line = HexUpper(entry.offset, 4) + " ";
    switch (entry.opcode) {
      case BOOT_SCRIPT_TABLE_OPCODE:
        line += "header version " + std::to_string(check.version) + ", table length " +
                std::to_string(check.header_table_length) + " at the last close";
        break;
      case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
        line += "mem-write width " + std::to_string(entry.width) + " (" + BootScriptWidthName(entry.width) +
                ") count " + std::to_string(entry.count) + " at " + HexUpper(entry.address, 8) + ":";
        if (!entry.data.empty()) {
          line += " " + HexByteList(entry.data);
        }
        break;
      default:
        line += "terminator";
        break;
    }
    lines.push_back(std::move(line));
  }
  if (!check) {
    lines.push_back("malformed: " + check.error);
  }
  return lines;
}

}  // namespace emu
