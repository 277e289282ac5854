// The boot script library's life cycle: DXE images creating and joining the
// shared record, the DXE SMM ready-to-lock hand-off, SMM images with their
// copy, the runtime save, the destructor, and the mends for missing pieces.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Emulator/Common/Text.h"
#include "Emulator/Smm/SmmCore.h"
#include "Guid/SmmLockBox.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Porting/ModuleStateReset.h"
#include "Protocol/SmmPhases.h"
#include "Tests/Library/PiDxeS3BootScriptLib/BootScriptFixture.h"

namespace {

using test::Assertion;
using test::kBootScriptSave;
using test::kControlToken;
using test::kLockBoxClient;
using test::kSmmControlToken;

// Runs several images of the boot script library inside one emulated platform. The library keeps
// its state in module variables, so an image is a saved set of those variables, and Use puts a set
// back before that image's handlers, entries or destructor run. The usual path is a first DXE
// image that creates the shared record, further images beside it, the DXE lock that closes and
// saves the table, and the SMM lock that moves an SMM image to its copy. A step run under the
// wrong set would act on another image's pointers.
class BootScriptLifeCycleTest : public test::BootScriptTest {
 protected:
  // The first image's constructors (the module pointers with them).
  void StartFirstDxeImage() {
    RunConstructors();
    // The snapshot has to be taken here, because the next StartImage resets the module variables
    // and this image could otherwise not be brought back by Use.
    S3BootScriptLibSaveInstanceForTest(&dxe_image_);
  }
  // Counts from the service log, which keeps growing, so a test interested only in later calls
  // clears the log first or compares with an earlier count.
  size_t DxeCalls(const char *service) { return Dxe().Log().CountOf(service); }
  // The DXE lock as the platform announces it, in DXE, then back in SMM.
  void AnnounceDxeLock() {
    Smm().SetInSmm(false);
    // The notification handler works on whatever module variables are in place, so the DXE image's
    // set must be back before the protocol is installed. It also stays in place afterwards: a
    // caller that goes on in SMM has to call Use with its SMM image first.
    Use(dxe_image_);
    ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
    Smm().SetInSmm(true);
  }
  // A platform of its own up to the DXE lock: the first image started, with
  // one entry recorded unless `record` is false, an SMM image `smm` started
  // beside it, and the DXE lock announced.
  void StartUpToTheDxeLock(S3_BOOT_SCRIPT_LIB_INSTANCE *smm, bool record = true) {
    // A fresh platform gives each case its own lock boxes, settings and logs. The fatal assertions
    // below leave only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    StartPlatform();
    StartFirstDxeImage();
    if (record) {
      ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
    }
    StartImage(smm, true);
    AnnounceDxeLock();
  }

  // From here on, every lock box message in one line ("restore header",
  // with a restore's room: "restore data, room 0"), answered by `fake` when
  // it says so, else by the platform's handler. The body starts at the
  // parameter head: Command at 0, ReturnStatus at 8, the GUID at 16, a
  // restore's Length at 40.
  using FakeAnswer = std::function<bool(uint8_t *body)>;
  void RecordLockBoxMessages(FakeAnswer fake = nullptr) {
    // The handler runs long after this method has returned, so it holds its own copy of `fake`;
    // `this` gives it the message list and the platform's handler to pass on to.
    P().Communication().Register(gLockBoxCommunicationGuid, [this, fake](void *body, uint64_t size) {
      uint8_t *bytes = static_cast<uint8_t *>(body);
      uint32_t command;
      std::memcpy(&command, bytes, 4);
      // The command number is the index. Command 3 for the header's GUID gives "restore header", 0
      // gives an empty word, and 5 or more gives "?" instead of reading past the array.
      const char *commands[] = {"", "save", "update", "restore", "attributes"};
      std::string line = std::string(command < 5 ? commands[command] : "?") + " " + BoxName(bytes + 16);
      if (command == 3) {
        uint64_t room;
        std::memcpy(&room, bytes + 40, 8);
        line += ", room " + std::to_string(room);
      }
      // The line is stored before the message is answered, because an answer may overwrite the
      // Length at 40. The room in the line is therefore what the library offered, not the size it
      // got back.
      lock_box_messages_.push_back(line);
      if (fake && fake(bytes)) {
        // Success here means only that the message was delivered. A refusal reaches the library
        // through the ReturnStatus that the fake wrote into the body.
        return EFI_SUCCESS;
      }
      return P().LockBoxes().Handle(body, size);
    });
  }
  // Compares all 16 bytes of the GUID with the library's four lock boxes. An unknown box becomes
  // "?", so an unexpected message shows up in the compared list.
  static std::string BoxName(const uint8_t *guid) {
    const std::pair<const EFI_GUID *, const char *> names[] = {
        {&gBootScriptDataLockBoxGuid, "data"},
        {&gBootScriptHeaderLockBoxGuid, "header"},
        {&gBootScriptBootTimeLockBoxGuid, "boot time"},
        {&gBootScriptSmmControlLockBoxGuid, "control"},
    };
    for (const auto &[known, name] : names) {
      if (std::memcmp(known, guid, sizeof(EFI_GUID)) == 0) {
        return name;
      }
    }
    return "?";
  }
  // Both the command and the GUID must match. A save or an attribute message for the same box is
  // not matched, so a fake built on this leaves those to the platform's handler.
  static bool IsRestoreOf(const uint8_t *body, const EFI_GUID &guid) {
    uint32_t command;
    std::memcpy(&command, body, 4);
    return command == 3 && std::memcmp(body + 16, &guid, sizeof(guid)) == 0;
  }

  // The SMM copy as the lock boxes describe the table: locked, inside SMM,
  // nothing else set.
  static BOOT_SCRIPT_TABLE_CONTROL LockedCopy(uint64_t table, uint32_t used, uint16_t pages) {
    BOOT_SCRIPT_TABLE_CONTROL copy;
    // Clearing the whole structure first sets the reserved bytes and the fields not named here to
    // zero, which the byte comparison through RecordBytes depends on. After one entry the expected
    // copy is LockedCopy(table, 36, 8): a 13-byte header plus a 23-byte entry, in 8 pages.
    std::memset(&copy, 0, sizeof(copy));
    copy.TableAddress = table;
    copy.UsedLength = used;
    copy.PageCount = pages;
    copy.InsideSmm = 1;
    copy.Locked = 1;
    return copy;
  }
  // Turns the record into plain bytes so that a comparison covers every field and the reserved
  // bytes at once, and a mismatch is printed byte by byte.
  static std::vector<uint8_t> RecordBytes(const BOOT_SCRIPT_TABLE_CONTROL &record) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(bytes, bytes + sizeof(record));
  }

  // Holds the first image's module variables as they were right after its constructors. Its
  // TablePtr points at the live shared record, so changes in the record are visible through it,
  // while later changes to the variables themselves are not.
  S3_BOOT_SCRIPT_LIB_INSTANCE dxe_image_{};
  // Filled by the handler that RecordLockBoxMessages installs and never emptied by it; a test that
  // checks a later stretch clears the list itself.
  std::vector<std::string> lock_box_messages_;
};

