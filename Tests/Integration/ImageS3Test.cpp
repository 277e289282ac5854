// The S3 boot script from boot to resume on one platform: the real image
// creates the shared record and closes the table at the DXE SMM lock, a peer
// driver records beside it, an SMM image carries the table through the SMM
// lock and the runtime notification, and the platform's sleep and resume
// replay it. Also what an attacker outside SMM can do to the table after the
// lock, and the life cycle's failures the platform can cause.
//
// The real image runs in DXE and has no SMM paths. The SMM image is the host
// build of the same library sources, linked into this binary and started
// with the SMM core answering "in SMM": the real image cannot be started a
// second time as an SMM driver (it is a boot-service driver, and the runner
// has no SMRAM to load it into), and the host build is the same code.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Resume/S3Resume.h"
#include "Guid/S3BootScriptTable.h"
#include "Harness/Peer/PeerDriver.h"
#include "Library/S3BootScriptLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Porting/ModuleStateReset.h"
#include "Protocol/SmmPhases.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr UINTN kControlToken = 0x30000;
constexpr UINTN kSmmControlToken = 0x30001;
constexpr uint64_t kPage = 4096;
constexpr const char *kDataLockBox = "AEA6B965-DCF5-4311-B4B8-0F12464494D2";
constexpr const char *kHeaderLockBox = "1810AB4A-2314-4DF6-81EB-67C6EC058591";
constexpr const char *kBootTimeLockBox = "B5AF1D7A-B8CF-4EB3-8925-A820E16B687D";
constexpr const char *kSmmControlLockBox = "627EE2DA-3BF9-439B-929F-2E0E6E9DBA62";
const Bytes kTerminator = {0xFF, 0x00, 0x03};

// A one-byte memory write entry: opcode 2, length 20, width code 0, count 1,
// the address, the value.
Bytes MemWrite8(uint64_t address, uint8_t value) {
  Bytes entry = {0x02, 0x00, 20, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) {
    entry.push_back(static_cast<uint8_t>(address >> (8 * i)));
  }
  entry.push_back(value);
  return entry;
}

Bytes Memory(uint64_t address, size_t length) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return Bytes(bytes, bytes + length);
}

BOOT_SCRIPT_TABLE_CONTROL Record(uint64_t address) {
  BOOT_SCRIPT_TABLE_CONTROL record;
  std::memcpy(&record, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), sizeof(record));
  return record;
}

uint32_t HeaderTableLength(uint64_t table) {
  uint32_t length;
  std::memcpy(&length, reinterpret_cast<const void *>(static_cast<uintptr_t>(table + 5)), sizeof(length));
  return length;
}

struct Kept {
  std::string guid;
  uint64_t length;
  uint64_t attributes;
  uint64_t saved_from;
  bool operator==(const Kept &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Kept &k) {
  return os << k.guid << " " << k.length << " bytes, attributes " << k.attributes << ", from 0x" << std::hex
            << k.saved_from << std::dec;
}

// A register write one of the drivers records.
struct Recorded {
  uint64_t address;
  uint8_t value;
};
// Three of the PIRQ routes as the peer records them: PIRQA IRQ 11, PIRQB
// IRQ 10, PIRQC IRQ 5.
const std::vector<Recorded> kThreeRoutes = {{0xFDC43100, 0x0B}, {0xFDC43101, 0x0A}, {0xFDC43102, 0x05}};

class ImageS3Test : public test::ImageTest {
 protected:
  void TearDown() override {
    test::ImageTest::TearDown();
    ResetModuleStateForTest();  // the host build's module state, for the next test
  }

  void StartImage(const emu::PlatformConfig &config = {}) {
    Boot(config);
    ASSERT_EQ(Start(Load()), EFI_SUCCESS);
  }
  uint64_t Pcd(UINTN token) { return platform_->Pcd().Value(gS3BootScriptTokenSpaceGuid, token).value_or(~0ull); }
  uint64_t SharedRecord() { return Pcd(kControlToken); }
  uint64_t SmmCopy() { return Pcd(kSmmControlToken); }

