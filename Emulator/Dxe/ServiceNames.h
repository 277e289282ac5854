// Names of the boot and runtime services, as the table members are called,
// and of the platform's protocol members a driver calls.
//
// Tests, the call log and the fault injector identify a service by its member
// name in EFI_BOOT_SERVICES / EFI_RUNTIME_SERVICES ("AllocatePool",
// "GetVariable"...), or a protocol member by "<Protocol>.<Member>"
// ("Pcd.Set64", "StatusCode.ReportStatusCode"). This file is the one list of
// those names, in table order, so a misspelt name in a test is refused
// instead of silently never matching.
#pragma once

#include <span>
#include <string_view>

namespace emu {

// Every function slot of EFI_BOOT_SERVICES after the header, in table order
// ("Reserved" included: the emulation fills that slot too).
std::span<const std::string_view> BootServiceNames();
// Every function slot of EFI_RUNTIME_SERVICES after the header, in table order.
std::span<const std::string_view> RuntimeServiceNames();

// The protocol members the emulated platform logs and can fail, each
// "<Protocol>.<Member>", grouped by protocol in member order: the PCD
// protocol, the status code protocol, the SMM base and SMM communication
// protocols.
std::span<const std::string_view> ProtocolMemberNames();

// True when Name is a boot or runtime service member name, or a protocol
// member name above.
bool IsServiceName(std::string_view Name);
// True when the service returns an EFI_STATUS, so that a fault can be injected
// (RaiseTPL, RestoreTPL, CopyMem, SetMem and ResetSystem cannot fail, nor can
// the PCD protocol's gets and SetSku).
bool ServiceReturnsStatus(std::string_view Name);

}  // namespace emu
