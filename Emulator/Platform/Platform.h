// One emulated machine: the DXE core, the status code listener and the PCH
// device model, set up as a server platform is when the DXE dispatcher
// starts a driver. What a board's early code left in the PCH (the LPC
// bridge's identifier, registers preset) and the modules the console names
// come in the configuration as data, which a board's set-up fills.
//
// Host-build tests, the runner that hosts the real image, and the benchmarks
// all start from a Platform. It owns (in this order of construction)
//   - the device model (PCR window, PCI Express window and, if asked, its
//     second address, ports, processor), with the LPC bridge's identifier
//     and the registers preset as configured, the clock the configuration asks for, the PM timer set up as
//     asked and the LPC bridge / PMC registers that place and enable it,
//     and the trace control byte at port 0x81 as configured,
//   - the variable store, holding the variables the configuration asks
//     for (before the DXE services, so it outlives its attachment),
//   - the DXE services (system table, boot and runtime services), with the
//     store attached as the variable service unless the configuration says
//     the platform has none,
//   - the status code runtime protocol and its console, installed on a
//     handle of its own, with the configured modules' file GUIDs
//     registered under their names so assertion lines name them,
//   - the text console of the system table's ConOut and StdErr, its
//     simple text output protocol on a handle of its own,
//   - the HOB list (a PHIT HOB and the GUID HOBs the configuration asks
//     for), published in the configuration table unless the configuration
//     says the platform has none,
//   - the PCD protocol with the platform's dynamic-ex settings (the boot
//     script's two control record pointers, 64-bit, 0 at first), unless the
//     configuration says the platform has none,
//   - the SMM core, its base protocol installed in the DXE database (a DXE
//     driver finds it, hears InSmm FALSE and gets no SMM system table),
//     unless the configuration says the platform has none; its SMM pool and
//     pages lie in SMRAM (TSEG below 4 GiB, Smram.h),
//   - optionally a TSC frequency record in the configuration table, as an
//     image that ran earlier in the boot would have published it,
//   - SMRAM's lock box range and the lock box handler inside SMM, the SMM
//     access protocol that describes both SMRAM ranges (installed with the
//     SMM base protocol), and (unless the
//     configuration says the platform has no SMM) the SMM communication
//     protocol that reaches the handler, on a handle of its own.
// Each of these is "current" while the Platform lives, so only one Platform
// exists at a time.
//
// Reset(config) puts the same Platform object back as the constructor
// would have made it from `config`: every part above is made again (the
// page arenas are kept by the process, so this costs no mappings), and the
// objects that hold a reference to the Platform itself (an ImageHost) stay
// valid. References into its parts (the device model, the DXE services, the
// status code service, ...) do not survive a reset.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Device/AcpiPmTimer.h"
#include "Emulator/Device/Clock.h"
#include "Emulator/Device/DeviceModel.h"
#include "Emulator/Dxe/DxeServices.h"
#include "Emulator/Dxe/MemoryVariableStore.h"
#include "Emulator/Dxe/PcdDatabase.h"
#include "Emulator/Smm/LockBoxHandler.h"
#include "Emulator/Smm/MemoryAccess.h"
#include "Emulator/Smm/SmmAccess.h"
#include "Emulator/Smm/SmmCommunication.h"
#include "Emulator/Smm/SmmCore.h"
#include "Emulator/Smm/Smram.h"
#include "Emulator/StatusCode/StatusCodeService.h"
#include "Protocol/LoadedImage.h"

