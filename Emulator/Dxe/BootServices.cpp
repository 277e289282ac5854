// The EFIAPI entry points of the emulated boot services.
//
// Each one logs the call and honours fault injection through
// DxeServices::Enter, then forwards to the part of the core that owns the
// state. Services the emulation does not provide are in UnsupportedServices.cpp.
#include <cstring>
#include <vector>

#include "Emulator/Dxe/Crc32.h"
#include "Emulator/Dxe/DxeServices.h"
#include "Emulator/Dxe/ServiceTables.h"

namespace emu {
namespace {

// Looked up on each call because the UEFI signatures carry no context argument through which an
// entry point could reach its core.
DxeServices &Dxe() { return DxeServices::Current(); }

// Copies the GUID values out of the pairs for the log, in the same order. Null GUID pointers are
// skipped since there is nothing to copy, so the result can be shorter than the input.
std::vector<EFI_GUID> GuidsOf(std::span<const ProtocolInterface> Protocols) {
  std::vector<EFI_GUID> guids;
  for (const ProtocolInterface &p : Protocols) {
    if (p.guid != nullptr) {
      guids.push_back(*p.guid);
    }
  }
  return guids;
}

// ---- Task priority ------------------------------------------------------------

EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) {
  (void)Dxe().Enter("RaiseTPL");  // no status to fail with
  // The returned level is the one the caller later hands to RestoreTPL, so it must come from the
  // queue unchanged.
  return Dxe().EventQueue().Raise(NewTpl);
}

// Enter runs before the level drops. Under UEFI, lowering the level can run pending notifications,
// and any service calls they make are then logged after this one.
VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) {
  (void)Dxe().Enter("RestoreTPL");  // no status to fail with
  Dxe().EventQueue().Restore(OldTpl);
}

// ---- Memory -------------------------------------------------------------------

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  // Enter yields a status only when a fault is to be injected. Returning it here means the core is
  // not touched and `*Memory` keeps its value, as in the other services below that return a
  // status.
  if (auto fault = Dxe().Enter("AllocatePages")) {
    return *fault;
  }
  // The pointer goes through as is because `Memory` is input as well as output: for the
  // address-based allocation types UEFI reads the wanted address or the upper limit from it.
  return Dxe().Mem().AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (auto fault = Dxe().Enter("FreePages")) {
    return *fault;
  }
  // `Pages` counts 4 KiB units and has to come from the caller, whereas FreePool below gets by
  // with the pointer alone.
  return Dxe().Mem().FreePages(Memory, Pages);
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (auto fault = Dxe().Enter("AllocatePool")) {
    return *fault;
  }
  return Dxe().Mem().AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  if (auto fault = Dxe().Enter("FreePool")) {
    return *fault;
  }
  return Dxe().Mem().FreePool(Buffer);
}

// ---- Events -------------------------------------------------------------------

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                              EFI_EVENT *Event) {
  if (auto fault = Dxe().Enter("CreateEvent")) {
    return *fault;
  }
  // The null argument is the event group: an event made this way belongs to none. CreateEventEx
  // shares the same Create and passes its group there.
  return Dxe().EventQueue().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (auto fault = Dxe().Enter("CreateEventEx", EventGroup)) {
    return *fault;
  }
  return Dxe().EventQueue().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  if (auto fault = Dxe().Enter("SignalEvent")) {
    return *fault;
  }
  return Dxe().EventQueue().Signal(Event);
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  if (auto fault = Dxe().Enter("CloseEvent")) {
    return *fault;
  }
  // Goes to DxeServices itself, not straight to the event queue as the other event services do.
  // Keep that route when changing this.
  return Dxe().CloseEvent(Event);
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  if (auto fault = Dxe().Enter("CheckEvent")) {
    return *fault;
  }
  return Dxe().EventQueue().Check(Event);
}