// The services one image's constructor and destructor call, one line each in
// call order, through wrappers around the platform's tables.
struct ServiceTrace {
  // The state is static because the firmware tables hold plain function pointers, which have no
  // room for an object. It outlives a single case, so Attach empties the list for every platform.
  static inline std::vector<std::string> calls;
  static inline emu::DxeServices *dxe = nullptr;
  // This table and the three after it keep the original entries from before the wrappers went in.
  // The wrappers must call through these copies, since a call through the live table would come
  // straight back to the wrapper.
  static inline EFI_BOOT_SERVICES bs{};
  static inline EFI_PCD_PROTOCOL pcd{};
  static inline EFI_SMM_BASE2_PROTOCOL base{};
  static inline EFI_SMM_SYSTEM_TABLE2 smst{};
  static inline bool in_smm_fails = false;  // InSmm answers an error and writes nothing

  // Gives the trace a readable name for the protocols this library deals with. Others yield an
  // empty string, which LocateProtocol uses to leave lookups by other libraries out of the trace.
  static std::string Name(const EFI_GUID *guid) {
    const std::pair<const EFI_GUID *, const char *> names[] = {
        {&gEfiSmmBase2ProtocolGuid, "SmmBase2"},
        {&gEfiDxeSmmReadyToLockProtocolGuid, "DxeSmmReadyToLock"},
        {&gEfiSmmReadyToLockProtocolGuid, "SmmReadyToLock"},
        {&gSmmExitBootServicesProtocolGuid, "SmmExitBootServices"},
        {&gSmmLegacyBootProtocolGuid, "SmmLegacyBoot"},
    };
    for (const auto &[known, name] : names) {
      if (std::memcmp(known, guid, sizeof(EFI_GUID)) == 0) {
        return name;
      }
    }
    return "";
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
    const std::string name = Name(protocol);
    if (!name.empty()) {  // the PCD and status code lookups are their libraries' business
      // The task priority shows who is asking: the constructor's own lookups run at 4, while the
      // lock handler started through its event runs at 8.
      calls.push_back("LocateProtocol " + name + " at TPL " + std::to_string(dxe->CurrentTpl()));
    }
    return bs.LocateProtocol(protocol, registration, interface);
  }
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    // The line is built before the call because `memory` works both ways. With AllocateMaxAddress
    // it carries the highest permitted address in and the allocated address out, and the trace is
    // meant to show the limit.
    calls.push_back("AllocatePages(" + std::to_string(type) + ", " + std::to_string(memory_type) + ", " +
                    std::to_string(pages) + ", " + emu::HexUpper(*memory) + ")");
    return bs.AllocatePages(type, memory_type, pages, memory);
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    // Only the page count is recorded; the address depends on the allocator and could not be
    // written into a fixed expected list.
    calls.push_back("FreePages(" + std::to_string(pages) + ")");
    return bs.FreePages(memory, pages);
  }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY function, VOID *context,
                                       EFI_EVENT *event) {
    calls.push_back("CreateEvent(" + emu::HexUpper(type) + ", " + std::to_string(tpl) + ")");
    return bs.CreateEvent(type, tpl, function, context, event);
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
    calls.push_back("RegisterProtocolNotify " + Name(protocol));
    return bs.RegisterProtocolNotify(protocol, event, registration);
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
    calls.push_back("SignalEvent");
    return bs.SignalEvent(event);
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
    calls.push_back("CloseEvent");
    return bs.CloseEvent(event);
  }
  static UINT64 EFIAPI Get64(const EFI_GUID *guid, UINTN token) {
    calls.push_back("Get64(" + emu::HexUpper(token) + ")");
    return pcd.Get64(guid, token);
  }
  static EFI_STATUS EFIAPI Set64(const EFI_GUID *guid, UINTN token, UINT64 value) {
    // Tells a cleared setting from a published one without giving the address, which is not known
    // beforehand. Publishing the record reads "Set64(0x30000, address)" and withdrawing it
    // "Set64(0x30000, 0)".
    calls.push_back("Set64(" + emu::HexUpper(token) + (value == 0 ? ", 0)" : ", address)"));
    return pcd.Set64(guid, token, value);
  }
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *in_smram) {
    calls.push_back("InSmm");
    // On the simulated error `in_smram` is left untouched, so the library's own starting value
    // decides where it believes it is running. The matching case expects it to carry on as a DXE
    // image.
    return in_smm_fails ? EFI_DEVICE_ERROR : base.InSmm(self, in_smram);
  }
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *self, EFI_SMM_SYSTEM_TABLE2 **table) {
    calls.push_back("GetSmstLocation");
    return base.GetSmstLocation(self, table);
  }
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    calls.push_back("SmmAllocatePool(" + std::to_string(type) + ", " + std::to_string(size) + ")");
    return smst.SmmAllocatePool(type, size, buffer);
  }
  static EFI_STATUS EFIAPI SmmFreePool(VOID *buffer) {
    calls.push_back("SmmFreePool");
    return smst.SmmFreePool(buffer);
  }
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                                     VOID **registration) {
    // The SMM service has no separate call for cancelling: passing a null function with an earlier
    // registration removes it. The trace gives that use a name of its own so constructor and
    // destructor lines cannot be confused.
    calls.push_back(std::string(function == nullptr ? "SmmCancelProtocolNotify " : "SmmRegisterProtocolNotify ") +
                    Name(protocol));
    return smst.SmmRegisterProtocolNotify(protocol, function, registration);
  }

  // Wraps the platform's tables; they are rebuilt with the next platform.
  static void Attach(emu::Platform &p) {
    calls.clear();
    dxe = &p.Dxe();
    EFI_BOOT_SERVICES *live = p.SystemTable()->BootServices;
    // Each table is copied before its entries are replaced; the other order would make a wrapper
    // call itself forever. For the same reason Attach runs once per platform, on tables that do
    // not hold the wrappers yet.
    bs = *live;
    live->LocateProtocol = LocateProtocol;
    live->AllocatePages = AllocatePages;
    live->FreePages = FreePages;
    live->CreateEvent = CreateEvent;
    live->RegisterProtocolNotify = RegisterProtocolNotify;
    live->SignalEvent = SignalEvent;
    live->CloseEvent = CloseEvent;
    pcd = *p.Pcd().Protocol();
    p.Pcd().Protocol()->Get64 = Get64;
    p.Pcd().Protocol()->Set64 = Set64;
    base = *p.Smm().Base2();
    p.Smm().Base2()->InSmm = InSmm;
    p.Smm().Base2()->GetSmstLocation = GetSmstLocation;
    smst = *p.Smm().Smst();
    p.Smm().Smst()->SmmAllocatePool = SmmAllocatePool;
    p.Smm().Smst()->SmmFreePool = SmmFreePool;
    p.Smm().Smst()->SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  }
};

