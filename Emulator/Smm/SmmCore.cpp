#include "Emulator/Smm/SmmCore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Protocol/SmmPhases.h"

namespace emu {
namespace {

// Set by the constructor and cleared by the destructor; it does not own the core.
SmmCore *g_current = nullptr;

// Misuse of the harness stops the process, so it cannot be mistaken for an EFI status that the
// driver under test would handle.
[[noreturn]] void HarnessBug(const char *what) {
  std::fprintf(stderr, "emu::SmmCore: %s\n", what);
  std::abort();
}

SmmCore &Core() { return SmmCore::Current(); }

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// Handles of the SMM database: opaque values no driver may dereference.
constexpr uint64_t kSmmHandleBase = 0x534D4D0000ULL;

constexpr uint64_t kPageSize = 4096;
// As the DXE core's: fresh SMM memory holds what was there before, never zeros.
constexpr uint8_t kFreshPoolFill = 0xAF;
constexpr uint8_t kFreshPageFill = 0xAE;

// ---- SMM base protocol ------------------------------------------------------------

// The base protocol lives in the DXE database, so a DXE driver's calls of it
// are logged, and can be failed, by the DXE core.
EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *in_smram) {
  if (auto fault = DxeServices::EnterProtocolMember("SmmBase2.InSmm")) {
    return *fault;
  }
  if (in_smram == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *in_smram = Core().InSmm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Base2GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *self, EFI_SMM_SYSTEM_TABLE2 **smst) {
  if (auto fault = DxeServices::EnterProtocolMember("SmmBase2.GetSmstLocation")) {
    return *fault;
  }
  // Checked before the mode, so a null pointer gives EFI_INVALID_PARAMETER outside SMM too.
  if (smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Core().InSmm()) {
    return EFI_UNSUPPORTED;  // the table is for code running in SMRAM only
  }
  *smst = Core().Smst();
  return EFI_SUCCESS;
}

// ---- SMST members -------------------------------------------------------------------

EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *system_table, const EFI_GUID *guid,
                                               VOID *table, UINTN table_size) {
  return Core().UnsupportedCall("SmmInstallConfigurationTable");
}
EFI_STATUS EFIAPI SmmIoMemRead(const EFI_SMM_CPU_IO2_PROTOCOL *self, EFI_SMM_IO_WIDTH width, UINT64 address,
                               UINTN count, VOID *buffer) {
  return Core().UnsupportedCall("SmmIo.Mem.Read");
}
EFI_STATUS EFIAPI SmmIoMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL *self, EFI_SMM_IO_WIDTH width, UINT64 address,
                                UINTN count, VOID *buffer) {
  return Core().UnsupportedCall("SmmIo.Mem.Write");
}
EFI_STATUS EFIAPI SmmIoIoRead(const EFI_SMM_CPU_IO2_PROTOCOL *self, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count,
                              VOID *buffer) {
  return Core().UnsupportedCall("SmmIo.Io.Read");
}
EFI_STATUS EFIAPI SmmIoIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL *self, EFI_SMM_IO_WIDTH width, UINT64 address,
                               UINTN count, VOID *buffer) {
  return Core().UnsupportedCall("SmmIo.Io.Write");
}
EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID **buffer) {
  if (auto fault = Core().Enter("SmmAllocatePool")) {
    return *fault;
  }
  return Core().AllocatePool(pool_type, size, buffer);
}
EFI_STATUS EFIAPI SmmFreePool(VOID *buffer) {
  if (auto fault = Core().Enter("SmmFreePool")) {
    return *fault;
  }
  return Core().FreePool(buffer);
}
EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS *memory) {
  if (auto fault = Core().Enter("SmmAllocatePages")) {
    return *fault;
  }
  return Core().AllocatePages(type, memory_type, pages, memory);
}
EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (auto fault = Core().Enter("SmmFreePages")) {
    return *fault;
  }
  return Core().FreePages(memory, pages);
}
EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE procedure, UINTN cpu_number, VOID *proc_arguments) {
  return Core().UnsupportedCall("SmmStartupThisAp");
}
EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                              EFI_INTERFACE_TYPE interface_type, VOID *interface) {
  if (auto fault = Core().Enter("SmmInstallProtocolInterface")) {
    return *fault;
  }
  if (interface_type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return Core().InstallProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  if (auto fault = Core().Enter("SmmUninstallProtocolInterface")) {
    return *fault;
  }
  return Core().UninstallProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  if (auto fault = Core().Enter("SmmHandleProtocol")) {
    return *fault;
  }
  return Core().HandleProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function, VOID **registration) {
  if (auto fault = Core().Enter("SmmRegisterProtocolNotify")) {
    return *fault;
  }
  return Core().RegisterNotify(protocol, function, registration);
}
EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, VOID *search_key,
                                  UINTN *buffer_size, EFI_HANDLE *buffer) {
  return Core().UnsupportedCall("SmmLocateHandle");
}
EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  if (auto fault = Core().Enter("SmmLocateProtocol")) {
    return *fault;
  }
  if (registration != nullptr) {
    return Core().UnsupportedCall("SmmLocateProtocol(registration)");
  }
  return Core().LocateProtocol(protocol, interface);
}
EFI_STATUS EFIAPI SmiManage(const EFI_GUID *handler_type, const VOID *context, VOID *comm_buffer,
                            UINTN *comm_buffer_size) {
  return Core().UnsupportedCall("SmiManage");
}
EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *handler_type,
                                     EFI_HANDLE *dispatch_handle) {
  return Core().UnsupportedCall("SmiHandlerRegister");
}
EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE dispatch_handle) {
  return Core().UnsupportedCall("SmiHandlerUnRegister");
}

}  // namespace