  // The SMM image: its boot services pointers from the platform's system
  // table, then the boot script library's constructor inside SMM.
  void StartSmmImage() {
    ResetModuleStateForTest();
    EFI_HANDLE handle = platform_->CreateImageHandle(nullptr, 0);
    ASSERT_EQ(UefiBootServicesTableLibConstructor(handle, platform_->SystemTable()), EFI_SUCCESS);
    platform_->Smm().SetInSmm(true);
    EXPECT_EQ(S3BootScriptLibInitialize(handle, platform_->SystemTable()), EFI_SUCCESS);
    platform_->Smm().SetInSmm(false);
  }
  EFI_STATUS RecordInSmm(const Recorded &write) {
    platform_->Smm().SetInSmm(true);
    EFI_STATUS status = S3BootScriptRecordMemWrite(EfiBootScriptWidthUint8, write.address, 1, &write.value);
    platform_->Smm().SetInSmm(false);
    return status;
  }
  EFI_STATUS InSmm(EFI_STATUS (emu::SmmCore::*install)()) {
    platform_->Smm().SetInSmm(true);
    EFI_STATUS status = (platform_->Smm().*install)();
    platform_->Smm().SetInSmm(false);
    return status;
  }

  // Each write recorded by the peer, in order.
  static void RecordByPeer(emu::PeerDriver &peer, const std::vector<Recorded> &writes) {
    for (const Recorded &write : writes) {
      ASSERT_EQ(peer.RecordWrite({write.address, EfiBootScriptWidthUint8, write.value}), EFI_SUCCESS)
          << peer.LastRefusal();
    }
  }

  // The notification is the real image's code: it runs under the guard.
  void AnnounceDxeSmmReadyToLock() {
    emu::ImageCall call = host_->Call([&] { return emu::SmmCore::InstallDxeSmmReadyToLock(platform_->Dxe()); });
    ASSERT_TRUE(call.Returned()) << call.guard.description;
    EXPECT_EQ(call.status, EFI_SUCCESS);
  }

  std::vector<Kept> LockBoxes() {
    std::vector<Kept> kept;
    for (const emu::LockBoxInfo &info : platform_->LockBoxes().LockBoxes()) {
      kept.push_back({emu::FormatGuid(info.guid), info.length, info.attributes, info.saved_from});
    }
    return kept;
  }
  Bytes LockBoxBytes(const EFI_GUID &guid, size_t offset, size_t length) {
    auto data = platform_->LockBoxes().Data(guid);
    if (!data || offset + length > data->size()) {
      return {};
    }
    return Bytes(data->begin() + offset, data->begin() + offset + length);
  }

