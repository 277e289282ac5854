// Events, notification queue and TPL of the emulated firmware core.
#include "Emulator/Dxe/Events.h"

#include <string>

namespace emu {
namespace {

constexpr UINT32 kNotifyBits = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

// The event types a caller may create: a plain, wait or signal event,
// optionally a timer and/or runtime; or one of the two group-signal kinds.
bool IsValidType(UINT32 Type) {
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    return true;
  }
  const UINT32 Base = Type & ~(EVT_TIMER | EVT_RUNTIME);
  return Base == 0 || Base == EVT_NOTIFY_WAIT || Base == EVT_NOTIFY_SIGNAL;
}

// Notifications run at TPL_CALLBACK or TPL_NOTIFY: at TPL_APPLICATION one could
// never be held off, and TPL_HIGH_LEVEL is reserved to the core.
bool IsValidNotifyTpl(EFI_TPL Tpl) { return Tpl == TPL_CALLBACK || Tpl == TPL_NOTIFY; }

}  // namespace

EFI_STATUS Events::Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                          const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (Event == nullptr || !IsValidType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & kNotifyBits) != 0 && (NotifyFunction == nullptr || !IsValidNotifyTpl(NotifyTpl))) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT Handle = Ids_.Next();
  Events::Event E{Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), std::nullopt};
  if (EventGroup != nullptr) {
    E.Group = *EventGroup;
  }
  Events_.emplace(Handle, E);
  *Event = Handle;
  return EFI_SUCCESS;
}

void Events::Queue(EFI_EVENT Handle, Event &E) {
  if (E.Queued) {
    return;  // one pending notification per event, however often signalled
  }
  E.Queued = true;
  E.QueueOrder = NextOrder_++;
  Queue_.emplace(QueueKey{E.NotifyTpl, E.QueueOrder}, Handle);
}

void Events::SignalOne(EFI_EVENT Handle, Event &E) {
  if ((E.Type & EVT_NOTIFY_SIGNAL) != 0) {
    Queue(Handle, E);
    return;
  }
  E.Signaled = true;  // plain and wait events stay signalled until checked
}

EFI_STATUS Events::Signal(EFI_EVENT Event) {
  auto It = Events_.find(Event);
  if (It == Events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  if (It->second.Group.has_value()) {
    const EFI_GUID Group = *It->second.Group;
    for (auto &[Handle, E] : Events_) {
      if (E.Group.has_value() && CompareGuid(*E.Group, Group)) {
        SignalOne(Handle, E);
      }
    }
  } else {
    SignalOne(Event, It->second);
  }
  SetLevel(CurrentTpl_);  // runs what the signal made runnable
  return EFI_SUCCESS;
}

void Events::SignalGroup(const EFI_GUID &Group) {
  for (auto &[Handle, E] : Events_) {
    if (E.Group.has_value() && CompareGuid(*E.Group, Group)) {
      SignalOne(Handle, E);
    }
  }
  SetLevel(CurrentTpl_);
}

EFI_STATUS Events::Close(EFI_EVENT Event) {
  auto It = Events_.find(Event);
  if (It == Events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  if (It->second.Queued) {
    Queue_.erase(QueueKey{It->second.NotifyTpl, It->second.QueueOrder});
  }
  Events_.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS Events::Check(EFI_EVENT Event) {
  auto It = Events_.find(Event);
  if (It == Events_.end() || (It->second.Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!It->second.Signaled && (It->second.Type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notification runs when someone checks it; it may signal it.
    Queue(Event, It->second);
    SetLevel(CurrentTpl_);
    It = Events_.find(Event);  // the notification may have closed it
    if (It == Events_.end()) {
      return EFI_NOT_READY;
    }
  }
  if (It->second.Signaled) {
    It->second.Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

void Events::SetLevel(EFI_TPL Level) {
  while (!Queue_.empty() && Queue_.begin()->first.Tpl > Level) {
    const auto Head = Queue_.begin();
    const EFI_EVENT Handle = Head->second;
    const EFI_TPL NotifyTpl = Head->first.Tpl;
    Queue_.erase(Head);
    Event &E = Events_.at(Handle);
    E.Queued = false;
    // Copy out before the call: the function may close its own event.
    const EFI_EVENT_NOTIFY Function = E.Function;
    VOID *const Context = E.Context;
    CurrentTpl_ = NotifyTpl;
    Function(Handle, Context);
  }
  CurrentTpl_ = Level;
}

void Events::CheckLevel(const char *Service, EFI_TPL Tpl) {
  if (Tpl < TPL_APPLICATION || Tpl > TPL_HIGH_LEVEL) {
    Log_.RecordCallerBug(Service, "TPL " + std::to_string(Tpl) + " is outside APPLICATION..HIGH_LEVEL");
  }
}

EFI_TPL Events::Raise(EFI_TPL NewTpl) {
  CheckLevel("RaiseTPL", NewTpl);
  const EFI_TPL Old = CurrentTpl_;
  if (NewTpl < Old) {
    Log_.RecordCallerBug("RaiseTPL", "raise from " + std::to_string(Old) + " to lower " + std::to_string(NewTpl));
  }
  SetLevel(NewTpl);
  return Old;
}

void Events::Restore(EFI_TPL OldTpl) {
  CheckLevel("RestoreTPL", OldTpl);
  if (OldTpl > CurrentTpl_) {
    Log_.RecordCallerBug("RestoreTPL",
                         "restore from " + std::to_string(CurrentTpl_) + " to higher " + std::to_string(OldTpl));
  }
  SetLevel(OldTpl);
}

EFI_TPL Events::EnterCore(EFI_TPL Level) {
  const EFI_TPL Old = CurrentTpl_;
  if (Level > Old) {
    CurrentTpl_ = Level;
  }
  return Old;
}

}  // namespace emu