// Claims g_current before filling the tables. Table fields not assigned here keep the zeros from
// smst_{}.
SmmCore::SmmCore() {
  if (g_current != nullptr) {
    HarnessBug("a second SMM core");
  }
  g_current = this;
  base2_ = {Base2InSmm, Base2GetSmstLocation};
  smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  // Major version in the upper 16 bits, minor in the lower: 1 and 70 give 0x00010046.
  smst_.Hdr.Revision = (1u << 16) | 70u;
  smst_.Hdr.HeaderSize = sizeof(smst_);
  smst_.SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  smst_.SmmIo = {{SmmIoMemRead, SmmIoMemWrite}, {SmmIoIoRead, SmmIoIoWrite}};
  smst_.SmmAllocatePool = SmmAllocatePool;
  smst_.SmmFreePool = SmmFreePool;
  smst_.SmmAllocatePages = SmmAllocatePages;
  smst_.SmmFreePages = SmmFreePages;
  smst_.SmmStartupThisAp = SmmStartupThisAp;
  // One processor, which fits SmmStartupThisAp being unsupported: there is no other processor to
  // start.
  smst_.NumberOfCpus = 1;
  smst_.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  smst_.SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  smst_.SmmHandleProtocol = SmmHandleProtocol;
  smst_.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  smst_.SmmLocateHandle = SmmLocateHandle;
  smst_.SmmLocateProtocol = SmmLocateProtocol;
  smst_.SmiManage = SmiManage;
  smst_.SmiHandlerRegister = SmiHandlerRegister;
  smst_.SmiHandlerUnRegister = SmiHandlerUnRegister;
}

// Lets the next test build a core of its own. A second core aborts in its constructor, so the one
// being destroyed here is the current one.
SmmCore::~SmmCore() { g_current = nullptr; }

SmmCore &SmmCore::Current() {
  if (g_current == nullptr) {
    HarnessBug("an SMM call with no SMM core");
  }
  return *g_current;
}

// For callers that can do without a core, where Current() would abort.
SmmCore *SmmCore::CurrentOrNull() { return g_current; }

// Returns the status to fail with, or nullopt when the member should do its work. The call is
// recorded first, so failed calls count as well. A fault is used up by one call: after
// FailNextCall("SmmFreePool", s), the first SmmFreePool returns s and the second reaches FreePool.
std::optional<EFI_STATUS> SmmCore::Enter(std::string_view member) {
  calls_.emplace_back(member);
  auto fault = pending_faults_.find(member);
  if (fault == pending_faults_.end()) {
    return std::nullopt;
  }
  // Copied out before the erase, which invalidates the iterator.
  EFI_STATUS status = fault->second;
  pending_faults_.erase(fault);
  return status;
}

// Pending faults are not consulted, so the answer is EFI_UNSUPPORTED whatever FailNextCall was
// given.
EFI_STATUS SmmCore::UnsupportedCall(std::string_view member) {
  calls_.emplace_back(member);
  unsupported_.emplace_back(member);
  return EFI_UNSUPPORTED;
}

