#include "Harness/Peer/PeerDriver.h"

#include <cstring>

#include "BuildSettings.h"
#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"
#include "Guid/SmmLockBox.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmCommunication.h"

namespace emu {
namespace {

constexpr uint64_t kPageSize = 4096;
// The recorder's build settings, from the one place the image takes them: a
// new table gets the initial pages, the reserve held back for entries placed
// after the lock, and two more.
constexpr uint16_t kInitialPages = PcdBootScriptInitialPages;
constexpr uint16_t kReservePages = PcdBootScriptReservePages;
constexpr uint64_t kBelow4GiB = 0xFFFFFFFF;
constexpr uint8_t kTerminator[] = {0xFF, 0x00, 0x03};

}  // namespace

std::optional<SharedControlRecord> ReadSharedControlRecord(Platform &platform) {
  EFI_PCD_PROTOCOL *pcd = nullptr;
  if (platform.SystemTable()->BootServices->LocateProtocol(&gEfiPcdProtocolGuid, nullptr,
                                                           reinterpret_cast<VOID **>(&pcd)) != EFI_SUCCESS ||
      pcd == nullptr) {
    return std::nullopt;
  }
  SharedControlRecord shared{pcd->Get64(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken), {}};
  if (shared.address == 0 ||
      ReadSelfMemory(shared.address, &shared.record, sizeof(shared.record)) != sizeof(shared.record)) {
    return std::nullopt;
  }
  return shared;
}

PeerDriver::PeerDriver(Platform &platform, Record record) : platform_(platform), record_(record) {}

EFI_STATUS PeerDriver::Refuse(EFI_STATUS status, std::string reason) {
  last_refusal_ = std::move(reason);
  return status;
}

bool PeerDriver::Held(uint64_t address, uint64_t length) const {
  if (address == 0 || length == 0 || address + length < address) {
    return false;
  }
  for (const Memory::PageRange &range : platform_.Dxe().Mem().PageRanges()) {
    if (address >= range.start && address + length <= range.start + range.pages * kPageSize) {
      return true;
    }
  }
  return false;
}

BOOT_SCRIPT_TABLE_CONTROL *PeerDriver::FindRecord() {
  EFI_BOOT_SERVICES *bs = platform_.SystemTable()->BootServices;
  EFI_PCD_PROTOCOL *pcd = nullptr;
  if (bs->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, reinterpret_cast<VOID **>(&pcd)) != EFI_SUCCESS ||
      pcd == nullptr) {
    last_refusal_ = "no PCD protocol";
    return nullptr;
  }
  const UINTN token = record_ == Record::Shared ? PcdS3BootScriptControlPtrToken : PcdS3BootScriptSmmControlPtrToken;
  const uint64_t address = pcd->Get64(&gS3BootScriptTokenSpaceGuid, token);
  if (address == 0) {
    last_refusal_ = std::string("no control record: the setting of token ") + Hex(token) + " is 0";
    return nullptr;
  }
  // The SMM copy is SMM pool, not pages; the shared record is a page.
  if (record_ == Record::Shared && !Held(address, sizeof(BOOT_SCRIPT_TABLE_CONTROL))) {
    last_refusal_ = "the control record at " + HexUpper(address) + " is not in the core's pages";
    return nullptr;
  }
  return reinterpret_cast<BOOT_SCRIPT_TABLE_CONTROL *>(address);
}

