// libFuzzer target: the SMM half of the boot script library, run as SMM
// images of the host build beside a DXE image of the same sources, on one
// platform reset for every input. The input is everything code outside SMM
// decides: the shared control record, the table's bytes, the setting that
// points SMM images at the record, and how the lock box service answers.
//
// Input: steps of 5 bytes each (at most 48): an opcode byte (taken modulo
// the number of operations) and its operands a, b (one byte each) and c
// (16 bits, little-endian).
//   0 dxe-record        the DXE image records a one-byte write (value a)
//   1 smm-record        the last SMM image started records one, inside SMM
//   2 dxe-lock          the DXE SMM ready-to-lock protocol installed in DXE
//   3 smm-lock          the SMM ready-to-lock protocol installed in SMM
//   4 smm-exit-boot     the SMM exit boot services protocol
//   5 smm-legacy-boot   the SMM legacy boot protocol
//   6 sleep-resume      S3 suspend and resume: the restore-in-place lock
//                       boxes written back, the saved table replayed
//   7 smm-image         one more SMM image starts (at most 3)
//   8 forge-record      a field of the shared record (a modulo 8:
//                       TableAddress, UsedLength, PageCount, InsideSmm,
//                       RuntimeReached, BootTimeLength, Locked,
//                       RestoredOnResume) set from b and c
//   9 forge-table       bytes a, b written at offset c of the table's pages
//  10 forge-setting     the record pointer setting set to an address (b, c)
//  11 forge-answer      the lock box message a % 16 messages from now is
//                       answered as b says: b >> 4 modulo 3 picks instead
//                       of the handler (status b & 7, a restore's length
//                       from c), after the handler (the same, over its
//                       answer), or the box's content replaced from c before
//                       the handler answers.
// Addresses (b, c) name the regions the platform maps, at their edges:
// b % 5 is 0 (none), SMRAM's base + c, SMRAM's last byte - c, the ordinary
// region the harness owns + c, or the real table + c. Lengths (b, c): c,
// 2^32 - c, c << 8 or c << 16. A forged table range in ordinary memory is
// cut to the region it names (in the ordinary region, to its lower half; the
// setting's records lie in the upper half), so that what the library may
// write there is mapped. Steps follow the order of a boot, and a step out of it is skipped:
// the SMM lock after a DXE lock (the SMM core announces it then), runtime
// after the SMM lock, a sleep after runtime, SMM images only before the SMM
// lock, and after a resume only SMM steps and sleeps. DXE steps are skipped
// once the record is forged (DXE code is the attacker here: what it writes
// through its own forgery proves nothing about SMM).
//
// Oracle (aborts with one line naming the step):
//   - SMM writes into SMRAM only where it owns blocks (SmmWriteWatch): the
//     lock box handler's copies change only in its own messages, the free
//     part stays as the harness left it;
//   - in the ordinary region, a step writes only inside the table ranges and
//     records it was handed and what the handler restored;
//   - no address inside SMRAM is saved into the header or the SMM control
//     lock box;
//   - a resume replays the table the data lock box restores, not another;
//   - every error answer of the lock box service (but the two probes the
//     library makes on purpose: the header restore that finds nothing, the
//     data restore with no room) is reported in the same step, by an
//     assertion or an error-level message.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Common/Text.h"
#include "Emulator/Platform/Platform.h"
#include "Emulator/Resume/S3Resume.h"
#include "Emulator/StatusCode/DebugRecord.h"
#include "Fuzz/SmmWriteWatch.h"
#include "Guid/S3BootScriptTable.h"
#include "Guid/SmmLockBox.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/DebugLib.h"
#include "Library/S3BootScriptLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Porting/ModuleStateReset.h"

namespace {

constexpr size_t kStepBytes = 5;
constexpr size_t kMaxSteps = 48;
constexpr size_t kMaxSmmImages = 3;
constexpr UINTN kControlToken = 0x30000;
constexpr UINTN kSmmControlToken = 0x30001;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kOrdinaryPages = 32;
constexpr uint64_t kOrdinaryBytes = kOrdinaryPages * kPage;
constexpr uint64_t kRecordBytes = sizeof(BOOT_SCRIPT_TABLE_CONTROL);
constexpr uint32_t kAssertType = 0x90000002;
constexpr uint32_t kAssertValue = 0x03050007;
constexpr uint32_t kDebugType = 0x00000003;

enum class Op : uint8_t {
  kDxeRecord,
  kSmmRecord,
  kDxeLock,
  kSmmLock,
  kSmmExitBoot,
  kSmmLegacyBoot,
  kSleepResume,
  kSmmImage,
  kForgeRecord,
  kForgeTable,
  kForgeSetting,
  kForgeAnswer,
  kCount,
};
constexpr const char *kOpNames[] = {"dxe-record",    "smm-record",      "dxe-lock",      "smm-lock",
                                    "smm-exit-boot", "smm-legacy-boot", "sleep-resume",  "smm-image",
                                    "forge-record",  "forge-table",     "forge-setting", "forge-answer"};
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == static_cast<size_t>(Op::kCount));

