#include "Harness/Board/LegacyInterruptBoard.h"

#include <algorithm>

#include "Guid/Guids.h"

namespace emu {

namespace {

constexpr uint64_t PirqRouteAddress(size_t pirq) {
  return PcrAddress(kPirqRoutePid, static_cast<uint16_t>(kPirqRouteOffset + pirq));
}

constexpr const char kModuleName[] = "LegacyInterrupt";

std::vector<MmioPreset> PirqRoutePresets(const std::array<uint8_t, kPirqCount> &routes) {
  std::vector<MmioPreset> presets;
  for (size_t pirq = 0; pirq < kPirqCount; pirq++) {
    presets.push_back({PirqRouteAddress(pirq), 1, routes[pirq]});
  }
  return presets;
}

}  // namespace

PlatformConfig LegacyInterruptBoard(PlatformConfig config) {
  if (!config.lpc_device_id) {
    config.lpc_device_id = kDefaultLpcDeviceId;
  }
  std::vector<MmioPreset> presets = PirqRoutePresets(kDefaultPirqRoutes);
  presets.insert(presets.end(), config.mmio_presets.begin(), config.mmio_presets.end());
  config.mmio_presets = std::move(presets);
  const bool named = std::any_of(config.modules.begin(), config.modules.end(), [](const ModuleName &module) {
    return CompareGuid(module.file_guid, gLegacyInterruptFileGuid);
  });
  if (!named) {
    config.modules.push_back({gLegacyInterruptFileGuid, kModuleName});
  }
  return config;
}

void SetPirqRoutes(PlatformConfig &config, const std::array<uint8_t, kPirqCount> &routes) {
  const std::vector<MmioPreset> presets = PirqRoutePresets(routes);
  config.mmio_presets.insert(config.mmio_presets.end(), presets.begin(), presets.end());
}

std::array<uint8_t, kPirqCount> PirqRoutes(const PlatformConfig &config) {
  std::array<uint8_t, kPirqCount> routes = kDefaultPirqRoutes;
  // Later presets land over earlier ones, byte by byte (little-endian), as
  // the device model stores them.
  for (const MmioPreset &preset : config.mmio_presets) {
    for (uint32_t byte = 0; byte < preset.width; byte++) {
      const uint64_t address = preset.address + byte;
      for (size_t pirq = 0; pirq < kPirqCount; pirq++) {
        if (address == PirqRouteAddress(pirq)) {
          routes[pirq] = static_cast<uint8_t>(preset.value >> (8 * byte));
        }
      }
    }
  }
  return routes;
}

std::array<uint8_t, kPirqCount> PirqRoutes(const Platform &platform) {
  std::array<uint8_t, kPirqCount> routes{};
  for (size_t pirq = 0; pirq < kPirqCount; pirq++) {
    routes[pirq] = static_cast<uint8_t>(platform.Device().Peek(PirqRouteAddress(pirq), 1));
  }
  return routes;
}

std::vector<EFI_LEGACY_INTERRUPT_PROTOCOL *> LegacyInterruptProtocols(Platform &platform) {
  std::vector<EFI_LEGACY_INTERRUPT_PROTOCOL *> found;
  for (EFI_HANDLE handle : platform.Dxe().HandlesWith(gEfiLegacyInterruptProtocolGuid)) {
    found.push_back(static_cast<EFI_LEGACY_INTERRUPT_PROTOCOL *>(
        platform.Dxe().FindProtocol(handle, gEfiLegacyInterruptProtocolGuid)));
  }
  return found;
}

}  // namespace emu
