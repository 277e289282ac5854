// The SMM core as a driver inside system management mode meets it: the SMM
// base protocol (which a DXE driver finds too), the SMM system table with its
// pool, protocol database and protocol notifications, and the installs that
// announce the SMM phases of the boot.
//
// Whether the caller runs "inside SMM" is the test's choice (SetInSmm): the
// base protocol's InSmm answers it, and GetSmstLocation succeeds only then,
// as on a real machine a DXE driver finds the protocol but not the table.
//
// SMST members:
//   SmmAllocatePool / SmmFreePool   blocks of whole pages of the SMM core's
//                                   SMRAM range (Smram::kCoreBase), with their
//                                   own accounting, apart from the DXE pool;
//                                   filled with 0xAF as handed out;
//   SmmAllocatePages / SmmFreePages pages of the same range (any, at most an
//                                   address, or at an address), filled with
//                                   0xAE as handed out; a free must name one
//                                   allocation's start and its page count;
//   SmmInstallProtocolInterface     installs and then calls every
//                                   notification registered for the GUID;
//   SmmUninstallProtocolInterface,
//   SmmHandleProtocol,
//   SmmLocateProtocol               over the same database;
//   SmmRegisterProtocolNotify       registers (a Function), or cancels the
//                                   given Registration (Function null);
//   everything else                 EFI_UNSUPPORTED, noted in Unsupported().
// Each call is recorded in Calls(); FailNextCall makes the next call of one
// member fail with no effect.
//
// The SMST holds plain EFIAPI functions, so they find the core through
// Current(): one exists at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Dxe/DxeServices.h"
#include "Emulator/Smm/Smram.h"
#include "Protocol/SmmBase2.h"

namespace emu {

class SmmCore {
 public:
  // Aborts if another instance exists (a harness bug).
  SmmCore();
  ~SmmCore();
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  static SmmCore &Current();
  static SmmCore *CurrentOrNull();

  EFI_SMM_BASE2_PROTOCOL *Base2() { return &base2_; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &smst_; }

  void SetInSmm(bool in_smm) { in_smm_ = in_smm; }
  bool InSmm() const { return in_smm_; }

  // ---- Phase announcements (host side, notifications included) -------------
  // Inside SMM: the SMM ready-to-lock, exit-boot-services and legacy-boot
  // protocols, each on a handle of its own.
  EFI_STATUS InstallSmmReadyToLock();
  EFI_STATUS InstallSmmExitBootServices();
  EFI_STATUS InstallSmmLegacyBoot();
  // In DXE: the DXE SMM ready-to-lock protocol through the DXE core; its
  // notify events run at their TPL, TPL_CALLBACK for the boot script's.
  static EFI_STATUS InstallDxeSmmReadyToLock(DxeServices &dxe);

  // The SMRAM range SMM pool and pages come from.
  const Smram &Range() const { return range_; }

  // ---- Accounting and fault injection ----------------------------------------
  size_t PoolBlocksHeld() const { return pool_.size(); }
  size_t PageRangesHeld() const { return pages_.size(); }
  // Every run of pages handed out since this core was made, pool and pages
  // alike, freed or not (start, page count): what SMM code was given.
  const std::vector<std::pair<uint64_t, uint64_t>> &RunsGivenOut() const { return given_out_; }
  std::optional<EFI_MEMORY_TYPE> PoolTypeOf(const void *buffer) const;
  std::optional<size_t> PoolSizeOf(const void *buffer) const;
  // Live notification registrations for a GUID.
  size_t NotifyRegistrations(const EFI_GUID &protocol) const;
  const std::vector<std::string> &Calls() const { return calls_; }
  size_t CountOf(std::string_view member) const;
  const std::vector<std::string> &Unsupported() const { return unsupported_; }
  // The next call of `member` (an SMST member name) answers `status`.
  void FailNextCall(std::string_view member, EFI_STATUS status);

  // ---- For the EFIAPI members ------------------------------------------------------
  std::optional<EFI_STATUS> Enter(std::string_view member);
  EFI_STATUS UnsupportedCall(std::string_view member);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS FreePool(VOID *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS InstallProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol, VOID *interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) const;
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, VOID **interface) const;
  EFI_STATUS RegisterNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function, VOID **registration);

 private:
  struct Installed {
    EFI_HANDLE handle;
    EFI_GUID protocol;
    VOID *interface;
  };
  struct Registration {
    EFI_GUID protocol;
    EFI_SMM_NOTIFY_FN function;
  };
  struct Block {
    size_t size;
    EFI_MEMORY_TYPE type;
  };
  struct Pages {
    uint64_t count;
    EFI_MEMORY_TYPE type;
  };

  EFI_STATUS InstallPhase(const EFI_GUID &protocol);
  // The highest free run of `count` pages ending at or below `limit` (an
  // inclusive address), or at `start` exactly; 0 when none.
  uint64_t FindPages(uint64_t count, uint64_t limit) const;
  bool PagesFree(uint64_t start, uint64_t count) const;
  // Every run of pages handed out, pool and pages alike: start -> count.
  uint64_t TakePages(uint64_t start, uint64_t count, uint8_t fill);

  Smram range_{Smram::kCoreSize, Smram::kCoreBase};
  std::map<uint64_t, uint64_t> taken_;
  std::vector<std::pair<uint64_t, uint64_t>> given_out_;

  bool in_smm_ = false;
  EFI_SMM_BASE2_PROTOCOL base2_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  std::map<const void *, Block> pool_;
  std::map<uint64_t, Pages> pages_;
  std::vector<Installed> installed_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  uint64_t next_handle_ = 1;
  std::vector<std::string> calls_;
  std::vector<std::string> unsupported_;
  std::map<std::string, EFI_STATUS, std::less<>> pending_faults_;
  uint8_t phase_interface_ = 0;  // the phase protocols carry no interface worth calling
};

}  // namespace emu
