// Code outside SMM (or a device) forges what sits in ordinary memory - the
// shared record, the table, the setting - or a lock box's answer, and SMM
// runs its phases over it: the fallback close at the SMM lock, recording
// from an SMM image before its own SMM lock, the room checks, and the copy
// of a new entry into the data lock box. SMM must write nothing into SMRAM
// nor past the table's pages, save no SMRAM address, and report each
// refusal. Only the library's public interface is used here.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Smm/SmmCore.h"
#include "Guid/SmmLockBox.h"
#include "Porting/ModuleStateReset.h"
#include "Tests/Library/PiDxeS3BootScriptLib/BootScriptFixture.h"

namespace {

using test::Assertion;
using test::kBootScriptSave;
using test::kControlToken;

constexpr uint64_t kPage = 4096;
constexpr uint32_t kSave = 1, kUpdate = 2, kRestore = 3;
const Assertion kRangeRefused = {kBootScriptSave, 445, "((BOOLEAN)(0==1))"};
const Assertion kNoSavedAddress = {kBootScriptSave, 436, "!EFI_ERROR (Status)"};
const Assertion kTableCompromised = {kBootScriptSave, 440, "!EFI_ERROR (Status)"};
constexpr char kFallbackMessage[] = "S3BootScript: no lock box holds the table: SMM saves it from ordinary memory\n";

class BootScriptSmmAttackTest : public test::BootScriptTest {
 protected:
  // The first DXE image with one entry, an SMM image beside it, and the DXE
  // lock announced, back in SMM. With `lock` false the DXE image's lock
  // notification could not be created, so the announcement closes nothing.
  void StartUpToTheDxeLock(bool lock = true) {
    if (!lock) {
      Dxe().Faults().FailNthCall("CreateEvent", 1, EFI_OUT_OF_RESOURCES);
    }
    RunConstructors();
    S3BootScriptLibSaveInstanceForTest(&dxe_);
    ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
    StartImage(&smm_, true);
    Smm().SetInSmm(false);
    Use(dxe_);
    ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
    Smm().SetInSmm(true);
  }
  // Every lock box message goes through `hook` first (the body from the
  // parameter head: Command at 0, ReturnStatus at 8, the GUID at 16); when it
  // answers true the platform's handler never sees the message.
  void HookLockBoxes(std::function<bool(uint8_t *body)> hook) {
    P().Communication().Register(gLockBoxCommunicationGuid, [this, hook](void *body, uint64_t size) {
      if (hook(static_cast<uint8_t *>(body))) {
        return EFI_SUCCESS;
      }
      return P().LockBoxes().Handle(body, size);
    });
  }
  static bool Is(const uint8_t *body, uint32_t command, const EFI_GUID &guid) {
    uint32_t actual;
    std::memcpy(&actual, body, 4);
    return actual == command && std::memcmp(body + 16, &guid, sizeof(guid)) == 0;
  }
  static bool Refuse(uint8_t *body) {
    const EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    std::memcpy(body + 8, &status, 8);
    return true;
  }
  static std::vector<uint8_t> Bytes(uint64_t address, size_t length) {
    const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
    return std::vector<uint8_t>(p, p + length);
  }
  size_t Count(const Assertion &wanted) {
    size_t n = 0;
    for (const Assertion &a : Assertions()) {
      n += a == wanted;
    }
    return n;
  }
  bool SaidAtErrorLevel(const char *format) {
    for (const test::DebugMessage &m : DebugMessages()) {
      if (m.format == format && m.level == 0x80000000) {
        return true;
      }
    }
    return false;
  }
  // SMRAM the forgeries point at: the lock box range, where the data box's
  // copy of the table is the first thing kept.
  uint64_t SmramTarget() { return P().SmramRange().Base(); }
  BOOT_SCRIPT_TABLE_CONTROL &Shared() { return *dxe_.TablePtr; }
  bool CopyHasNoTable() {
    return smm_.SmmCopyPtr->TableAddress == 0 && smm_.SmmCopyPtr->UsedLength == 0 && smm_.SmmCopyPtr->PageCount == 0;
  }