// AllocateMaxAddress is 1, EfiReservedMemoryType 0, EfiRuntimeServicesData 6,
// EVT_NOTIFY_SIGNAL 0x200, TPL_APPLICATION 4 and TPL_CALLBACK 8.
TEST_F(BootScriptLifeCycleTest, ConstructorAndDestructorCallTheirServicesInOrder) {
  struct Case {
    const char *name;
    emu::PlatformConfig config;
    int images_before;  // DXE, then SMM images started before the traced one
    bool in_smm;
    bool in_smm_fails;
    std::vector<std::string> constructor;
    std::vector<std::string> destructor;
  };
  // A setting of 0 means no record exists yet, so the image allocates one page below 4 GiB and
  // publishes its address before it creates the lock event. Signalling the event by hand covers a
  // lock announced before the registration, hence the lookup at TPL 8.
  const std::vector<std::string> create_record = {
      "Get64(0x30000)",
      "AllocatePages(1, 0, 1, 0xFFFFFFFF)",
      "Set64(0x30000, address)",
      "CreateEvent(0x200, 8)",
      "RegisterProtocolNotify DxeSmmReadyToLock",
      "SignalEvent",
      "LocateProtocol DxeSmmReadyToLock at TPL 8",  // the first run, with no lock yet
  };
  // Both lists come in by value, so `head` can be extended and returned while the shared pieces
  // stay unchanged for the other cases.
  auto join = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The event is closed before the page is freed, so the lock handler cannot be started on a
  // record that is gone. The setting is cleared last.
  const std::vector<std::string> free_record = {"CloseEvent", "FreePages(1)", "Set64(0x30000, 0)"};
  // With the record settled, a DXE image still looks for the SMM system table and ends up without
  // one, as the check of Smst below confirms. Without the SMM base protocol the first of these
  // lookups is also the last call.
  const std::vector<std::string> dxe_tail = {"LocateProtocol SmmBase2 at TPL 4", "Get64(0x30000)",
                                             "LocateProtocol SmmBase2 at TPL 4", "GetSmstLocation"};
  const Case cases[] = {
      {"first DXE image",
       {},
       0,
       false,
       false,
       join(join({"LocateProtocol SmmBase2 at TPL 4", "InSmm"}, create_record), dxe_tail),
       free_record},
      {"first DXE image, no SMM base protocol",
       {.smm_base_protocol = false},
       0,
       false,
       false,
       join(join({"LocateProtocol SmmBase2 at TPL 4"}, create_record), {"LocateProtocol SmmBase2 at TPL 4"}),
       free_record},
      {"DXE image joining",
       {},
       1,
       false,
       false,
       join({"LocateProtocol SmmBase2 at TPL 4", "InSmm", "Get64(0x30000)"}, dxe_tail),
       {}},
      {"DXE image whose InSmm fails without an answer",
       {},
       1,
       false,
       true,
       join({"LocateProtocol SmmBase2 at TPL 4", "InSmm", "Get64(0x30000)"}, dxe_tail),
       {}},
      {"first SMM image",
       {},
       1,
       true,
       false,
       {"LocateProtocol SmmBase2 at TPL 4", "InSmm", "Get64(0x30000)", "LocateProtocol SmmBase2 at TPL 4",
        "GetSmstLocation", "Get64(0x30001)", "SmmAllocatePool(6, 24)", "Set64(0x30001, address)",
        "SmmRegisterProtocolNotify SmmExitBootServices", "SmmRegisterProtocolNotify SmmLegacyBoot",
        "SmmRegisterProtocolNotify SmmReadyToLock"},
       {"SmmCancelProtocolNotify SmmExitBootServices", "SmmCancelProtocolNotify SmmLegacyBoot",
        "SmmCancelProtocolNotify SmmReadyToLock", "SmmFreePool", "Set64(0x30001, 0)"}},
      {"SMM image joining",
       {},
       2,
       true,
       false,
       {"LocateProtocol SmmBase2 at TPL 4", "InSmm", "Get64(0x30000)", "LocateProtocol SmmBase2 at TPL 4",
        "GetSmstLocation", "Get64(0x30001)", "SmmRegisterProtocolNotify SmmReadyToLock"},
       {"SmmCancelProtocolNotify SmmReadyToLock"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform(c.config);
    RunConstructors();  // the module pointers; its boot script part is the first DXE image
    // RunConstructors has already started one boot script image. Undoing it frees the record and
    // puts the setting back to 0, so the traced image really is the first.
    if (c.images_before == 0) {
      S3BootScriptLibDeinitialize(image_handle_, P().SystemTable());
      StatusCode().Clear();
    }
    S3_BOOT_SCRIPT_LIB_INSTANCE before{}, traced{};
    if (c.images_before == 2) {
      StartImage(&before, true);
    }
    // Attached only after the earlier images have started, so the trace holds nothing but the
    // calls of the image under test.
    ServiceTrace::Attach(P());
    ServiceTrace::in_smm_fails = c.in_smm_fails;
    StartImage(&traced, c.in_smm);
    // The switch is static and would otherwise still be on during the next case.
    ServiceTrace::in_smm_fails = false;
    EXPECT_EQ(ServiceTrace::calls, c.constructor);
    EXPECT_EQ(traced.Smst, c.in_smm ? Smm().Smst() : nullptr);
    // Emptied between the two halves so that the destructor's calls are compared on their own. A
    // joining DXE image owns nothing, so its list has to stay empty.
    ServiceTrace::calls.clear();
    EXPECT_EQ(S3BootScriptLibDeinitialize(image_handle_, P().SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(ServiceTrace::calls, c.destructor);
    EXPECT_TRUE(Assertions().empty());
  }
}

TEST_F(BootScriptLifeCycleTest, FirstDxeImageCreatesTheRecordAndASecondJoinsIt) {
  StartFirstDxeImage();
  ASSERT_NE(mS3BootScriptTablePtr, nullptr);
  const uint64_t record = reinterpret_cast<uintptr_t>(mS3BootScriptTablePtr);
  EXPECT_EQ(PcdValue(kControlToken), record);
  // The record takes one page, so its last byte, 4095 past the start, must also lie below 4 GiB.
  EXPECT_LE(record + 4095, 0xFFFFFFFFull);
  // Reserved memory is kept out of the operating system's use, so the record's page is not handed
  // out again after boot.
  EXPECT_EQ(Dxe().Mem().PageTypeAt(record), EfiReservedMemoryType);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(record), reinterpret_cast<uint8_t *>(record) + 24),
            std::vector<uint8_t>(24, 0));
  EXPECT_TRUE(mS3BootScriptControlCreated);
  EXPECT_NE(mEventDxeSmmReadyToLock, nullptr);
  EXPECT_EQ(mSmst, nullptr);  // the SMM base is there, but this is DXE
  EXPECT_EQ(Smm().CountOf("SmmRegisterProtocolNotify"), 0u);
  EXPECT_EQ(DxeCalls("AllocatePages"), 1u);
  EXPECT_EQ(DxeCalls("RegisterProtocolNotify"), 1u);
  // The first run right after registration finds no lock: nothing changed.
  EXPECT_EQ(Dxe().Log().CountOf("LocateProtocol", gEfiDxeSmmReadyToLockProtocolGuid), 1u);
  EXPECT_EQ(mS3BootScriptTablePtr->Locked, 0);
  EXPECT_TRUE(Assertions().empty());

  S3_BOOT_SCRIPT_LIB_INSTANCE second{};
  StartImage(&second, false);
  // The second image found the record through the published setting. The call counts below back
  // this up: still one allocation and one event, both from the first image.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second.TablePtr), record);
  EXPECT_FALSE(second.ControlCreated);
  EXPECT_EQ(second.EventDxeSmmReadyToLock, nullptr);
  EXPECT_EQ(DxeCalls("AllocatePages"), 1u);
  EXPECT_EQ(DxeCalls("CreateEvent"), 1u);
  // Both record into the same table.
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  Use(dxe_image_);
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  // 13 + 2 * 23 = 59: one 13-byte header followed by two 23-byte entries. Had the images kept
  // separate tables, this one would hold 36 bytes.
  EXPECT_EQ(Control().UsedLength, 13u + 2 * 23u);

  // The second image's destructor prints its line and does nothing else.
  Use(second);
  StatusCode().Clear();
  Dxe().Log().Clear();
  EXPECT_EQ(S3BootScriptLibDeinitialize(image_handle_, P().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Console(), "S3BootScriptLibDeinitialize() in LegacyInterrupt module\n");
  EXPECT_EQ(DxeCalls("CloseEvent"), 0u);
  EXPECT_EQ(DxeCalls("FreePages"), 0u);
  EXPECT_EQ(PcdValue(kControlToken), record);

  // The creator's destructor closes its event, frees the record, clears the setting.
  Use(dxe_image_);
  EXPECT_EQ(S3BootScriptLibDeinitialize(image_handle_, P().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(DxeCalls("CloseEvent"), 1u);
  // A page type without a value means the page is no longer allocated. Only the image that created
  // the record may do this, since other images hold the same pointer.
  EXPECT_FALSE(Dxe().Mem().PageTypeAt(record).has_value());
  EXPECT_EQ(PcdValue(kControlToken), 0u);
  EXPECT_EQ(DebugMessages().back().level, 0x40u);
  EXPECT_TRUE(Assertions().empty());
}

// The lock notification's event: a refused event is reported twice and the
// record stays published; a refused registration is reported and the first
// run still happens.
TEST_F(BootScriptLifeCycleTest, RefusedNotifyEventOrRegistrationIsReportedAndStartUpGoesOn) {
  struct Case {
    const char *service;
    std::vector<Assertion> assertions;
    // The two refusals differ in what is left behind. With no event there is nothing to signal or
    // to close, so there are 0 first runs; with a refused registration the event exists, is
    // signalled once and is closed by the destructor.
    bool event;
    size_t first_runs;
  };
  const Case cases[] = {
      {"CreateEvent",
       {{"Library/UefiLib/UefiLib", 62, "!EFI_ERROR (Status)"},
        {kBootScriptSave, 309, "mEventDxeSmmReadyToLock != ((void *) 0)"}},
       false,
       0},
      {"RegisterProtocolNotify", {{"Library/UefiLib/UefiLib", 68, "!EFI_ERROR (Status)"}}, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.service);
    StartPlatform();
    // The fault has to be armed after the new platform is built and before the constructors run,
    // because the refused call is made inside the constructor.
    Dxe().Faults().FailNthCall(c.service, 1, EFI_OUT_OF_RESOURCES);
    StartFirstDxeImage();
    EXPECT_EQ(Assertions(), c.assertions);
    EXPECT_EQ(mEventDxeSmmReadyToLock != nullptr, c.event);
    EXPECT_EQ(DxeCalls("SignalEvent"), c.first_runs);
    EXPECT_EQ(Dxe().Log().CountOf("LocateProtocol", gEfiDxeSmmReadyToLockProtocolGuid), c.first_runs);
    ASSERT_NE(mS3BootScriptTablePtr, nullptr);
    EXPECT_EQ(PcdValue(kControlToken), reinterpret_cast<uintptr_t>(mS3BootScriptTablePtr));
    EXPECT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
    StatusCode().Clear();
    EXPECT_EQ(S3BootScriptLibDeinitialize(image_handle_, P().SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(DxeCalls("CloseEvent"), c.event ? 1u : 0u);
    EXPECT_EQ(PcdValue(kControlToken), 0u);
    EXPECT_TRUE(Assertions().empty());
  }
}

TEST_F(BootScriptLifeCycleTest, DxeSmmReadyToLockClosesAndSavesTheTableOnce) {
  StartFirstDxeImage();
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
  EXPECT_EQ(Control().Locked, 1);
  // One entry fills 13 + 23 = 36 bytes, so the terminator sits at 36 to 38; its last byte, 3, is
  // its own length. The header's TableLength counts it and becomes 39, whereas UsedLength stays 36
  // so that a later entry can take the terminator's place.
  EXPECT_EQ(TableBytes(36, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  EXPECT_EQ(HeaderTableLength(), 39u);
  const emu::LockBoxInfo *data = LockBox(gBootScriptDataLockBoxGuid);
  ASSERT_NE(data, nullptr);
  // The box covers all 8 pages of the table, 32768 bytes, and not just the 39 in use, so entries
  // added after the lock still fit into it.
  EXPECT_EQ(data->length, 8u * 4096);
  EXPECT_EQ(data->attributes, 1u);
  EXPECT_EQ(data->saved_from, Control().TableAddress);
  EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 0, 39), TableBytes(0, 39));
  const emu::LockBoxInfo *header = LockBox(gBootScriptHeaderLockBoxGuid);
  ASSERT_NE(header, nullptr);
  // The header box holds nothing but the table's 8-byte address, which is how the table is found
  // again without relying on the shared record.
  EXPECT_EQ(header->length, 8u);
  EXPECT_EQ(header->attributes, 1u);
  uint64_t saved_address;
  std::memcpy(&saved_address, LockBoxBytes(gBootScriptHeaderLockBoxGuid, 0, 8).data(), 8);
  EXPECT_EQ(saved_address, Control().TableAddress);

  // A second announcement, and the SMM side's call, change and save nothing.
  const uint64_t calls = P().Communication().Calls();
  ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
  S3BootScriptOnDxeSmmReadyToLock(nullptr, nullptr);
  EXPECT_EQ(P().Communication().Calls(), calls);
  EXPECT_EQ(Control().UsedLength, 36u);
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(BootScriptLifeCycleTest, LockWithNothingRecordedSavesTheAddressZero) {
  StartFirstDxeImage();
  ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
  EXPECT_EQ(Control().Locked, 1);
  // The table is allocated with the first entry, so without one there is no address. The header
  // box is still saved and carries this 0.
  EXPECT_EQ(Control().TableAddress, 0u);
  // The client refuses the data save (no table); the attribute message goes
  // anyway and the handler knows no such lock box.
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kBootScriptSave, 420, "!EFI_ERROR (Status)"},
                                                  {kBootScriptSave, 422, "!EFI_ERROR (Status)"}}));
  // Starts with all bits set so that the 0 checked below can only have come from the lock box.
  uint64_t saved_address = ~0ull;
  std::memcpy(&saved_address, LockBoxBytes(gBootScriptHeaderLockBoxGuid, 0, 8).data(), 8);
  EXPECT_EQ(saved_address, 0u);
}

TEST_F(BootScriptLifeCycleTest, WithoutSmmCommunicationTheLockIsReportedAndStillTaken) {
  StartPlatform({.smm_communication = false});
  StartFirstDxeImage();
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
  EXPECT_EQ(Control().Locked, 1);
  EXPECT_EQ(TableBytes(36, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  // The four steps are the data save, the data attribute, the header save and the header
  // attribute. Each is reported on its own, which shows that a failed step does not stop the
  // following ones.
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kBootScriptSave, 420, "!EFI_ERROR (Status)"},
                                                  {kBootScriptSave, 422, "!EFI_ERROR (Status)"},
                                                  {kBootScriptSave, 424, "!EFI_ERROR (Status)"},
                                                  {kBootScriptSave, 426, "!EFI_ERROR (Status)"}}));
  EXPECT_NE(Console().find("ASSERT_EFI_ERROR (Status = Not started)"), std::string::npos);
}

TEST_F(BootScriptLifeCycleTest, FailingCommunicateIsReportedAtEverySaveAndTheNextStepsRun) {
  StartFirstDxeImage();
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  P().Communication().SetFault(emu::CommunicateFault{EFI_DEVICE_ERROR});
  ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
  EXPECT_EQ(Control().Locked, 1);
  // A message that fails still counts as a call, so 4 means that all four steps were tried.
  EXPECT_EQ(P().Communication().Calls(), 4u);
  int saves = 0;
  for (const Assertion &a : Assertions()) {
    // Counts the reports from the library's save code alone; the lock box client may add reports
    // of its own for the same failures.
    saves += a.file == kBootScriptSave;
  }
  EXPECT_EQ(saves, 4);
}

TEST_F(BootScriptLifeCycleTest, SmmImagesJoinTheRecordAndTheFirstCreatesTheCopy) {
  StartFirstDxeImage();
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  S3_BOOT_SCRIPT_LIB_INSTANCE smm1{}, smm2{};
  // Taken before the SMM image starts, so the later comparison can show that its copy came out of
  // SMM pool.
  const size_t dxe_pool_blocks = Dxe().Mem().PoolBlocksHeld();
  StartImage(&smm1, true);
  EXPECT_EQ(smm1.TablePtr, dxe_image_.TablePtr);
  EXPECT_EQ(smm1.Smst, Smm().Smst());
  ASSERT_NE(smm1.SmmCopyPtr, nullptr);
  EXPECT_TRUE(smm1.SmmCopyCreated);
  EXPECT_EQ(PcdValue(kSmmControlToken), reinterpret_cast<uintptr_t>(smm1.SmmCopyPtr));
  EXPECT_EQ(Smm().PoolSizeOf(smm1.SmmCopyPtr), 24u);
  EXPECT_EQ(Smm().PoolTypeOf(smm1.SmmCopyPtr), EfiRuntimeServicesData);
  EXPECT_EQ(Dxe().Mem().PoolBlocksHeld(), dxe_pool_blocks);  // SMM pool, not DXE pool
  EXPECT_EQ(Smm().NotifyRegistrations(gSmmExitBootServicesProtocolGuid), 1u);
  EXPECT_EQ(Smm().NotifyRegistrations(gSmmLegacyBootProtocolGuid), 1u);
  EXPECT_EQ(Smm().NotifyRegistrations(gEfiSmmReadyToLockProtocolGuid), 1u);
  EXPECT_EQ(DxeCalls("AllocatePages"), 2u);  // the record and the table, both by the DXE image

  StartImage(&smm2, true);
  EXPECT_EQ(smm2.SmmCopyPtr, smm1.SmmCopyPtr);
  EXPECT_FALSE(smm2.SmmCopyCreated);
  EXPECT_EQ(Smm().PoolBlocksHeld(), 1u);
  EXPECT_EQ(Smm().NotifyRegistrations(gSmmExitBootServicesProtocolGuid), 1u);
  // Each SMM image needs its own ready-to-lock notification, because it has to move its own module
  // pointer to the copy. The runtime notifications stay with the image that created the copy, so
  // the save at runtime is made once.
  EXPECT_EQ(Smm().NotifyRegistrations(gEfiSmmReadyToLockProtocolGuid), 2u);

  // The platform's order: the DXE lock, then the SMM lock inside SMM.
  Smm().SetInSmm(false);
  Use(dxe_image_);
  ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
  // A copy by value, taken after the DXE lock has closed the table and before the SMM lock. It is
  // the basis for `expected`, which differs from it in InsideSmm alone.
  const BOOT_SCRIPT_TABLE_CONTROL shared = *dxe_image_.TablePtr;
  Smm().SetInSmm(true);
  Use(smm1);
  ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(mS3BootScriptTablePtr, smm1.SmmCopyPtr);
  BOOT_SCRIPT_TABLE_CONTROL expected = shared;
  expected.InsideSmm = 1;
  EXPECT_EQ(std::memcmp(smm1.SmmCopyPtr, &expected, 24), 0);
  EXPECT_EQ(dxe_image_.TablePtr->InsideSmm, 0);
  // The lock moved this image's table pointer from the shared record to the copy, so the earlier
  // snapshot is out of date and is replaced.
  S3BootScriptLibSaveInstanceForTest(&smm1);

  // The second SMM image finds the copy filled and only switches to it.
  smm1.SmmCopyPtr->UsedLength += 0;  // the copy as the first image left it
  // A mark in a reserved byte that the shared record does not have. Copying the record again would
  // wipe it, so finding 0x5A afterwards proves that the second image only switched its pointer.
  smm1.SmmCopyPtr->Reserved[0] = 0x5A;
  Use(smm2);
  EXPECT_EQ(S3BootScriptOnSmmReadyToLock(&gEfiSmmReadyToLockProtocolGuid, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mS3BootScriptTablePtr, smm2.SmmCopyPtr);
  EXPECT_EQ(smm2.SmmCopyPtr->Reserved[0], 0x5A);  // not copied over again
  smm2.SmmCopyPtr->Reserved[0] = 0;
  // Again in the same image: already switched, nothing is closed or saved.
  const uint64_t calls = P().Communication().Calls();
  EXPECT_EQ(S3BootScriptOnSmmReadyToLock(&gEfiSmmReadyToLockProtocolGuid, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mS3BootScriptTablePtr, smm2.SmmCopyPtr);
  EXPECT_EQ(P().Communication().Calls(), calls);
  // Entries now go through the copy, behind a terminator, into the lock box.
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  // The new 23-byte entry replaces the terminator at 36, which gives 59. The shared record stays
  // at 36, because after the switch entries are counted in the copy alone.
  EXPECT_EQ(smm1.SmmCopyPtr->UsedLength, 36u + 23u);
  EXPECT_EQ(dxe_image_.TablePtr->UsedLength, 36u);
  EXPECT_TRUE(Assertions().empty());
}

// Either runtime protocol takes the runtime path, whichever comes first:
// exit boot services, or a legacy boot that never exits boot services.
TEST_F(BootScriptLifeCycleTest, RuntimeNotificationSavesTheBootTimePartAndTheRecordOnce) {
  struct Case {
    const char *name;
    // Pointers to the two install calls let one test body run in both orders.
    EFI_STATUS (emu::SmmCore::*first)();
    EFI_STATUS (emu::SmmCore::*second)();
  };
  const Case cases[] = {
      {"exit boot services", &emu::SmmCore::InstallSmmExitBootServices, &emu::SmmCore::InstallSmmLegacyBoot},
      {"legacy boot", &emu::SmmCore::InstallSmmLegacyBoot, &emu::SmmCore::InstallSmmExitBootServices},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    S3_BOOT_SCRIPT_LIB_INSTANCE smm{};
    ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock(&smm));
    // StartUpToTheDxeLock leaves the DXE image's variables in place, while the SMM lock and
    // everything after it belong to the SMM image.
    Use(smm);
    ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
    ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);  // after the lock, before runtime

    EXPECT_EQ(Control().RestoredOnResume, 0);  // in memory, before the save
    ASSERT_EQ((Smm().*c.first)(), EFI_SUCCESS);
    // 13 + 2 * 23 + 3 = 62. Unlike UsedLength, which is 59 here, the boot-time length includes the
    // terminator, and the box below is exactly this long.
    EXPECT_EQ(Control().BootTimeLength, 13u + 2 * 23u + 3u);
    EXPECT_EQ(Control().RuntimeReached, 1);
    EXPECT_EQ(Control().RestoredOnResume, 0);  // in memory
    const emu::LockBoxInfo *boot_time = LockBox(gBootScriptBootTimeLockBoxGuid);
    ASSERT_NE(boot_time, nullptr);
    EXPECT_EQ(boot_time->length, 62u);
    EXPECT_EQ(boot_time->attributes, 0u);
    EXPECT_EQ(LockBoxBytes(gBootScriptBootTimeLockBoxGuid, 0, 62), TableBytes(0, 62));
    const emu::LockBoxInfo *control = LockBox(gBootScriptSmmControlLockBoxGuid);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->length, 24u);
    EXPECT_EQ(control->attributes, 1u);
    // The record is saved from the SMM copy's own address, so a restore in place lands in the copy
    // that the SMM images use.
    EXPECT_EQ(control->saved_from, reinterpret_cast<uintptr_t>(smm.SmmCopyPtr));
    auto saved = LockBoxBytes(gBootScriptSmmControlLockBoxGuid, 0, 24);
    ASSERT_EQ(saved.size(), 24u);
    EXPECT_EQ(saved[14], 1);  // InsideSmm
    EXPECT_EQ(saved[15], 1);  // RuntimeReached
    EXPECT_EQ(saved[20], 1);  // Locked
    // The flag is set in the saved bytes but not in memory. Finding it set in memory later
    // therefore means that the record has been written back from its lock box, which is how a
    // resume is recognised.
    EXPECT_EQ(saved[21], 1);  // RestoredOnResume

    // The other runtime protocol, or the same again: nothing more.
    const uint64_t calls = P().Communication().Calls();
    // RuntimeReached is already set, so whichever protocol comes second, or comes again, sends no
    // message and leaves the boot-time length at 62.
    ASSERT_EQ((Smm().*c.second)(), EFI_SUCCESS);
    ASSERT_EQ((Smm().*c.first)(), EFI_SUCCESS);
    EXPECT_EQ(P().Communication().Calls(), calls);
    EXPECT_EQ(Control().BootTimeLength, 62u);

    // The resume path writes the record back: the next entry starts over
    // from the boot-time part.
    P().LockBoxes().RestoreAllInPlace();
    EXPECT_EQ(Control().RestoredOnResume, 1);
    ASSERT_EQ(RecordU32(0x3000, 3), EFI_SUCCESS);
    EXPECT_EQ(Control().RestoredOnResume, 0);
    // The entry starts where the boot-time terminator was, at 62 - 3 = 59, and ends at 82.
    // RestoredOnResume is cleared with it, so the following entry is added behind this one and
    // does not start over again.
    EXPECT_EQ(Control().UsedLength, 62u - 3u + 23u);
    EXPECT_TRUE(Assertions().empty());
  }
}

// The DXE lock's notification could not be created, so the DXE announcement
// closes nothing: the SMM lock closes and saves the shared table itself,
// then reads back what it saved.
TEST_F(BootScriptLifeCycleTest, SmmLockClosesAndSavesTheSharedTableWhenTheDxeLockDidNot) {
  Dxe().Faults().FailNthCall("CreateEvent", 1, EFI_OUT_OF_RESOURCES);
  StartFirstDxeImage();
  ASSERT_EQ(mEventDxeSmmReadyToLock, nullptr);
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  S3_BOOT_SCRIPT_LIB_INSTANCE smm{};
  StartImage(&smm, true);
  AnnounceDxeLock();
  BOOT_SCRIPT_TABLE_CONTROL *shared = dxe_image_.TablePtr;
  ASSERT_EQ(shared->Locked, 0);
  ASSERT_TRUE(P().LockBoxes().LockBoxes().empty());
  StatusCode().Clear();
  // Installed after the DXE announcement, so the list holds only what the SMM lock itself sends.
  RecordLockBoxMessages();

  Use(smm);
  ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
  // The first two restores find no boxes, so the SMM lock makes the four saving steps itself and
  // then reads again. It fetches the 8-byte address, asks for the table's size with no room, and
  // finally restores 8 * 4096 = 32768 bytes.
  EXPECT_EQ(lock_box_messages_,
            (std::vector<std::string>{"restore header, room 8", "restore data, room 0", "save data", "attributes data",
                                      "save header", "attributes header", "restore header, room 8",
                                      "restore data, room 0", "restore data, room 32768"}));
  const uint64_t table = shared->TableAddress;
  EXPECT_EQ(shared->Locked, 1);
  EXPECT_EQ(shared->UsedLength, 36u);
  // TableBytes and the header reader go through the current table pointer, so this makes them look
  // through the shared record instead of the SMM copy.
  Use(dxe_image_);
  EXPECT_EQ(TableBytes(36, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  EXPECT_EQ(HeaderTableLength(), 39u);
  const emu::LockBoxInfo *data = LockBox(gBootScriptDataLockBoxGuid);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->length, 8u * 4096);
  EXPECT_EQ(data->attributes, 1u);
  EXPECT_EQ(data->saved_from, table);
  EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 0, 39), TableBytes(0, 39));
  const emu::LockBoxInfo *header = LockBox(gBootScriptHeaderLockBoxGuid);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->length, 8u);
  EXPECT_EQ(header->attributes, 1u);
  uint64_t saved_address = 0;
  std::memcpy(&saved_address, LockBoxBytes(gBootScriptHeaderLockBoxGuid, 0, 8).data(), 8);
  EXPECT_EQ(saved_address, table);
  // Page count 8 follows from the 32768-byte box and used length 36 from the 39-byte table without
  // its terminator. The copy is the same as after an ordinary DXE lock.
  EXPECT_EQ(RecordBytes(*smm.SmmCopyPtr), RecordBytes(LockedCopy(table, 36, 8)));
  EXPECT_TRUE(Assertions().empty());
}

