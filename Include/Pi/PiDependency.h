// Dependency expression opcodes of a driver's depex section.
//
// The expression is a postfix program over a stack of booleans: PUSH puts
// "this protocol is installed" on it, AND/OR/NOT combine, END ends it with
// exactly one value left. BEFORE and AFTER (each with a file GUID) stand
// alone before END and order the driver around that file instead; SOR, only
// as the first opcode, holds the driver until it is scheduled on request.
#pragma once

#include "Uefi/UefiBaseType.h"

constexpr UINT8 EFI_DEP_BEFORE = 0x00;
constexpr UINT8 EFI_DEP_AFTER = 0x01;
constexpr UINT8 EFI_DEP_PUSH = 0x02;
constexpr UINT8 EFI_DEP_AND = 0x03;
constexpr UINT8 EFI_DEP_OR = 0x04;
constexpr UINT8 EFI_DEP_NOT = 0x05;
constexpr UINT8 EFI_DEP_TRUE = 0x06;
constexpr UINT8 EFI_DEP_FALSE = 0x07;
constexpr UINT8 EFI_DEP_END = 0x08;
constexpr UINT8 EFI_DEP_SOR = 0x09;

// PUSH, BEFORE and AFTER are followed by a 16-byte GUID.
constexpr UINTN EFI_DEP_GUID_OPERAND_SIZE = 16;
static_assert(sizeof(EFI_GUID) == EFI_DEP_GUID_OPERAND_SIZE, "GUID operand");