  S3_BOOT_SCRIPT_LIB_INSTANCE dxe_{}, smm_{};
};

// The fallback close at the SMM lock runs only when neither lock box holds
// anything, and then only through the range check; it says at the error
// level that it saves the table from ordinary memory.
TEST_F(BootScriptSmmAttackTest, SmmLockClosesTheSharedTableOnlyWhenBothBoxesAreEmptyAndOnlyOutsideSmram) {
  struct Case {
    const char *name;
    std::function<bool(uint8_t *)> dxe_lock_answers;  // how the DXE lock's saves are answered
    bool dxe_lock_runs;
    bool forge_into_smram;  // then: Locked 0, TableAddress in SMRAM, UsedLength 0x100
    bool saved;             // the SMM lock saved the table and the copy has it
  };
  const Case cases[] = {
      {"the DXE lock's header save refused, the record forged into SMRAM",
       [](uint8_t *body) { return Is(body, kSave, gBootScriptHeaderLockBoxGuid) && Refuse(body); }, true, true, false},
      {"the DXE lock never ran, the record forged into SMRAM", nullptr, false, true, false},
      {"both of the DXE lock's saves refused",
       [](uint8_t *body) {
         return Is(body, kSave, gBootScriptDataLockBoxGuid) || Is(body, kSave, gBootScriptHeaderLockBoxGuid)
                    ? Refuse(body)
                    : false;
       },
       true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    if (c.dxe_lock_answers) {
      HookLockBoxes(c.dxe_lock_answers);
    }
    ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock(c.dxe_lock_runs));
    HookLockBoxes([](uint8_t *) { return false; });
    const uint64_t table = Shared().TableAddress;
    const std::vector<uint8_t> smram = Bytes(SmramTarget(), 0x200);
    if (c.forge_into_smram) {
      Shared().Locked = 0;
      Shared().TableAddress = SmramTarget();
      Shared().UsedLength = 0x100;
    }
    StatusCode().Clear();

    Use(smm_);
    ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
    if (c.forge_into_smram) {  // (otherwise the handler keeps the saved table there)
      EXPECT_EQ(Bytes(SmramTarget(), 0x200), smram) << "SMM wrote into SMRAM";
    }
    const std::optional<std::span<const uint8_t>> header = P().LockBoxes().Data(gBootScriptHeaderLockBoxGuid);
    if (c.saved) {
      ASSERT_TRUE(header.has_value());
      uint64_t saved = 0;
      std::memcpy(&saved, header->data(), 8);
      EXPECT_EQ(saved, table);
      EXPECT_TRUE(SaidAtErrorLevel(kFallbackMessage));
      EXPECT_EQ(smm_.SmmCopyPtr->TableAddress, table);
      EXPECT_EQ(smm_.SmmCopyPtr->UsedLength, 36u);
      EXPECT_EQ(Bytes(table + 36, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
    } else {
      EXPECT_FALSE(header.has_value()) << "an address was saved into the header box";
      EXPECT_FALSE(SaidAtErrorLevel(kFallbackMessage));
      EXPECT_TRUE(CopyHasNoTable());
      EXPECT_EQ(Count(kNoSavedAddress), 1u);
      StatusCode().Clear();
      EXPECT_EQ(RecordU32(0x2000, 2), EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(Bytes(SmramTarget(), 0x200), smram);
    }
    // The table the DXE lock saw was never replaced by what the record says.
    EXPECT_EQ(Count(kRangeRefused), 0u);
  }
}

// With both boxes empty, the fallback close itself refuses a record whose
// table lies in SMRAM, or whose terminator would land past its pages, and
// writes and saves nothing.
TEST_F(BootScriptSmmAttackTest, FallbackCloseRefusesATableInSmramOrATerminatorPastThePages) {
  struct Case {
    const char *name;
    std::function<void(BOOT_SCRIPT_TABLE_CONTROL &, uint64_t smram)> forge;
  };
  const Case cases[] = {
      {"table in SMRAM", [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t smram) { r.TableAddress = smram; }},
      {"table ending in SMRAM",
       [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t smram) { r.TableAddress = 0x7F000000 - 4 * kPage; }},
      {"terminator past the pages", [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t) { r.UsedLength = 8 * kPage - 2; }},
      {"used length near 2^32", [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t) { r.UsedLength = 0xFFFFFFFE; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock(false));
    const uint64_t table = Shared().TableAddress;
    const std::vector<uint8_t> before = Bytes(table, 8 * kPage);
    const std::vector<uint8_t> smram = Bytes(SmramTarget(), 0x200);
    c.forge(Shared(), SmramTarget());
    StatusCode().Clear();

    Use(smm_);
    ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
    EXPECT_EQ(Bytes(table, 8 * kPage), before);
    EXPECT_EQ(Bytes(SmramTarget(), 0x200), smram);
    EXPECT_TRUE(P().LockBoxes().LockBoxes().empty());
    EXPECT_EQ(Count(kRangeRefused), 1u);
    EXPECT_TRUE(CopyHasNoTable());
  }
}

// An SMM image records before its own SMM lock, through the shared record:
// its flags are tested in the usual order, and the table it points at (or
// the record itself, from the setting) is checked before SMM writes.
TEST_F(BootScriptSmmAttackTest, RecordingFromSmmBeforeItsLockWritesNothingWhereTheSharedRecordPoints) {
  struct Case {
    const char *name;
    bool dxe_lock;
    std::function<void(BOOT_SCRIPT_TABLE_CONTROL &, uint64_t smram)> forge;
    size_t refusals;
    bool fatal_message;
  };
  const Case cases[] = {
      {"after the DXE lock: InsideSmm set, table in SMRAM", true,
       [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t smram) {
         r.InsideSmm = 1;
         r.TableAddress = smram;
       },
       1, false},
      {"DXE lock not taken: table in SMRAM", false,
       [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t smram) { r.TableAddress = smram; }, 1, false},
      {"after the DXE lock: table in SMRAM, InsideSmm clear", true,
       [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t smram) { r.TableAddress = smram; }, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock(c.dxe_lock));
    const std::vector<uint8_t> smram = Bytes(SmramTarget(), 0x400);
    c.forge(Shared(), SmramTarget());
    const BOOT_SCRIPT_TABLE_CONTROL forged = Shared();
    StatusCode().Clear();

    Use(smm_);
    EXPECT_EQ(RecordU32(0x2000, 2), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Bytes(SmramTarget(), 0x400), smram) << "SMM wrote into SMRAM";
    EXPECT_EQ(std::memcmp(&Shared(), &forged, sizeof(forged)), 0);
    EXPECT_EQ(Count(kRangeRefused), c.refusals);
    EXPECT_EQ(SaidAtErrorLevel("FATAL ERROR: Set boot script outside SMM after SmmReadyToLock!!!\n"), c.fatal_message);
  }

  // The setting itself names a record in SMRAM.
  StartPlatform();
  ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock(false));
  const std::vector<uint8_t> smram = Bytes(SmramTarget(), 0x400);
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(SmramTarget())), &Shared(), 24);
  const std::vector<uint8_t> record_in_smram = Bytes(SmramTarget(), 0x400);
  ASSERT_EQ(P().Pcd().Protocol()->Set64(&gS3BootScriptTokenSpaceGuid, kControlToken, SmramTarget()), EFI_SUCCESS);
  S3_BOOT_SCRIPT_LIB_INSTANCE late{};
  StartImage(&late, true);
  StatusCode().Clear();
  EXPECT_EQ(RecordU32(0x2000, 2), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bytes(SmramTarget(), 0x400), record_in_smram);
  EXPECT_EQ(Count(kRangeRefused), 1u);
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(SmramTarget())), smram.data(), 24);
}

