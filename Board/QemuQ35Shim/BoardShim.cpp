// BoardShim: what a board's own firmware hands the LegacyInterrupt driver,
// for QEMU's q35 machine running U-Boot's UEFI, which has none of it. Loaded
// before the driver, it installs:
//   - the PCD protocol with the boot script control settings and the PCI
//     Express segment map setting, filled as a platform module stores it,
//     segment 0 where this machine decodes its configuration space: the q35
//     host bridge's PCIEXBAR register says where;
//   - a HOB list (a hand-off table and a DebugMessageConfig GUID HOB);
//   - the SMM communication protocol, answered by a lock box service in
//     memory the shim reserves - this machine has no SMM, and says so;
//   - a status code listener that keeps every record as console text;
//   - its own protocol, through which the probe reads what the lock box
//     service was sent and holds, and the console text.
// It stays resident, and prints what it found and did on the console.
#include "Board/QemuQ35Shim/BoardShimInternal.h"
#include "Guid/Guids.h"
#include "Guid/MmcfgTable.h"
#include "Library/BaseMemoryLib.h"
#include "Library/ConsoleTextLib.h"
#include "Library/PciCf8Lib.h"
#include "Pi/PiHob.h"

namespace {

// All the shim keeps: console text, the lock box copies, the message log,
// the HOB list. The boot script table alone is saved as 8 pages.
constexpr UINTN kRegionPages = 64;
constexpr UINT64 kPageBytes = 4096;

// The q35 host bridge (Intel's MCH at 0:0.0) and its PCI Express
// configuration window register: bit 0 enables the window, bits 2:1 give its
// size (256, 128 or 64 MiB: 256, 128 or 64 buses), and the base is the
// address bits above the size.
constexpr UINT16 kHostBridgeVendorIntel = 0x8086;
constexpr UINT16 kHostBridgeDeviceQ35 = 0x29C0;
constexpr UINT16 kPciExBarRegister = 0x60;
constexpr UINT64 kPciExBarEnable = 0x1;
constexpr UINT64 kPciExBarAddressBits = 0x7FFFFFFFFFULL;  // bits 38:0

// The level a board hands over in the HOB: errors and information.
constexpr UINT32 kDebugLevelHandedOver = 0x80000046;

constexpr CHAR8 kPrefix[] = "BoardShim: ";

EFI_SYSTEM_TABLE *mSystemTable = nullptr;
SHIM_REGION mRegion = {0, 0, 0};
UINT8 mSegmentMapAtStart[kSegmentMapSettingSize];
BOARD_SHIM_PROTOCOL mReport = {};

VOID Say(CONSOLE_TEXT *Line) { ConsoleWriteLine(mSystemTable, Line); }

VOID StartLine(CONSOLE_TEXT *Line, CHAR8 *Buffer, UINTN Size) {
  ConsoleTextInit(Line, Buffer, Size);
  ConsoleTextAppend(Line, kPrefix);
}

UINT64 ReadPciExBar() {
  UINT64 Value = 0;
  for (UINT16 Word = 0; Word < 4; Word++) {
    Value |= (UINT64)PciCf8Read16(0, 0, 0, (UINT16)(kPciExBarRegister + 2 * Word)) << (16 * Word);
  }
  return Value;
}

// Segment 0's configuration window as the host bridge decodes it; FALSE
// when this is not a q35 host bridge or its window is off.
BOOLEAN FindConfigurationWindow(UINT64 *Base, UINT8 *EndBus) {
  CHAR8 Buffer[160];
  CONSOLE_TEXT Line;
  StartLine(&Line, Buffer, sizeof(Buffer));
  const UINT16 Vendor = PciCf8Read16(0, 0, 0, 0x00);
  const UINT16 Device = PciCf8Read16(0, 0, 0, 0x02);
  if (Vendor != kHostBridgeVendorIntel || Device != kHostBridgeDeviceQ35) {
    ConsoleTextAppendFormat(&Line, "host bridge 0:0.0 is %04X:%04X, not q35's: no configuration window found", Vendor,
                            Device);
    Say(&Line);
    return FALSE;
  }
  const UINT64 Bar = ReadPciExBar();
  ConsoleTextAppend(&Line, "PCIEXBAR (0:0.0 offset 0x60) ");
  ConsoleTextAppendHex(&Line, Bar, 16);
  if ((Bar & kPciExBarEnable) == 0) {
    ConsoleTextAppend(&Line, ": the window is off");
    Say(&Line);
    return FALSE;
  }
  const UINT32 SizeCode = (UINT32)(Bar >> 1) & 0x3;
  if (SizeCode == 3) {
    ConsoleTextAppend(&Line, ": reserved window size");
    Say(&Line);
    return FALSE;
  }
  const UINT64 WindowBytes = (256ULL << 20) >> SizeCode;
  *Base = Bar & kPciExBarAddressBits & ~(WindowBytes - 1);
  *EndBus = (UINT8)((WindowBytes >> 20) - 1);
  ConsoleTextAppend(&Line, ": segment 0's configuration space at ");
  ConsoleTextAppendHex(&Line, *Base, 1);
  ConsoleTextAppendFormat(&Line, ", buses 0..%u", (UINT32)*EndBus);
  Say(&Line);
  return TRUE;
}

// As a platform module stores it: eight segments, all valid, buses 0..255
// each; segment 0 at the window this machine decodes. Empty (Length 0)
// without a window.
VOID FillSegmentMap() {
  ZeroMem(mSegmentMapAtStart, sizeof(mSegmentMapAtStart));
  UINT64 Base = 0;
  UINT8 EndBus = 0;
  if (FindConfigurationWindow(&Base, &EndBus)) {
    MMCFG_TABLE Map;
    ZeroMem(&Map, sizeof(Map));
    Map.Header.Signature = MMCFG_TABLE_SIGNATURE;
    Map.Header.Length = sizeof(MMCFG_TABLE);
    Map.Header.Revision = 1;
    Map.Header.SegMax = MMCFG_TEMPLATE_SEGMENT_COUNT;
    Map.Header.ValidSegMap = (1u << MMCFG_TEMPLATE_SEGMENT_COUNT) - 1;
    for (UINT32 Segment = 0; Segment < MMCFG_TEMPLATE_SEGMENT_COUNT; Segment++) {
      Map.Segment[Segment].SegmentNumber = (UINT16)Segment;
      Map.Segment[Segment].EndBus = 0xFF;
    }
    Map.Segment[0].BaseAddress = Base;
    Map.Segment[0].EndBus = EndBus;
    CopyMem(mSegmentMapAtStart, &Map, sizeof(Map));
  }
  PcdServiceSetSegmentMap(mSegmentMapAtStart);
  mReport.SegmentMapAtStart = mSegmentMapAtStart;
  mReport.SegmentMapSize = sizeof(mSegmentMapAtStart);
}

// A hand-off table, the DebugMessageConfig HOB and the end of the list.
EFI_STATUS PublishHobList(EFI_BOOT_SERVICES *BootServices) {
  struct HOB_LIST {
    EFI_HOB_HANDOFF_INFO_TABLE Handoff;
    EFI_HOB_GUID_TYPE DebugLevel;
    UINT32 Level;
    UINT32 Pad;
    EFI_HOB_GENERIC_HEADER End;
  };
  static_assert(sizeof(HOB_LIST) == 56 + 32 + 8, "three HOBs, each a multiple of 8 bytes");
  auto *List = (HOB_LIST *)ShimRegionTake(&mRegion, sizeof(HOB_LIST));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(List, sizeof(*List));
  List->Handoff.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  List->Handoff.Header.HobLength = sizeof(List->Handoff);
  List->Handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  List->Handoff.EfiMemoryBottom = mRegion.Base;
  List->Handoff.EfiMemoryTop = mRegion.Base + mRegion.Size;
  List->Handoff.EfiFreeMemoryBottom = (UINT64)(UINTN)(List + 1);
  List->Handoff.EfiFreeMemoryTop = (UINT64)(UINTN)(List + 1);
  List->Handoff.EfiEndOfHobList = (UINT64)(UINTN)&List->End;
  List->DebugLevel.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  List->DebugLevel.Header.HobLength = sizeof(List->DebugLevel) + 8;
  List->DebugLevel.Name = gDebugMessageConfigGuid;
  List->Level = kDebugLevelHandedOver;
  List->End.HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  List->End.HobLength = sizeof(List->End);
  return BootServices->InstallConfigurationTable(&gEfiHobListGuid, List);
}

VOID SayStep(const CHAR8 *What, EFI_STATUS Status) {
  CHAR8 Buffer[160];
  CONSOLE_TEXT Line;
  StartLine(&Line, Buffer, sizeof(Buffer));
  ConsoleTextAppend(&Line, What);
  ConsoleTextAppend(&Line, ": ");
  ConsoleTextAppendStatus(&Line, Status);
  Say(&Line);
}

}  // namespace