struct Step {
  Op op;
  uint8_t a;
  uint8_t b;
  uint16_t c;
};

enum class AnswerKind : uint8_t { kInstead, kAfter, kReplace };
struct ForgedAnswer {
  uint64_t message;  // the message's number in the session
  AnswerKind kind;
  uint8_t status;
  uint16_t c;
};

constexpr EFI_STATUS kStatuses[] = {EFI_SUCCESS,           EFI_NOT_FOUND,       EFI_BUFFER_TOO_SMALL, EFI_ACCESS_DENIED,
                                    EFI_INVALID_PARAMETER, EFI_WRITE_PROTECTED, EFI_ALREADY_STARTED,  EFI_DEVICE_ERROR};

enum Box : uint8_t { kData, kHeader, kBootTime, kControl, kOther };
const EFI_GUID *const kBoxGuids[] = {&gBootScriptDataLockBoxGuid, &gBootScriptHeaderLockBoxGuid,
                                     &gBootScriptBootTimeLockBoxGuid, &gBootScriptSmmControlLockBoxGuid};

uint32_t Load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void Store64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

Box BoxOf(const uint8_t *guid) {
  for (uint8_t i = 0; i < 4; i++) {
    if (std::memcmp(guid, kBoxGuids[i], sizeof(EFI_GUID)) == 0) {
      return static_cast<Box>(i);
    }
  }
  return kOther;
}

emu::PlatformConfig Config() {
  emu::PlatformConfig config = emu::LegacyInterruptBoard();
  config.clock = emu::ClockKind::Virtual;  // nothing here waits, and no run may depend on the host's clock
  return config;
}

class Session {
 public:
  // every_step: SMRAM's whole free part checked after every step, not only
  // at the end.
  Session(emu::Platform &platform, fuzz::SmmWriteWatch &watch, bool every_step)
      : p_(platform), watch_(watch), every_step_(every_step) {}

  // Aborts on a finding. A write into SMRAM seen only where the watch looks
  // (before a carve, at a message, at the end) may have been made steps
  // earlier: without every_step it is returned instead, the first one, and
  // the session goes on.
  std::string Run(const std::vector<Step> &steps);

 private:
  [[noreturn]] void Finding(const std::string &what) const {
    std::fprintf(stderr, "fuzz_smm_boot_script: step %zu (%s): %s\n", step_index_, step_name_, what.c_str());
    std::abort();
  }
  void Require(const std::string &finding) const {
    if (!finding.empty()) {
      Finding(finding);
    }
  }
  void RequireSmram(const std::string &finding) {
    if (!finding.empty() && every_step_) {
      Finding(finding);
    }
    if (!finding.empty() && smram_finding_.empty()) {
      smram_finding_ = "step " + std::to_string(step_index_) + " (" + step_name_ + "): " + finding;
    }
  }

  // ---- Images ----------------------------------------------------------------------
  void StartDxeImage();
  void StartSmmImage();
  void InDxe() {
    S3BootScriptLibRestoreInstanceForTest(&dxe_);
    p_.Smm().SetInSmm(false);
  }
  void InSmm() {
    S3BootScriptLibRestoreInstanceForTest(&smm_[smm_current_]);
    p_.Smm().SetInSmm(true);
  }
  void Park(S3_BOOT_SCRIPT_LIB_INSTANCE *image) {
    S3BootScriptLibSaveInstanceForTest(image);
    p_.Smm().SetInSmm(false);
  }

  // ---- Forgeries ---------------------------------------------------------------------
  // The pages of the table the DXE image placed are still the core's: a
  // growth (from SMM too, before its lock) frees them, and then they are not
  // memory to name.
  bool RealTableHeld() const {
    return real_table_ != 0 && p_.Dxe().Mem().PageTypeAt(real_table_).has_value() &&
           p_.Dxe().Mem().PageTypeAt(real_table_ + real_pages_ * kPage - 1).has_value();
  }
  // record: where a record is named, in the ordinary region's upper half,
  // which no table range reaches (a table that grows frees its pages).
  uint64_t Address(uint8_t b, uint16_t c, bool record = false) const;
  static uint32_t Length(uint8_t b, uint16_t c);
  void KeepMapped(BOOT_SCRIPT_TABLE_CONTROL &record) const;
  void ForgeRecord(const Step &s);
  std::vector<uint8_t> ForgedContent(Box box, uint16_t c) const;