  // Sleep and resume; the accesses the resume made.
  std::vector<emu::Access> SleepAndResume(emu::S3ResumeReport *report) {
    emu::SuspendToS3(platform_->LockBoxes(), platform_->Device());
    const size_t first = platform_->Device().Log().size();
    *report = emu::ResumeFromS3(platform_->LockBoxes(), platform_->Device());
    const auto &log = platform_->Device().Log();
    return std::vector<emu::Access>(log.begin() + static_cast<std::ptrdiff_t>(first), log.end());
  }
};

// The peer's boot-time writes: enough 20-byte entries that the 1229th no
// longer leaves room for a terminator in the 6 boot-time pages of a new
// table (13 + 1229 x 20 + 3 > 24576), to PCR registers of PID 0xB0.
std::vector<Recorded> PeerWrites() {
  std::vector<Recorded> writes;
  for (uint32_t i = 0; i < 1229; ++i) {
    writes.push_back({0xFDB00000 + i, static_cast<uint8_t>(i % 255 + 1)});
  }
  return writes;
}

TEST_F(ImageS3Test, FromBootThroughTheLocksAndTheRuntimeSaveToTheReplayOnResume) {
  // 1. The real image starts: it creates the shared record in a reserved
  // page below 4 GiB, publishes it and registers its lock notification.
  StartImage();
  const uint64_t record = SharedRecord();
  ASSERT_NE(record, 0u);
  EXPECT_LE(record + kPage - 1, 0xFFFFFFFFull);
  EXPECT_EQ(platform_->Dxe().Mem().PageTypeAt(record), EfiReservedMemoryType);
  EXPECT_EQ(Memory(record, 24), Bytes(24, 0));
  EXPECT_EQ(platform_->Dxe().Log().CountOf("RegisterProtocolNotify", gEfiDxeSmmReadyToLockProtocolGuid), 1u);
  EXPECT_EQ(Console(), test::expect::kStartupConsole);

  // The peer records beside it; the last entry moves the table to 10 pages.
  emu::PeerDriver peer(*platform_);
  const std::vector<Recorded> boot_time = PeerWrites();
  ASSERT_NO_FATAL_FAILURE(RecordByPeer(peer, boot_time));
  ASSERT_EQ(peer.Growths().size(), 1u);
  const emu::TableGrowth growth = peer.Growths()[0];
  EXPECT_EQ(growth.old_pages, 8u);
  EXPECT_EQ(growth.new_pages, 10u);
  EXPECT_EQ(growth.bytes_copied, 13u + 1228 * 20);
  EXPECT_FALSE(platform_->Dxe().Mem().PageTypeAt(growth.old_address).has_value()) << "old pages freed";
  EXPECT_FALSE(platform_->Dxe().Mem().PageTypeAt(growth.old_address + 8 * kPage - 1).has_value());
  EXPECT_EQ(platform_->Dxe().Mem().PageTypeAt(growth.new_address + 10 * kPage - 1), EfiReservedMemoryType);
  EXPECT_LE(growth.new_address + 10 * kPage - 1, 0xFFFFFFFFull);
  const uint64_t table = growth.new_address;
  BOOT_SCRIPT_TABLE_CONTROL shared = Record(record);
  EXPECT_EQ(shared.TableAddress, table);
  EXPECT_EQ(shared.PageCount, 10u);
  EXPECT_EQ(shared.UsedLength, 13u + 1229 * 20);
  // The header with TableLength 0 and every entry came along, in order.
  EXPECT_EQ(Memory(table, 9), (Bytes{0xAA, 0x00, 13, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  for (size_t i = 0; i < boot_time.size(); ++i) {
    ASSERT_EQ(Memory(table + 13 + 20 * i, 20), MemWrite8(boot_time[i].address, boot_time[i].value)) << i;
  }

  // The SMM image starts before the lock, as SMM drivers are dispatched: it
  // joins the shared record and creates the SMM copy.
  StartSmmImage();
  const uint64_t copy = SmmCopy();
  ASSERT_NE(copy, 0u);
  EXPECT_EQ(platform_->Smm().PoolSizeOf(reinterpret_cast<void *>(copy)), 24u);
  EXPECT_EQ(platform_->Smm().NotifyRegistrations(gEfiSmmReadyToLockProtocolGuid), 1u);
  EXPECT_EQ(platform_->Smm().NotifyRegistrations(gSmmExitBootServicesProtocolGuid), 1u);
  EXPECT_EQ(platform_->Smm().NotifyRegistrations(gSmmLegacyBootProtocolGuid), 1u);

  // 2. DXE SMM ready-to-lock: the real image closes the table and saves it
  // and its address, both restore-in-place.
  platform_->StatusCode().Clear();
  AnnounceDxeSmmReadyToLock();
  const uint32_t closed = 13 + 1229 * 20;
  shared = Record(record);
  EXPECT_EQ(shared.Locked, 1);
  EXPECT_EQ(shared.UsedLength, closed);
  EXPECT_EQ(Memory(table + closed, 3), kTerminator);
  EXPECT_EQ(HeaderTableLength(table), closed + 3);
  EXPECT_EQ(LockBoxes(), (std::vector<Kept>{{kDataLockBox, 10 * kPage, 1, table}, {kHeaderLockBox, 8, 1, record}}));
  EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 0, 10 * kPage), Memory(table, 10 * kPage));
  EXPECT_EQ(LockBoxBytes(gBootScriptHeaderLockBoxGuid, 0, 8), Memory(record, 8));
  EXPECT_EQ(Console(),
            "SmmLockBoxDxeLib SaveLockBox - Enter\n"
            "SmmLockBoxDxeLib SaveLockBox - Exit (Success)\n"
            "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n"
            "SmmLockBoxDxeLib SetLockBoxAttributes - Exit (Success)\n"
            "SmmLockBoxDxeLib SaveLockBox - Enter\n"
            "SmmLockBoxDxeLib SaveLockBox - Exit (Success)\n"
            "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n"
            "SmmLockBoxDxeLib SetLockBoxAttributes - Exit (Success)\n");

  // 3. SMM ready-to-lock: the SMM image fills its copy from the shared
  // record and switches to it; entries placed now go behind a terminator
  // into the reserve pages' room and into the data lock box at once.
  ASSERT_EQ(InSmm(&emu::SmmCore::InstallSmmReadyToLock), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_CONTROL expected_copy = Record(record);
  expected_copy.InsideSmm = 1;
  EXPECT_EQ(Memory(copy, 24), Memory(reinterpret_cast<uint64_t>(&expected_copy), 24));
  const std::vector<Recorded> after_lock = {{0xFDC43102, 0x05}, {0xFDC43105, 0x0A}};
  uint32_t used = closed;
  for (const Recorded &write : after_lock) {
    ASSERT_EQ(RecordInSmm(write), EFI_SUCCESS);
    const Bytes entry = MemWrite8(write.address, write.value);
    EXPECT_EQ(Memory(table + used, 20), entry);
    EXPECT_EQ(Memory(table + used + 20, 3), kTerminator);
    Bytes synced = entry;
    synced.insert(synced.end(), kTerminator.begin(), kTerminator.end());
    EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, used, 23), synced);
    used += 20;
    EXPECT_EQ(Record(copy).UsedLength, used);
    EXPECT_EQ(HeaderTableLength(table), used + 3);
  }
  EXPECT_EQ(Record(record).UsedLength, closed) << "the shared record stays as the lock left it";

  // 4. Runtime: the boot-time part and the record are saved; the saved
  // record reads RestoredOnResume 1, the one in memory 0.
  ASSERT_EQ(InSmm(&emu::SmmCore::InstallSmmExitBootServices), EFI_SUCCESS);
  const uint32_t boot_time_length = used + 3;
  EXPECT_EQ(Record(copy).BootTimeLength, boot_time_length);
  EXPECT_EQ(Record(copy).RuntimeReached, 1);
  EXPECT_EQ(LockBoxes(), (std::vector<Kept>{{kDataLockBox, 10 * kPage, 1, table},
                                            {kHeaderLockBox, 8, 1, record},
                                            {kBootTimeLockBox, boot_time_length, 0, table},
                                            {kSmmControlLockBox, 24, 1, copy}}));
  EXPECT_EQ(LockBoxBytes(gBootScriptBootTimeLockBoxGuid, 0, boot_time_length), Memory(table, boot_time_length));
  const Bytes saved_control = LockBoxBytes(gBootScriptSmmControlLockBoxGuid, 0, 24);
  ASSERT_EQ(saved_control.size(), 24u);
  EXPECT_EQ(saved_control[14], 1);  // InsideSmm
  EXPECT_EQ(saved_control[15], 1);  // RuntimeReached
  EXPECT_EQ(saved_control[20], 1);  // Locked
  EXPECT_EQ(saved_control[21], 1);  // RestoredOnResume
  EXPECT_EQ(Record(copy).RestoredOnResume, 0);
  // One more after runtime: replayed on this resume, dropped by the reset after it.
  const Recorded after_runtime = {0xFDC43106, 0x07};
  ASSERT_EQ(RecordInSmm(after_runtime), EFI_SUCCESS);

  // 5. Sleep and resume: the in-place lock boxes go back, then every entry
  // is replayed in table order.
  emu::S3ResumeReport report;
  const std::vector<emu::Access> resume = SleepAndResume(&report);
  ASSERT_TRUE(report) << report.error;
  ASSERT_EQ(report.restored.size(), 3u);
  EXPECT_EQ(emu::FormatGuid(report.restored[0].guid), kDataLockBox);
  EXPECT_EQ(emu::FormatGuid(report.restored[1].guid), kHeaderLockBox);
  EXPECT_EQ(emu::FormatGuid(report.restored[2].guid), kSmmControlLockBox);
  EXPECT_EQ(report.table_address, table);
  std::vector<Recorded> all = boot_time;
  all.insert(all.end(), after_lock.begin(), after_lock.end());
  all.push_back(after_runtime);
  std::vector<emu::Access> expected_replay;
  const char *site = emu::InternSiteName("boot-script");
  for (size_t i = 0; i < all.size(); ++i) {
    expected_replay.push_back(emu::Access::Write(all[i].address, 1, all[i].value).At({site, 13 + 20 * i}));
  }
  EXPECT_EQ(resume, expected_replay);
  for (const Recorded &write : all) {
    ASSERT_EQ(platform_->Device().PeekByte(write.address), write.value) << std::hex << write.address;
  }

  // The first placement after the resume starts over from the boot-time
  // part: restored from its lock box, the data lock box updated from 0, and
  // the entry placed over the boot-time terminator.
  EXPECT_EQ(Record(copy).RestoredOnResume, 1);
  platform_->StatusCode().Clear();
  const Recorded after_resume = {0xFDC43107, 0x0B};
  ASSERT_EQ(RecordInSmm(after_resume), EFI_SUCCESS);
  EXPECT_EQ(Console(),
            "SmmLockBoxDxeLib RestoreLockBox - Enter\n"
            "SmmLockBoxDxeLib RestoreLockBox - Exit (Success)\n"
            "SmmLockBoxDxeLib UpdateLockBox - Enter\n"
            "SmmLockBoxDxeLib UpdateLockBox - Exit (Success)\n"
            "SmmLockBoxDxeLib UpdateLockBox - Enter\n"
            "SmmLockBoxDxeLib UpdateLockBox - Exit (Success)\n");
  EXPECT_EQ(Record(copy).RestoredOnResume, 0);
  EXPECT_EQ(Record(copy).UsedLength, boot_time_length - 3 + 20);
  EXPECT_EQ(Memory(table + boot_time_length - 3, 20), MemWrite8(after_resume.address, after_resume.value));
  EXPECT_EQ(Memory(table + boot_time_length + 17, 3), kTerminator);
  // The data lock box holds the same entries. Its header's TableLength is
  // the first close's: the runtime save put the lock box copy back over the
  // table before it took the boot-time part, and entry updates never cover
  // the header.
  EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 9, boot_time_length + 11),
            Memory(table + 9, boot_time_length + 11));
  const uint32_t first_close = closed + 3;
  EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 5, 4),
            (Bytes{static_cast<uint8_t>(first_close), static_cast<uint8_t>(first_close >> 8), 0x00, 0x00}));
  EXPECT_EQ(HeaderTableLength(table), boot_time_length + 20);
}

