// Fill the boot and runtime services tables with the emulation's EFIAPI
// functions. Each function forwards to DxeServices::Current(); the tables
// hold plain function pointers, so there is no other way to find the state.
//
// Called once by the DxeServices constructor. Split by file: BootServices.cpp
// (the emulated boot services), UnsupportedServices.cpp (those answering
// EFI_UNSUPPORTED), RuntimeServices.cpp (the runtime table).
#pragma once

#include "Uefi/UefiSystemTable.h"

namespace emu {

void FillBootServices(EFI_BOOT_SERVICES &Table);
// Fills only the members FillBootServices leaves for it.
void FillUnsupportedBootServices(EFI_BOOT_SERVICES &Table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table);

}  // namespace emu