uint64_t PeerDriver::PlaceAtBootTime(BOOT_SCRIPT_TABLE_CONTROL &record, uint8_t length) {
  EFI_BOOT_SERVICES *bs = platform_.SystemTable()->BootServices;
  if (record.TableAddress == 0) {
    const uint16_t pages = kInitialPages + kReservePages + 2;
    EFI_PHYSICAL_ADDRESS table = kBelow4GiB;
    const EFI_STATUS status = bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, pages, &table);
    if (status != EFI_SUCCESS) {
      last_refusal_ = "AllocatePages of the new table: " + StatusText(status);
      return 0;
    }
    const BOOT_SCRIPT_HEADER_ENTRY header = {.OpCode = BOOT_SCRIPT_TABLE_OPCODE,
                                             .Length = sizeof(BOOT_SCRIPT_HEADER_ENTRY),
                                             .Version = BOOT_SCRIPT_TABLE_VERSION,
                                             .TableLength = 0};
    // The reserved bytes are left as the pages hold them.
    std::memcpy(reinterpret_cast<void *>(table), &header, offsetof(BOOT_SCRIPT_HEADER_ENTRY, Reserved));
    record.UsedLength = sizeof(BOOT_SCRIPT_HEADER_ENTRY);
    record.TableAddress = table;
    record.PageCount = pages;
  }
  if (record.PageCount <= kReservePages || !Held(record.TableAddress, uint64_t{record.PageCount} * kPageSize) ||
      record.UsedLength > (record.PageCount - kReservePages) * kPageSize) {
    last_refusal_ = "the table at " + HexUpper(record.TableAddress) + " (" + std::to_string(record.PageCount) +
                    " pages, " + std::to_string(record.UsedLength) + " bytes used) is not the core's pages";
    return 0;
  }
  const uint64_t capacity = uint64_t{static_cast<uint16_t>(record.PageCount - kReservePages)} * kPageSize;
  const uint64_t needed = uint64_t{record.UsedLength} + length + sizeof(kTerminator);
  if (capacity < needed) {
    // Two pages more than the table holds; only the used bytes move.
    const uint16_t pages = static_cast<uint16_t>(kReservePages + (record.PageCount - kReservePages) + 2);
    EFI_PHYSICAL_ADDRESS table = kBelow4GiB;
    const EFI_STATUS status = bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, pages, &table);
    if (status != EFI_SUCCESS) {
      last_refusal_ = "AllocatePages to grow the table: " + StatusText(status);
      return 0;
    }
    std::memcpy(reinterpret_cast<void *>(table), reinterpret_cast<const void *>(record.TableAddress),
                record.UsedLength);
    // As the recorder does, the free's status is not looked at: the table
    // has moved either way.
    (void)bs->FreePages(record.TableAddress, record.PageCount);
    growths_.push_back({record.TableAddress, record.PageCount, table, pages, record.UsedLength});
    record.TableAddress = table;
    record.PageCount = pages;
  }
  const uint64_t place = record.TableAddress + record.UsedLength;
  record.UsedLength += length;
  return place;
}

uint64_t PeerDriver::PlaceAfterLock(BOOT_SCRIPT_TABLE_CONTROL &record, uint8_t length) {
  const uint64_t size = uint64_t{record.PageCount} * kPageSize;
  if (!Held(record.TableAddress, size)) {
    last_refusal_ = "the table at " + HexUpper(record.TableAddress) + " (" + std::to_string(record.PageCount) +
                    " pages) is not the core's pages";
    return 0;
  }
  if (uint64_t{record.UsedLength} + length + sizeof(kTerminator) > size) {
    last_refusal_ =
        "no room after the lock: " + std::to_string(record.UsedLength) + " bytes used of " + std::to_string(size);
    return 0;
  }
  const uint64_t place = record.TableAddress + record.UsedLength;
  record.UsedLength += length;
  auto *table = reinterpret_cast<uint8_t *>(record.TableAddress);
  std::memcpy(table + record.UsedLength, kTerminator, sizeof(kTerminator));
  const uint32_t table_length = record.UsedLength + sizeof(kTerminator);
  std::memcpy(table + offsetof(BOOT_SCRIPT_HEADER_ENTRY, TableLength), &table_length, sizeof(table_length));
  return place;
}

