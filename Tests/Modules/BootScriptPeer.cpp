// A peer driver for the S3 tests: another image of the platform that
// programs registers of its own device and records the same writes in the
// shared S3 boot script table, so the resume puts them back.
//
// It is built from the firmware's own library sources and starts as any of
// the platform's DXE drivers does: the boot services table first, then the
// boot script library, which joins the control record the first image
// created (its address is in the PCD entry) and so registers nothing. The
// volume starts it after LegacyInterrupt, which owns the record and the
// ready-to-lock notification that closes the table and saves it into the
// lock boxes. It installs nothing.
//
// Its registers are a PCR block no other image on this board touches
// (PID 0x6C), three 32-bit registers of it.
#include "Library/IoLib.h"
#include "Library/PchPcrLib.h"
#include "Library/S3BootScriptLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiDriverEntryPoint.h"
#include "ModuleIdentity.h"

// The file's name in the volume (the caller id of its status codes).
const EFI_GUID gModuleFileGuid = {0x3A7C91E4, 0x52B8, 0x4F0D, {0xA6, 0x1E, 0x8D, 0x2B, 0x47, 0xC5, 0x90, 0x13}};
const CHAR8 gModuleBaseName[] = "BootScriptPeer";

// The file the status assertion of each library constructor and destructor
// names, and below their lines (the step tables hold the lines; the step
// runner adds the file and the status assertion's text). These are the
// reported names and numbers of this module's interface, which platform
// tools key on, not this file's lines: they stay as they are whatever the
// code's layout.
const CHAR8 mLibraryStepSource[] = "Tests/Integration/BootScriptPeer/DEBUG/AutoGen";

namespace {
constexpr UINT32 kPeerAutoGenLineBootServicesTable = 399;
constexpr UINT32 kPeerAutoGenLineBootScriptInitialize = 414;
constexpr UINT32 kPeerAutoGenLineBootScriptDeinitialize = 444;

constexpr UINT8 PEER_PCR_PID = 0x6C;
constexpr UINT16 PEER_CONTROL_OFFSET = 0x0600;
constexpr UINT16 PEER_TIMING_OFFSET = 0x0604;
constexpr UINT16 PEER_ENABLE_OFFSET = 0x0610;
static_assert(PchPcrAddress(PEER_PCR_PID, PEER_CONTROL_OFFSET) == 0xFD6C0600, "control register");

// Width code of one 32-bit value per entry.
constexpr UINT32 kUint32Width = 2;

struct PEER_REGISTER_WRITE {
  UINT16 Offset;
  UINT32 Value;
};

// In the order the device wants them: the enable last.
const PEER_REGISTER_WRITE mPeerWrites[] = {
    {PEER_CONTROL_OFFSET, 0x11223344},
    {PEER_TIMING_OFFSET, 0xA5B6C7D8},
    {PEER_ENABLE_OFFSET, 0x00000001},
};
constexpr UINTN mPeerWriteCount = sizeof(mPeerWrites) / sizeof(mPeerWrites[0]);
}  // namespace

const LIBRARY_STEP mLibraryConstructors[] = {
    {UefiBootServicesTableLibConstructor, kPeerAutoGenLineBootServicesTable},
    {S3BootScriptLibInitialize, kPeerAutoGenLineBootScriptInitialize},
};
const UINTN mLibraryConstructorCount = sizeof(mLibraryConstructors) / sizeof(mLibraryConstructors[0]);

// Run when the entry fails: the boot script destructor frees only what this
// image created, which is nothing when it joined the record.
const LIBRARY_STEP mLibraryDestructors[] = {
    {S3BootScriptLibDeinitialize, kPeerAutoGenLineBootScriptDeinitialize},
};
const UINTN mLibraryDestructorCount = sizeof(mLibraryDestructors) / sizeof(mLibraryDestructors[0]);

// Programs each register and records the write for the resume. A write the
// table refuses would be lost at the next sleep: the entry fails with it.
EFI_STATUS ProcessModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < mPeerWriteCount; Index++) {
    const UINTN Address = PchPcrAddress(PEER_PCR_PID, mPeerWrites[Index].Offset);
    const UINT32 Value = mPeerWrites[Index].Value;
    MmioWrite32(Address, Value);
    EFI_STATUS Status = S3BootScriptRecordMemWrite(kUint32Width, Address, 1, &Value);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProcessModuleUnloadList(EFI_HANDLE ImageHandle) {
  // No unload routines of its own: nothing to do is success.
  return EFI_SUCCESS;
}
