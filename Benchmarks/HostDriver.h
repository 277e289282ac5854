// The host build of the driver, started on an emulated platform the way the
// DXE dispatcher starts the image: the benchmarks of the host build call its
// protocol and its reporting through this.
//
// The firmware's module variables start zero only once per process, so a
// benchmark program makes one HostDriver and keeps it for the whole run.
#pragma once

#include <memory>

#include "Emulator/Platform/Platform.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Protocol/LegacyInterrupt.h"

namespace bench {

class HostDriver {
 public:
  // Throws std::runtime_error when the entry point fails or installs no
  // protocol: nothing could be measured then.
  HostDriver();
  ~HostDriver();

  emu::Platform &P() { return *platform_; }
  EFI_LEGACY_INTERRUPT_PROTOCOL *Protocol() { return protocol_; }

 private:
  std::unique_ptr<emu::Platform> platform_;
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol_ = nullptr;
};

}  // namespace bench