TEST_F(ImageS3Test, WritesIntoTheTableOutsideSmmAfterTheLockAreNotReplayed) {
  StartImage();
  emu::PeerDriver peer(*platform_);
  ASSERT_NO_FATAL_FAILURE(RecordByPeer(peer, kThreeRoutes));
  AnnounceDxeSmmReadyToLock();
  const uint64_t table = Record(SharedRecord()).TableAddress;
  const Bytes saved = Memory(table, 10 * 20);

  // The attacker changes the second entry's value and appends an entry of
  // its own with a terminator behind it, over the real one.
  auto *bytes = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(table));
  bytes[13 + 20 + 19] = 0xEE;
  Bytes forged = MemWrite8(0xFDC43105, 0xE5);
  forged.insert(forged.end(), kTerminator.begin(), kTerminator.end());
  std::memcpy(bytes + 13 + 3 * 20, forged.data(), forged.size());
  ASSERT_NE(Memory(table, 10 * 20), saved);

  emu::S3ResumeReport report;
  const std::vector<emu::Access> resume = SleepAndResume(&report);
  ASSERT_TRUE(report) << report.error;
  EXPECT_EQ(Memory(table, 10 * 20), saved) << "the lock box copy went back first";
  const char *site = emu::InternSiteName("boot-script");
  EXPECT_EQ(resume, (std::vector<emu::Access>{emu::Access::Write(0xFDC43100, 1, 0x0B).At({site, 13}),
                                              emu::Access::Write(0xFDC43101, 1, 0x0A).At({site, 33}),
                                              emu::Access::Write(0xFDC43102, 1, 0x05).At({site, 53})}));
  EXPECT_EQ(platform_->Device().PeekByte(0xFDC43101), 0x0A);
  EXPECT_EQ(platform_->Device().PeekByte(0xFDC43105), 0x80) << "PIRQF as the board left it";
  for (const emu::Access &access : platform_->Device().Log()) {
    EXPECT_FALSE(access.kind == emu::AccessKind::Write && (access.value == 0xEE || access.value == 0xE5)) << access;
  }
}