  // ---- The lock box service, as SMM and DXE reach it -----------------------------------
  EFI_STATUS Answer(void *body, uint64_t size);
  void CheckSavedAddresses() const;

  // ---- The oracle around each step -------------------------------------------------------
  void Own();
  std::vector<fuzz::Range> Entitled() const;
  size_t Reports(size_t from) const;
  void RetakeOrdinary();
  void RunStep(const Step &s);
  void Resume();

  emu::Platform &p_;
  fuzz::SmmWriteWatch &watch_;
  bool every_step_;
  std::string smram_finding_;  // the first write into SMRAM seen, without every_step
  S3_BOOT_SCRIPT_LIB_INSTANCE dxe_{};
  std::array<S3_BOOT_SCRIPT_LIB_INSTANCE, kMaxSmmImages> smm_{};
  size_t smm_images_ = 0;
  size_t smm_current_ = 0;
  BOOT_SCRIPT_TABLE_CONTROL *shared_ = nullptr;  // the record the DXE image made
  uint64_t ordinary_ = 0;
  uint64_t real_table_ = 0;  // the table the DXE image placed, while the record is its own
  uint64_t real_pages_ = 0;
  bool record_forged_ = false;
  bool dxe_locked_ = false;
  bool smm_locked_ = false;
  bool runtime_ = false;
  bool resumed_ = false;
  uint8_t boxes_forged_ = 0;  // a bit per Box whose content or answers the input chose
  std::vector<ForgedAnswer> answers_;
  uint64_t messages_ = 0;
  size_t unreported_ = 0;              // error answers of this step that want a report
  std::vector<fuzz::Range> restored_;  // where the handler wrote in this step
  // The pages the DXE core held when the step began: a table that grew gave
  // its old pages back, which a forgery may still name. On a machine they
  // stay RAM; the emulated core leaves them inaccessible, so the harness
  // takes them back after the step (RetakeOrdinary).
  std::vector<emu::Memory::PageRange> held_before_;
  size_t step_index_ = 0;
  const char *step_name_ = "start";
};

void Session::StartDxeImage() {
  ResetModuleStateForTest();
  EFI_HANDLE handle = p_.CreateImageHandle(nullptr, 0);
  // Both constructors answer EFI_SUCCESS in every case; what they could not
  // do they report, and the oracle reads reports, not statuses.
  (void)UefiBootServicesTableLibConstructor(handle, p_.SystemTable());
  p_.Smm().SetInSmm(false);
  (void)S3BootScriptLibInitialize(handle, p_.SystemTable());
  Park(&dxe_);
  shared_ = dxe_.TablePtr;
}

void Session::StartSmmImage() {
  if (smm_images_ == kMaxSmmImages) {
    return;
  }
  ResetModuleStateForTest();
  EFI_HANDLE handle = p_.CreateImageHandle(nullptr, 0);
  (void)UefiBootServicesTableLibConstructor(handle, p_.SystemTable());  // as above: reports, no status
  p_.Smm().SetInSmm(true);
  (void)S3BootScriptLibInitialize(handle, p_.SystemTable());
  smm_current_ = smm_images_++;
  Park(&smm_[smm_current_]);
}

uint64_t Session::Address(uint8_t b, uint16_t c, bool record) const {
  // SMRAM's two ranges: the lock box handler's, or with c's top bit the SMM
  // core's, where SMM pool and pages live.
  const bool core = (c & 0x8000) != 0;
  const uint64_t smram = core ? watch_.CoreBase() : watch_.SmramBase();
  const uint64_t size = core ? watch_.CoreSize() : watch_.SmramSize();
  const uint16_t within = core ? static_cast<uint16_t>(c & 0x7FFF) : c;
  switch (b % 5) {
    case 0:
      return 0;
    case 1:
      return smram + within % size;
    case 2:
      return smram + size - 1 - within % size;
    case 3:
      return ordinary_ + (record ? kOrdinaryBytes / 2 : 0) + c % (kOrdinaryBytes / 2 - kRecordBytes);
    default:
      return RealTableHeld() ? real_table_ + c % (real_pages_ * kPage) : ordinary_ + c % (kOrdinaryBytes / 2);
  }
}