namespace emu {

class HobBuilder;

// The ACPI I/O base as early platform code leaves it (bit 0: I/O space).
constexpr uint16_t kDefaultAcpiBase = 0x0501;
// The PCI Express segment map setting: room for the header and all 16
// segments a map can allow, all zero (an empty map) until a module fills it.
constexpr size_t kMmcfgTableEntrySize = 16 + 16 * 16;

struct GuidHob {
  EFI_GUID name;
  std::vector<uint8_t> data;
  std::optional<uint16_t> raw_length;  // a HobLength other than the natural one (malformed HOB tests)
  // With a raw_length beyond the natural one: only the natural bytes are
  // laid out, so the HobLength runs on over what follows (HobBuilder's
  // overlong HOB); otherwise exactly raw_length bytes are.
  bool overlong = false;
};

// A GUID HOB behind the end-of-list HOB, at its offset from the list start:
// readable bytes that are not the list, where a walk past its end lands.
struct GuidHobBehindList {
  size_t offset;
  GuidHob hob;
};

// A UEFI variable the platform's store holds from the start.
struct PlatformVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// A register as the board's early code left it: `width` bytes of `value`
// (little-endian) at `address` in a window of the device model.
struct MmioPreset {
  uint64_t address;
  uint32_t width;
  uint64_t value;
};

// An image the status code console names by its file GUID.
struct ModuleName {
  EFI_GUID file_guid;
  std::string name;
};

struct PlatformConfig {
  // The LPC bridge's device identifier (0:31.0 offset 2, with the vendor
  // beside it); none: the bridge's configuration space is left as it is.
  std::optional<uint16_t> lpc_device_id;
  std::vector<MmioPreset> mmio_presets;             // set in order, so a later one lands over an earlier
  std::vector<ModuleName> modules;                  // registered with the status code console
  bool hob_list = true;                             // publish a HOB list under its configuration table GUID
  std::vector<GuidHob> guid_hobs;                   // extra GUID extension HOBs in the list
  std::vector<GuidHobBehindList> hobs_behind_list;  // GUID HOBs in the memory behind the list
  bool status_code_protocol = true;                 // install the status code runtime protocol
  uint32_t system_table_revision = 0;               // 0: the emulated core's own revision
  bool variable_service = true;                     // attach the variable store to the runtime services
  bool variables_not_ready = false;                 // the store answers EFI_NOT_AVAILABLE_YET to every call
  std::vector<PlatformVariable> variables;          // put into the store at start
  // Time: the host's own (the runner's default is the real machine), or a
  // deterministic virtual clock whose TSC runs at tsc_hz.
  ClockKind clock = ClockKind::Real;
  uint64_t tsc_hz = VirtualClock::kDefaultTscHz;
  unsigned pm_timer_bits = 24;            // 24 or 32
  uint32_t pm_timer_offset = 0;           // counter value at time 0
  bool pm_timer_frozen = false;           // the counter never moves
  bool acpi_decoding = true;              // LPC 0:31.0 offset 0x44 bit 7 set at start
  uint16_t acpi_base = kDefaultAcpiBase;  // PMC 0:31.2 offset 0x40 (and 0:31.0 offset 0x40 while decoding)
  std::optional<uint64_t> tsc_table;      // a TSC frequency record already published, in Hz
  bool pcd_protocol = true;               // install the PCD protocol
  bool smm_base_protocol = true;          // install the SMM base and SMM access protocols in the DXE database
  bool smm_communication = true;          // install the SMM communication protocol (a server platform has SMM)
  uint8_t trace_control = 0;              // the register-access trace's control byte at port 0x81
  bool serial_stuck = false;              // the serial port's transmitter never reports empty
  // The segment map setting's content at start (its current size; at most
  // kMmcfgTableEntrySize bytes), as if another module had filled it; none:
  // kMmcfgTableEntrySize zero bytes.
  std::optional<std::vector<uint8_t>> mmcfg_table;
  // A second address at which the board decodes segment 0's configuration
  // space (256 MiB, the same bytes as the window at 0x80000000), where its
  // own segment map puts segment 0; none, or 0x80000000 itself: only there.
  std::optional<uint64_t> ecam_alias;
};

// The segment map setting's bytes as the platform starts with them.
std::vector<uint8_t> SegmentMapAtStart(const PlatformConfig &config);

class Platform {
 public:
  explicit Platform(const PlatformConfig &config = {});
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // Throws what the constructor throws for a configuration no platform can
  // be laid out from (a HOB that does not fit, a PM timer of other widths),
  // and then leaves the platform as it stood.
  void Reset(const PlatformConfig &config);

  const PlatformConfig &Config() const { return config_; }
  DeviceModel &Device() { return *device_; }
  const DeviceModel &Device() const { return *device_; }
  DxeServices &Dxe() { return *dxe_; }
  StatusCodeService &StatusCode() { return *status_code_; }
  // Both exist even when their protocols are not installed.
  PcdDatabase &Pcd() { return *pcd_; }
  SmmCore &Smm() { return *smm_core_; }
  // The store exists even when it is not attached (variable_service false).
  MemoryVariableStore &Variables() { return *variables_; }
  EFI_SYSTEM_TABLE *SystemTable() { return dxe_->SystemTable(); }
  // Start of the published HOB list, or null.
  const void *HobList() const;

  // A new image handle carrying a loaded image protocol for an image at
  // [base, base + size), as the core creates one before it starts an image.
  EFI_HANDLE CreateImageHandle(void *base, uint64_t size);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE image_handle);

  // The clock in use, and the same as a virtual clock (null when real).
  Clock &PlatformClock() { return device_->Time(); }
  VirtualClock *Virtual();
  AcpiPmTimer &PmTimer() { return device_->PmTimer(); }
  // The TSC frequency record under gTscFrequencyGuid in the configuration
  // table, if one is there (and not a null pointer). The image chose the
  // pointer: where its 8 bytes cannot be read, none, and `unreadable` (if
  // given) says so in one line.
  std::optional<uint64_t> PublishedTscFrequency(std::string *unreadable = nullptr) const;

  // SMM: the range, the lock box handler that keeps its copies there, and
  // the communication protocol in front of it (they exist also when the
  // protocol is not installed).
  emu::Smram &SmramRange() { return smm_->smram; }
  LockBoxHandler &LockBoxes() { return smm_->lock_boxes; }
  emu::SmmCommunication &Communication() { return smm_->communication; }
  // The SMM access protocol that describes SMRAM's ranges (installed with
  // the SMM base protocol).
  emu::SmmAccess &Access() { return smm_->access; }

 private:
  static std::unique_ptr<HobBuilder> LayOutHobs(const PlatformConfig &config);
  void Build(std::unique_ptr<HobBuilder> hobs);
  void TearDown();

  struct SmmParts {
    emu::Smram smram;
    SelfMemoryAccess memory;
    LockBoxHandler lock_boxes{smram, memory};
    emu::SmmCommunication communication;
    emu::SmmAccess access;
  };

  struct ImageRecord {
    EFI_HANDLE handle;
    std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL> loaded_image;
  };

  PlatformConfig config_;
  std::unique_ptr<DeviceModel> device_;
  std::unique_ptr<MemoryVariableStore> variables_;
  std::unique_ptr<DxeServices> dxe_;
  std::unique_ptr<StatusCodeService> status_code_;
  std::unique_ptr<HobBuilder> hobs_;
  std::unique_ptr<PcdDatabase> pcd_;
  std::unique_ptr<SmmCore> smm_core_;
  EFI_HANDLE status_code_handle_ = nullptr;
  EFI_HANDLE console_handle_ = nullptr;
  std::unique_ptr<SmmParts> smm_;
  EFI_HANDLE smm_communication_handle_ = nullptr;
  std::vector<ImageRecord> images_;
};

}  // namespace emu
