// Events and task priority levels of the emulated firmware core.
//
// One current TPL, starting at TPL_APPLICATION. A signalled notify-signal
// event queues its notification; a queued notification runs as soon as the
// current TPL is below the event's NotifyTpl: at once when signalled from a
// lower level, otherwise when RestoreTPL (or a lowering RaiseTPL) brings the
// level below it. Queued notifications run highest TPL first, in signal
// order within one level, each with the current TPL raised to its event's
// level while it runs. Notification functions may call back into the core
// (signal, close their own event, raise and restore the TPL).
//
// Caller bugs the core tolerates (RaiseTPL to a lower level, RestoreTPL to a
// higher one, a level outside APPLICATION..HIGH_LEVEL) go to the CallLog and
// the request is carried out anyway. Timers are not emulated yet: EVT_TIMER
// events can be created and signalled, SetTimer answers EFI_UNSUPPORTED.
//
// Owned by DxeServices; the table thunks and the handle database call it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "Emulator/Dxe/CallLog.h"
#include "Emulator/Dxe/OpaqueIds.h"
#include "Uefi/UefiSystemTable.h"

namespace emu {

class Events {
 public:
  Events(OpaqueIds &Ids, CallLog &Log) : ids_(Ids), log_(Log) {}

  // CreateEvent / CreateEventEx (EventGroup may be null).
  EFI_STATUS Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                    const EFI_GUID *EventGroup, EFI_EVENT *Event);
  // SignalEvent: signals the event, and all of its group when it has one.
  EFI_STATUS Signal(EFI_EVENT Event);
  // Signals every event of the group (e.g. after a configuration table
  // with that GUID changed). No event in the group is not an error.
  void SignalGroup(const EFI_GUID &Group);
  // CloseEvent: forgets the event and any queued notification of it. The
  // caller drops protocol-notify registrations (see HandleDatabase).
  EFI_STATUS Close(EFI_EVENT Event);
  EFI_STATUS Check(EFI_EVENT Event);

  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);
  // Core services that change the protocol database hold notifications off
  // meanwhile: EnterCore raises to Level unless already there or above, and
  // LeaveCore returns to the level EnterCore returned, running what became
  // runnable. Neither records caller bugs.
  EFI_TPL EnterCore(EFI_TPL Level);
  void LeaveCore(EFI_TPL Old) { SetLevel(Old); }

  EFI_TPL CurrentTpl() const { return current_tpl_; }
  bool IsOpen(EFI_EVENT Event) const { return events_.count(Event) != 0; }
  size_t OpenCount() const { return events_.size(); }
  size_t QueuedNotifications() const { return queue_.size(); }

 private:
  struct Event {
    UINT32 type;
    EFI_TPL notify_tpl;
    EFI_EVENT_NOTIFY function;
    VOID *context;
    std::optional<EFI_GUID> group;
    bool signaled = false;
    bool queued = false;
    uint64_t queue_order = 0;
  };
  // Queue position: higher TPL first, then signal order.
  struct QueueKey {
    EFI_TPL tpl;
    uint64_t order;
    bool operator<(const QueueKey &O) const { return tpl != O.tpl ? tpl > O.tpl : order < O.order; }
  };

  void SignalOne(EFI_EVENT Handle, Event &E);
  void Queue(EFI_EVENT Handle, Event &E);
  // Runs queued notifications above Level, then leaves the TPL at Level.
  void SetLevel(EFI_TPL Level);
  void CheckLevel(const char *Service, EFI_TPL Tpl);

  OpaqueIds &ids_;
  CallLog &log_;
  EFI_TPL current_tpl_ = TPL_APPLICATION;
  std::unordered_map<EFI_EVENT, Event> events_;
  std::map<QueueKey, EFI_EVENT> queue_;
  uint64_t next_order_ = 0;
};

}  // namespace emu
