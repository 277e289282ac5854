// Events and TPL: creation checks, when notifications run, in which order,
// and at which level.
#include "DxeFixture.h"

namespace emu::test {
namespace {

using EventsTest = DxeTest;

VOID EFIAPI Ignore(EFI_EVENT, VOID *) {}

TEST_F(EventsTest, CreateEventRefusesBadArguments) {
  struct Case {
    const char *what;
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY function;
  };
  const Case cases[] = {
      {"signal with no function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr},
      {"wait with no function", EVT_NOTIFY_WAIT, TPL_CALLBACK, nullptr},
      {"signal and wait at once", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Ignore},
      {"unknown type bit", 0x00000400, TPL_CALLBACK, Ignore},
      {"notify at TPL_APPLICATION", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Ignore},
      {"notify at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Ignore},
      {"notify at a level above HIGH", EVT_NOTIFY_SIGNAL, 40, Ignore},
  };
  for (const Case &c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(c.type, c.tpl, c.function, nullptr, &event), EFI_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dxe_.OpenEventCount(), 0u);

  EFI_EVENT plain = nullptr, notify = nullptr;
  EXPECT_EQ(bs_->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);  // no notify: TPL and function unused
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ignore, nullptr, &notify), EFI_SUCCESS);
  EXPECT_NE(plain, notify);
  EXPECT_EQ(dxe_.OpenEventCount(), 2u);
  EXPECT_EQ(bs_->CloseEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs_->CloseEvent(plain), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->SignalEvent(plain), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dxe_.OpenEventCount(), 1u);
}

TEST_F(EventsTest, SignalFromBelowRunsAtOnceAtTheEventsTpl) {
  std::vector<NotifyRun> runs;
  NotifyProbe probe{1, &runs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, &probe, &event), EFI_SUCCESS);
  const EFI_TPL old = bs_->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(old, TPL_APPLICATION);
  ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].tpl, TPL_NOTIFY);          // raised while it ran...
  EXPECT_EQ(dxe_.CurrentTpl(), TPL_CALLBACK);  // ...and back afterwards
  bs_->RestoreTPL(old);
  EXPECT_EQ(runs.size(), 1u);  // a signal notification runs once per signal
}

TEST_F(EventsTest, HeldOffNotificationsRunHighestFirstOnRestore) {
  std::vector<NotifyRun> runs;
  NotifyProbe callback1{1, &runs}, callback2{2, &runs}, notify3{3, &runs};
  EFI_EVENT e1 = nullptr, e2 = nullptr, e3 = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &callback1, &e1), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &callback2, &e2), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, &notify3, &e3), EFI_SUCCESS);

  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs_->SignalEvent(e1), EFI_SUCCESS);
  ASSERT_EQ(bs_->SignalEvent(e2), EFI_SUCCESS);
  ASSERT_EQ(bs_->SignalEvent(e3), EFI_SUCCESS);  // same level as current: held off too
  ASSERT_EQ(bs_->SignalEvent(e1), EFI_SUCCESS);  // already queued: still one run
  EXPECT_TRUE(runs.empty());
  bs_->RestoreTPL(old);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].id, 3);  // signalled last, but the highest level runs first
  EXPECT_EQ(runs[0].tpl, TPL_NOTIFY);
  EXPECT_EQ(runs[1].id, 1);  // then signal order within a level
  EXPECT_EQ(runs[1].tpl, TPL_CALLBACK);
  EXPECT_EQ(runs[2].id, 2);
  EXPECT_EQ(dxe_.CurrentTpl(), TPL_APPLICATION);

  // Restoring part of the way runs only what is above the level reached.
  runs.clear();
  old = bs_->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs_->SignalEvent(e1), EFI_SUCCESS);
  ASSERT_EQ(bs_->SignalEvent(e3), EFI_SUCCESS);
  bs_->RestoreTPL(TPL_CALLBACK);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, 3);
  bs_->RestoreTPL(old);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].id, 1);
  EXPECT_TRUE(dxe_.Log().CallerBugs().empty());
}

// Signalled at TPL_CALLBACK from inside a TPL_CALLBACK notification: runs
// after it, not nested in it. A TPL_NOTIFY one signalled there runs nested.
struct Chain {
  EFI_EVENT same = nullptr;
  EFI_EVENT higher = nullptr;
  std::vector<NotifyRun> *runs = nullptr;
};

