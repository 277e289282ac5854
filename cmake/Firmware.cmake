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
  Library/BaseMemoryLib/MemoryLib.cpp
  Library/PeiDxeSmmPchPcrLib/PchPcrLib.cpp
  Library/DebugSupportLib/DebugLib.cpp
  Library/DebugSupportLib/ReportStatusCodeLib.cpp
  Library/DebugSupportLib/DebugLevel.cpp
  Library/DebugSupportLib/DeadLoop.cpp
  Library/BasePeCoffGetEntryPointLib/PeCoffGetEntryPoint.cpp
  Library/BasePciCf8Lib/PciCf8Lib.cpp
  Library/TscTimerLib/DxeTscTimerLib.cpp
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
# platform (Porting/HostCpuIo.h), and the module's state resets for tests.
set(FIRMWARE_HOST_VARIANT_SOURCES
  LegacyInterrupt/Dxe/AutoGenHost.cpp
  Library/BaseIoLibIntrinsic/IoLibHost.cpp
  Library/BaseLib/CpuHost.cpp
  Library/BaseMemoryLib/PhysicalMemoryHost.cpp
  Library/DebugSupportLib/DeadLoopHost.cpp
)

list(TRANSFORM FIRMWARE_COMMON_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM FIRMWARE_IMAGE_VARIANT_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM FIRMWARE_HOST_VARIANT_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
set(FIRMWARE_IMAGE_SOURCES ${FIRMWARE_COMMON_SOURCES} ${FIRMWARE_IMAGE_VARIANT_SOURCES})
set(FIRMWARE_HOST_SOURCES ${FIRMWARE_COMMON_SOURCES} ${FIRMWARE_HOST_VARIANT_SOURCES})

# Host sanitizer flags, applied target by target: the binaries that host the
# real image must stay without them (its fixed windows collide with ASan's
# shadow memory).
function(li_sanitize target)
  if(LI_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# add_firmware_host_library(<name> [SANITIZE] [DEFINES <d...>])
# The common firmware sources and the host variant files, built for Linux
# against the emulated platform; DEFINES
# override build-time settings for a test variant (e.g. PCD_DEBUG_PROPERTY_MASK=0x17).
function(add_firmware_host_library name)
  cmake_parse_arguments(FW "SANITIZE" "" "DEFINES" ${ARGN})
  add_library(${name} STATIC ${FIRMWARE_HOST_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/Include" "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(${name} PUBLIC ${FW_DEFINES})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  # The host variant files call the emulated platform (Porting/HostCpuIo.h).
  target_link_libraries(${name} PUBLIC emu_device)
  if(FW_SANITIZE)
    li_sanitize(${name})
  endif()
endfunction()
