// The handle database, called through the EFIAPI table as drivers call it.
#include <set>

#include "DxeFixture.h"

namespace emu::test {
namespace {

using HandleDatabaseTest = DxeTest;

TEST_F(HandleDatabaseTest, InstallMultipleCreatesOneHandleCarryingEveryProtocol) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &IfaceA, &kGuidB, &IfaceB, nullptr), EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Dxe.CurrentTpl(), TPL_APPLICATION);  // the install gave its TPL_NOTIFY back
  VOID *Found = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &kGuidA, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &IfaceA);
  EXPECT_EQ(Bs->HandleProtocol(Handle, &kGuidB, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &IfaceB);
  EXPECT_EQ(Dxe.Handles(), std::vector<EFI_HANDLE>{Handle});

  // A second install onto the existing handle adds to it.
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &kGuidC, EFI_NATIVE_INTERFACE, &IfaceC), EFI_SUCCESS);
  EXPECT_EQ(Dxe.FindProtocol(Handle, kGuidC), &IfaceC);
  EXPECT_EQ(Dxe.Handles().size(), 1u);
}

TEST_F(HandleDatabaseTest, InstallRefusalsLeaveTheDatabaseAsItWas) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Dxe.InstallProtocol(&Handle, kGuidA, &IfaceA), EFI_SUCCESS);
  const EFI_HANDLE Before = Handle;

  // B is new but A is already there: all or nothing.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidB, &IfaceB, &kGuidA, &IfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe.FindProtocol(Handle, kGuidB), nullptr);
  EXPECT_EQ(Dxe.FindProtocol(Handle, kGuidA), &IfaceA);
  EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, &IfaceC), EFI_INVALID_PARAMETER);
  // The same GUID twice in one call onto a new handle creates nothing.
  EFI_HANDLE Fresh = nullptr;
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Fresh, &kGuidB, &IfaceB, &kGuidB, &IfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh, nullptr);

  EXPECT_EQ(Bs->InstallProtocolInterface(nullptr, &kGuidB, EFI_NATIVE_INTERFACE, &IfaceB), EFI_INVALID_PARAMETER);
  EFI_HANDLE Bogus = &IfaceC;  // not a handle the core gave out
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Bogus, &kGuidB, &IfaceB, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, nullptr, EFI_NATIVE_INTERFACE, &IfaceB), EFI_INVALID_PARAMETER);

  EXPECT_EQ(Handle, Before);
  EXPECT_EQ(Dxe.Handles(), std::vector<EFI_HANDLE>{Before});
}

TEST_F(HandleDatabaseTest, UninstallNeedsTheInstalledInterfaceAndIsAllOrNothing) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &IfaceA, &kGuidB, &IfaceB, nullptr), EFI_SUCCESS);

  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidA, &IfaceC), EFI_NOT_FOUND);  // wrong interface
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &IfaceA, &kGuidC, &IfaceC, nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(Dxe.FindProtocol(Handle, kGuidA), &IfaceA);
  EXPECT_EQ(Bs->UninstallProtocolInterface(&IfaceC, &kGuidA, &IfaceA), EFI_INVALID_PARAMETER);  // not a handle

  ASSERT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidA, &IfaceA), EFI_SUCCESS);
  EXPECT_EQ(Dxe.Handles().size(), 1u);
  // The last protocol takes the handle with it.
  ASSERT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &kGuidB, &IfaceB, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Dxe.Handles().empty());
  VOID *Found = &IfaceC;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &kGuidB, &Found), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, HandleValuesAreNeverReused) {
  std::set<EFI_HANDLE> Seen;
  for (int I = 0; I < 8; I++) {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Dxe.InstallProtocol(&Handle, kGuidA, &IfaceA), EFI_SUCCESS);
    EXPECT_TRUE(Seen.insert(Handle).second);
    ASSERT_EQ(Dxe.UninstallProtocol(Handle, kGuidA, &IfaceA), EFI_SUCCESS);
  }
}

TEST_F(HandleDatabaseTest, HandleProtocolAnswers) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Dxe.InstallProtocol(&Handle, kGuidA, &IfaceA), EFI_SUCCESS);
  VOID *Found = &IfaceC;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &kGuidB, &Found), EFI_UNSUPPORTED);
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(Bs->HandleProtocol(Handle, &kGuidA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->HandleProtocol(Handle, nullptr, &Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->HandleProtocol(nullptr, &kGuidA, &Found), EFI_INVALID_PARAMETER);
  // OpenProtocol answers the same way for a plain get.
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidA, &Found, Handle, nullptr, 0x02), EFI_SUCCESS);
  EXPECT_EQ(Found, &IfaceA);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &kGuidB, &Found, Handle, nullptr, 0x02), EFI_UNSUPPORTED);
}

