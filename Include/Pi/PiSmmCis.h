// The SMM system table (EFI_SMM_SYSTEM_TABLE2) of PI platform initialisation:
// the services a driver running inside system management mode uses instead of
// the boot services. x64 layout; the asserts pin every offset callers use.
#pragma once

#include "Uefi/UefiSystemTable.h"

// Stored little-endian, the low four bytes read 53 4D 53 54, "SMST"; the upper half of the 64-bit
// Hdr.Signature is zero.
constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL;  // "SMST"

// Called inside SMM when a protocol is installed in the SMM handle database.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// The values 0 to 3 are exponents: one access moves 1 << Width bytes, so SMM_IO_UINT32 (2) moves
// 4.
enum EFI_SMM_IO_WIDTH : UINT32 { SMM_IO_UINT8, SMM_IO_UINT16, SMM_IO_UINT32, SMM_IO_UINT64 };

struct EFI_SMM_CPU_IO2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH Width,
                                            UINT64 Address, UINTN Count, VOID *Buffer);
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32, "two access pairs");

struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_SMM_ENTRY_CONTEXT;

typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *ProcedureArgument);
// CommBufferSize is a pointer so that a handler can hand back a new size along with the data it
// leaves in CommBuffer.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                         VOID *CommBuffer, UINTN *CommBufferSize);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI *SmmInstallConfigurationTable)
  (const EFI_SMM_SYSTEM_TABLE2 *SystemTable, const EFI_GUID *Guid, VOID *Table, UINTN TableSize);
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_STATUS(EFIAPI *SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS(EFIAPI *SmmFreePool)(VOID *Buffer);
  EFI_STATUS(EFIAPI *SmmAllocatePages)
  (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS(EFIAPI *SmmFreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS(EFIAPI *SmmStartupThisAp)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID *ProcArguments);
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_STATUS(EFIAPI *SmmInstallProtocolInterface)
  (EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS(EFIAPI *SmmUninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS(EFIAPI *SmmHandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  // Function null with a Registration: cancels that registration.
  EFI_STATUS(EFIAPI *SmmRegisterProtocolNotify)
  (const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration);
  EFI_STATUS(EFIAPI *SmmLocateHandle)
  (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS(EFIAPI *SmmLocateProtocol)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS(EFIAPI *SmiManage)
  (const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize);
  EFI_STATUS(EFIAPI *SmiHandlerRegister)
  (EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);
  EFI_STATUS(EFIAPI *SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40, "SmmInstallConfigurationTable");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48, "SmmIo");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80, "SmmAllocatePool");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88, "SmmFreePool");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120, "CurrentlyExecutingCpu");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160, "SmmConfigurationTable");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192, "SmmRegisterProtocolNotify");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208, "SmmLocateProtocol");
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240, "EFI_SMM_SYSTEM_TABLE2");