// Between the real image's DXE lock and the SMM lock, code outside SMM
// points the shared record at the header lock box's copy inside SMRAM,
// marks it unlocked and sets its lengths and page count anywhere. The SMM
// image takes what it needs from the lock boxes: nothing is written into
// SMRAM, the next entry goes behind the last one in the real table, and the
// resume replays the real table with it.
TEST_F(ImageS3Test, SharedRecordRewrittenBetweenTheLocksDoesNotSteerTheSmmCopy) {
  StartImage();
  emu::PeerDriver peer(*platform_);
  ASSERT_NO_FATAL_FAILURE(RecordByPeer(peer, kThreeRoutes));
  StartSmmImage();
  AnnounceDxeSmmReadyToLock();
  const uint64_t record = SharedRecord();
  const uint64_t table = Record(record).TableAddress;
  const Bytes saved_address = LockBoxBytes(gBootScriptHeaderLockBoxGuid, 0, 8);
  ASSERT_EQ(saved_address, Memory(record, 8));
  auto header_box = platform_->LockBoxes().Data(gBootScriptHeaderLockBoxGuid);
  ASSERT_TRUE(header_box.has_value());
  BOOT_SCRIPT_TABLE_CONTROL forged = Record(record);
  forged.TableAddress = reinterpret_cast<uint64_t>(header_box->data());
  forged.UsedLength = 0;
  forged.PageCount = 0xFFFF;
  forged.Locked = 0;
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(record)), &forged, sizeof(forged));

  platform_->StatusCode().Clear();
  ASSERT_EQ(InSmm(&emu::SmmCore::InstallSmmReadyToLock), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_CONTROL expected_copy;
  std::memset(&expected_copy, 0, sizeof(expected_copy));
  expected_copy.TableAddress = table;
  expected_copy.UsedLength = 13 + 3 * 20;
  expected_copy.PageCount = 8;
  expected_copy.InsideSmm = 1;
  expected_copy.Locked = 1;
  EXPECT_EQ(Memory(SmmCopy(), 24), Memory(reinterpret_cast<uint64_t>(&expected_copy), 24));
  EXPECT_EQ(Console(),
            "SmmLockBoxDxeLib RestoreLockBox - Enter\n"
            "SmmLockBoxDxeLib RestoreLockBox - Exit (Success)\n"
            "SmmLockBoxDxeLib RestoreLockBox - Enter\n"
            "SmmLockBoxDxeLib RestoreLockBox - Exit (Buffer Too Small)\n"
            "SmmLockBoxDxeLib RestoreLockBox - Enter\n"
            "SmmLockBoxDxeLib RestoreLockBox - Exit (Success)\n");
  const Recorded after_lock = {0xFDC43105, 0x0A};
  ASSERT_EQ(RecordInSmm(after_lock), EFI_SUCCESS);
  EXPECT_EQ(Memory(table + 73, 20), MemWrite8(after_lock.address, after_lock.value));
  EXPECT_EQ(Memory(table + 93, 3), kTerminator);
  EXPECT_EQ(LockBoxBytes(gBootScriptHeaderLockBoxGuid, 0, 8), saved_address);

  emu::S3ResumeReport report;
  const std::vector<emu::Access> resume = SleepAndResume(&report);
  ASSERT_TRUE(report) << report.error;
  EXPECT_EQ(report.table_address, table);
  const char *site = emu::InternSiteName("boot-script");
  EXPECT_EQ(resume, (std::vector<emu::Access>{emu::Access::Write(0xFDC43100, 1, 0x0B).At({site, 13}),
                                              emu::Access::Write(0xFDC43101, 1, 0x0A).At({site, 33}),
                                              emu::Access::Write(0xFDC43102, 1, 0x05).At({site, 53}),
                                              emu::Access::Write(0xFDC43105, 1, 0x0A).At({site, 73})}));
}

