/*
 * Serves typed settings to drivers through a table of plain EFIAPI functions. The constructor
 * registers the single instance in g_current and fills the table; the Get and Set functions in it
 * first report to the DXE call log, then reach the instance through Db(). The host declares
 * entries in a map keyed by GUID and token before drivers use them, and an entry's kind stays
 * fixed afterwards. Scalars are cut to their width when stored, so reads return them as they are,
 * while pointer entries own a buffer allocated once. Host mistakes abort the process; driver
 * mistakes get an error status or a zero answer.
 */
#include "Emulator/Dxe/PcdDatabase.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Emulator/Dxe/DxeServices.h"

namespace emu {
namespace {

// The table's functions receive no context argument, so this is their only way to the instance. It
// does not own the database.
PcdDatabase *g_current = nullptr;

// For mistakes in the host program only: it ends the process. Mistakes by a driver go through
// CallerBug or a status, and the run continues.
[[noreturn]] void HarnessBug(const char *what) {
  std::fprintf(stderr, "emu::PcdDatabase: %s\n", what);
  std::abort();
}

// Reached when a table function is called before a database exists or after its destructor has
// run; it aborts with a message instead of dereferencing null.
PcdDatabase &Db() {
  if (g_current == nullptr) {
    HarnessBug("a PCD protocol call with no database");
  }
  return *g_current;
}

// Keeps the low bits that fit the kind: 0x1234 becomes 0x34 for kUint8. A boolean is tested
// against zero and not cut, so 0x100 gives 1 where a cast to 8 bits would give 0.
uint64_t Truncate(PcdKind kind, uint64_t value) {
  switch (kind) {
    case PcdKind::kUint8:
      return static_cast<uint8_t>(value);
    case PcdKind::kUint16:
      return static_cast<uint16_t>(value);
    case PcdKind::kUint32:
      return static_cast<uint32_t>(value);
    case PcdKind::kBool:
      return value != 0 ? 1 : 0;
    default:
      return value;
  }
}

// ---- The protocol's members ---------------------------------------------------

// Every member call is logged in the DXE core's call log; the Sets can be
// failed there (a failed Set changes nothing), the Gets have no status.
void Log(const char *member, const EFI_GUID *guid) { (void)DxeServices::EnterProtocolMember(member, guid); }
// The write arrives as a callable and runs only when EnterProtocolMember returns no status. Even
// the Db() lookup sits inside it, so a failed call does not need a database.
template <typename Set>
EFI_STATUS Gate(const char *member, const EFI_GUID *guid, Set set) {
  if (auto fault = DxeServices::EnterProtocolMember(member, guid)) {
    return *fault;
  }
  return set();
}

VOID EFIAPI PcdSetSku(UINTN SkuId) { Log("Pcd.SetSku", nullptr); }  // one SKU: nothing to select
// The scalar getters differ only in the kind they demand and the cast. The cast loses nothing,
// because Get returns only values of that kind and those were truncated when stored.
UINT8 EFIAPI PcdGet8(const EFI_GUID *Guid, UINTN TokenNumber) {
  Log("Pcd.Get8", Guid);
  return static_cast<UINT8>(Db().Get(Guid, TokenNumber, PcdKind::kUint8, "Get8"));
}
UINT16 EFIAPI PcdGet16(const EFI_GUID *Guid, UINTN TokenNumber) {
  Log("Pcd.Get16", Guid);
  return static_cast<UINT16>(Db().Get(Guid, TokenNumber, PcdKind::kUint16, "Get16"));
}
UINT32 EFIAPI PcdGet32(const EFI_GUID *Guid, UINTN TokenNumber) {
  Log("Pcd.Get32", Guid);
  return static_cast<UINT32>(Db().Get(Guid, TokenNumber, PcdKind::kUint32, "Get32"));
}
UINT64 EFIAPI PcdGet64(const EFI_GUID *Guid, UINTN TokenNumber) {
  Log("Pcd.Get64", Guid);
  return Db().Get(Guid, TokenNumber, PcdKind::kUint64, "Get64");
}
VOID *EFIAPI PcdGetPtr(const EFI_GUID *Guid, UINTN TokenNumber) {
  Log("Pcd.GetPtr", Guid);
  return Db().GetPtr(Guid, TokenNumber);
}
BOOLEAN EFIAPI PcdGetBool(const EFI_GUID *Guid, UINTN TokenNumber) {
  Log("Pcd.GetBool", Guid);
  return static_cast<BOOLEAN>(Db().Get(Guid, TokenNumber, PcdKind::kBool, "GetBool"));
}
UINTN EFIAPI PcdGetSize(const EFI_GUID *Guid, UINTN TokenNumber) {
  Log("Pcd.GetSize", Guid);
  return Db().GetSize(Guid, TokenNumber);
}
EFI_STATUS EFIAPI PcdSet8(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value) {
  return Gate("Pcd.Set8", Guid, [&] { return Db().Set(Guid, TokenNumber, PcdKind::kUint8, Value); });
}
EFI_STATUS EFIAPI PcdSet16(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value) {
  return Gate("Pcd.Set16", Guid, [&] { return Db().Set(Guid, TokenNumber, PcdKind::kUint16, Value); });
}
EFI_STATUS EFIAPI PcdSet32(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value) {
  return Gate("Pcd.Set32", Guid, [&] { return Db().Set(Guid, TokenNumber, PcdKind::kUint32, Value); });
}
EFI_STATUS EFIAPI PcdSet64(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  return Gate("Pcd.Set64", Guid, [&] { return Db().Set(Guid, TokenNumber, PcdKind::kUint64, Value); });
}
EFI_STATUS EFIAPI PcdSetPtr(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer) {
  return Gate("Pcd.SetPtr", Guid, [&] { return Db().SetPtr(Guid, TokenNumber, SizeOfValue, Buffer); });
}
// A BOOLEAN of any non-zero value is stored as 1, so a driver that sets 2 reads back 1.
EFI_STATUS EFIAPI PcdSetBool(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value) {
  return Gate("Pcd.SetBool", Guid, [&] { return Db().Set(Guid, TokenNumber, PcdKind::kBool, Value); });
}
// Callbacks and enumeration: no driver of this platform uses them.
EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID *Guid, UINTN TokenNumber,
                                   EFI_PCD_PROTOCOL_CALLBACK CallBackFunction) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID *Guid, UINTN TokenNumber,
                                    EFI_PCD_PROTOCOL_CALLBACK CallBackFunction) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID *Guid, UINTN *TokenNumber) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID **Guid) { return EFI_UNSUPPORTED; }

}  // namespace

