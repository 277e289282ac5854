// The member names of the boot and runtime services tables, in table order.
#include "Emulator/Dxe/ServiceNames.h"

#include <algorithm>
#include <array>

#include "Uefi/UefiSystemTable.h"

namespace emu {
namespace {

// Order and spelling are kept by hand: the assert below compares only the count, so two swapped
// names would still build.
constexpr std::array<std::string_view, 44> kBootServiceNames = {
    "RaiseTPL",
    "RestoreTPL",
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "SetTimer",
    "WaitForEvent",
    "SignalEvent",
    "CloseEvent",
    "CheckEvent",
    "InstallProtocolInterface",
    "ReinstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "Reserved",
    "RegisterProtocolNotify",
    "LocateHandle",
    "LocateDevicePath",
    "InstallConfigurationTable",
    "LoadImage",
    "StartImage",
    "Exit",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "Stall",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32",
    "CopyMem",
    "SetMem",
    "CreateEventEx",
};
// Holds because each slot after the header is one pointer wide. With 8-byte pointers that is (376
// - 24) / 8 = 44, so a name added or dropped here stops the build.
static_assert(kBootServiceNames.size() == (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *),
              "one name per boot services slot");

constexpr std::array<std::string_view, 14> kRuntimeServiceNames = {
    "GetTime",
    "SetTime",
    "GetWakeupTime",
    "SetWakeupTime",
    "SetVirtualAddressMap",
    "ConvertPointer",
    "GetVariable",
    "GetNextVariableName",
    "SetVariable",
    "GetNextHighMonotonicCount",
    "ResetSystem",
    "UpdateCapsule",
    "QueryCapsuleCapabilities",
    "QueryVariableInfo",
};
// The same count for the runtime table: (136 - 24) / 8 = 14 with 8-byte pointers.
static_assert(kRuntimeServiceNames.size() == (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *),
              "one name per runtime services slot");

// The protocol members drivers of this platform call, in each protocol's
// member order.
constexpr std::array<std::string_view, 22> kProtocolMemberNames = {
    "Pcd.SetSku",
    "Pcd.Get8",
    "Pcd.Get16",
    "Pcd.Get32",
    "Pcd.Get64",
    "Pcd.GetPtr",
    "Pcd.GetBool",
    "Pcd.GetSize",
    "Pcd.Set8",
    "Pcd.Set16",
    "Pcd.Set32",
    "Pcd.Set64",
    "Pcd.SetPtr",
    "Pcd.SetBool",
    "Pcd.CallbackOnSet",
    "Pcd.CancelCallback",
    "Pcd.GetNextToken",
    "Pcd.GetNextTokenSpace",
    "StatusCode.ReportStatusCode",
    "SmmBase2.InSmm",
    "SmmBase2.GetSmstLocation",
    "SmmCommunication.Communicate",
};

// Services whose result is not an EFI_STATUS ("Reserved" is no service at all).
constexpr std::array<std::string_view, 14> kNoStatusServices = {
    "RaiseTPL", "RestoreTPL", "CopyMem",   "SetMem",    "ResetSystem", "Reserved",    "Pcd.SetSku",
    "Pcd.Get8", "Pcd.Get16",  "Pcd.Get32", "Pcd.Get64", "Pcd.GetPtr",  "Pcd.GetBool", "Pcd.GetSize",
};

// Linear search that compares characters, not pointers, so a name built at run time matches too.
// The match is exact and case-sensitive: "getvariable" is not found.
template <typename List>
bool Contains(const List &Names, std::string_view Name) {
  return std::find(Names.begin(), Names.end(), Name) != Names.end();
}

}  // namespace

// The spans view constant arrays of string literals, so they stay valid for the whole run and
// callers may keep them without copying.
std::span<const std::string_view> BootServiceNames() { return kBootServiceNames; }
std::span<const std::string_view> RuntimeServiceNames() { return kRuntimeServiceNames; }
std::span<const std::string_view> ProtocolMemberNames() { return kProtocolMemberNames; }

// Protocol members match only with their prefix: "Pcd.Get8" is found, "Get8" is not. An empty name
// is in none of the lists.
bool IsServiceName(std::string_view Name) {
  return Contains(kBootServiceNames, Name) || Contains(kRuntimeServiceNames, Name) ||
         Contains(kProtocolMemberNames, Name);
}

// The membership test is needed because kNoStatusServices lists only exceptions: a misspelt
// "AllocatPool" is absent from it and would otherwise count as returning a status. "GetVariable"
// gives true, "CopyMem" false. A new service that returns no EFI_STATUS must therefore be added to
// the exceptions as well as to its own list.
bool ServiceReturnsStatus(std::string_view Name) { return IsServiceName(Name) && !Contains(kNoStatusServices, Name); }

}  // namespace emu
