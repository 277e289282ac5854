// The handle database, called through the EFIAPI table as drivers call it.
#include <set>

#include "DxeFixture.h"

namespace emu::test {
namespace {

using HandleDatabaseTest = DxeTest;

TEST_F(HandleDatabaseTest, InstallMultipleCreatesOneHandleCarryingEveryProtocol) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &iface_a_, &kGuidB, &iface_b_, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(dxe_.CurrentTpl(), TPL_APPLICATION);  // the install gave its TPL_NOTIFY back
  VOID *found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &iface_a_);
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &iface_b_);
  EXPECT_EQ(dxe_.Handles(), std::vector<EFI_HANDLE>{handle});

  // A second install onto the existing handle adds to it.
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kGuidC, EFI_NATIVE_INTERFACE, &iface_c_), EFI_SUCCESS);
  EXPECT_EQ(dxe_.FindProtocol(handle, kGuidC), &iface_c_);
  EXPECT_EQ(dxe_.Handles().size(), 1u);
}

// Runs through the refusals of both install services against a handle that already carries A. The
// closing checks compare the caller's handle variable and the handle list with their state before
// the first refusal.
TEST_F(HandleDatabaseTest, InstallRefusalsLeaveTheDatabaseAsItWas) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(dxe_.InstallProtocol(&handle, kGuidA, &iface_a_), EFI_SUCCESS);
  const EFI_HANDLE before = handle;

  // B is new but A is already there: all or nothing.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidB, &iface_b_, &kGuidA, &iface_c_, nullptr),
            EFI_INVALID_PARAMETER);
  // B stood first in the refused call, so an install that worked pair by pair would have left it
  // behind. A must also keep its first interface, not take iface_c_.
  EXPECT_EQ(dxe_.FindProtocol(handle, kGuidB), nullptr);
  EXPECT_EQ(dxe_.FindProtocol(handle, kGuidA), &iface_a_);
  EXPECT_EQ(bs_->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &iface_c_), EFI_INVALID_PARAMETER);
  // The same GUID twice in one call onto a new handle creates nothing.
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, &kGuidB, &iface_b_, &kGuidB, &iface_c_, nullptr),
            EFI_INVALID_PARAMETER);
  // The handle variable is written only on success. A caller that saw a value here would hold a
  // handle the database does not list.
  EXPECT_EQ(fresh, nullptr);

  EXPECT_EQ(bs_->InstallProtocolInterface(nullptr, &kGuidB, EFI_NATIVE_INTERFACE, &iface_b_), EFI_INVALID_PARAMETER);
  EFI_HANDLE bogus = &iface_c_;  // not a handle the core gave out
  // A non-null handle is looked up in the database, not taken as a request to create one. The
  // address of a plain int therefore fails, where a null handle would have succeeded.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&bogus, &kGuidB, &iface_b_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->InstallProtocolInterface(&handle, nullptr, EFI_NATIVE_INTERFACE, &iface_b_), EFI_INVALID_PARAMETER);

  EXPECT_EQ(handle, before);
  EXPECT_EQ(dxe_.Handles(), std::vector<EFI_HANDLE>{before});
}

TEST_F(HandleDatabaseTest, UninstallNeedsTheInstalledInterfaceAndIsAllOrNothing) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &iface_a_, &kGuidB, &iface_b_, nullptr),
            EFI_SUCCESS);

  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kGuidA, &iface_c_), EFI_NOT_FOUND);  // wrong interface
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(handle, &kGuidA, &iface_a_, &kGuidC, &iface_c_, nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(dxe_.FindProtocol(handle, kGuidA), &iface_a_);
  EXPECT_EQ(bs_->UninstallProtocolInterface(&iface_c_, &kGuidA, &iface_a_), EFI_INVALID_PARAMETER);  // not a handle

  ASSERT_EQ(bs_->UninstallProtocolInterface(handle, &kGuidA, &iface_a_), EFI_SUCCESS);
  EXPECT_EQ(dxe_.Handles().size(), 1u);
  // The last protocol takes the handle with it.
  ASSERT_EQ(bs_->UninstallMultipleProtocolInterfaces(handle, &kGuidB, &iface_b_, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(dxe_.Handles().empty());
  VOID *found = &iface_c_;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &found), EFI_INVALID_PARAMETER);
}