// The test precedes the assignment, so a first instance is not displaced by a second one.
PcdDatabase::PcdDatabase() {
  if (g_current != nullptr) {
    HarnessBug("a second PCD database");
  }
  g_current = this;
  // Positional initialisation: the order must follow the members of EFI_PCD_PROTOCOL.
  // PcdCallbackOnSet and PcdCancelCallback share a signature, so swapping those two would still
  // compile.
  protocol_ = {PcdSetSku,  PcdGet8,    PcdGet16,         PcdGet32,          PcdGet64,        PcdGetPtr,
               PcdGetBool, PcdGetSize, PcdSet8,          PcdSet16,          PcdSet32,        PcdSet64,
               PcdSetPtr,  PcdSetBool, PcdCallbackOnSet, PcdCancelCallback, PcdGetNextToken, PcdGetNextTokenSpace};
}

// Clearing the pointer allows another database to be constructed later, for example for the next
// test.
PcdDatabase::~PcdDatabase() { g_current = nullptr; }

// For code that can run without a database; unlike Db(), it returns null instead of aborting.
PcdDatabase *PcdDatabase::CurrentOrNull() { return g_current; }

// Flattens the GUID into values that std::tuple can order for the map. The 8 bytes of Data4 are
// copied with memcpy because they need not be aligned for a uint64_t; the number depends on byte
// order, but it serves only for comparison.
PcdDatabase::Key PcdDatabase::KeyOf(const EFI_GUID &guid, UINTN token) {
  uint64_t tail;
  std::memcpy(&tail, guid.Data4, sizeof(tail));
  return {guid.Data1, guid.Data2, guid.Data3, tail, token};
}

