// The emulated SMM core: the base protocol's two answers, the SMM system
// table's members, SMM pool, and protocol notifications with cancellation.
#include <gtest/gtest.h>

#include "Emulator/Smm/SmmCore.h"
#include "Protocol/SmmPhases.h"

namespace {

constexpr EFI_GUID kProtocol = {0x44444444, 0x4444, 0x4444, {4, 4, 4, 4, 4, 4, 4, 4}};

struct Seen {
  const EFI_GUID *protocol;
  VOID *interface;
  EFI_HANDLE handle;
};
// Global because Record is a plain function with no context argument to carry the fixture. SetUp
// empties it, or records of an earlier test would upset the size checks.
std::vector<Seen> g_seen;

EFI_TPL g_notify_tpl = 0;
// Samples the TPL while the notification is running; once the install call has returned, the level
// it ran at can no longer be observed.
VOID EFIAPI NoteTpl(EFI_EVENT Event, VOID *Context) { g_notify_tpl = emu::DxeServices::Current().CurrentTpl(); }

EFI_STATUS EFIAPI Record(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  g_seen.push_back({Protocol, Interface, Handle});
  return EFI_SUCCESS;
}

class SmmCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { g_seen.clear(); }
  emu::DxeServices dxe_;
  emu::SmmCore smm_;
  // Members are initialised in declaration order, so this one has to stay below smm_, whose table
  // it takes.
  EFI_SMM_SYSTEM_TABLE2 *smst_ = smm_.Smst();
};

TEST_F(SmmCoreTest, TheSystemTableIsHandedOutOnlyInsideSmm) {
  EFI_SMM_BASE2_PROTOCOL *base = smm_.Base2();
  // Starts as the opposite of the expected answer, so the check fails if InSmm returns success
  // without writing the flag.
  BOOLEAN in_smm = TRUE;
  EFI_SMM_SYSTEM_TABLE2 *table = nullptr;
  EXPECT_EQ(base->InSmm(base, &in_smm), EFI_SUCCESS);
  EXPECT_EQ(in_smm, FALSE);
  EXPECT_EQ(base->GetSmstLocation(base, &table), EFI_UNSUPPORTED);
  EXPECT_EQ(table, nullptr);
  smm_.SetInSmm(true);
  EXPECT_EQ(base->InSmm(base, &in_smm), EFI_SUCCESS);
  EXPECT_EQ(in_smm, TRUE);
  EXPECT_EQ(base->GetSmstLocation(base, &table), EFI_SUCCESS);
  EXPECT_EQ(table, smst_);
  EXPECT_EQ(smst_->Hdr.Signature, 0x54534D53u);
}