TEST_F(HandleDatabaseTest, LocateProtocolFindsTheFirstInstalledInstance) {
  VOID *Found = &IfaceC;
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ(Dxe.InstallProtocol(&First, kGuidB, &IfaceB), EFI_SUCCESS);
  ASSERT_EQ(Dxe.InstallProtocol(&Second, kGuidA, &IfaceC), EFI_SUCCESS);
  ASSERT_EQ(Dxe.InstallProtocol(&First, kGuidA, &IfaceA), EFI_SUCCESS);  // older handle, later install
  ASSERT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &IfaceC);
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// A driver waiting for a protocol: event + RegisterProtocolNotify, then
// LocateProtocol with the key in the notification, once per new instance.
struct Waiter {
  VOID               *Registration = nullptr;
  std::vector<VOID *> Seen;
};

VOID EFIAPI DrainNewInstances(EFI_EVENT, VOID *Context) {
  auto *W = static_cast<Waiter *>(Context);
  EFI_BOOT_SERVICES *Bs = DxeServices::Current().BootServices();
  VOID *Iface = nullptr;
  while (Bs->LocateProtocol(&kGuidA, W->Registration, &Iface) == EFI_SUCCESS) {
    W->Seen.push_back(Iface);
  }
}

TEST_F(HandleDatabaseTest, RegistrationHandsOutEachNewInstanceOnce) {
  EFI_HANDLE Early = nullptr;
  ASSERT_EQ(Dxe.InstallProtocol(&Early, kGuidA, &IfaceA), EFI_SUCCESS);  // before registering: not "new"

  Waiter W;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainNewInstances, &W, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&kGuidA, Event, &W.Registration), EFI_SUCCESS);
  VOID *Found = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, W.Registration, &Found), EFI_NOT_FOUND);

  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H1, &kGuidA, &IfaceB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(W.Seen, std::vector<VOID *>{&IfaceB});  // the notification ran on install
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &kGuidB, EFI_NATIVE_INTERFACE, &IfaceB), EFI_SUCCESS);
  EXPECT_EQ(W.Seen.size(), 1u);  // another GUID does not signal
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &kGuidA, EFI_NATIVE_INTERFACE, &IfaceC), EFI_SUCCESS);
  EXPECT_EQ(W.Seen, (std::vector<VOID *>{&IfaceB, &IfaceC}));

  // Closing the event ends the registration: no more signals, key is dead.
  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Dxe.HandleDb().RegistrationCount(), 0u);
  EFI_HANDLE H3 = nullptr;
  ASSERT_EQ(Dxe.InstallProtocol(&H3, kGuidA, &IfaceA), EFI_SUCCESS);
  EXPECT_EQ(W.Seen.size(), 2u);
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, W.Registration, &Found), EFI_NOT_FOUND);
}

TEST_F(HandleDatabaseTest, AnInstanceUninstalledBeforeItsNotificationIsNotHandedOut) {
  std::vector<NotifyRun> Runs;
  NotifyProbe Probe{1, &Runs};
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &Probe, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&kGuidA, Event, &Registration), EFI_SUCCESS);

  const EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);  // hold the notification off
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, &IfaceA), EFI_SUCCESS);
  ASSERT_EQ(Bs->UninstallProtocolInterface(Handle, &kGuidA, &IfaceA), EFI_SUCCESS);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Runs.size(), 1u);
  VOID *Found = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, Registration, &Found), EFI_NOT_FOUND);
}

TEST_F(HandleDatabaseTest, LocateHandleBufferListsByProtocolInPool) {
  EFI_HANDLE H1 = nullptr, H2 = nullptr, H3 = nullptr;
  ASSERT_EQ(Dxe.InstallProtocol(&H1, kGuidA, &IfaceA), EFI_SUCCESS);
  ASSERT_EQ(Dxe.InstallProtocol(&H2, kGuidB, &IfaceB), EFI_SUCCESS);
  ASSERT_EQ(Dxe.InstallProtocol(&H3, kGuidA, &IfaceC), EFI_SUCCESS);
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], H1);
  EXPECT_EQ(Buffer[1], H3);
  EXPECT_EQ(Dxe.Mem().PoolBlocksHeld(), 1u);  // the caller owns it
  ASSERT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);

  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  ASSERT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kGuidC, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Dxe.Mem().PoolBlocksHeld(), 0u);

  // The caller-buffer form reports the size it needs.
  UINTN Size = sizeof(EFI_HANDLE);
  EFI_HANDLE Two[2] = {};
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Two), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Two), EFI_SUCCESS);
  EXPECT_EQ(Two[1], H3);
}

}  // namespace
}  // namespace emu::test
