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
  const UINT32 base = Type & ~(EVT_TIMER | EVT_RUNTIME);
  return base == 0 || base == EVT_NOTIFY_WAIT || base == EVT_NOTIFY_SIGNAL;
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
  EFI_EVENT handle = ids_.Next();
  Events::Event e{Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), std::nullopt};
  if (EventGroup != nullptr) {
    e.group = *EventGroup;
  }
  events_.emplace(handle, e);
  *Event = handle;
  return EFI_SUCCESS;
}

void Events::Queue(EFI_EVENT Handle, Event &E) {
  if (E.queued) {
    return;  // one pending notification per event, however often signalled
  }
  E.queued = true;
  E.queue_order = next_order_++;
  queue_.emplace(QueueKey{E.notify_tpl, E.queue_order}, Handle);
}

void Events::SignalOne(EFI_EVENT Handle, Event &E) {
  if ((E.type & EVT_NOTIFY_SIGNAL) != 0) {
    Queue(Handle, E);
    return;
  }
  E.signaled = true;  // plain and wait events stay signalled until checked
}

EFI_STATUS Events::Signal(EFI_EVENT Event) {
  auto it = events_.find(Event);
  if (it == events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  if (it->second.group.has_value()) {
    const EFI_GUID group = *it->second.group;
    for (auto &[Handle, E] : events_) {
      if (E.group.has_value() && CompareGuid(*E.group, group)) {
        SignalOne(Handle, E);
      }
    }
  } else {
    SignalOne(Event, it->second);
  }
  SetLevel(current_tpl_);  // runs what the signal made runnable
  return EFI_SUCCESS;
}

void Events::SignalGroup(const EFI_GUID &Group) {
  for (auto &[Handle, E] : events_) {
    if (E.group.has_value() && CompareGuid(*E.group, Group)) {
      SignalOne(Handle, E);
    }
  }
  SetLevel(current_tpl_);
}

EFI_STATUS Events::Close(EFI_EVENT Event) {
  auto it = events_.find(Event);
  if (it == events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  if (it->second.queued) {
    queue_.erase(QueueKey{it->second.notify_tpl, it->second.queue_order});
  }
  events_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Events::Check(EFI_EVENT Event) {
  auto it = events_.find(Event);
  if (it == events_.end() || (it->second.type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!it->second.signaled && (it->second.type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notification runs when someone checks it; it may signal it.
    Queue(Event, it->second);
    SetLevel(current_tpl_);
    it = events_.find(Event);  // the notification may have closed it
    if (it == events_.end()) {
      return EFI_NOT_READY;
    }
  }
  if (it->second.signaled) {
    it->second.signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

void Events::SetLevel(EFI_TPL Level) {
  while (!queue_.empty() && queue_.begin()->first.tpl > Level) {
    const auto head = queue_.begin();
    const EFI_EVENT handle = head->second;
    const EFI_TPL notify_tpl = head->first.tpl;
    queue_.erase(head);
    Event &e = events_.at(handle);
    e.queued = false;
    // Copy out before the call: the function may close its own event.
    const EFI_EVENT_NOTIFY function = e.function;
    VOID *const context = e.context;
    current_tpl_ = notify_tpl;
    function(handle, context);
  }
  current_tpl_ = Level;
}

void Events::CheckLevel(const char *Service, EFI_TPL Tpl) {
  if (Tpl < TPL_APPLICATION || Tpl > TPL_HIGH_LEVEL) {
    log_.RecordCallerBug(Service, "TPL " + std::to_string(Tpl) + " is outside APPLICATION..HIGH_LEVEL");
  }
}

EFI_TPL Events::Raise(EFI_TPL NewTpl) {
  CheckLevel("RaiseTPL", NewTpl);
  const EFI_TPL old = current_tpl_;
  if (NewTpl < old) {
    log_.RecordCallerBug("RaiseTPL", "raise from " + std::to_string(old) + " to lower " + std::to_string(NewTpl));
  }
  SetLevel(NewTpl);
  return old;
}

void Events::Restore(EFI_TPL OldTpl) {
  CheckLevel("RestoreTPL", OldTpl);
  if (OldTpl > current_tpl_) {
    log_.RecordCallerBug("RestoreTPL",
                         "restore from " + std::to_string(current_tpl_) + " to higher " + std::to_string(OldTpl));
  }
  SetLevel(OldTpl);
}

EFI_TPL Events::EnterCore(EFI_TPL Level) {
  const EFI_TPL old = current_tpl_;
  if (Level > old) {
    current_tpl_ = Level;
  }
  return old;
}

}  // namespace emu
