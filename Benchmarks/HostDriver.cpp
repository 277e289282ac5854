#include "Benchmarks/HostDriver.h"

#include <stdexcept>
#include <string>

#include "Library/UefiDriverEntryPoint.h"

namespace bench {

HostDriver::HostDriver() : platform_(std::make_unique<emu::Platform>(emu::LegacyInterruptBoard())) {
  EFI_HANDLE image = platform_->CreateImageHandle(nullptr, 0);
  EFI_STATUS status = DriverImageEntry(image, platform_->SystemTable());
  if (status != EFI_SUCCESS) {
    throw std::runtime_error("the driver's entry point failed: status 0x" + std::to_string(status));
  }
  auto found = LegacyInterruptProtocols(*platform_);
  if (found.size() != 1) {
    throw std::runtime_error("expected one legacy interrupt protocol, found " + std::to_string(found.size()));
  }
  protocol_ = found[0];
  // What start-up logged is of no interest to any benchmark.
  platform_->Device().ClearLog();
  platform_->Dxe().Log().Clear();
  platform_->StatusCode().Clear();
}

HostDriver::~HostDriver() = default;

}  // namespace bench