// The room checks wrap nowhere: a forged UsedLength near 2^32 or a PageCount
// below the reserve at boot time, and after a resume a BootTimeLength the
// table cannot hold, place nothing and write nothing outside the pages.
TEST_F(BootScriptSmmAttackTest, ForgedLengthsAndPageCountsPlaceNothingOutsideThePages) {
  struct Case {
    const char *name;
    uint32_t used;
    uint16_t pages;
  };
  const Case boot_time[] = {
      {"UsedLength near 2^32", 0xFFFFFFF0, 8},
      {"UsedLength just below 2^32 - 23", 0xFFFFFFE0, 8},
      {"PageCount below the reserve", 2 * kPage, 1},
      {"PageCount 0", 13, 0},
  };
  for (const Case &c : boot_time) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    RunConstructors();
    ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
    const uint64_t table = Control().TableAddress;
    const std::vector<uint8_t> before = Bytes(table, 8 * kPage);
    Control().UsedLength = c.used;
    Control().PageCount = c.pages;
    const size_t pages_held = Dxe().Mem().PageRanges().size();
    EXPECT_EQ(RecordU32(0x2000, 2), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Bytes(table, 8 * kPage), before);
    EXPECT_EQ(Control().TableAddress, table);
    EXPECT_EQ(Control().UsedLength, c.used);
    EXPECT_EQ(Dxe().Mem().PageRanges().size(), pages_held) << "pages allocated for a table that cannot hold it";
  }

  // After a resume: the SMM copy's BootTimeLength below the header and its
  // terminator, or past the pages with a boot-time box that long.
  const uint32_t after_resume[] = {2, 9 * kPage};
  for (uint32_t boot_time_length : after_resume) {
    SCOPED_TRACE(boot_time_length);
    StartPlatform();
    ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock());
    Use(smm_);
    ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
    ASSERT_EQ(Smm().InstallSmmExitBootServices(), EFI_SUCCESS);
    ASSERT_TRUE(P().LockBoxes().Replace(gBootScriptBootTimeLockBoxGuid,
                                        std::vector<uint8_t>(boot_time_length < 16 ? 39 : boot_time_length, 0xEE)));
    const uint64_t table = Control().TableAddress;
    const std::vector<uint8_t> behind = Bytes(table + 8 * kPage, kPage);  // the shared record's page
    const std::vector<uint8_t> before = Bytes(table, 8 * kPage);
    Control().BootTimeLength = boot_time_length;
    Control().RestoredOnResume = 1;
    StatusCode().Clear();
    EXPECT_EQ(RecordU32(0x3000, 3), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Bytes(table, 8 * kPage), before);
    EXPECT_EQ(Bytes(table + 8 * kPage, kPage), behind);
    EXPECT_EQ(Count(kRangeRefused), 1u);
  }

  // After the lock, a record with no table (address 0) but pages: no place,
  // not an entry UsedLength bytes from address 0.
  StartPlatform();
  ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock());
  Use(smm_);
  ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
  Control().TableAddress = 0;
  EXPECT_EQ(Control().PageCount, 8u);
  const uint32_t used = Control().UsedLength;
  EXPECT_EQ(RecordU32(0x3000, 3), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Control().UsedLength, used) << "no entry placed";
}