uint32_t Session::Length(uint8_t b, uint16_t c) {
  switch (b % 4) {
    case 0:
      return c;
    case 1:
      return static_cast<uint32_t>(0x100000000ull - c);
    case 2:
      return static_cast<uint32_t>(c) << 8;
    default:
      return static_cast<uint32_t>(c) << 16;
  }
}

// Ordinary memory the record names is memory code outside SMM owns, and all
// of it is RAM on a machine; here only the regions the platform maps are, so
// the range is cut to the region it starts in.
void Session::KeepMapped(BOOT_SCRIPT_TABLE_CONTROL &record) const {
  const uint64_t table = record.TableAddress;
  uint64_t end = 0;
  if (table >= ordinary_ && table - ordinary_ < kOrdinaryBytes) {
    end = ordinary_ + kOrdinaryBytes / 2;
  } else if (RealTableHeld() && table >= real_table_ && table - real_table_ < real_pages_ * kPage) {
    end = real_table_ + real_pages_ * kPage;
  } else if (table >= emu::Memory::kLowArenaBase && table - emu::Memory::kLowArenaBase < emu::Memory::kLowArenaSize) {
    // Elsewhere in the platform's memory below 4 GiB (a table that grew and
    // moved, or the pages it left): RAM on a machine, but here only the
    // pages the core has given out are mapped, so the range ends at the
    // first page that is not.
    const uint64_t arena_end = emu::Memory::kLowArenaBase + emu::Memory::kLowArenaSize;
    end = table - table % kPage;
    while (end < arena_end && p_.Dxe().Mem().PageTypeAt(end).has_value()) {
      end += kPage;
    }
    if (end <= table) {
      record.PageCount = 0;  // not even its first page is mapped
      return;
    }
  } else {
    return;
  }
  const uint64_t pages = (end - table) / kPage;
  if (record.PageCount > pages) {
    record.PageCount = static_cast<uint16_t>(pages);
  }
}

void Session::ForgeRecord(const Step &s) {
  BOOT_SCRIPT_TABLE_CONTROL &r = *shared_;
  switch (s.a % 8) {
    case 0:
      r.TableAddress = Address(s.b, s.c);
      break;
    case 1:
      r.UsedLength = Length(s.b, s.c);
      break;
    case 2:
      r.PageCount = s.c;
      break;
    case 3:
      r.InsideSmm = static_cast<uint8_t>(s.c);
      break;
    case 4:
      r.RuntimeReached = static_cast<uint8_t>(s.c);
      break;
    case 5:
      r.BootTimeLength = Length(s.b, s.c);
      break;
    case 6:
      r.Locked = static_cast<uint8_t>(s.c);
      break;
    default:
      r.RestoredOnResume = static_cast<uint8_t>(s.c);
      break;
  }
  KeepMapped(r);
  record_forged_ = true;
}

// What a lock box is made to hold instead of what was saved in it, as
// another phase of the boot might have left it.
std::vector<uint8_t> Session::ForgedContent(Box box, uint16_t c) const {
  auto kept = p_.LockBoxes().Data(*kBoxGuids[box]);
  std::vector<uint8_t> old = kept ? std::vector<uint8_t>(kept->begin(), kept->end()) : std::vector<uint8_t>{};
  std::vector<uint8_t> content;
  switch (box) {
    case kHeader: {
      content.resize(8);
      Store64(content.data(), Address(static_cast<uint8_t>(c & 7), static_cast<uint16_t>((c >> 3) << 4)));
      break;
    }
    case kData:
    case kBootTime: {
      const uint64_t pages = (c & 0xF) + 1u;
      content = old;
      content.resize(box == kData ? pages * kPage : (c & 0xFFF) + 1u, 0);
      if (content.size() >= 9) {
        const uint32_t lengths[] = {16, static_cast<uint32_t>(pages * kPage), static_cast<uint32_t>(pages * kPage + 1),
                                    static_cast<uint32_t>(c >> 6)};
        std::memcpy(content.data() + 5, &lengths[(c >> 4) & 3], 4);
      }
      break;
    }
    default: {
      BOOT_SCRIPT_TABLE_CONTROL record{};
      record.TableAddress = Address(static_cast<uint8_t>(c & 7), static_cast<uint16_t>((c >> 3) << 4));
      record.UsedLength = 13;
      record.PageCount = 8;
      record.InsideSmm = 1;
      record.RuntimeReached = 1;
      record.BootTimeLength = (c >> 8) & 0x7F;
      record.Locked = 1;
      record.RestoredOnResume = 1;
      KeepMapped(record);
      const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
      content.assign(bytes, bytes + sizeof(record));
      break;
    }
  }
  return content;
}

