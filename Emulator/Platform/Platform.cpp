#include "Emulator/Platform/Platform.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Device/Uart16550.h"
#include "Emulator/Dxe/Crc32.h"
#include "Emulator/Dxe/HobBuilder.h"
#include "Guid/Guids.h"
#include "Guid/MmcfgTable.h"
#include "Guid/S3BootScriptTable.h"
#include "Guid/SmmLockBox.h"
#include "Protocol/SimpleTextOut.h"
#include "Protocol/StatusCode.h"

namespace emu {

namespace {

// The platform sets itself up through host-side calls (no fault rules, no
// call log) on a core it has just built: one failing is a bug of the
// emulator, not of the configuration or the image.
[[noreturn]] void SetUpFailed(const char *what) {
  std::fprintf(stderr, "emu::Platform: cannot %s\n", what);
  std::abort();
}

}  // namespace

std::vector<uint8_t> SegmentMapAtStart(const PlatformConfig &config) {
  return config.mmcfg_table ? *config.mmcfg_table : std::vector<uint8_t>(kMmcfgTableEntrySize, 0);
}

Platform::Platform(const PlatformConfig &config) : config_(config) { Build(LayOutHobs(config_)); }

Platform::~Platform() { TearDown(); }

void Platform::Reset(const PlatformConfig &config) {
  // What can refuse the configuration is laid out first, while the platform
  // still stands as it was.
  PlatformConfig next = config;  // `config` may be this platform's own
  std::unique_ptr<HobBuilder> hobs = LayOutHobs(next);
  TearDown();
  config_ = std::move(next);
  Build(std::move(hobs));
}

std::unique_ptr<HobBuilder> Platform::LayOutHobs(const PlatformConfig &config) {
  AcpiPmTimer::CheckSettings({config.pm_timer_bits, config.pm_timer_offset, config.pm_timer_frozen});
  if (!config.hob_list) {
    return nullptr;
  }
  auto hobs = std::make_unique<HobBuilder>();
  for (const GuidHob &hob : config.guid_hobs) {
    if (hob.raw_length && hob.overlong) {
      hobs->AddOverlongGuidHob(hob.name, *hob.raw_length, hob.data.data(), hob.data.size());
    } else if (hob.raw_length) {
      hobs->AddGuidHobWithLength(hob.name, *hob.raw_length, hob.data.data(), hob.data.size());
    } else {
      hobs->AddGuidHob(hob.name, hob.data.data(), hob.data.size());
    }
  }
  for (const GuidHobBehindList &behind : config.hobs_behind_list) {
    hobs->AddGuidHobBehindList(behind.offset, behind.hob.name, behind.hob.data.data(), behind.hob.data.size());
  }
  (void)hobs->Build();  // throws here, not once the platform is half built, for bytes it cannot place
  return hobs;
}

void Platform::TearDown() {
  // In the reverse of Build's order: what the SMM side and the services
  // hold points into the parts made before them.
  images_.clear();
  smm_communication_handle_ = nullptr;
  smm_.reset();
  smm_core_.reset();
  pcd_.reset();
  hobs_.reset();
  console_handle_ = nullptr;
  status_code_handle_ = nullptr;
  status_code_.reset();
  dxe_.reset();
  variables_.reset();
  device_.reset();
}

void Platform::Build(std::unique_ptr<HobBuilder> hobs) {
  device_ = std::make_unique<DeviceModel>();
  variables_ = std::make_unique<MemoryVariableStore>();
  dxe_ = std::make_unique<DxeServices>();
  status_code_ = std::make_unique<StatusCodeService>();
  pcd_ = std::make_unique<PcdDatabase>();
  smm_core_ = std::make_unique<SmmCore>();
  smm_ = std::make_unique<SmmParts>();
  // The PCH as the board left it, its configuration space also where the
  // board's own map says.
  if (config_.ecam_alias && *config_.ecam_alias != kEcamBase) {
    device_->AddAlias("ECAM (board map)", *config_.ecam_alias, kEcamSize, kEcamBase);
  }
  if (config_.lpc_device_id) {
    device_->SetLpcDeviceId(*config_.lpc_device_id);
  }
  for (const MmioPreset &preset : config_.mmio_presets) {
    device_->Preset(preset.address, preset.width, preset.value);
  }
  // Time, and the ACPI block the firmware times the TSC against. The PMC
  // always reports the base; the LPC bridge decodes it only when enabled.
  device_->SetClock(MakeClock(config_.clock, config_.tsc_hz));
  device_->PmTimer().Configure({config_.pm_timer_bits, config_.pm_timer_offset, config_.pm_timer_frozen});
  device_->SetPciConfig(0, kLpcDevice, kPmcFunction, kPmcAcpiBaseOffset, 2, config_.acpi_base);
  if (config_.acpi_decoding) {
    device_->SetPciConfig(0, kLpcDevice, kLpcFunction, kLpcAcpiBaseOffset, 2, config_.acpi_base);
    device_->SetPciConfig(0, kLpcDevice, kLpcFunction, kLpcAcpiControlOffset, 1, kLpcAcpiDecodeEnable);
  }
  device_->SetTraceControl(config_.trace_control);
  device_->Uart().SetTransmitterStuck(config_.serial_stuck);

  // Records and the strings they name mostly lie in the core's pool and
  // pages, in a stack frame of the reporter or in this program: copied
  // directly, anything else read through the kernel.
  status_code_->SetMemoryReader([this](uint64_t address, void *out, size_t length) -> size_t {
    if (dxe_->Mem().Holds(address, length)) {
      std::memcpy(out, reinterpret_cast<const void *>(address), length);
      return length;
    }
    return ReadSelfMemoryHere(address, out, length);
  });
  for (const ModuleName &module : config_.modules) {
    status_code_->RegisterModule(module.file_guid, module.name);
  }
  if (config_.status_code_protocol) {
    EFI_STATUS status =
        dxe_->InstallProtocol(&status_code_handle_, gEfiStatusCodeRuntimeProtocolGuid, status_code_->Protocol());
    if (EFI_ERROR(status)) {
      SetUpFailed("install the status code protocol");
    }
  }

  // The console the system table already names, on its own handle as a
  // console device's protocol sits.
  if (EFI_ERROR(dxe_->InstallProtocol(&console_handle_, gEfiSimpleTextOutProtocolGuid, dxe_->Console().Protocol()))) {
    SetUpFailed("install the text console");
  }
  dxe_->SystemTable()->ConsoleOutHandle = console_handle_;
  dxe_->SystemTable()->StandardErrorHandle = console_handle_;
  SealTableHeader(dxe_->SystemTable()->Hdr);

  for (const PlatformVariable &variable : config_.variables) {
    variables_->Set(variable.name, variable.guid, variable.attributes, variable.data);
  }
  variables_->SetNotAvailableYet(config_.variables_not_ready);
  if (config_.variable_service) {
    dxe_->AttachVariableStore(variables_.get());
  }

  if (config_.system_table_revision != 0) {
    dxe_->SystemTable()->Hdr.Revision = config_.system_table_revision;
  }

  hobs_ = std::move(hobs);
  if (hobs_ != nullptr) {
    if (EFI_ERROR(hobs_->Publish(*dxe_))) {
      SetUpFailed("publish the HOB list");
    }
  }

  // The boot script library's settings: the shared control record and its
  // SMM copy, none at first.
  pcd_->Declare(gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken, PcdKind::kUint64, 0);
  pcd_->Declare(gS3BootScriptTokenSpaceGuid, PcdS3BootScriptSmmControlPtrToken, PcdKind::kUint64, 0);
  // The shared PCI Express segment map, empty unless the board preset one.
  pcd_->DeclarePointer(gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken, kMmcfgTableEntrySize,
                       SegmentMapAtStart(config_));
  if (config_.pcd_protocol) {
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(dxe_->InstallProtocol(&handle, gEfiPcdProtocolGuid, pcd_->Protocol()))) {
      SetUpFailed("install the PCD protocol");
    }
  }
  if (config_.smm_base_protocol) {
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(dxe_->InstallProtocol(&handle, gEfiSmmBase2ProtocolGuid, smm_core_->Base2()))) {
      SetUpFailed("install the SMM base protocol");
    }
  }
  // The chipset's description of SMRAM, beside the base protocol: SMM code
  // asks it which memory is its own: the SMM core's range (SMM pool and
  // pages), then the lock box handler's.
  smm_->access.AddRange(smm_core_->Range().Base(), smm_core_->Range().Size());
  smm_->access.AddRange(smm_->smram.Base(), smm_->smram.Size());
  if (config_.smm_base_protocol) {
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(dxe_->InstallProtocol(&handle, gEfiSmmAccess2ProtocolGuid, smm_->access.Protocol()))) {
      SetUpFailed("install the SMM access protocol");
    }
  }

  if (config_.tsc_table) {
    // Boot services data from the pool, as the image that measured it would
    // have allocated it; taken host-side so the call log stays the image's.
    // Filled before it is installed: installing signals the table's event group.
    void *record = nullptr;
    if (EFI_ERROR(dxe_->Mem().AllocatePool(EfiBootServicesData, sizeof(uint64_t), &record))) {
      SetUpFailed("allocate the TSC frequency record");
    }
    const uint64_t hz = *config_.tsc_table;
    std::memcpy(record, &hz, sizeof(hz));
    if (EFI_ERROR(dxe_->InstallConfigurationTable(gTscFrequencyGuid, record))) {
      SetUpFailed("publish the TSC frequency record");
    }
  }

  LockBoxHandler &lock_boxes = smm_->lock_boxes;
  smm_->communication.Register(gLockBoxCommunicationGuid,
                               [&lock_boxes](void *body, uint64_t size) { return lock_boxes.Handle(body, size); });
  if (config_.smm_communication) {
    if (EFI_ERROR(dxe_->InstallProtocol(&smm_communication_handle_, gEfiSmmCommunicationProtocolGuid,
                                        smm_->communication.Protocol()))) {
      SetUpFailed("install the SMM communication protocol");
    }
  }
}

