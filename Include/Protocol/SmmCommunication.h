// SMM communication protocol of PI platform initialisation: hands a buffer to
// the handlers inside system management mode and returns when they are done.
// The lock box client sends all its messages through it.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// The head of every communication buffer; the message body follows at once.
#pragma pack(push, 1)
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;  // names the SMM handler the message is for
  UINTN MessageLength;  // bytes of the body behind this head
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 24, "the body starts at offset 24");
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16, "MessageLength at 16");

struct EFI_SMM_COMMUNICATION_PROTOCOL;

// CommSize: in, the bytes of CommBuffer; out, the bytes the handler returned.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8, "one operation");