// The real image's lock notification could not be created, so its DXE lock
// closes nothing. The SMM image's SMM lock closes and saves the real image's
// table instead, and the resume replays it.
TEST_F(ImageS3Test, SmmLockClosesTheRealImagesTableWhenItsDxeLockNeverRan) {
  Boot();
  emu::HostedImage &image = Load();
  platform_->Dxe().Faults().FailNthCall("CreateEvent", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Start(image), EFI_SUCCESS);
  EXPECT_NE(Console().find(test::expect::AssertLine(test::expect::site::kLockEvent)), std::string::npos);
  emu::PeerDriver peer(*platform_);
  ASSERT_EQ(peer.RecordWrite({0xFDC43100, EfiBootScriptWidthUint8, 0x0B}), EFI_SUCCESS);
  StartSmmImage();
  AnnounceDxeSmmReadyToLock();
  const uint64_t record = SharedRecord();
  EXPECT_EQ(Record(record).Locked, 0);
  EXPECT_TRUE(LockBoxes().empty());

  ASSERT_EQ(InSmm(&emu::SmmCore::InstallSmmReadyToLock), EFI_SUCCESS);
  const uint64_t table = Record(record).TableAddress;
  EXPECT_EQ(Record(record).Locked, 1);
  EXPECT_EQ(Memory(table + 33, 3), kTerminator);
  EXPECT_EQ(HeaderTableLength(table), 36u);
  EXPECT_EQ(LockBoxes(), (std::vector<Kept>{{kDataLockBox, 8 * kPage, 1, table}, {kHeaderLockBox, 8, 1, record}}));
  EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 0, 36), Memory(table, 36));
  EXPECT_EQ(Record(SmmCopy()).TableAddress, table);
  EXPECT_EQ(Record(SmmCopy()).UsedLength, 33u);

  emu::S3ResumeReport report;
  const std::vector<emu::Access> resume = SleepAndResume(&report);
  ASSERT_TRUE(report) << report.error;
  const char *site = emu::InternSiteName("boot-script");
  EXPECT_EQ(resume, (std::vector<emu::Access>{emu::Access::Write(0xFDC43100, 1, 0x0B).At({site, 13})}));
}