void PcdDatabase::Declare(const EFI_GUID &guid, UINTN token, PcdKind kind, uint64_t value) {
  if (kind == PcdKind::kPointer) {
    HarnessBug("a pointer entry declared as a scalar");
  }
  Entry entry{kind, Truncate(kind, value)};
  // emplace leaves an existing entry alone and reports false, which is how a duplicate is noticed.
  if (!entries_.emplace(KeyOf(guid, token), std::move(entry)).second) {
    HarnessBug("a token declared twice");
  }
}

// The default may be shorter than the maximum: 4 bytes in a 16-byte entry give size 4 and max_size
// 16, with the other 12 bytes zero.
void PcdDatabase::DeclarePointer(const EFI_GUID &guid, UINTN token, size_t max_size, std::span<const uint8_t> value) {
  if (value.size() > max_size) {
    HarnessBug("a pointer entry's default is larger than its maximum size");
  }
  Entry entry{PcdKind::kPointer};
  // The full maximum is allocated now so that SetPtr never has to reallocate and move the buffer.
  // A maximum of 0 still gets one byte, so GetPtr has real storage to point at.
  entry.bytes = std::make_unique<uint8_t[]>(max_size == 0 ? 1 : max_size);
  if (!value.empty()) {
    std::memcpy(entry.bytes.get(), value.data(), value.size());
  }
  entry.size = value.size();
  entry.max_size = max_size;
  // Moving the entry transfers ownership of the buffer without moving the bytes, so their address
  // is unchanged.
  if (!entries_.emplace(KeyOf(guid, token), std::move(entry)).second) {
    HarnessBug("a token declared twice");
  }
}

bool PcdDatabase::Has(const EFI_GUID &guid, UINTN token) const { return Find(guid, token) != nullptr; }

// A pointer entry also answers none, so use Has to tell it from an unknown token.
std::optional<uint64_t> PcdDatabase::Value(const EFI_GUID &guid, UINTN token) const {
  const Entry *entry = Find(guid, token);
  if (entry == nullptr || entry->kind == PcdKind::kPointer) {
    return std::nullopt;
  }
  return entry->value;
}

// Returns a copy of the first size bytes, not of the whole allocation, so later writes by a driver
// do not show in it.
std::optional<std::vector<uint8_t>> PcdDatabase::Bytes(const EFI_GUID &guid, UINTN token) const {
  const Entry *entry = Find(guid, token);
  if (entry == nullptr || entry->kind != PcdKind::kPointer) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(entry->bytes.get(), entry->bytes.get() + entry->size);
}

// The entry's own kind decides the truncation: 0x1FF set on a kUint8 entry is stored as 0xFF. It
// bypasses the call log and any failure injected there.
void PcdDatabase::SetValue(const EFI_GUID &guid, UINTN token, uint64_t value) {
  Entry *entry = Find(&guid, token);
  if (entry == nullptr || entry->kind == PcdKind::kPointer) {
    HarnessBug("a host-side set of an unknown or pointer token");
  }
  entry->value = Truncate(entry->kind, value);
}

// A null GUID counts as an unknown token, so the protocol operations need no null check of their
// own. The pointer stays valid while further entries are declared, since std::map does not move
// its elements.
PcdDatabase::Entry *PcdDatabase::Find(const EFI_GUID *guid, UINTN token) {
  if (guid == nullptr) {
    return nullptr;
  }
  auto found = entries_.find(KeyOf(*guid, token));
  return found == entries_.end() ? nullptr : &found->second;
}

const PcdDatabase::Entry *PcdDatabase::Find(const EFI_GUID &guid, UINTN token) const {
  auto found = entries_.find(KeyOf(guid, token));
  return found == entries_.end() ? nullptr : &found->second;
}

