#include "Emulator/Resume/S3Resume.h"

#include <cstring>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Common/Text.h"
#include "Guid/S3BootScriptTable.h"

namespace emu {
namespace {

// The data lock box's length: the table's pages.
std::optional<uint64_t> DataLockBoxLength(const LockBoxHandler &lock_boxes) {
  for (const LockBoxInfo &info : lock_boxes.LockBoxes()) {
    if (std::memcmp(&info.guid, &gBootScriptDataLockBoxGuid, sizeof(EFI_GUID)) == 0) {
      return info.length;
    }
  }
  return std::nullopt;
}

// Only the PCH windows lose state here; elsewhere the model decodes nothing.
bool InPchWindow(uint64_t address, uint32_t width) {
  // The whole access must fit: in a window of 0x1000 bytes a 4-byte register may start at offset
  // 0xFFC at the latest. Testing the lower bound first keeps address - base from wrapping.
  const auto inside = [&](uint64_t base, uint64_t size) { return address >= base && address - base <= size - width; };
  return inside(kPcrBase, kPcrSize) || inside(kEcamBase, kEcamSize);
}

}  // namespace

S3Suspend SuspendToS3(LockBoxHandler &lock_boxes, DeviceModel &device) {
  S3Suspend suspend;
  const auto data = lock_boxes.Data(gBootScriptDataLockBoxGuid);
  if (!data) {
    return suspend;
  }
  const BootScriptCheck check = CheckBootScript(*data);
  if (!check) {
    return suspend;
  }
  for (const BootScriptEntry &entry : check.entries) {
    if (entry.opcode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) {
      continue;
    }
    const uint32_t size = 1u << (entry.width & 3u);
    const bool fifo = entry.width >= EfiBootScriptWidthFifoUint8 && entry.width <= EfiBootScriptWidthFifoUint64;
    for (uint32_t i = 0; i < entry.count; ++i) {
      const uint64_t address = fifo ? entry.address : entry.address + uint64_t{i} * size;
      if (InPchWindow(address, size)) {
        device.Preset(address, size, 0);
        ++suspend.registers_cleared;
      }
    }
  }
  return suspend;
}

S3ResumeReport ResumeFromS3(LockBoxHandler &lock_boxes, DeviceModel &device) {
  S3ResumeReport report;
  report.restored = lock_boxes.RestoreAllInPlace();

  const auto header = lock_boxes.Data(gBootScriptHeaderLockBoxGuid);
  if (!header || header->size() != sizeof(uint64_t)) {
    report.error =
        header ? "the header lock box holds " + std::to_string(header->size()) + " bytes, not 8"
               : "no header lock box " + FormatGuid(gBootScriptHeaderLockBoxGuid) + ": the table was never saved";
    return report;
  }
  std::memcpy(&report.table_address, header->data(), sizeof(uint64_t));
  const auto size = DataLockBoxLength(lock_boxes);
  if (!size) {
    report.error = "no data lock box " + FormatGuid(gBootScriptDataLockBoxGuid);
    return report;
  }
  report.table_size = *size;
  if (report.table_address == 0) {
    report.error = "the header lock box holds table address 0";
    return report;
  }
  report.table.resize(report.table_size);
  const size_t read = ReadSelfMemory(report.table_address, report.table.data(), report.table.size());
  if (read != report.table.size()) {
    report.error = "the table at " + HexUpper(report.table_address) + " cannot be read past byte " +
                   std::to_string(read) + " of " + std::to_string(report.table_size);
    report.table.resize(read);
    return report;
  }
  report.replay = ReplayBootScript(report.table, device);
  if (!report.replay) {
    report.error = "the table at " + HexUpper(report.table_address) + " is malformed: " + report.replay.error;
  }
  return report;
}

}  // namespace emu
