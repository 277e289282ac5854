// Shared pieces of the emulated DXE core tests: a fixture owning the core,
// a few made-up protocol GUIDs, and a notification function that records
// when it ran and at which TPL.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Emulator/Dxe/DxeServices.h"

namespace emu::test {

inline constexpr EFI_GUID kGuidA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
inline constexpr EFI_GUID kGuidB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
inline constexpr EFI_GUID kGuidC = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};

class DxeTest : public ::testing::Test {
 protected:
  DxeServices dxe_;
  EFI_SYSTEM_TABLE *st_ = dxe_.SystemTable();
  EFI_BOOT_SERVICES *bs_ = dxe_.BootServices();
  // Distinct addresses to stand for protocol interfaces.
  int iface_a_ = 0, iface_b_ = 0, iface_c_ = 0;
};

// One run of a notification function: who ran and at which TPL.
struct NotifyRun {
  int id;
  EFI_TPL tpl;
};

struct NotifyProbe {
  int id;
  std::vector<NotifyRun> *runs;
};

inline VOID EFIAPI RecordNotify(EFI_EVENT, VOID *context) {
  auto *probe = static_cast<NotifyProbe *>(context);
  probe->runs->push_back(NotifyRun{probe->id, DxeServices::Current().CurrentTpl()});
}

}  // namespace emu::test