// ---- Protocol handlers --------------------------------------------------------

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  if (auto fault = Dxe().Enter("InstallProtocolInterface", Protocol)) {
    return *fault;
  }
  // Tested after Enter, so a call with a bad interface type is still logged, and an injected fault
  // takes precedence over EFI_INVALID_PARAMETER.
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  // A single protocol is installed as a list of one, sharing Install with the variadic service.
  // The span views this local, so it is valid only until the call returns.
  const ProtocolInterface p{Protocol, Interface};
  return Dxe().HandleDb().Install(Handle, std::span(&p, 1));
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                             VOID *NewInterface) {
  if (auto fault = Dxe().Enter("ReinstallProtocolInterface", Protocol)) {
    return *fault;
  }
  return Dxe().HandleDb().Reinstall(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  if (auto fault = Dxe().Enter("UninstallProtocolInterface", Protocol)) {
    return *fault;
  }
  const ProtocolInterface p{Protocol, Interface};
  // The interface goes along with the GUID, so the handle database can tell which installation is
  // meant.
  return Dxe().HandleDb().Uninstall(Handle, std::span(&p, 1));
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (auto fault = Dxe().Enter("HandleProtocol", Protocol)) {
    return *fault;
  }
  return Dxe().HandleDb().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (auto fault = Dxe().Enter("RegisterProtocolNotify", Protocol)) {
    return *fault;
  }
  return Dxe().HandleDb().RegisterNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (auto fault = Dxe().Enter("LocateHandle", Protocol)) {
    return *fault;
  }
  // `BufferSize` is in bytes and the caller supplies the array; LocateHandleBuffer below reports a
  // number of handles instead and returns the array itself.
  return Dxe().HandleDb().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (auto fault = Dxe().Enter("InstallConfigurationTable", Guid)) {
    return *fault;
  }
  // A null `Table` is passed on, not rejected, because in this service it asks for the entry's
  // removal.
  return Dxe().InstallConfigurationTableCore(Guid, Table);
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  if (auto fault = Dxe().Enter("OpenProtocol", Protocol)) {
    return *fault;
  }
  return Dxe().HandleDb().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  if (auto fault = Dxe().Enter("CloseProtocol", Protocol)) {
    return *fault;
  }
  return Dxe().HandleDb().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  if (auto fault = Dxe().Enter("ProtocolsPerHandle")) {
    return *fault;
  }
  // No GUID is given to Enter, since this call asks about a handle and names no protocol. Under
  // UEFI the returned array is the caller's to release with FreePool.
  return Dxe().HandleDb().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (auto fault = Dxe().Enter("LocateHandleBuffer", Protocol)) {
    return *fault;
  }
  return Dxe().HandleDb().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (auto fault = Dxe().Enter("LocateProtocol", Protocol)) {
    return *fault;
  }
  return Dxe().HandleDb().LocateProtocol(Protocol, Registration, Interface);
}

// The variadic pair: (Handle, Guid1, Interface1, ..., NULL), read with the
// Microsoft x64 va_list because the callers use that convention.
static std::vector<ProtocolInterface> ReadProtocolPairs(__builtin_ms_va_list &Args) {
  // Reads A, 0x10, B, NULL, NULL as the pairs (A, 0x10) and (B, null). Only a null GUID ends the
  // list; a null interface is an ordinary value, as for protocols that serve as mere markers. A
  // call with NULL straight after the handle gives an empty vector.
  std::vector<ProtocolInterface> protocols;
  for (;;) {
    // The GUID is tested before its interface is fetched, because no interface follows the
    // terminator and fetching one would read past the arguments. A caller that leaves out the NULL
    // makes the loop run on into unrelated stack data.
    const EFI_GUID *guid = __builtin_va_arg(Args, const EFI_GUID *);
    if (guid == nullptr) {
      return protocols;
    }
    VOID *interface = __builtin_va_arg(Args, VOID *);
    protocols.push_back(ProtocolInterface{guid, interface});
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  // The arguments are read before Enter because the log record needs their GUIDs, so the list is
  // walked even when a fault is then injected. Both the list and its va_end are finished before
  // the first return.
  const std::vector<ProtocolInterface> protocols = ReadProtocolPairs(args);
  __builtin_ms_va_end(args);
  // The GUIDs are copied by value for the log, while `protocols` still holds the caller's
  // pointers.
  const std::vector<EFI_GUID> guids = GuidsOf(protocols);
  if (auto fault = Dxe().Enter("InstallMultipleProtocolInterfaces", guids)) {
    return *fault;
  }
  // The pairs go down as one list, not one call each, so the handle database sees the whole
  // request and can treat it as a unit.
  return Dxe().HandleDb().Install(Handle, protocols);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const std::vector<ProtocolInterface> protocols = ReadProtocolPairs(args);
  __builtin_ms_va_end(args);
  // Same order as in the install variant: read the pairs, close the list, log, then act. Here the
  // handle is passed by value, as uninstalling has no new handle to give back.
  const std::vector<EFI_GUID> guids = GuidsOf(protocols);
  if (auto fault = Dxe().Enter("UninstallMultipleProtocolInterfaces", guids)) {
    return *fault;
  }
  return Dxe().HandleDb().Uninstall(Handle, protocols);
}

// ---- Miscellaneous --------------------------------------------------------------

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  if (auto fault = Dxe().Enter("GetNextMonotonicCount")) {
    return *fault;
  }
  // Checked before the counter is asked for its next value, so a rejected call does not reach it.
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = Dxe().NextMonotonicCount();
  return EFI_SUCCESS;
}

// No emulated clock yet: the delay is added up for tests instead of waited.
EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  if (auto fault = Dxe().Enter("Stall")) {
    return *fault;
  }
  // Reached only without a fault, so a Stall made to fail adds nothing to the total.
  Dxe().Stall(Microseconds);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  if (auto fault = Dxe().Enter("CalculateCrc32")) {
    return *fault;
  }
  // An empty buffer is an error here, not a CRC of zero bytes. `*Crc32Out` is written only on
  // success.
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  (void)Dxe().Enter("CopyMem");  // no status to fail with
  // A zero length may come with null pointers, which memmove does not accept even when there is
  // nothing to move.
  if (Length != 0) {
    std::memmove(Destination, Source, Length);  // the ranges may overlap
  }
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  (void)Dxe().Enter("SetMem");  // no status to fail with
  // Guards null buffers as in CopyMem. Mind the argument order: this service takes size then
  // value, memset takes value then size.
  if (Size != 0) {
    std::memset(Buffer, Value, Size);
  }
}

}  // namespace

