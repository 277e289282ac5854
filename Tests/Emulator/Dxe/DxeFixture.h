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
  DxeServices        Dxe;
  EFI_SYSTEM_TABLE  *St = Dxe.SystemTable();
  EFI_BOOT_SERVICES *Bs = Dxe.BootServices();
  // Distinct addresses to stand for protocol interfaces.
  int IfaceA = 0, IfaceB = 0, IfaceC = 0;
};

// One run of a notification function: who ran and at which TPL.
struct NotifyRun {
  int     Id;
  EFI_TPL Tpl;
};

struct NotifyProbe {
  int                     Id;
  std::vector<NotifyRun> *Runs;
};

inline VOID EFIAPI RecordNotify(EFI_EVENT, VOID *Context) {
  auto *Probe = static_cast<NotifyProbe *>(Context);
  Probe->Runs->push_back(NotifyRun{Probe->Id, DxeServices::Current().CurrentTpl()});
}

}  // namespace emu::test
