# The driver and library sources.
#
# Most sources are common to the image and the host build. Where a body must
# differ - the bus and processor accesses, and what stands on them - a library
# has two variant files side by side, <File>X64.cpp for the image and
# <File>Host.cpp for the host build, with one interface in its public header;
# the build picks one. No firmware source tests which build it is in.

set(FIRMWARE_COMMON_SOURCES
  LegacyInterrupt/Dxe/AutoGen.cpp
  LegacyInterrupt/Dxe/LegacyInterrupt.cpp
  Library/UefiDriverEntryPoint/DriverEntryPoint.cpp
  Library/UefiBootServicesTableLib/UefiBootServicesTableLib.cpp
  Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.cpp
  Library/DxeHobLib/HobLib.cpp
  Library/UefiLib/UefiLib.cpp
  Library/BaseLib/String.cpp
  Library/BaseLib/Cpu.cpp
  Library/BaseLib/PrintLib.cpp
  Library/BaseMemoryLib/MemoryLib.cpp
  Library/PeiDxeSmmPchPcrLib/PchPcrLib.cpp
  Library/PeiDxeSmmPchPcrLib/PchPcrWriteGate.cpp
  Library/PeiDxeSmmPchInfoLib/PchInfoLib.cpp
  Library/DebugSupportLib/DebugLib.cpp
  Library/DebugSupportLib/ReportStatusCodeLib.cpp
  Library/DebugSupportLib/DebugLevel.cpp
  Library/DebugSupportLib/DeadLoop.cpp
  Library/BasePeCoffGetEntryPointLib/PeCoffGetEntryPoint.cpp
  Library/BasePciCf8Lib/PciCf8Lib.cpp
  Library/TscTimerLib/DxeTscTimerLib.cpp
  Library/DxePcdLib/DxePcdLib.cpp
  Library/PiDxeS3BootScriptLib/BootScriptSave.cpp
  Library/SmmLockBoxLib/SmmLockBoxDxeLib.cpp
  Library/PcieAddressLib/PcieAddressLib.cpp
  Library/KovaLib/KovaLib.cpp
  Library/KovaLib/KovaTrace.cpp
)

# The image's variant files: the only firmware sources that touch the bus and
# the processor directly (scripts/check-hardware-access holds them to it), and
# the memcpy/memset the freestanding image must bring (the host has the C
# library's).
set(FIRMWARE_IMAGE_VARIANT_SOURCES
  Library/BaseIoLibIntrinsic/IoLibX64.cpp
  Library/BaseLib/CpuX64.cpp
  Library/BaseMemoryLib/PhysicalMemoryX64.cpp
  Library/DebugSupportLib/DeadLoopX64.cpp
  Library/BaseMemoryLib/CompilerIntrinsics.cpp
)

# The host build's variant files: the same interfaces on the emulated
# platform (Porting/HostCpuIo.h), the module's state resets for tests, and
# the boot script library's instance switch for tests that run it as
# separate DXE and SMM images.
set(FIRMWARE_HOST_VARIANT_SOURCES
  LegacyInterrupt/Dxe/AutoGenHost.cpp
  Library/PiDxeS3BootScriptLib/BootScriptInstanceHost.cpp
  Library/BaseIoLibIntrinsic/IoLibHost.cpp
  Library/BaseLib/CpuHost.cpp
  Library/BaseMemoryLib/PhysicalMemoryHost.cpp
  Library/DebugSupportLib/DeadLoopHost.cpp
)

# The PirqProbe application: its own module, with only the formatted print
# and the memcpy/memset a freestanding image must bring.
set(PIRQ_PROBE_SOURCES
  Application/PirqProbe/PirqProbe.cpp
  Application/PirqProbe/LifeCycleNone.cpp
  Library/BaseLib/PrintLib.cpp
  Library/BaseMemoryLib/CompilerIntrinsics.cpp
)
# The probe with the life-cycle report, for a board whose shim stands in
# for SMM (boot-qemu --life-cycle).
set(PIRQ_PROBE_LIFE_CYCLE_SOURCES
  Application/PirqProbe/PirqProbe.cpp
  Application/PirqProbe/LifeCycle.cpp
  Library/ConsoleTextLib/ConsoleText.cpp
  Library/BaseLib/PrintLib.cpp
  Library/BaseMemoryLib/CompilerIntrinsics.cpp
)