// Code outside SMM rewrites the shared record, or the table, between the DXE
// lock and the SMM lock. The SMM copy is what the lock saved all the same,
// and the next entry goes into the table, behind its last entry.
TEST_F(BootScriptLifeCycleTest, SmmCopyIsTakenFromTheLockBoxesNotFromTheSharedRecord) {
  struct Case {
    const char *name;
    // Plain function pointers are enough because the forgeries capture nothing; the record and an
    // address inside SMRAM are handed in.
    void (*forge)(BOOT_SCRIPT_TABLE_CONTROL &shared, uint64_t smram);
  };
  const Case cases[] = {
      {"table moved into SMRAM", [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t smram) { r.TableAddress = smram; }},
      {"table moved into SMRAM and unlocked",
       [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t smram) {
         r.TableAddress = smram;
         r.UsedLength = 13;
         r.Locked = 0;
       }},
      {"used length and page count forged",  // the next entry into the reserve, the limit at 1 MiB
       [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t) {
         r.UsedLength = 7 * 4096;
         r.PageCount = 0x100;
       }},
      {"header's TableLength and an entry changed",
       [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t) {
         auto *table = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(r.TableAddress));
         const uint32_t length = 8 * 4096;
         std::memcpy(table + 5, &length, 4);
         // Byte 20 lies in the first entry, which covers 13 to 35. Flipping all its bits
         // guarantees a change whatever value was there.
         table[20] ^= 0xFF;
       }},
      {"flags of a later phase",
       [](BOOT_SCRIPT_TABLE_CONTROL &r, uint64_t) {
         r.RuntimeReached = 1;
         r.RestoredOnResume = 1;
         r.BootTimeLength = 3;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    S3_BOOT_SCRIPT_LIB_INSTANCE smm{};
    ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock(&smm));
    const uint64_t table = dxe_image_.TablePtr->TableAddress;
    // The table, its bytes and the saved address are all noted before the forgery, so the checks
    // below compare with what the lock saved.
    const std::vector<uint8_t> saved = LockBoxBytes(gBootScriptDataLockBoxGuid, 0, 39);
    const std::vector<uint8_t> saved_address = LockBoxBytes(gBootScriptHeaderLockBoxGuid, 0, 8);
    ASSERT_EQ(saved.size(), 39u);
    c.forge(*dxe_image_.TablePtr, P().SmramRange().Base());

    Use(smm);
    ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
    EXPECT_EQ(RecordBytes(*smm.SmmCopyPtr), RecordBytes(LockedCopy(table, 36, 8)));
    // The restore wrote the saved table back over its old place, so a changed header or entry is
    // undone as well.
    EXPECT_EQ(TableBytes(0, 39), saved);  // the table as the lock saved it
    EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 0, 39), saved);
    EXPECT_EQ(LockBoxBytes(gBootScriptHeaderLockBoxGuid, 0, 8), saved_address);
    ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
    EXPECT_EQ(Control().UsedLength, 36u + 23u);
    // The new entry begins at 36, in place of the terminator; its third byte, 0x17, is its length
    // of 23. The new terminator follows at 36 + 23 = 59.
    EXPECT_EQ(TableBytes(36, 3), (std::vector<uint8_t>{0x02, 0x00, 0x17}));
    EXPECT_EQ(TableBytes(59, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
    EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 0, 36), std::vector<uint8_t>(saved.begin(), saved.begin() + 36));
    // 26 bytes are the 23-byte entry and its 3-byte terminator. An entry made after the lock has
    // to reach the lock box too, while the 36 bytes before it stay as they were saved.
    EXPECT_EQ(LockBoxBytes(gBootScriptDataLockBoxGuid, 36, 26), TableBytes(36, 26));
    EXPECT_TRUE(Assertions().empty());
  }
}