const void *Platform::HobList() const { return dxe_->FindConfigurationTable(gEfiHobListGuid); }

EFI_HANDLE Platform::CreateImageHandle(void *base, uint64_t size) {
  auto loaded = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *loaded = {};
  loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded->SystemTable = dxe_->SystemTable();
  loaded->ImageBase = base;
  loaded->ImageSize = size;
  loaded->ImageCodeType = EfiBootServicesCode;
  loaded->ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(dxe_->InstallProtocol(&handle, gEfiLoadedImageProtocolGuid, loaded.get()))) {
    SetUpFailed("create an image handle");
  }
  images_.push_back({handle, std::move(loaded)});
  return handle;
}

EFI_LOADED_IMAGE_PROTOCOL *Platform::LoadedImage(EFI_HANDLE image_handle) {
  for (ImageRecord &image : images_) {
    if (image.handle == image_handle) {
      return image.loaded_image.get();
    }
  }
  return nullptr;
}

VirtualClock *Platform::Virtual() { return dynamic_cast<VirtualClock *>(&device_->Time()); }

std::optional<uint64_t> Platform::PublishedTscFrequency(std::string *unreadable) const {
  const void *record = dxe_->FindConfigurationTable(gTscFrequencyGuid);
  if (record == nullptr) {
    return std::nullopt;
  }
  // The image put the pointer there: read it without trusting it.
  uint64_t hz;
  if (ReadSelfMemory(reinterpret_cast<uint64_t>(record), &hz, sizeof(hz)) != sizeof(hz)) {
    if (unreadable != nullptr) {
      char text[96];
      std::snprintf(text, sizeof(text), "the TSC frequency record at 0x%" PRIXPTR " cannot be read",
                    reinterpret_cast<uintptr_t>(record));
      *unreadable = text;
    }
    return std::nullopt;
  }
  return hz;
}

}  // namespace emu