// Without a DXE core there is no log to write to, so the mistake is dropped and the caller still
// gets its zero or null answer.
void PcdDatabase::CallerBug(const char *operation, const EFI_GUID *guid, UINTN token, const char *what) {
  DxeServices *dxe = DxeServices::CurrentOrNull();
  if (dxe == nullptr) {
    return;
  }
  char text[160];
  // Only the first GUID field is printed, and a null GUID shows as 00000000. snprintf cuts a text
  // that would not fit the buffer.
  std::snprintf(text, sizeof(text), "token 0x%" PRIX64 " of token space %08" PRIX32 "-...: %s",
                static_cast<uint64_t>(token), guid != nullptr ? guid->Data1 : 0u, what);
  dxe->Log().RecordCallerBug(std::string("Pcd.") + operation, text);
}

uint64_t PcdDatabase::Get(const EFI_GUID *guid, UINTN token, PcdKind kind, const char *operation) {
  Entry *entry = Find(guid, token);
  if (entry == nullptr) {
    CallerBug(operation, guid, token, "no such entry");
    return 0;
  }
  // Kinds must match exactly, with no widening: a 16-bit read of an 8-bit entry is recorded and
  // answers 0 although the value would fit.
  if (entry->kind != kind) {
    CallerBug(operation, guid, token, "an entry of another kind");
    return 0;
  }
  return entry->value;
}

// Nothing is recorded here on failure, unlike in Get, because the returned status already tells
// the driver.
EFI_STATUS PcdDatabase::Set(const EFI_GUID *guid, UINTN token, PcdKind kind, uint64_t value) {
  Entry *entry = Find(guid, token);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (entry->kind != kind) {
    return EFI_INVALID_PARAMETER;
  }
  entry->value = Truncate(kind, value);
  return EFI_SUCCESS;
}

// Hands out the entry's live buffer, not a copy: a later SetPtr changes what the holder of the
// pointer sees. GetSize tells how many of its bytes are current.
VOID *PcdDatabase::GetPtr(const EFI_GUID *guid, UINTN token) {
  Entry *entry = Find(guid, token);
  if (entry == nullptr || entry->kind != PcdKind::kPointer) {
    CallerBug("GetPtr", guid, token, entry == nullptr ? "no such entry" : "an entry of another kind");
    return nullptr;
  }
  return entry->bytes.get();
}

UINTN PcdDatabase::GetSize(const EFI_GUID *guid, UINTN token) {
  Entry *entry = Find(guid, token);
  if (entry == nullptr) {
    CallerBug("GetSize", guid, token, "no such entry");
    return 0;
  }
  switch (entry->kind) {
    case PcdKind::kUint8:
    case PcdKind::kBool:
      return 1;
    case PcdKind::kUint16:
      return 2;
    case PcdKind::kUint32:
      return 4;
    case PcdKind::kUint64:
      return 8;
    case PcdKind::kPointer:
      // The current size, not the maximum: it follows the last successful SetPtr.
      return entry->size;
  }
  return 0;
}

EFI_STATUS PcdDatabase::SetPtr(const EFI_GUID *guid, UINTN token, UINTN *size, const VOID *buffer) {
  Entry *entry = Find(guid, token);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (entry->kind != PcdKind::kPointer || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // size is both input and output. Asking for 20 bytes on a 16-byte entry sets *size to 16, and
  // the entry keeps its old bytes and size.
  if (*size > entry->max_size) {
    *size = entry->max_size;
    return EFI_INVALID_PARAMETER;
  }
  if (*size != 0 && buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A size of 0 empties the entry and allows a null buffer. Bytes past a shorter new value are not
  // cleared: 4 bytes written over 10 leave the last 6 in the buffer, outside the current size.
  if (*size != 0) {
    std::memcpy(entry->bytes.get(), buffer, *size);
  }
  entry->size = *size;
  return EFI_SUCCESS;
}

}  // namespace emu