// When the lock boxes do not say where the table is and how long, the copy
// has no table: reported, and every placement after the lock is refused
// rather than written anywhere.
TEST_F(BootScriptLifeCycleTest, SmmCopyWithoutAnAnswerFromTheLockBoxesHasNoTable) {
  // Writes a made-up reply into the message: the status at 8 and, if given, the length at 40;
  // without one the Length stays as it was sent. It returns true so that it can follow IsRestoreOf
  // with `&&`, which marks the message as answered only when it matched.
  auto answer = [](uint8_t *body, EFI_STATUS status, std::optional<uint64_t> length) {
    std::memcpy(body + 8, &status, 8);
    if (length) {
      std::memcpy(body + 40, &*length, 8);
    }
    return true;
  };
  struct Case {
    const char *name;
    bool record;  // an entry before the lock
    std::function<void(emu::Platform &)> arrange;
    FakeAnswer fake;
    std::vector<Assertion> assertions;
  };
  const Case cases[] = {
      {"the handler never answers",
       true,
       [](emu::Platform &p) { p.Communication().SetFault(emu::CommunicateFault{EFI_DEVICE_ERROR}); },
       nullptr,
       {{kLockBoxClient, 332, "!EFI_ERROR (Status)"}, {kBootScriptSave, 436, "!EFI_ERROR (Status)"}}},
      {"the address comes back in 4 bytes",
       true,
       nullptr,
       [&](uint8_t *body) { return IsRestoreOf(body, gBootScriptHeaderLockBoxGuid) && answer(body, EFI_SUCCESS, 4); },
       {{kBootScriptSave, 436, "!EFI_ERROR (Status)"}}},
      {"the table's restore is refused",
       true,
       nullptr,
       [&](uint8_t *body) {
         return IsRestoreOf(body, gBootScriptDataLockBoxGuid) && answer(body, EFI_ACCESS_DENIED, std::nullopt);
       },
       {{kBootScriptSave, 440, "!EFI_ERROR (Status)"}}},
      {"the table comes back in part of a page",
       true,
       nullptr,
       [&](uint8_t *body) { return IsRestoreOf(body, gBootScriptDataLockBoxGuid) && answer(body, EFI_SUCCESS, 5000); },
       {{kBootScriptSave, 440, "!EFI_ERROR (Status)"}}},
      {"nothing recorded before the lock", false, nullptr, nullptr, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    S3_BOOT_SCRIPT_LIB_INSTANCE smm{};
    ASSERT_NO_FATAL_FAILURE(StartUpToTheDxeLock(&smm, c.record));
    const BOOT_SCRIPT_TABLE_CONTROL shared = *dxe_image_.TablePtr;
    // Without an entry there is no table and its address is 0, so the bytes are read only where
    // there is something to read.
    const std::vector<uint8_t> table = c.record ? TableBytes(0, 64) : std::vector<uint8_t>{};
    if (c.arrange) {
      c.arrange(P());
    }
    RecordLockBoxMessages(c.fake);
    // The DXE lock has its own reports when nothing was recorded; they are dropped so that the
    // comparison covers the SMM lock alone.
    StatusCode().Clear();

    Use(smm);
    ASSERT_EQ(Smm().InstallSmmReadyToLock(), EFI_SUCCESS);
    EXPECT_EQ(Assertions(), c.assertions);
    EXPECT_EQ(RecordBytes(*smm.SmmCopyPtr), RecordBytes(LockedCopy(0, 0, 0)));
    EXPECT_EQ(mS3BootScriptTablePtr, smm.SmmCopyPtr);
    StatusCode().Clear();
    lock_box_messages_.clear();
    // With the address at 0 in a locked copy the entry is turned down, and no new table is
    // allocated in its place. The checks that follow show that this happens without a report or a
    // lock box message and without touching the shared record.
    EXPECT_EQ(RecordU32(0x2000, 2), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(DebugMessages().empty());
    EXPECT_TRUE(lock_box_messages_.empty());
    EXPECT_EQ(RecordBytes(*dxe_image_.TablePtr), RecordBytes(shared));
    if (c.record) {
      Use(dxe_image_);
      EXPECT_EQ(TableBytes(0, 64), table);
    }
  }
}

// SMM images learn SMRAM's ranges from the chipset's SMM access protocol,
// once, in the constructor; DXE images ask nothing. A map the library cannot
// take whole leaves SMRAM unknown, reported.
TEST_F(BootScriptLifeCycleTest, SmmImageTakesSmramRangesFromTheSmmAccessProtocol) {
  struct Case {
    const char *name;
    bool in_smm;
    std::function<void(emu::Platform &)> arrange;
    bool known;
    std::vector<Assertion> assertions;
  };
  const Case cases[] = {
      {"SMM image", true, nullptr, true, {}},
      {"DXE image", false, nullptr, false, {}},
      {"the protocol answers an error",
       true,
       [](emu::Platform &p) { p.Access().FailNextCapabilities(EFI_DEVICE_ERROR); },
       false,
       {{kBootScriptSave, 320, "!EFI_ERROR (Status)"}}},
      {"more ranges than the library keeps",
       true,
       [](emu::Platform &p) {
         // These eight come on top of the platform's own ranges, which makes the map larger than
         // the library's array. A partial list would be misleading, so the expected count is 0 and
         // not a full array.
         for (uint64_t i = 0; i < 8; ++i) {
           p.Access().AddRange(0x10000000 + i * 0x100000, 0x100000);
         }
       },
       false,
       {{kBootScriptSave, 320, "!EFI_ERROR (Status)"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    StartFirstDxeImage();
    if (c.arrange) {
      // Arranged after the first DXE image has started, so the fault meets the image under test.
      c.arrange(P());
    }
    StatusCode().Clear();
    S3_BOOT_SCRIPT_LIB_INSTANCE image{};
    StartImage(&image, c.in_smm);
    EXPECT_EQ(Assertions(), c.assertions);
    // Whether the ranges are known is kept apart from their count, so a count of 0 after a failure
    // cannot be mistaken for a platform without SMRAM.
    EXPECT_EQ(mSmramRangesKnown, c.known ? TRUE : FALSE);
    const std::vector<EFI_SMRAM_DESCRIPTOR> &ranges = P().Access().Ranges();
    // A fatal check, since the loop below uses the library's count as an index into the platform's
    // list.
    ASSERT_EQ(mSmramRangeCount, c.known ? ranges.size() : 0u);
    for (size_t i = 0; i < mSmramRangeCount; ++i) {
      EXPECT_EQ(std::memcmp(&mSmramRanges[i], &ranges[i], sizeof(EFI_SMRAM_DESCRIPTOR)), 0) << i;
    }
  }
}

TEST_F(BootScriptLifeCycleTest, SmmDestructorCancelsItsNotificationsAndFreesTheCopy) {
  StartFirstDxeImage();
  S3_BOOT_SCRIPT_LIB_INSTANCE smm{};
  StartImage(&smm, true);
  Use(smm);
  EXPECT_EQ(S3BootScriptLibDeinitialize(image_handle_, P().SystemTable()), EFI_SUCCESS);
  // All three registrations have to go before the image does; one left behind would call into an
  // image that has ended and a copy that has been freed.
  EXPECT_EQ(Smm().NotifyRegistrations(gSmmExitBootServicesProtocolGuid), 0u);
  EXPECT_EQ(Smm().NotifyRegistrations(gSmmLegacyBootProtocolGuid), 0u);
  EXPECT_EQ(Smm().NotifyRegistrations(gEfiSmmReadyToLockProtocolGuid), 0u);
  EXPECT_EQ(Smm().CountOf("SmmFreePool"), 1u);
  EXPECT_EQ(Smm().PoolBlocksHeld(), 0u);
  EXPECT_EQ(PcdValue(kSmmControlToken), 0u);
  EXPECT_NE(PcdValue(kControlToken), 0u);  // the DXE image's record stays
  EXPECT_EQ(DxeCalls("FreePages"), 0u);
  EXPECT_TRUE(Assertions().empty());
}

// Takes the place of the setting's write service: it stores nothing and reports an error, so the
// setting keeps the value 0 and later images find no address.
EFI_STATUS EFIAPI RefusingSet64(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) { return EFI_DEVICE_ERROR; }

// A record that cannot be had, or cannot be published for the images after
// this one, is not used: a second record would split the table.
TEST_F(BootScriptLifeCycleTest, RecordNotAllocatedOrNotPublishedIsNeitherUsedNorRegistered) {
  struct Case {
    const char *name;
    std::function<void(emu::Platform &)> arrange;
    uint32_t line;
    // Without a page there is nothing to return. When publishing fails the page has already been
    // allocated, so the constructor itself must free it, and the count is 1.
    size_t pages_freed;
  };
  const Case cases[] = {
      {"no page", [](emu::Platform &p) { p.Dxe().Faults().FailNthCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES); }, 300,
       0},
      {"setting refused", [](emu::Platform &p) { p.Pcd().Protocol()->Set64 = RefusingSet64; }, 304, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    c.arrange(P());
    StartFirstDxeImage();
    EXPECT_EQ(mS3BootScriptTablePtr, nullptr);
    EXPECT_EQ(PcdValue(kControlToken), 0u);
    EXPECT_FALSE(mS3BootScriptControlCreated);
    EXPECT_EQ(mEventDxeSmmReadyToLock, nullptr);
    EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kBootScriptSave, c.line, "!EFI_ERROR (Status)"}}));
    EXPECT_EQ(DxeCalls("CreateEvent"), 0u);
    EXPECT_EQ(DxeCalls("FreePages"), c.pages_freed);
    EXPECT_EQ(Dxe().Mem().PagesHeld(), 0u);  // the page went back at once
    EXPECT_EQ(RecordU32(0x1000, 1), EFI_OUT_OF_RESOURCES);
    // The handlers are called directly although nothing registered them, to show that they cope
    // with a missing record. The call count of 0 confirms that they send nothing to the lock
    // boxes.
    S3BootScriptOnDxeSmmReadyToLock(nullptr, nullptr);
    EXPECT_EQ(S3BootScriptOnSmmRuntime(nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(P().Communication().Calls(), 0u);
    StatusCode().Clear();
    // Clears the constructor's own FreePages from the log, so the 0 below shows that the
    // destructor does not free the page a second time.
    Dxe().Log().Clear();
    EXPECT_EQ(S3BootScriptLibDeinitialize(image_handle_, P().SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(DxeCalls("FreePages"), 0u);
    EXPECT_TRUE(Assertions().empty());
  }
}

// The same for the SMM copy: two copies would place entries over each other.
TEST_F(BootScriptLifeCycleTest, SmmCopyNotAllocatedOrNotPublishedIsNeitherUsedNorRegistered) {
  struct Case {
    const char *name;
    std::function<void(emu::Platform &)> arrange;
    uint32_t line;
    size_t pool_frees;
  };
  const Case cases[] = {
      {"no SMM pool", [](emu::Platform &p) { p.Smm().FailNextCall("SmmAllocatePool", EFI_OUT_OF_RESOURCES); }, 330, 0},
      {"setting refused", [](emu::Platform &p) { p.Pcd().Protocol()->Set64 = RefusingSet64; }, 334, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    StartFirstDxeImage();
    // Arranged only after the DXE image has started. Its record is published normally, and the
    // refused write is the one for the SMM copy.
    c.arrange(P());
    S3_BOOT_SCRIPT_LIB_INSTANCE smm{};
    StartImage(&smm, true);
    EXPECT_EQ(smm.SmmCopyPtr, nullptr);
    EXPECT_FALSE(smm.SmmCopyCreated);
    EXPECT_EQ(PcdValue(kSmmControlToken), 0u);
    // Not even the ready-to-lock notification is registered, since without a copy the image would
    // have nothing to switch to.
    EXPECT_EQ(Smm().CountOf("SmmRegisterProtocolNotify"), 0u);
    EXPECT_EQ(Smm().CountOf("SmmFreePool"), c.pool_frees);
    EXPECT_EQ(Smm().PoolBlocksHeld(), 0u);
    EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kBootScriptSave, c.line, "!EFI_ERROR (Status)"}}));
    // Its destructor has nothing of its own to free.
    EXPECT_EQ(S3BootScriptLibDeinitialize(image_handle_, P().SystemTable()), EFI_SUCCESS);
    // The count has not moved since the constructor: 0 where no pool was given out, 1 where the
    // constructor had already returned it.
    EXPECT_EQ(Smm().CountOf("SmmFreePool"), c.pool_frees);
  }
}

TEST_F(BootScriptLifeCycleTest, SmmImageWithoutASharedRecordReportsItAndRegistersNothing) {
  RunConstructors();  // module pointers; then the library again, as an SMM image with no DXE image before it
  // Ends the DXE image that RunConstructors started, which withdraws the record and leaves the
  // setting at 0 for the SMM image to find.
  S3BootScriptLibDeinitialize(image_handle_, P().SystemTable());
  StatusCode().Clear();
  S3_BOOT_SCRIPT_LIB_INSTANCE smm{};
  StartImage(&smm, true);
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kBootScriptSave, 315, "mS3BootScriptTablePtr != ((void *) 0)"}}));
  EXPECT_EQ(smm.TablePtr, nullptr);
  EXPECT_EQ(Smm().CountOf("SmmRegisterProtocolNotify"), 0u);
  // An SMM image does not create the shared record in place of a DXE image. It stops before
  // allocating a copy, and its entries are refused for lack of a table.
  EXPECT_EQ(Smm().CountOf("SmmAllocatePool"), 0u);
  EXPECT_EQ(RecordU32(0x1000, 1), EFI_OUT_OF_RESOURCES);
}

}  // namespace
