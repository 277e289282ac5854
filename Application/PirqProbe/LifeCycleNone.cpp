// The probe as it ships for firmware shells: no board shim to report on, so
// the life-cycle report is not built in (LifeCycle.cpp is the variant that
// has it, for boot-qemu --life-cycle).
#include "Application/PirqProbe/LifeCycle.h"

BOOLEAN LifeCycleBoard(EFI_BOOT_SERVICES *BootServices) { return FALSE; }

VOID ProbeLifeCycle(EFI_SYSTEM_TABLE *SystemTable, EFI_LEGACY_INTERRUPT_PROTOCOL *Router) {}
