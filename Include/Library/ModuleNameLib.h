// The name a loaded image goes by in messages: the file name of its debug
// database, as the dead loop reports the module that holds a caller.
#pragma once

#include "Uefi/UefiBaseType.h"

// The name buffer the dead loop's report uses.
constexpr UINTN DEAD_LOOP_NAME_BUFFER_SIZE = 256;

// Writes "<file name up to its first dot>.efi" of the image's debug database
// into Buffer. EFI_INVALID_PARAMETER, EFI_NOT_FOUND (no path, or no dot
// within the limit), EFI_SUCCESS.
EFI_STATUS GetModuleName(UINTN ImageBase, CHAR8 *Buffer, UINTN BufferSize);