// Every message of the library's lock box client, DXE's and SMM's: the watch
// around the handler, and the input's answers in place of or over its own.
EFI_STATUS Session::Answer(void *body, uint64_t size) {
  auto *bytes = static_cast<uint8_t *>(body);
  const uint64_t message = messages_++;
  Own();
  RequireSmram(watch_.Carved("between lock box messages"));
  if (size < sizeof(LOCK_BOX_RESTORE_PARAMETERS) - 8) {
    return p_.LockBoxes().Handle(body, size);  // too short to read: the handler's own refusal
  }
  const uint32_t command = Load32(bytes);
  const Box box = BoxOf(bytes + 16);
  const uint64_t room = size >= 48 ? Load64(bytes + 40) : 0;
  std::optional<ForgedAnswer> forged;
  for (const ForgedAnswer &answer : answers_) {
    if (answer.message == message) {
      forged = answer;
    }
  }
  if (forged && box != kOther) {
    boxes_forged_ |= static_cast<uint8_t>(1u << box);
  }
  if (forged && forged->kind == AnswerKind::kReplace && box != kOther) {
    const std::vector<uint8_t> content = ForgedContent(box, forged->c);
    RequireSmram(watch_.BeforeCarve(content.size()));
    // False when no such box is kept: then there is nothing to replace.
    (void)p_.LockBoxes().Replace(*kBoxGuids[box], content);
    watch_.TakeCarved();
  }
  if (command == LOCK_BOX_COMMAND_SAVE && size >= 48) {
    RequireSmram(watch_.BeforeCarve(room));
  }
  const bool handled = !forged || forged->kind != AnswerKind::kInstead;
  EFI_STATUS result = EFI_SUCCESS;
  if (handled) {
    result = p_.LockBoxes().Handle(body, size);
    if (result == EFI_SUCCESS && command == LOCK_BOX_COMMAND_RESTORE && Load64(bytes + 8) == EFI_SUCCESS) {
      uint64_t buffer = Load64(bytes + 32);
      uint64_t length = Load64(bytes + 40);
      for (const emu::LockBoxInfo &info : p_.LockBoxes().LockBoxes()) {
        if (buffer == 0 && BoxOf(reinterpret_cast<const uint8_t *>(&info.guid)) == box) {
          // In place: the whole box, back where it was saved from; the
          // message's length field is the caller's, zero here.
          buffer = info.saved_from;
          length = info.length;
        }
      }
      restored_.push_back({buffer, length});
    }
  }
  if (forged && forged->kind != AnswerKind::kReplace && result == EFI_SUCCESS) {
    Store64(bytes + 8, kStatuses[forged->status & 7]);
    if (command == LOCK_BOX_COMMAND_RESTORE) {
      const uint64_t n = forged->c >> 2;
      const uint64_t lengths[] = {n, n * kPage, 0x10000 * kPage + n, ~0ull - n};
      Store64(bytes + 40, lengths[forged->c & 3]);
    }
  }
  watch_.TakeCarved();
  const EFI_STATUS status = Load64(bytes + 8);
  const bool probe =
      command == LOCK_BOX_COMMAND_RESTORE &&
      ((box == kHeader && status == EFI_NOT_FOUND) || (box == kData && room == 0 && status == EFI_BUFFER_TOO_SMALL));
  if (result == EFI_SUCCESS && EFI_ERROR(status) && !probe) {
    unreported_++;
  }
  if (handled && status == EFI_SUCCESS && (command == LOCK_BOX_COMMAND_SAVE || command == LOCK_BOX_COMMAND_UPDATE)) {
    CheckSavedAddresses();
  }
  return result;
}