# The board shim for QEMU's q35 machine under U-Boot's UEFI: its own module,
# a boot-service driver that stands in for what a board's firmware gives the
# driver (PCD, HOB list, SMM communication with a lock box service, status
# codes). It reads the host bridge through the one I/O layer.
set(BOARD_SHIM_SOURCES
  Board/QemuQ35Shim/BoardShim.cpp
  Board/QemuQ35Shim/PcdService.cpp
  Board/QemuQ35Shim/LockBoxService.cpp
  Board/QemuQ35Shim/StatusCodeConsole.cpp
  Library/ConsoleTextLib/ConsoleText.cpp
  Library/BasePciCf8Lib/PciCf8Lib.cpp
  Library/BaseLib/PrintLib.cpp
  Library/BaseLib/Cpu.cpp
  Library/BaseLib/CpuX64.cpp
  Library/BaseMemoryLib/MemoryLib.cpp
  Library/BaseMemoryLib/PhysicalMemoryX64.cpp
  Library/BaseMemoryLib/CompilerIntrinsics.cpp
  Library/BaseIoLibIntrinsic/IoLibX64.cpp
)

# The DXE SMM ready-to-lock point as an application, for a firmware that
# announces none.
set(DXE_SMM_READY_TO_LOCK_SOURCES
  Application/PhaseStep/DxeSmmReadyToLock.cpp
  Library/ConsoleTextLib/ConsoleText.cpp
  Library/BaseLib/PrintLib.cpp
  Library/BaseMemoryLib/CompilerIntrinsics.cpp
)

list(TRANSFORM PIRQ_PROBE_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM PIRQ_PROBE_LIFE_CYCLE_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM BOARD_SHIM_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM DXE_SMM_READY_TO_LOCK_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM FIRMWARE_COMMON_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM FIRMWARE_IMAGE_VARIANT_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM FIRMWARE_HOST_VARIANT_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
set(FIRMWARE_IMAGE_SOURCES ${FIRMWARE_COMMON_SOURCES} ${FIRMWARE_IMAGE_VARIANT_SOURCES})
set(FIRMWARE_HOST_SOURCES ${FIRMWARE_COMMON_SOURCES} ${FIRMWARE_HOST_VARIANT_SOURCES})

# add_firmware_host_library(<name> [SANITIZE | FUZZ] [DEFINES <d...>])
# The common firmware sources and the host variant files, built for Linux
# against the emulated platform; DEFINES
# override build-time settings for a test variant (e.g. PCD_DEBUG_PROPERTY_MASK=0x17).
# SANITIZE builds it, and the device model it links, under ASan and UBSan
# (with LI_SANITIZE); FUZZ with the fuzzer's coverage (see HostTargets.cmake).
function(add_firmware_host_library name)
  cmake_parse_arguments(FW "SANITIZE;FUZZ" "" "DEFINES" ${ARGN})
  add_library(${name} STATIC ${FIRMWARE_HOST_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/Include" "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(${name} PUBLIC ${FW_DEFINES})
  li_host_warnings(${name})
  if(FW_SANITIZE)
    set(variant sanitized)
    li_sanitize(${name})
  elseif(FW_FUZZ)
    set(variant fuzz)
    li_fuzz_instrument(${name})
  else()
    set(variant plain)
  endif()
  # The host variant files call the emulated platform (Porting/HostCpuIo.h).
  li_variant_libs(libs ${variant} emu_device)
  target_link_libraries(${name} PUBLIC ${libs})
endfunction()
