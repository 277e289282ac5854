// The host build of the driver as a driver target (sweep::Target), for the
// fault sweep's tests and the image fuzzer's oracle: the firmware called
// directly on the platform, its module variables put back as a freshly
// loaded image has them on every attach. Header only: a program that
// includes it links the host build of the driver.
#pragma once

#include <string>

#include "Emulator/Platform/Platform.h"
#include "Harness/Sweep/SweepEngine.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Porting/ModuleStateReset.h"

namespace emu::sweep {

class HostBuildTarget : public Target {
 public:
  bool Attach(Platform &platform, std::string * /*error*/) override {
    ResetModuleStateForTest();  // a fresh image: its module variables as loaded
    platform_ = &platform;
    handle_ = platform.CreateImageHandle(nullptr, 0);
    return true;
  }
  TargetCall Start() override { return {true, "", DriverImageEntry(handle_, platform_->SystemTable())}; }
  TargetCall Call(const std::function<EFI_STATUS()> &body) override { return {true, "", body()}; }
  void Detach() override { platform_ = nullptr; }

 private:
  Platform *platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace emu::sweep