EFI_STATUS PeerDriver::UpdateDataLockBox(const BOOT_SCRIPT_TABLE_CONTROL &record, uint64_t entry) {
  EFI_BOOT_SERVICES *bs = platform_.SystemTable()->BootServices;
  EFI_SMM_COMMUNICATION_PROTOCOL *smm = nullptr;
  if (bs->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<VOID **>(&smm)) != EFI_SUCCESS ||
      smm == nullptr) {
    return Refuse(EFI_NOT_STARTED, "no SMM communication protocol for the data lock box update");
  }
  const uint32_t offset = static_cast<uint32_t>(entry - record.TableAddress);
  const uint8_t entry_length = reinterpret_cast<const uint8_t *>(entry)[offsetof(BOOT_SCRIPT_ENTRY_HEAD, Length)];
  LOCK_BOX_MESSAGE<LOCK_BOX_UPDATE_PARAMETERS> message{};
  message.Head.HeaderGuid = gLockBoxCommunicationGuid;
  message.Head.MessageLength = sizeof(LOCK_BOX_UPDATE_PARAMETERS);
  message.Parameters.Header.Command = LOCK_BOX_COMMAND_UPDATE;
  message.Parameters.Header.DataLength = sizeof(LOCK_BOX_UPDATE_PARAMETERS);
  message.Parameters.Header.ReturnStatus = LOCK_BOX_RETURN_STATUS_UNANSWERED;
  message.Parameters.Guid = gBootScriptDataLockBoxGuid;
  message.Parameters.Offset = offset;
  message.Parameters.Buffer = record.TableAddress + offset;
  message.Parameters.Length = uint64_t{entry_length} + sizeof(kTerminator);
  UINTN size = sizeof(message);
  const EFI_STATUS sent = smm->Communicate(smm, &message, &size);
  const EFI_STATUS status = sent != EFI_SUCCESS ? sent : message.Parameters.Header.ReturnStatus;
  if (status != EFI_SUCCESS) {
    return Refuse(status, "the data lock box update: " + StatusText(status));
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeerDriver::RecordMemWrite(uint32_t width, uint64_t address, uint32_t count,
                                      std::span<const uint8_t> values) {
  last_refusal_.clear();
  const uint64_t value_size = uint64_t{1} << (width & 3u);
  const uint64_t data_size = value_size * count;
  if (data_size != values.size() || sizeof(BOOT_SCRIPT_MEM_WRITE_ENTRY) + data_size > 255) {
    return Refuse(EFI_INVALID_PARAMETER, std::to_string(count) + " values of " + std::to_string(value_size) +
                                             " bytes do not fit one entry (at most 236 data bytes)");
  }
  const auto length = static_cast<uint8_t>(sizeof(BOOT_SCRIPT_MEM_WRITE_ENTRY) + data_size);
  BOOT_SCRIPT_TABLE_CONTROL *record = FindRecord();
  if (record == nullptr) {
    return EFI_NOT_STARTED;
  }
  uint64_t place = 0;
  if (record->Locked == 0) {
    place = PlaceAtBootTime(*record, length);
  } else if (record->InsideSmm == 0) {
    return Refuse(EFI_OUT_OF_RESOURCES, "after the lock, outside SMM: the shared table takes no more entries");
  } else {
    place = PlaceAfterLock(*record, length);
  }
  if (place == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  const BOOT_SCRIPT_MEM_WRITE_ENTRY head = {
      .OpCode = EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, .Length = length, .Width = width, .Count = count, .Address = address};
  std::memcpy(reinterpret_cast<void *>(place), &head, sizeof(head));
  std::memcpy(reinterpret_cast<uint8_t *>(place) + sizeof(head), values.data(), values.size());
  if (record->Locked != 0 && record->InsideSmm != 0) {
    return UpdateDataLockBox(*record, place);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeerDriver::RecordWrite(const PeerWrite &write) {
  const size_t size = size_t{1} << (write.width & 3u);
  uint8_t bytes[8];
  std::memcpy(bytes, &write.value, sizeof(bytes));
  return RecordMemWrite(write.width, write.address, 1, std::span<const uint8_t>(bytes, size));
}

}  // namespace emu