// Each handle loses its only protocol, and so disappears, before the next one is created. Handle
// values taken from freed memory could easily repeat in this pattern; here insert() must report a
// new element in all eight rounds.
TEST_F(HandleDatabaseTest, HandleValuesAreNeverReused) {
  std::set<EFI_HANDLE> seen;
  for (int i = 0; i < 8; i++) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(dxe_.InstallProtocol(&handle, kGuidA, &iface_a_), EFI_SUCCESS);
    EXPECT_TRUE(seen.insert(handle).second);
    ASSERT_EQ(dxe_.UninstallProtocol(handle, kGuidA, &iface_a_), EFI_SUCCESS);
  }
}

TEST_F(HandleDatabaseTest, HandleProtocolAnswers) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(dxe_.InstallProtocol(&handle, kGuidA, &iface_a_), EFI_SUCCESS);
  // Preset to a non-null address, so the null check below proves that the failing call cleared the
  // output instead of leaving it alone.
  VOID *found = &iface_c_;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->HandleProtocol(handle, nullptr, &found), EFI_INVALID_PARAMETER);
  // EFI_INVALID_PARAMETER covers a null output pointer, a null GUID and a null handle.
  // EFI_UNSUPPORTED is kept for a good handle that lacks the protocol.
  EXPECT_EQ(bs_->HandleProtocol(nullptr, &kGuidA, &found), EFI_INVALID_PARAMETER);
  // OpenProtocol answers the same way for a plain get.
  EXPECT_EQ(bs_->OpenProtocol(handle, &kGuidA, &found, handle, nullptr, 0x02), EFI_SUCCESS);
  EXPECT_EQ(found, &iface_a_);
  EXPECT_EQ(bs_->OpenProtocol(handle, &kGuidB, &found, handle, nullptr, 0x02), EFI_UNSUPPORTED);
}

TEST_F(HandleDatabaseTest, LocateProtocolFindsTheFirstInstalledInstance) {
  // Starts non-null for the same reason as in the test above: not found must also clear the
  // output.
  VOID *found = &iface_c_;
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(dxe_.InstallProtocol(&first, kGuidB, &iface_b_), EFI_SUCCESS);
  ASSERT_EQ(dxe_.InstallProtocol(&second, kGuidA, &iface_c_), EFI_SUCCESS);
  ASSERT_EQ(dxe_.InstallProtocol(&first, kGuidA, &iface_a_), EFI_SUCCESS);  // older handle, later install
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  // Order follows the install of the instance, not the age of the handle. The first handle is
  // older, but it got A only after the second one did, so iface_c_ wins over iface_a_.
  EXPECT_EQ(found, &iface_c_);
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// A driver waiting for a protocol: event + RegisterProtocolNotify, then
// LocateProtocol with the key in the notification, once per new instance.
struct Waiter {
  VOID *registration = nullptr;
  std::vector<VOID *> seen;
};

// Each successful call with the key uses up one new instance, and EFI_NOT_FOUND ends the loop.
// With a null key LocateProtocol would return the same first instance every time, and the loop
// would not end.
VOID EFIAPI DrainNewInstances(EFI_EVENT, VOID *context) {
  auto *w = static_cast<Waiter *>(context);
  EFI_BOOT_SERVICES *bs = DxeServices::Current().BootServices();
  VOID *iface = nullptr;
  while (bs->LocateProtocol(&kGuidA, w->registration, &iface) == EFI_SUCCESS) {
    w->seen.push_back(iface);
  }
}

// Follows one registration from start to end: what existed before it, new instances on a new and
// on an existing handle, an unrelated GUID, and the close of its event.
TEST_F(HandleDatabaseTest, RegistrationHandsOutEachNewInstanceOnce) {
  EFI_HANDLE early = nullptr;
  ASSERT_EQ(dxe_.InstallProtocol(&early, kGuidA, &iface_a_), EFI_SUCCESS);  // before registering: not "new"

  Waiter w;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainNewInstances, &w, &event), EFI_SUCCESS);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidA, event, &w.registration), EFI_SUCCESS);
  VOID *found = nullptr;
  // The instance installed earlier stays invisible through the key, though a search without the
  // key would find it.
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, w.registration, &found), EFI_NOT_FOUND);

  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&h1, &kGuidA, &iface_b_, nullptr), EFI_SUCCESS);
  EXPECT_EQ(w.seen, std::vector<VOID *>{&iface_b_});  // the notification ran on install
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kGuidB, EFI_NATIVE_INTERFACE, &iface_b_), EFI_SUCCESS);
  EXPECT_EQ(w.seen.size(), 1u);  // another GUID does not signal
  // What counts as new is the protocol instance, not the handle: h2 already exists and carries B.
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &iface_c_), EFI_SUCCESS);
  EXPECT_EQ(w.seen, (std::vector<VOID *>{&iface_b_, &iface_c_}));

  // Closing the event ends the registration: no more signals, key is dead.
  ASSERT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
  // No call unregisters the key directly; closing the event must drop the registration from the
  // handle database.
  EXPECT_EQ(dxe_.HandleDb().RegistrationCount(), 0u);
  EFI_HANDLE h3 = nullptr;
  ASSERT_EQ(dxe_.InstallProtocol(&h3, kGuidA, &iface_a_), EFI_SUCCESS);
  // The count stays at two although another instance of A was just installed.
  EXPECT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, w.registration, &found), EFI_NOT_FOUND);
}

