// Lookups in a loaded PE/COFF (or TE) image's headers.
#pragma once

#include "Uefi/UefiBaseType.h"

// Address of the zero-terminated path of the debug database (the CodeView
// record's file name) that the image at Pe32Data records, or null when it
// records none. Accepts an image that starts with a DOS header, directly
// with a PE header, or with a TE header.
CHAR8 *GetImagePdbPath(const VOID *Pe32Data);