// What the platform can take away from the life cycle: the image starts and
// takes the lock all the same, and says what failed.
TEST_F(ImageS3Test, LifeCycleFailuresAreReportedAndStartUpAndTheLockGoOn) {
  struct Case {
    const char *name;
    emu::PlatformConfig config;
    std::function<void(emu::Platform &)> arrange;
    const char *console;  // start-up, a peer's recording, and the lock
    bool record_exists;
  };
  const std::string startup = test::expect::kStartupConsole;
  const Case cases[] = {
      {"no SMM communication protocol",
       {.smm_communication = false},
       nullptr,
       "SmmLockBoxDxeLib SaveLockBox - Enter\n"
       "\nASSERT_EFI_ERROR (Status = Not started)\n"
       "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(420): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n"
       "\nASSERT_EFI_ERROR (Status = Not started)\n"
       "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(422): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SaveLockBox - Enter\n"
       "\nASSERT_EFI_ERROR (Status = Not started)\n"
       "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(424): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n"
       "\nASSERT_EFI_ERROR (Status = Not started)\n"
       "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(426): !EFI_ERROR (Status)\n",
       true},
      {"the SMM handler never answers",
       {},
       [](emu::Platform &p) { p.Communication().SetFault(emu::CommunicateFault{EFI_DEVICE_ERROR}); },
       "SmmLockBoxDxeLib SaveLockBox - Enter\n"
       "\nASSERT_EFI_ERROR (Status = Device Error)\n"
       "ASSERT [LegacyInterrupt] Library/SmmLockBoxLib/SmmLockBoxDxeLib(118): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SaveLockBox - Exit (FFFFFFFFFFFFFFFF)\n"
       "\nASSERT_EFI_ERROR (Status = FFFFFFFFFFFFFFFF)\n"
       "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(420): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n"
       "\nASSERT_EFI_ERROR (Status = Device Error)\n"
       "ASSERT [LegacyInterrupt] Library/SmmLockBoxLib/SmmLockBoxDxeLib(180): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SetLockBoxAttributes - Exit (FFFFFFFFFFFFFFFF)\n"
       "\nASSERT_EFI_ERROR (Status = FFFFFFFFFFFFFFFF)\n"
       "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(422): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SaveLockBox - Enter\n"
       "\nASSERT_EFI_ERROR (Status = Device Error)\n"
       "ASSERT [LegacyInterrupt] Library/SmmLockBoxLib/SmmLockBoxDxeLib(118): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SaveLockBox - Exit (FFFFFFFFFFFFFFFF)\n"
       "\nASSERT_EFI_ERROR (Status = FFFFFFFFFFFFFFFF)\n"
       "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(424): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n"
       "\nASSERT_EFI_ERROR (Status = Device Error)\n"
       "ASSERT [LegacyInterrupt] Library/SmmLockBoxLib/SmmLockBoxDxeLib(180): !EFI_ERROR (Status)\n"
       "SmmLockBoxDxeLib SetLockBoxAttributes - Exit (FFFFFFFFFFFFFFFF)\n"
       "\nASSERT_EFI_ERROR (Status = FFFFFFFFFFFFFFFF)\n"
       "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(426): !EFI_ERROR (Status)\n",
       true},
      {"no page for the shared record",
       {},
       [](emu::Platform &p) { p.Dxe().Faults().FailNthCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
       "",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot(c.config);
    emu::HostedImage &image = Load();
    if (c.arrange) {
      c.arrange(*platform_);
    }
    ASSERT_EQ(Start(image), EFI_SUCCESS);
    EXPECT_EQ(LegacyInterruptProtocols(*platform_).size(), 1u);
    emu::PeerDriver peer(*platform_);
    const EFI_STATUS recorded = peer.RecordWrite({0xFDC43100, EfiBootScriptWidthUint8, 0x0B});
    AnnounceDxeSmmReadyToLock();
    EXPECT_TRUE(LockBoxes().empty());
    if (c.record_exists) {
      EXPECT_EQ(recorded, EFI_SUCCESS);
      EXPECT_EQ(Console(), startup + c.console);
      const BOOT_SCRIPT_TABLE_CONTROL record = Record(SharedRecord());
      EXPECT_EQ(record.Locked, 1);
      EXPECT_EQ(Memory(record.TableAddress + 33, 3), kTerminator);
    } else {
      // Reported where it failed; no record is published, so nobody records
      // and the lock has nothing to close or save.
      EXPECT_EQ(Console(),
                "\nASSERT_EFI_ERROR (Status = Out of Resources)\n"
                "ASSERT [LegacyInterrupt] Library/PiDxeS3BootScriptLib/BootScriptSave(300): !EFI_ERROR (Status)\n" +
                    startup);
      EXPECT_EQ(SharedRecord(), 0u);
      EXPECT_EQ(recorded, EFI_NOT_STARTED);
      EXPECT_EQ(peer.LastRefusal(), "no control record: the setting of token 0x30000 is 0");
      EXPECT_EQ(platform_->Communication().Calls(), 0u);
    }
  }
}

}  // namespace