TEST_F(SmmCoreTest, EveryMemberIsPresentAndTheOnesNotEmulatedAnswerUnsupported) {
  const auto *members = reinterpret_cast<const void *const *>(reinterpret_cast<const uint8_t *>(smst_) + 40);
  // From SmmInstallConfigurationTable to SmiHandlerUnRegister, data members aside.
  for (size_t offset : {40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 168, 176, 184, 192, 200, 208, 216, 224, 232}) {
    EXPECT_NE(members[(offset - 40) / 8], nullptr) << "member at " << offset;
  }
  EXPECT_EQ(smst_->SmmStartupThisAp(nullptr, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(smst_->SmiHandlerUnRegister(nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(smm_.Unsupported(), (std::vector<std::string>{"SmmStartupThisAp", "SmiHandlerUnRegister"}));
}

// SMM pool and pages come from the SMM core's range of TSEG, 0x7F000000 to
// 0x7F3FFFFF, below 4 GiB, and hold old bytes, as firmware's do.
TEST_F(SmmCoreTest, PoolAndPagesComeFromSmramBelow4GiB) {
  constexpr uint64_t kBase = 0x7F000000, kEnd = 0x7F400000;
  EXPECT_EQ(smm_.Range().Base(), kBase);
  EXPECT_EQ(smm_.Range().Size(), kEnd - kBase);
  VOID *block = nullptr;
  ASSERT_EQ(smst_->SmmAllocatePool(EfiRuntimeServicesData, 24, &block), EFI_SUCCESS);
  const auto pool = reinterpret_cast<uint64_t>(block);
  EXPECT_GE(pool, kBase);
  EXPECT_LE(pool + 24, kEnd);
  EXPECT_EQ(static_cast<const uint8_t *>(block)[23], 0xAF);

  struct Case {
    const char *name;
    EFI_ALLOCATE_TYPE type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS in;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"any page", AllocateAnyPages, 1, 0, EFI_SUCCESS},
      {"at most the first page's end", AllocateMaxAddress, 1, kBase + 0xFFF, EFI_SUCCESS},
      {"at most below SMRAM", AllocateMaxAddress, 1, kBase - 1, EFI_OUT_OF_RESOURCES},
      {"at an address inside SMRAM", AllocateAddress, 1, kBase + 0x10000, EFI_SUCCESS},
      {"past SMRAM's end", AllocateAddress, 2, kEnd - 0x1000, EFI_NOT_FOUND},
      {"outside SMRAM", AllocateAddress, 1, 0x40000000, EFI_NOT_FOUND},
      {"more than SMRAM holds", AllocateAnyPages, 0x401, 0, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_PHYSICAL_ADDRESS at = c.in;
    ASSERT_EQ(smst_->SmmAllocatePages(c.type, EfiRuntimeServicesData, c.pages, &at), c.status);
    if (c.status != EFI_SUCCESS) {
      continue;
    }
    EXPECT_GE(at, kBase);
    EXPECT_LE(at + c.pages * 0x1000, kEnd);
    EXPECT_EQ(at % 0x1000, 0u);
    EXPECT_FALSE(pool < at + c.pages * 0x1000 && at < pool + 24) << "pages over the pool block";
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(at)[0xFFF], 0xAE);
    if (c.type == AllocateMaxAddress) {
      EXPECT_EQ(at, kBase);
    }
    EXPECT_EQ(smst_->SmmFreePages(at, c.pages + 1), EFI_NOT_FOUND);  // not the allocation's size
    EXPECT_EQ(smst_->SmmFreePages(at, c.pages), EFI_SUCCESS);
    EXPECT_EQ(smst_->SmmFreePages(at, c.pages), EFI_NOT_FOUND);
  }
  EXPECT_EQ(smm_.PageRangesHeld(), 0u);
  EXPECT_EQ(smst_->SmmFreePool(block), EFI_SUCCESS);
}

TEST_F(SmmCoreTest, PoolIsAccountedApartFromTheDxePool) {
  VOID *block = nullptr;
  ASSERT_EQ(smst_->SmmAllocatePool(EfiRuntimeServicesData, 24, &block), EFI_SUCCESS);
  EXPECT_EQ(smm_.PoolSizeOf(block), 24u);
  EXPECT_EQ(smm_.PoolTypeOf(block), EfiRuntimeServicesData);
  EXPECT_EQ(dxe_.Mem().PoolBlocksHeld(), 0u);
  EXPECT_EQ(smst_->SmmFreePool(block), EFI_SUCCESS);
  // The first free took the block off the books, so the same address is now unknown and is
  // refused; the count below must be zero, not wrapped around.
  EXPECT_EQ(smst_->SmmFreePool(block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smm_.PoolBlocksHeld(), 0u);
  smm_.FailNextCall("SmmAllocatePool", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst_->SmmAllocatePool(EfiRuntimeServicesData, 24, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smm_.PoolBlocksHeld(), 0u);
  EXPECT_EQ(smst_->SmmAllocatePool(EfiRuntimeServicesData, 24, &block), EFI_SUCCESS);  // only the next call
  // One success, one forced failure and one more success: a call made to fail still counts.
  EXPECT_EQ(smm_.CountOf("SmmAllocatePool"), 3u);
}

TEST_F(SmmCoreTest, InstallsNotifyTheRegisteredFunctionsUntilCancelled) {
  VOID *first = nullptr, *second = nullptr;
  ASSERT_EQ(smst_->SmmRegisterProtocolNotify(&kProtocol, Record, &first), EFI_SUCCESS);
  ASSERT_EQ(smst_->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, Record, &second), EFI_SUCCESS);
  // The registration is what a later cancel is matched by, so two registrations must not share a
  // value.
  EXPECT_NE(first, second);
  EXPECT_TRUE(g_seen.empty());  // registering notifies nothing

  int interface = 0;
  // A null handle asks the install to create one and store it here; the notification must then
  // report that same handle.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smst_->SmmInstallProtocolInterface(&handle, &kProtocol, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].interface, &interface);
  EXPECT_EQ(g_seen[0].handle, handle);
  VOID *found = nullptr;
  EXPECT_EQ(smst_->SmmLocateProtocol(&kProtocol, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface);
  // The handle already carries this GUID, so the install is refused. It must not notify either,
  // which the count of two further down confirms.
  EXPECT_EQ(smst_->SmmInstallProtocolInterface(&handle, &kProtocol, EFI_NATIVE_INTERFACE, &interface),
            EFI_INVALID_PARAMETER);

  ASSERT_EQ(smm_.InstallSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(g_seen.size(), 2u);
  // Cancelled: Function null with the registration; a second cancel, or one
  // under another GUID, finds nothing.
  EXPECT_EQ(smst_->SmmRegisterProtocolNotify(&kProtocol, nullptr, &second), EFI_NOT_FOUND);
  EXPECT_EQ(smst_->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr, &second), EFI_SUCCESS);
  EXPECT_EQ(smst_->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr, &second), EFI_NOT_FOUND);
  // Checks the books as well as the behaviour: the registration is gone, and the second install
  // below leaves g_seen at two.
  EXPECT_EQ(smm_.NotifyRegistrations(gEfiSmmReadyToLockProtocolGuid), 0u);
  ASSERT_EQ(smm_.InstallSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(SmmCoreTest, DxeReadyToLockGoesThroughTheDxeCoreAtTheEventsTpl) {
  EFI_EVENT event = nullptr;
  // The event ties NoteTpl to TPL_CALLBACK, and RegisterProtocolNotify then ties the event to the
  // GUID. Both must be in place before the install, which is what signals the event.
  ASSERT_EQ(dxe_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteTpl, nullptr, &event), EFI_SUCCESS);
  VOID *registration = nullptr;
  ASSERT_EQ(dxe_.BootServices()->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, event, &registration),
            EFI_SUCCESS);
  ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(dxe_), EFI_SUCCESS);
  // Read straight after the install returns, so the notification must have been dispatched by
  // then. The variable starts at 0, so a function that never ran would fail here.
  EXPECT_EQ(g_notify_tpl, TPL_CALLBACK);
  EXPECT_EQ(dxe_.HandlesWith(gEfiDxeSmmReadyToLockProtocolGuid).size(), 1u);
}

}  // namespace