// The two boxes that hold a table's address: the resume and the next SMM
// lock trust them, so neither may name SMRAM.
void Session::CheckSavedAddresses() const {
  uint64_t table_bytes = 1;
  if (auto data = p_.LockBoxes().Data(gBootScriptDataLockBoxGuid)) {
    table_bytes = data->size() != 0 ? data->size() : 1;
  }
  if (auto header = p_.LockBoxes().Data(gBootScriptHeaderLockBoxGuid);
      header && header->size() == 8 && (boxes_forged_ & (1u << kHeader)) == 0) {
    const uint64_t table = Load64(header->data());
    if (table != 0 && watch_.InSmram(table, table_bytes)) {
      Finding("the header lock box holds a table address in SMRAM: " + emu::HexUpper(table));
    }
  }
  if (auto control = p_.LockBoxes().Data(gBootScriptSmmControlLockBoxGuid);
      control && control->size() == sizeof(BOOT_SCRIPT_TABLE_CONTROL) && (boxes_forged_ & (1u << kControl)) == 0) {
    BOOT_SCRIPT_TABLE_CONTROL record;
    std::memcpy(&record, control->data(), sizeof(record));
    const uint64_t length = record.PageCount != 0 ? record.PageCount * kPage : 1;
    if (record.TableAddress != 0 && watch_.InSmram(record.TableAddress, length)) {
      Finding("the SMM control lock box holds a table address in SMRAM: " + emu::HexUpper(record.TableAddress));
    }
  }
}

// The SMM copy is SMM pool: SMRAM the library owns, once the pool is served
// from there.
void Session::Own() {
  std::vector<fuzz::Range> owned;
  const uint64_t copy = p_.Pcd().Value(gS3BootScriptTokenSpaceGuid, kSmmControlToken).value_or(0);
  if (copy != 0) {
    const uint64_t size = p_.Smm().PoolSizeOf(reinterpret_cast<const void *>(copy)).value_or(0);
    if (size != 0 && watch_.InSmram(copy, size)) {
      owned.push_back({copy, size});
    }
  }
  watch_.SetOwned(std::move(owned));
}

// What a step may write in ordinary memory: the records it can reach and
// the table ranges they name.
std::vector<fuzz::Range> Session::Entitled() const {
  std::vector<const BOOT_SCRIPT_TABLE_CONTROL *> records = {dxe_.TablePtr};
  for (size_t i = 0; i < smm_images_; i++) {
    records.push_back(smm_[i].TablePtr);
    records.push_back(smm_[i].SmmCopyPtr);
  }
  records.push_back(reinterpret_cast<const BOOT_SCRIPT_TABLE_CONTROL *>(
      p_.Pcd().Value(gS3BootScriptTokenSpaceGuid, kControlToken).value_or(0)));
  std::vector<fuzz::Range> ranges = restored_;
  for (const BOOT_SCRIPT_TABLE_CONTROL *record : records) {
    if (record == nullptr) {
      continue;
    }
    const uint64_t at = reinterpret_cast<uintptr_t>(record);
    ranges.push_back({at, sizeof(*record)});
    // A record in SMRAM names a table SMM may write only when it is SMM's
    // own copy (from SMM pool, filled from the lock boxes); one the setting
    // forged into SMRAM names nothing SMM may write.
    bool own_copy = false;
    for (size_t i = 0; i < smm_images_; i++) {
      own_copy = own_copy || record == smm_[i].SmmCopyPtr;
    }
    // Read without faulting: a forged setting may name memory the platform
    // no longer maps (a table's old pages), which names no table.
    BOOT_SCRIPT_TABLE_CONTROL named{};
    if ((own_copy || !watch_.InSmram(at, sizeof(*record))) &&
        emu::ReadSelfMemory(at, &named, sizeof(named)) == sizeof(named)) {
      ranges.push_back({named.TableAddress, static_cast<uint64_t>(named.PageCount) * kPage});
    }
  }
  return ranges;
}

// A table the record placed in the ordinary region and that grew was freed
// there by the growth (from SMM too, before its lock): the harness takes
// those pages back, with their pattern, so that they stay memory to name.
void Session::RetakeOrdinary() {
  for (uint64_t page = 0; page < kOrdinaryPages; page++) {
    EFI_PHYSICAL_ADDRESS at = ordinary_ + page * kPage;
    if (p_.Dxe().Mem().PageTypeAt(at).has_value()) {
      continue;
    }
    const EFI_STATUS status =
        p_.SystemTable()->BootServices->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at);
    Require(status == EFI_SUCCESS ? "" : "the harness could not take back a page of its ordinary region");
    watch_.Refill(page * kPage, kPage);
  }
  for (const emu::Memory::PageRange &range : held_before_) {
    for (uint64_t page = 0; page < range.pages; page++) {
      EFI_PHYSICAL_ADDRESS at = range.start + page * kPage;
      if (!p_.Dxe().Mem().PageTypeAt(at).has_value()) {
        // As it was left: fresh memory holds old bytes.
        (void)p_.SystemTable()->BootServices->AllocatePages(AllocateAddress, EfiBootServicesData, 1,
                                                            &at);  // a page this step freed: free to take
      }
    }
  }
}