// RecordNotify only records that it ran and does not use the key, so the final search is the first
// one made with it.
TEST_F(HandleDatabaseTest, AnInstanceUninstalledBeforeItsNotificationIsNotHandedOut) {
  std::vector<NotifyRun> runs;
  NotifyProbe probe{1, &runs};
  EFI_EVENT event = nullptr;
  VOID *registration = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &probe, &event), EFI_SUCCESS);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidA, event, &registration), EFI_SUCCESS);

  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);  // hold the notification off
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &iface_a_), EFI_SUCCESS);
  ASSERT_EQ(bs_->UninstallProtocolInterface(handle, &kGuidA, &iface_a_), EFI_SUCCESS);
  bs_->RestoreTPL(old);
  // Uninstalling does not withdraw the signal, so the notification still runs once. A notification
  // function must therefore cope with finding no instance at all.
  EXPECT_EQ(runs.size(), 1u);
  VOID *found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, registration, &found), EFI_NOT_FOUND);
}

// The core allocates the buffer from pool and the caller frees it. The pool block count is used
// throughout to check that ownership.
TEST_F(HandleDatabaseTest, LocateHandleBufferListsByProtocolInPool) {
  EFI_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(dxe_.InstallProtocol(&h1, kGuidA, &iface_a_), EFI_SUCCESS);
  ASSERT_EQ(dxe_.InstallProtocol(&h2, kGuidB, &iface_b_), EFI_SUCCESS);
  ASSERT_EQ(dxe_.InstallProtocol(&h3, kGuidA, &iface_c_), EFI_SUCCESS);
  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // Handles come in the order they were installed, and h2 is skipped because it carries only B.
  EXPECT_EQ(buffer[0], h1);
  EXPECT_EQ(buffer[1], h3);
  EXPECT_EQ(dxe_.Mem().PoolBlocksHeld(), 1u);  // the caller owns it
  ASSERT_EQ(bs_->FreePool(buffer), EFI_SUCCESS);

  ASSERT_EQ(bs_->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(bs_->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidC, nullptr, &count, &buffer), EFI_NOT_FOUND);
  // Both earlier buffers have been freed, so a count of zero also shows that the failed search
  // left no block behind.
  EXPECT_EQ(dxe_.Mem().PoolBlocksHeld(), 0u);

  // The caller-buffer form reports the size it needs.
  UINTN size = sizeof(EFI_HANDLE);
  // The array has room for two, but size announces one handle. The first call therefore fails and
  // raises size to two handles; the second passes that same value back in and succeeds.
  EFI_HANDLE two[2] = {};
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, two), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, two), EFI_SUCCESS);
  EXPECT_EQ(two[1], h3);
}

}  // namespace
}  // namespace emu::test