// Sets just the members served here and leaves the others in `T` as they were, so a new service
// needs both its function above and its line below. The UEFI header CRC covers these pointers, so
// a CRC computed before this call no longer matches.
void FillBootServices(EFI_BOOT_SERVICES &T) {
  T.RaiseTPL = RaiseTpl;
  T.RestoreTPL = RestoreTpl;
  T.AllocatePages = AllocatePages;
  T.FreePages = FreePages;
  T.AllocatePool = AllocatePool;
  T.FreePool = FreePool;
  T.CreateEvent = CreateEvent;
  T.SignalEvent = SignalEvent;
  T.CloseEvent = CloseEvent;
  T.CheckEvent = CheckEvent;
  T.InstallProtocolInterface = InstallProtocolInterface;
  T.ReinstallProtocolInterface = ReinstallProtocolInterface;
  T.UninstallProtocolInterface = UninstallProtocolInterface;
  T.HandleProtocol = HandleProtocol;
  T.RegisterProtocolNotify = RegisterProtocolNotify;
  T.LocateHandle = LocateHandle;
  T.InstallConfigurationTable = InstallConfigurationTable;
  T.GetNextMonotonicCount = GetNextMonotonicCount;
  T.Stall = Stall;
  T.OpenProtocol = OpenProtocol;
  T.CloseProtocol = CloseProtocol;
  T.ProtocolsPerHandle = ProtocolsPerHandle;
  T.LocateHandleBuffer = LocateHandleBuffer;
  T.LocateProtocol = LocateProtocol;
  T.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  T.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  T.CalculateCrc32 = CalculateCrc32;
  T.CopyMem = CopyMem;
  T.SetMem = SetMem;
  T.CreateEventEx = CreateEventEx;
}

}  // namespace emu