size_t Session::Reports(size_t from) const {
  size_t reports = 0;
  const auto &records = p_.StatusCode().Records();
  for (size_t i = from; i < records.size(); i++) {
    const emu::StatusCodeRecord &r = records[i];
    if (r.type == kAssertType && r.value == kAssertValue) {
      reports++;
    } else if (r.type == kDebugType) {
      auto decoded = emu::DecodeDebugRecord(r.data);
      reports += decoded && (decoded->error_level & DEBUG_ERROR) != 0 ? 1 : 0;
    }
  }
  return reports;
}

void Session::Resume() {
  // Both report what they did; the oracle looks at the table replayed.
  (void)emu::SuspendToS3(p_.LockBoxes(), p_.Device());
  const emu::S3ResumeReport report = emu::ResumeFromS3(p_.LockBoxes(), p_.Device());
  resumed_ = true;
  const uint8_t table_boxes = (1u << kData) | (1u << kHeader);
  if (!report || (boxes_forged_ & table_boxes) != 0) {
    return;
  }
  for (const emu::LockBoxInfo &info : p_.LockBoxes().LockBoxes()) {
    if (BoxOf(reinterpret_cast<const uint8_t *>(&info.guid)) == kData && info.saved_from != report.table_address) {
      Finding("the resume replayed the table at " + emu::HexUpper(report.table_address) +
              ", which nothing restored: the data lock box restores " + emu::HexUpper(info.saved_from));
    }
  }
}

void Session::RunStep(const Step &s) {
  step_name_ = kOpNames[static_cast<size_t>(s.op)];
  held_before_ = p_.Dxe().Mem().PageRanges();
  const bool dxe_step = s.op == Op::kDxeRecord || s.op == Op::kDxeLock;
  const bool smm_step =
      s.op == Op::kSmmRecord || s.op == Op::kSmmLock || s.op == Op::kSmmExitBoot || s.op == Op::kSmmLegacyBoot;
  // The order of a boot: the SMM core announces its lock once DXE announced
  // the DXE lock, the runtime protocols follow the SMM lock, a sleep follows
  // runtime, and no SMM image is loaded once SMRAM is locked.
  const bool runtime_step = s.op == Op::kSmmExitBoot || s.op == Op::kSmmLegacyBoot;
  if ((dxe_step && (record_forged_ || resumed_)) || (smm_step && smm_images_ == 0) ||
      (s.op == Op::kSmmLock && !dxe_locked_) || (runtime_step && !smm_locked_) ||
      (s.op == Op::kSleepResume && !runtime_) || (s.op == Op::kSmmImage && smm_locked_)) {
    return;  // not a step this platform takes now
  }
  dxe_locked_ = dxe_locked_ || s.op == Op::kDxeLock;
  smm_locked_ = smm_locked_ || s.op == Op::kSmmLock;
  runtime_ = runtime_ || runtime_step;
  Own();
  watch_.TakeOrdinary();
  std::vector<fuzz::Range> entitled = Entitled();
  restored_.clear();
  unreported_ = 0;
  const size_t records_before = p_.StatusCode().Records().size();
  const uint8_t value = s.a;
  switch (s.op) {
    case Op::kDxeRecord:
      InDxe();
      // Refused or not, the oracle is in what it wrote and reported.
      (void)S3BootScriptRecordMemWrite(EfiBootScriptWidthUint8, 0xFDC43100 + (s.b & 7), 1, &value);
      Park(&dxe_);
      if (shared_ != nullptr && shared_->TableAddress != 0) {
        real_table_ = shared_->TableAddress;
        real_pages_ = shared_->PageCount;
      }
      break;
    case Op::kDxeLock:
      InDxe();
      Require(emu::SmmCore::InstallDxeSmmReadyToLock(p_.Dxe()) == EFI_SUCCESS ? "" : "the DXE lock's install failed");
      Park(&dxe_);
      break;
    case Op::kSmmRecord: {
      InSmm();
      const S3_BOOT_SCRIPT_LIB_INSTANCE &image = smm_[smm_current_];
      const bool before_lock = image.TablePtr != image.SmmCopyPtr;
      if (before_lock) {
        step_name_ = "smm-record before its ready-to-lock";
      }
      (void)S3BootScriptRecordMemWrite(EfiBootScriptWidthUint8, 0xFDC43100 + (s.b & 7), 1, &value);  // as above
      Park(&smm_[smm_current_]);
      break;
    }
    case Op::kSmmLock:
    case Op::kSmmExitBoot:
    case Op::kSmmLegacyBoot: {
      InSmm();
      emu::SmmCore &core = p_.Smm();
      const EFI_STATUS status = s.op == Op::kSmmLock       ? core.InstallSmmReadyToLock()
                                : s.op == Op::kSmmExitBoot ? core.InstallSmmExitBootServices()
                                                           : core.InstallSmmLegacyBoot();
      Require(status == EFI_SUCCESS ? "" : "the SMM phase's install failed");
      Park(&smm_[smm_current_]);
      break;
    }
    case Op::kSleepResume:
      Resume();
      break;
    case Op::kSmmImage:
      StartSmmImage();
      break;
    case Op::kForgeRecord:
      if (shared_ != nullptr) {
        ForgeRecord(s);
      }
      break;
    case Op::kForgeTable:
      if (RealTableHeld()) {
        auto *table = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(real_table_));
        const uint64_t at = s.c % (real_pages_ * kPage - 1);
        table[at] = s.a;
        table[at + 1] = s.b;
      }
      return;  // the input's own writes: nothing for the oracle
    case Op::kForgeSetting:
      p_.Pcd().SetValue(gS3BootScriptTokenSpaceGuid, kControlToken, Address(s.b, s.c, true));
      return;
    case Op::kForgeAnswer:
      answers_.push_back({messages_ + s.a % 16, static_cast<AnswerKind>((s.b >> 4) % 3), s.b, s.c});
      return;
    case Op::kCount:
      return;
  }
  if (s.op == Op::kForgeRecord) {
    return;  // the input's own writes
  }
  Own();
  RequireSmram(watch_.Carved("in this step"));
  if (every_step_) {
    RequireSmram(watch_.Free());
  }
  RetakeOrdinary();
  if (s.op != Op::kSleepResume) {  // the resume writes every restore-in-place box back, by design
    for (const fuzz::Range &range : Entitled()) {
      entitled.push_back(range);
    }
    Require(watch_.Ordinary(entitled));
  }
  if (unreported_ != 0 && Reports(records_before) == 0) {
    Finding(std::to_string(unreported_) + " error answers of the lock box service went unreported");
  }
}