// A device rewrites the entry in the table while SMM copies it into the data
// lock box: the box gets the entry SMM wrote, read once into SMRAM.
TEST_F(BootScriptSmmAttackTest, NewEntryGoesIntoTheDataBoxAsSmmWroteIt) {
  ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock());
  Use(smm_);
  ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
  const uint64_t table = Control().TableAddress;
  HookLockBoxes([table](uint8_t *body) {
    if (Is(body, kUpdate, gBootScriptDataLockBoxGuid)) {
      std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(table + 36)), 0xEE, 26);  // the device's write
    }
    return false;
  });
  ASSERT_EQ(RecordU32(0x2000, 0x11223344), EFI_SUCCESS);
  const std::vector<uint8_t> entry = {0x02, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x20,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0xFF, 0x00, 0x03};
  EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 36, 26), entry);
  EXPECT_TRUE(Assertions().empty());
}

// What the data box answers at the SMM lock: a closed table of whole pages
// whose TableLength holds a header and a terminator and fits the box, or
// the copy has no table.
TEST_F(BootScriptSmmAttackTest, DataBoxWithTableLengthOutOfBoundsLeavesTheCopyWithoutATable) {
  struct Case {
    const char *name;
    uint32_t table_length;
    std::optional<uint64_t> answered_length;  // what the probe answers instead of the kept length
  };
  const Case cases[] = {
      {"TableLength 3", 3, std::nullopt},
      {"TableLength 15", 15, std::nullopt},
      {"TableLength past the box", 8 * kPage + 1, std::nullopt},
      {"0x10000 pages", 39, 0x10000 * kPage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock());
    std::vector<uint8_t> kept(LockBoxBytes(gBootScriptDataLockBoxGuid, 0, 8 * kPage));
    std::memcpy(kept.data() + 5, &c.table_length, 4);
    ASSERT_TRUE(P().LockBoxes().Replace(gBootScriptDataLockBoxGuid, kept));
    if (c.answered_length) {
      const uint64_t length = *c.answered_length;
      HookLockBoxes([length](uint8_t *body) {
        if (!Is(body, kRestore, gBootScriptDataLockBoxGuid)) {
          return false;
        }
        const EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
        std::memcpy(body + 8, &status, 8);
        std::memcpy(body + 40, &length, 8);
        return true;
      });
    }
    StatusCode().Clear();
    Use(smm_);
    ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
    EXPECT_EQ(Assertions(), std::vector<Assertion>{kTableCompromised});
    EXPECT_TRUE(CopyHasNoTable());
    EXPECT_EQ(RecordU32(0x2000, 2), EFI_OUT_OF_RESOURCES);
  }
}

}  // namespace
