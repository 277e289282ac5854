// The boot script tests' fixture: the default platform with the library
// started by the image's constructors, and readers of the table and the lock
// boxes. Values the tests expect are written out in them.
#pragma once

#include <cstring>
#include <vector>

#include "Guid/S3BootScriptTable.h"
#include "Library/PiDxeS3BootScriptLib/BootScriptInternal.h"
#include "Library/S3BootScriptLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace test {

inline constexpr char kBootScriptSave[] = "Library/PiDxeS3BootScriptLib/BootScriptSave";
// The lock box client the library saves and restores through.
inline constexpr char kLockBoxClient[] = "Library/SmmLockBoxLib/SmmLockBoxDxeLib";
// Each setting holds an address, or 0 while nothing is published: the shared record under this
// token, the SMM copy under the next.
inline constexpr UINTN kControlToken = 0x30000;
inline constexpr UINTN kSmmControlToken = 0x30001;

class BootScriptTest : public FirmwareTest {
 protected:
  BOOT_SCRIPT_TABLE_CONTROL &Control() { return *mS3BootScriptTablePtr; }
  // TableAddress stays 0 until the first entry is recorded, so the two readers below need an entry
  // in the table first.
  uint8_t *Table() { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Control().TableAddress)); }
  std::vector<uint8_t> TableBytes(size_t offset, size_t length) {
    return std::vector<uint8_t>(Table() + offset, Table() + offset + length);
  }
  uint32_t HeaderTableLength() {
    uint32_t length;
    // Copied bytewise because offset 5 is not aligned for a 32-bit load.
    std::memcpy(&length, Table() + 5, sizeof(length));
    return length;
  }
  EFI_STATUS RecordU32(uint64_t address, uint32_t value) {
    return S3BootScriptRecordMemWrite(EfiBootScriptWidthUint32, address, 1, &value);
  }
  // An absent setting reads as all ones, so it can't pass for a cleared one, which is 0.
  uint64_t PcdValue(UINTN token) { return P().Pcd().Value(gS3BootScriptTokenSpaceGuid, token).value_or(~0ull); }

  emu::SmmCore &Smm() { return P().Smm(); }
  // Another image of the same library, in DXE or in SMM: its own module
  // variables, kept in `image` for Use.
  void StartImage(S3_BOOT_SCRIPT_LIB_INSTANCE *image, bool in_smm) {
    S3BootScriptLibResetForTest();
    Smm().SetInSmm(in_smm);
    EXPECT_EQ(S3BootScriptLibInitialize(image_handle_, P().SystemTable()), EFI_SUCCESS);
    S3BootScriptLibSaveInstanceForTest(image);
  }
  void Use(const S3_BOOT_SCRIPT_LIB_INSTANCE &image) { S3BootScriptLibRestoreInstanceForTest(&image); }

  const emu::LockBoxInfo *LockBox(const EFI_GUID &guid) {
    // The result outlives the loop because it is static; the next successful lookup overwrites it,
    // so finish with one pointer before asking for another.
    static emu::LockBoxInfo found;
    for (const emu::LockBoxInfo &info : P().LockBoxes().LockBoxes()) {
      if (std::memcmp(&info.guid, &guid, sizeof(guid)) == 0) {
        found = info;
        return &found;
      }
    }
    return nullptr;
  }
  std::vector<uint8_t> LockBoxBytes(const EFI_GUID &guid, size_t offset, size_t length) {
    auto data = P().LockBoxes().Data(guid);
    if (!data || offset + length > data->size()) {
      return {};
    }
    return std::vector<uint8_t>(data->begin() + offset, data->begin() + offset + length);
  }
};

}  // namespace test