VOID *ShimRegionTake(SHIM_REGION *Region, UINT64 Size) {
  const UINT64 Start = (Region->Used + 7) & ~7ULL;
  if (Start > Region->Size || Size > Region->Size - Start) {
    return nullptr;
  }
  Region->Used = Start + Size;
  return (VOID *)(UINTN)(Region->Base + Start);
}

extern "C" EFI_STATUS EFIAPI BoardShimEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  CHAR8 Buffer[200];
  CONSOLE_TEXT Line;

  EFI_PHYSICAL_ADDRESS Region = 0;
  EFI_STATUS Status = BootServices->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, kRegionPages, &Region);
  if (EFI_ERROR(Status)) {
    SayStep("reserving its memory", Status);
    return Status;
  }
  mRegion = {Region, kRegionPages * kPageBytes, 0};
  ZeroMem((VOID *)(UINTN)Region, (UINTN)mRegion.Size);
  StartLine(&Line, Buffer, sizeof(Buffer));
  ConsoleTextAppend(&Line, "this machine has no SMM: the lock box service runs outside it, in ");
  ConsoleTextAppendFormat(&Line, "%u reserved pages at ", (UINT32)kRegionPages);
  ConsoleTextAppendHex(&Line, Region, 1);
  ConsoleTextAppend(&Line, " that nothing protects");
  Say(&Line);

  mReport.Revision = BOARD_SHIM_PROTOCOL_REVISION;
  Status = StatusCodeConsoleInit(&mRegion, &mReport);
  if (!EFI_ERROR(Status)) {
    Status = LockBoxServiceInit(&mRegion, &mReport);
  }
  if (EFI_ERROR(Status)) {
    SayStep("laying out its memory", Status);
    return Status;
  }
  FillSegmentMap();

  // The listener first, so that whatever the next installations set off is heard.
  EFI_HANDLE Handle = nullptr;
  Status = BootServices->InstallMultipleProtocolInterfaces(&Handle, &gEfiStatusCodeRuntimeProtocolGuid,
                                                           StatusCodeConsoleProtocol(), (VOID *)nullptr);
  SayStep("status code protocol (records kept, shown by the probe)", Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = PublishHobList(BootServices);
  SayStep("HOB list (hand-off table, DebugMessageConfig level 0x80000046)", Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = BootServices->InstallMultipleProtocolInterfaces(&Handle, &gEfiPcdProtocolGuid, PcdServiceProtocol(),
                                                           &gEfiSmmCommunicationProtocolGuid, LockBoxServiceProtocol(),
                                                           &gBoardShimProtocolGuid, &mReport, (VOID *)nullptr);
  SayStep("PCD, SMM communication and board shim protocols", Status);
  return Status;
}