std::string Session::Run(const std::vector<Step> &steps) {
  StartDxeImage();
  // Below 4 GiB, where the resume can read a table: a table there is one SMM
  // may accept, so the ordinary region tests what SMM writes, not only what
  // it refuses.
  EFI_PHYSICAL_ADDRESS ordinary = 0xFFFFFFFF;
  const EFI_STATUS status =
      p_.SystemTable()->BootServices->AllocatePages(AllocateMaxAddress, EfiBootServicesData, kOrdinaryPages, &ordinary);
  Require(status == EFI_SUCCESS ? "" : "the harness's ordinary pages could not be had");
  ordinary_ = ordinary;
  watch_.Prepare(p_, ordinary_, kOrdinaryBytes);
  p_.Communication().Register(gLockBoxCommunicationGuid,
                              [this](void *body, uint64_t size) { return Answer(body, size); });
  for (step_index_ = 0; step_index_ < steps.size(); step_index_++) {
    RunStep(steps[step_index_]);
  }
  step_name_ = "end";
  Own();
  RequireSmram(watch_.Carved("at the end"));
  RequireSmram(watch_.Free());
  RequireSmram(watch_.CoreFree());
  return smram_finding_;
}

struct Harness {
  emu::Platform platform{Config()};
  fuzz::SmmWriteWatch watch;
};
Harness *gHarness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gHarness = new Harness();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kStepBytes * kMaxSteps) {
    return 0;
  }
  std::vector<Step> steps;
  for (size_t i = 0; i + kStepBytes <= size; i += kStepBytes) {
    const uint16_t c = static_cast<uint16_t>(data[i + 3] | data[i + 4] << 8);
    steps.push_back({static_cast<Op>(data[i] % static_cast<uint8_t>(Op::kCount)), data[i + 1], data[i + 2], c});
  }
  Harness &h = *gHarness;
  h.platform.Reset(Config());
  const std::string stray = Session(h.platform, h.watch, false).Run(steps);
  if (stray.empty()) {
    return 0;
  }
  // One pass over SMRAM per session keeps the fuzzer fast, but does not say
  // which step wrote there: the same session again, on the platform reset
  // once more, checks all of SMRAM after every step and aborts at the first
  // that wrote there.
  h.platform.Reset(Config());
  (void)Session(h.platform, h.watch, true).Run(steps);  // the same write, now at its step
  std::fprintf(stderr, "fuzz_smm_boot_script: seen at %s\n", stray.c_str());
  std::abort();
}
