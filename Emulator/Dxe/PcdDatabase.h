// The platform's dynamic-ex settings and the PCD protocol that serves them.
//
// An entry is named by its token-space GUID and token number and has one
// kind: 8, 16, 32 or 64 bits, a boolean, or a pointer entry (a byte buffer
// with a maximum size and a current size). The platform declares the entries
// it has; a driver can only read and write those. Every image of the boot
// sees the same values.
//
// The protocol's answers, as drivers rely on them:
//   - a Get of an unknown token (or of another kind) answers 0 (null, size
//     0) and is noted as a caller bug in the DXE core's call log;
//   - a Set of an unknown token answers EFI_NOT_FOUND, of another kind
//     EFI_INVALID_PARAMETER;
//   - SetPtr larger than the entry's maximum size answers
//     EFI_INVALID_PARAMETER with *SizeOfValue set to that maximum, and
//     changes nothing.
// A pointer entry's buffer stays at one address for the entry's life, as the
// pointer GetPtr hands out is kept by its callers.
//
// The protocol members are plain EFIAPI functions, so they find the database
// through Current(): one exists at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "Protocol/Pcd.h"

namespace emu {

enum class PcdKind { kUint8, kUint16, kUint32, kUint64, kBool, kPointer };

class PcdDatabase {
 public:
  // Aborts if another instance exists (a harness bug).
  PcdDatabase();
  ~PcdDatabase();
  PcdDatabase(const PcdDatabase &) = delete;
  PcdDatabase &operator=(const PcdDatabase &) = delete;

  static PcdDatabase *CurrentOrNull();

  EFI_PCD_PROTOCOL *Protocol() { return &protocol_; }

  // ---- Host-side set-up and inspection --------------------------------------
  // A scalar entry with its default. Declaring a token twice is a harness bug.
  void Declare(const EFI_GUID &guid, UINTN token, PcdKind kind, uint64_t value = 0);
  // A pointer entry of at most max_size bytes, holding `value` at first.
  void DeclarePointer(const EFI_GUID &guid, UINTN token, size_t max_size, std::span<const uint8_t> value);
  bool Has(const EFI_GUID &guid, UINTN token) const;
  // The scalar value (booleans as 0/1), or none for an unknown token.
  std::optional<uint64_t> Value(const EFI_GUID &guid, UINTN token) const;
  // The pointer entry's current bytes, or none.
  std::optional<std::vector<uint8_t>> Bytes(const EFI_GUID &guid, UINTN token) const;
  void SetValue(const EFI_GUID &guid, UINTN token, uint64_t value);

  // ---- Protocol operations (also reachable through Protocol()) ---------------
  uint64_t Get(const EFI_GUID *guid, UINTN token, PcdKind kind, const char *operation);
  EFI_STATUS Set(const EFI_GUID *guid, UINTN token, PcdKind kind, uint64_t value);
  VOID *GetPtr(const EFI_GUID *guid, UINTN token);
  UINTN GetSize(const EFI_GUID *guid, UINTN token);
  EFI_STATUS SetPtr(const EFI_GUID *guid, UINTN token, UINTN *size, const VOID *buffer);

 private:
  struct Entry {
    PcdKind kind;
    uint64_t value = 0;
    std::unique_ptr<uint8_t[]> bytes;  // pointer entries: max_size bytes
    size_t size = 0;
    size_t max_size = 0;
  };
  using Key = std::tuple<uint32_t, uint16_t, uint16_t, uint64_t, UINTN>;
  static Key KeyOf(const EFI_GUID &guid, UINTN token);
  Entry *Find(const EFI_GUID *guid, UINTN token);
  const Entry *Find(const EFI_GUID &guid, UINTN token) const;
  void CallerBug(const char *operation, const EFI_GUID *guid, UINTN token, const char *what);

  std::map<Key, Entry> entries_;
  EFI_PCD_PROTOCOL protocol_{};
};

}  // namespace emu
