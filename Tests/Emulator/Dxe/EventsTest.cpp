// Events and TPL: creation checks, when notifications run, in which order,
// and at which level.
#include "DxeFixture.h"

namespace emu::test {
namespace {

using EventsTest = DxeTest;

VOID EFIAPI Ignore(EFI_EVENT, VOID *) {}

TEST_F(EventsTest, CreateEventRefusesBadArguments) {
  struct Case {
    const char      *What;
    UINT32           Type;
    EFI_TPL          Tpl;
    EFI_EVENT_NOTIFY Function;
  };
  const Case Cases[] = {
      {"signal with no function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr},
      {"wait with no function", EVT_NOTIFY_WAIT, TPL_CALLBACK, nullptr},
      {"signal and wait at once", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Ignore},
      {"unknown type bit", 0x00000400, TPL_CALLBACK, Ignore},
      {"notify at TPL_APPLICATION", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Ignore},
      {"notify at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Ignore},
      {"notify at a level above HIGH", EVT_NOTIFY_SIGNAL, 40, Ignore},
  };
  for (const Case &C : Cases) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Bs->CreateEvent(C.Type, C.Tpl, C.Function, nullptr, &Event), EFI_INVALID_PARAMETER) << C.What;
  }
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe.OpenEventCount(), 0u);

  EFI_EVENT Plain = nullptr, Notify = nullptr;
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);  // no notify: TPL and function unused
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ignore, nullptr, &Notify), EFI_SUCCESS);
  EXPECT_NE(Plain, Notify);
  EXPECT_EQ(Dxe.OpenEventCount(), 2u);
  EXPECT_EQ(Bs->CloseEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseEvent(Plain), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SignalEvent(Plain), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe.OpenEventCount(), 1u);
}

TEST_F(EventsTest, SignalFromBelowRunsAtOnceAtTheEventsTpl) {
  std::vector<NotifyRun> Runs;
  NotifyProbe Probe{1, &Runs};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, &Probe, &Event), EFI_SUCCESS);
  const EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Old, TPL_APPLICATION);
  ASSERT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  ASSERT_EQ(Runs.size(), 1u);
  EXPECT_EQ(Runs[0].Tpl, TPL_NOTIFY);  // raised while it ran...
  EXPECT_EQ(Dxe.CurrentTpl(), TPL_CALLBACK);  // ...and back afterwards
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Runs.size(), 1u);  // a signal notification runs once per signal
}

TEST_F(EventsTest, HeldOffNotificationsRunHighestFirstOnRestore) {
  std::vector<NotifyRun> Runs;
  NotifyProbe Callback1{1, &Runs}, Callback2{2, &Runs}, Notify3{3, &Runs};
  EFI_EVENT E1 = nullptr, E2 = nullptr, E3 = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &Callback1, &E1), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &Callback2, &E2), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, &Notify3, &E3), EFI_SUCCESS);

  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Bs->SignalEvent(E1), EFI_SUCCESS);
  ASSERT_EQ(Bs->SignalEvent(E2), EFI_SUCCESS);
  ASSERT_EQ(Bs->SignalEvent(E3), EFI_SUCCESS);  // same level as current: held off too
  ASSERT_EQ(Bs->SignalEvent(E1), EFI_SUCCESS);  // already queued: still one run
  EXPECT_TRUE(Runs.empty());
  Bs->RestoreTPL(Old);
  ASSERT_EQ(Runs.size(), 3u);
  EXPECT_EQ(Runs[0].Id, 3);  // signalled last, but the highest level runs first
  EXPECT_EQ(Runs[0].Tpl, TPL_NOTIFY);
  EXPECT_EQ(Runs[1].Id, 1);  // then signal order within a level
  EXPECT_EQ(Runs[1].Tpl, TPL_CALLBACK);
  EXPECT_EQ(Runs[2].Id, 2);
  EXPECT_EQ(Dxe.CurrentTpl(), TPL_APPLICATION);

  // Restoring part of the way runs only what is above the level reached.
  Runs.clear();
  Old = Bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Bs->SignalEvent(E1), EFI_SUCCESS);
  ASSERT_EQ(Bs->SignalEvent(E3), EFI_SUCCESS);
  Bs->RestoreTPL(TPL_CALLBACK);
  ASSERT_EQ(Runs.size(), 1u);
  EXPECT_EQ(Runs[0].Id, 3);
  Bs->RestoreTPL(Old);
  ASSERT_EQ(Runs.size(), 2u);
  EXPECT_EQ(Runs[1].Id, 1);
  EXPECT_TRUE(Dxe.Log().CallerBugs().empty());
}

// Signalled at TPL_CALLBACK from inside a TPL_CALLBACK notification: runs
// after it, not nested in it. A TPL_NOTIFY one signalled there runs nested.
struct Chain {
  EFI_EVENT               Same = nullptr;
  EFI_EVENT               Higher = nullptr;
  std::vector<NotifyRun> *Runs = nullptr;
};