VOID EFIAPI SignalOthers(EFI_EVENT, VOID *context) {
  auto *c = static_cast<Chain *>(context);
  EFI_BOOT_SERVICES *bs = DxeServices::Current().BootServices();
  c->runs->push_back(NotifyRun{0, DxeServices::Current().CurrentTpl()});
  (void)bs->SignalEvent(c->same);  // the events are open; a failure shows in Runs
  (void)bs->SignalEvent(c->higher);
  c->runs->push_back(NotifyRun{-1, DxeServices::Current().CurrentTpl()});
}

TEST_F(EventsTest, NotificationsSignalledFromANotificationRunByLevel) {
  std::vector<NotifyRun> runs;
  NotifyProbe same_probe{1, &runs}, higher_probe{2, &runs};
  Chain c;
  c.runs = &runs;
  EFI_EVENT first = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalOthers, &c, &first), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &same_probe, &c.same), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, &higher_probe, &c.higher), EFI_SUCCESS);
  ASSERT_EQ(bs_->SignalEvent(first), EFI_SUCCESS);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].id, 0);
  EXPECT_EQ(runs[1].id, 2);  // nested, at TPL_NOTIFY
  EXPECT_EQ(runs[1].tpl, TPL_NOTIFY);
  EXPECT_EQ(runs[2].id, -1);
  EXPECT_EQ(runs[2].tpl, TPL_CALLBACK);
  EXPECT_EQ(runs[3].id, 1);  // after the first one returned
  EXPECT_EQ(dxe_.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventsTest, ClosingAnEventDropsItsPendingNotification) {
  std::vector<NotifyRun> runs;
  NotifyProbe probe{1, &runs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &probe, &event), EFI_SUCCESS);
  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
  bs_->RestoreTPL(old);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(dxe_.EventQueue().QueuedNotifications(), 0u);
}

TEST_F(EventsTest, TplMisuseIsRecordedAndCarriedOut) {
  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(bs_->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // "raise" to a lower level
  EXPECT_EQ(dxe_.CurrentTpl(), TPL_CALLBACK);
  bs_->RestoreTPL(TPL_NOTIFY);  // "restore" to a higher level
  EXPECT_EQ(dxe_.CurrentTpl(), TPL_NOTIFY);
  bs_->RestoreTPL(old);
  ASSERT_EQ(dxe_.Log().CallerBugs().size(), 2u);
  EXPECT_EQ(dxe_.Log().CallerBugs()[0].service, "RaiseTPL");
  EXPECT_EQ(dxe_.Log().CallerBugs()[1].service, "RestoreTPL");
}

// A multiple install changes the database first and notifies afterwards, as
// one step: the notification for A already finds B on the handle, and the
// waiters run by their TPL, not by the order of the GUIDs in the call.
struct SecondProtocolCheck {
  VOID *registration = nullptr;
  EFI_HANDLE handle = nullptr;
  bool had_b = false;
  std::vector<NotifyRun> *runs = nullptr;
};

VOID EFIAPI CheckSecondProtocol(EFI_EVENT, VOID *context) {
  auto *s = static_cast<SecondProtocolCheck *>(context);
  EFI_BOOT_SERVICES *bs = DxeServices::Current().BootServices();
  s->runs->push_back(NotifyRun{1, DxeServices::Current().CurrentTpl()});
  UINTN size = sizeof(EFI_HANDLE);
  if (bs->LocateHandle(ByRegisterNotify, nullptr, s->registration, &size, &s->handle) == EFI_SUCCESS) {
    VOID *b = nullptr;
    s->had_b = bs->HandleProtocol(s->handle, &kGuidB, &b) == EFI_SUCCESS;
  }
}

TEST_F(EventsTest, MultipleInstallNotifiesAfterTheWholeChange) {
  std::vector<NotifyRun> runs;
  SecondProtocolCheck s;
  s.runs = &runs;
  NotifyProbe probe_b{2, &runs};
  EFI_EVENT event_a = nullptr, event_b = nullptr;
  VOID *registration_b = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CheckSecondProtocol, &s, &event_a), EFI_SUCCESS);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidA, event_a, &s.registration), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, &probe_b, &event_b), EFI_SUCCESS);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidB, event_b, &registration_b), EFI_SUCCESS);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &iface_a_, &kGuidB, &iface_b_, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(s.handle, handle);
  EXPECT_TRUE(s.had_b);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, 2);
  EXPECT_EQ(runs[0].tpl, TPL_NOTIFY);
  EXPECT_EQ(runs[1].id, 1);
  EXPECT_EQ(runs[1].tpl, TPL_CALLBACK);
}

}  // namespace
}  // namespace emu::test