// Holds one fault per member: a second call before the fault is used replaces the status, it does
// not queue another. The name is not checked, so a misspelled one simply stays pending.
void SmmCore::FailNextCall(std::string_view member, EFI_STATUS status) {
  pending_faults_.insert_or_assign(std::string(member), status);
}

size_t SmmCore::CountOf(std::string_view member) const {
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), member));
}

bool SmmCore::PagesFree(uint64_t start, uint64_t count) const {
  auto next = taken_.lower_bound(start);
  if (next != taken_.end() && next->first < start + count * kPageSize) {
    return false;
  }
  if (next != taken_.begin()) {
    auto before = std::prev(next);
    if (before->first + before->second * kPageSize > start) {
      return false;
    }
  }
  return true;
}

uint64_t SmmCore::FindPages(uint64_t count, uint64_t limit) const {
  const uint64_t base = range_.Base();
  const uint64_t range_pages = range_.Size() / kPageSize;
  if (count == 0 || count > range_pages || limit < base) {
    return 0;
  }
  // From the top down, as firmware hands out memory.
  uint64_t top = range_pages - count;                          // the highest first page of a fitting run
  const uint64_t limit_page = (limit - base + 1) / kPageSize;  // pages wholly at or below limit
  if (limit_page < count) {
    return 0;
  }
  if (limit_page - count < top) {
    top = limit_page - count;
  }
  for (uint64_t first = top + 1; first-- > 0;) {
    const uint64_t start = base + first * kPageSize;
    if (PagesFree(start, count)) {
      return start;
    }
  }
  return 0;
}

uint64_t SmmCore::TakePages(uint64_t start, uint64_t count, uint8_t fill) {
  taken_.emplace(start, count);
  given_out_.emplace_back(start, count);
  std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(start)), fill, count * kPageSize);
  return start;
}

EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr || type >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t count = (size == 0 ? 1 : (static_cast<uint64_t>(size) + kPageSize - 1) / kPageSize);
  if (size > range_.Size()) {
    return EFI_OUT_OF_RESOURCES;
  }
  const uint64_t start = FindPages(count, ~uint64_t{0});
  if (start == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool is not zeroed; code that reads before it writes should not be lucky.
  *buffer = reinterpret_cast<VOID *>(static_cast<uintptr_t>(TakePages(start, count, kFreshPoolFill)));
  pool_.emplace(*buffer, Block{size, type});
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::FreePool(VOID *buffer) {
  if (pool_.erase(buffer) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  taken_.erase(reinterpret_cast<uint64_t>(buffer));
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || memory_type >= EfiMaxMemoryType || type > AllocateAddress) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t start = 0;
  if (type == AllocateAddress) {
    const uint64_t base = range_.Base();
    const uint64_t at = *memory;
    if (at % kPageSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (pages == 0 || at < base || at - base >= range_.Size() || pages > (range_.Size() - (at - base)) / kPageSize ||
        !PagesFree(at, pages)) {
      return EFI_NOT_FOUND;
    }
    start = at;
  } else {
    start = FindPages(pages, type == AllocateMaxAddress ? *memory : ~uint64_t{0});
    if (start == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  *memory = TakePages(start, pages, kFreshPageFill);
  pages_.emplace(start, Pages{pages, memory_type});
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto found = pages_.find(memory);
  if (found == pages_.end() || found->second.count != pages) {
    return EFI_NOT_FOUND;
  }
  pages_.erase(found);
  taken_.erase(memory);
  return EFI_SUCCESS;
}

std::optional<EFI_MEMORY_TYPE> SmmCore::PoolTypeOf(const void *buffer) const {
  auto found = pool_.find(buffer);
  return found == pool_.end() ? std::nullopt : std::optional<EFI_MEMORY_TYPE>(found->second.type);
}

std::optional<size_t> SmmCore::PoolSizeOf(const void *buffer) const {
  auto found = pool_.find(buffer);
  return found == pool_.end() ? std::nullopt : std::optional<size_t>(found->second.size);
}

// A null *handle asks for a new handle, a non-null one adds the protocol to that handle. New
// handles step by 0x10 from the base: the first is 0x534D4D0010, the second 0x534D4D0020.
EFI_STATUS SmmCore::InstallProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol, VOID *interface) {
  if (handle == nullptr || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A handle carries a GUID at most once, which lets HandleProtocol stop at its first match. The
  // same GUID on different handles is allowed.
  if (*handle != nullptr) {
    for (const Installed &entry : installed_) {
      if (entry.handle == *handle && SameGuid(entry.protocol, *protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  } else {
    *handle = reinterpret_cast<EFI_HANDLE>(kSmmHandleBase + 0x10 * next_handle_++);
  }
  installed_.push_back({*handle, *protocol, interface});
  // Notifications run after the database change, in registration order; a
  // function may register or cancel, so walk a snapshot.
  std::vector<EFI_SMM_NOTIFY_FN> functions;
  // Because of the snapshot, a function cancelled by an earlier one in this round still runs, and
  // one registered during the round waits for the next install.
  for (const auto &registration : registrations_) {
    if (SameGuid(registration->protocol, *protocol)) {
      functions.push_back(registration->function);
    }
  }
  for (EFI_SMM_NOTIFY_FN function : functions) {
    (void)function(protocol, interface, *handle);  // a notification's status changes nothing for the installer
  }
  return EFI_SUCCESS;
}

// Handle, GUID and interface pointer must all match, so a caller with the wrong interface removes
// nothing. Notifications are not told of the removal.
EFI_STATUS SmmCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto it = installed_.begin(); it != installed_.end(); ++it) {
    if (it->handle == handle && SameGuid(it->protocol, *protocol) && it->interface == interface) {
      installed_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// A miss is EFI_UNSUPPORTED here but EFI_NOT_FOUND in LocateProtocol, and both set *interface to
// null.
EFI_STATUS SmmCore::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) const {
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const Installed &entry : installed_) {
    if (entry.handle == handle && SameGuid(entry.protocol, *protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

// With the GUID on several handles, the earliest install still present wins, since entries are
// appended and searched from the front.
EFI_STATUS SmmCore::LocateProtocol(const EFI_GUID *protocol, VOID **interface) const {
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const Installed &entry : installed_) {
    if (SameGuid(entry.protocol, *protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

// Registering does not call the function for interfaces already installed; only later installs do.
// Registering the same function twice makes two registrations, and it then runs twice per install.
EFI_STATUS SmmCore::RegisterNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function, VOID **registration) {
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (function == nullptr) {
    // Cancelling: the registration must be one of ours, for this GUID.
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
      // The caller's value is only compared, not followed, so a stale or foreign registration ends
      // in EFI_NOT_FOUND.
      if (it->get() == *registration && SameGuid((*it)->protocol, *protocol)) {
        registrations_.erase(it);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // The registration handed out is the address of a heap object, which stays valid when the vector
  // grows or other entries are erased.
  registrations_.push_back(std::make_unique<Registration>(Registration{*protocol, function}));
  *registration = registrations_.back().get();
  return EFI_SUCCESS;
}

size_t SmmCore::NotifyRegistrations(const EFI_GUID &protocol) const {
  return static_cast<size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                           [&](const auto &r) { return SameGuid(r->protocol, protocol); }));
}

// Each call starts from a null handle, so announcing the same phase again succeeds and notifies
// again instead of being refused as a duplicate. It calls InstallProtocol directly, so nothing is
// added to Calls() and no pending fault is used up.
EFI_STATUS SmmCore::InstallPhase(const EFI_GUID &protocol) {
  EFI_HANDLE handle = nullptr;
  return InstallProtocol(&handle, &protocol, &phase_interface_);
}

EFI_STATUS SmmCore::InstallSmmReadyToLock() { return InstallPhase(gEfiSmmReadyToLockProtocolGuid); }
EFI_STATUS SmmCore::InstallSmmExitBootServices() { return InstallPhase(gSmmExitBootServicesProtocolGuid); }
EFI_STATUS SmmCore::InstallSmmLegacyBoot() { return InstallPhase(gSmmLegacyBootProtocolGuid); }

EFI_STATUS SmmCore::InstallDxeSmmReadyToLock(DxeServices &dxe) {
  // Static, so the installed address stays valid after this function returns. This install goes to
  // the DXE database, not to installed_.
  static uint8_t interface = 0;
  EFI_HANDLE handle = nullptr;
  return dxe.InstallProtocol(&handle, gEfiDxeSmmReadyToLockProtocolGuid, &interface);
}

}  // namespace emu
