// Names of the boot and runtime services, as the table members are called.
//
// Tests, the call log and the fault injector identify a service by its member
// name in EFI_BOOT_SERVICES / EFI_RUNTIME_SERVICES ("AllocatePool",
// "GetVariable"...). This file is the one list of those names, in table order,
// so a misspelt name in a test is refused instead of silently never matching.
#pragma once

#include <span>
#include <string_view>

namespace emu {

// Every function slot of EFI_BOOT_SERVICES after the header, in table order
// ("Reserved" included: the emulation fills that slot too).
std::span<const std::string_view> BootServiceNames();
// Every function slot of EFI_RUNTIME_SERVICES after the header, in table order.
std::span<const std::string_view> RuntimeServiceNames();

// True when Name is a boot or runtime service member name.
bool IsServiceName(std::string_view Name);
// True when the service returns an EFI_STATUS, so that a fault can be injected
// (RaiseTPL, RestoreTPL, CopyMem, SetMem and ResetSystem cannot fail).
bool ServiceReturnsStatus(std::string_view Name);

}  // namespace emu