VOID EFIAPI SignalOthers(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<Chain *>(Context);
  EFI_BOOT_SERVICES *Bs = DxeServices::Current().BootServices();
  C->Runs->push_back(NotifyRun{0, DxeServices::Current().CurrentTpl()});
  (void)Bs->SignalEvent(C->Same);    // the events are open; a failure shows in Runs
  (void)Bs->SignalEvent(C->Higher);
  C->Runs->push_back(NotifyRun{-1, DxeServices::Current().CurrentTpl()});
}

TEST_F(EventsTest, NotificationsSignalledFromANotificationRunByLevel) {
  std::vector<NotifyRun> Runs;
  NotifyProbe SameProbe{1, &Runs}, HigherProbe{2, &Runs};
  Chain C;
  C.Runs = &Runs;
  EFI_EVENT First = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalOthers, &C, &First), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &SameProbe, &C.Same), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, &HigherProbe, &C.Higher), EFI_SUCCESS);
  ASSERT_EQ(Bs->SignalEvent(First), EFI_SUCCESS);
  ASSERT_EQ(Runs.size(), 4u);
  EXPECT_EQ(Runs[0].Id, 0);
  EXPECT_EQ(Runs[1].Id, 2);  // nested, at TPL_NOTIFY
  EXPECT_EQ(Runs[1].Tpl, TPL_NOTIFY);
  EXPECT_EQ(Runs[2].Id, -1);
  EXPECT_EQ(Runs[2].Tpl, TPL_CALLBACK);
  EXPECT_EQ(Runs[3].Id, 1);  // after the first one returned
  EXPECT_EQ(Dxe.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventsTest, ClosingAnEventDropsItsPendingNotification) {
  std::vector<NotifyRun> Runs;
  NotifyProbe Probe{1, &Runs};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &Probe, &Event), EFI_SUCCESS);
  const EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  Bs->RestoreTPL(Old);
  EXPECT_TRUE(Runs.empty());
  EXPECT_EQ(Dxe.EventQueue().QueuedNotifications(), 0u);
}

TEST_F(EventsTest, TplMisuseIsRecordedAndCarriedOut) {
  const EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // "raise" to a lower level
  EXPECT_EQ(Dxe.CurrentTpl(), TPL_CALLBACK);
  Bs->RestoreTPL(TPL_NOTIFY);  // "restore" to a higher level
  EXPECT_EQ(Dxe.CurrentTpl(), TPL_NOTIFY);
  Bs->RestoreTPL(Old);
  ASSERT_EQ(Dxe.Log().CallerBugs().size(), 2u);
  EXPECT_EQ(Dxe.Log().CallerBugs()[0].Service, "RaiseTPL");
  EXPECT_EQ(Dxe.Log().CallerBugs()[1].Service, "RestoreTPL");
}

// A multiple install changes the database first and notifies afterwards, as
// one step: the notification for A already finds B on the handle, and the
// waiters run by their TPL, not by the order of the GUIDs in the call.
struct SecondProtocolCheck {
  VOID                   *Registration = nullptr;
  EFI_HANDLE              Handle = nullptr;
  bool                    HadB = false;
  std::vector<NotifyRun> *Runs = nullptr;
};

VOID EFIAPI CheckSecondProtocol(EFI_EVENT, VOID *Context) {
  auto *S = static_cast<SecondProtocolCheck *>(Context);
  EFI_BOOT_SERVICES *Bs = DxeServices::Current().BootServices();
  S->Runs->push_back(NotifyRun{1, DxeServices::Current().CurrentTpl()});
  UINTN Size = sizeof(EFI_HANDLE);
  if (Bs->LocateHandle(ByRegisterNotify, nullptr, S->Registration, &Size, &S->Handle) == EFI_SUCCESS) {
    VOID *B = nullptr;
    S->HadB = Bs->HandleProtocol(S->Handle, &kGuidB, &B) == EFI_SUCCESS;
  }
}

TEST_F(EventsTest, MultipleInstallNotifiesAfterTheWholeChange) {
  std::vector<NotifyRun> Runs;
  SecondProtocolCheck S;
  S.Runs = &Runs;
  NotifyProbe ProbeB{2, &Runs};
  EFI_EVENT EventA = nullptr, EventB = nullptr;
  VOID *RegistrationB = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CheckSecondProtocol, &S, &EventA), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&kGuidA, EventA, &S.Registration), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, &ProbeB, &EventB), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&kGuidB, EventB, &RegistrationB), EFI_SUCCESS);

  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &IfaceA, &kGuidB, &IfaceB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(S.Handle, Handle);
  EXPECT_TRUE(S.HadB);
  ASSERT_EQ(Runs.size(), 2u);
  EXPECT_EQ(Runs[0].Id, 2);
  EXPECT_EQ(Runs[0].Tpl, TPL_NOTIFY);
  EXPECT_EQ(Runs[1].Id, 1);
  EXPECT_EQ(Runs[1].Tpl, TPL_CALLBACK);
}

}  // namespace
}  // namespace emu::test
