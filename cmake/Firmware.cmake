# The driver and library sources, shared by the image and the host build.

set(FIRMWARE_SOURCES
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
list(TRANSFORM FIRMWARE_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")

# Only the image needs its own memcpy/memset: the host has the C library's.
set(FIRMWARE_IMAGE_SOURCES ${FIRMWARE_SOURCES}
  "${PROJECT_SOURCE_DIR}/Library/BaseMemoryLib/CompilerIntrinsics.cpp")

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
# The firmware sources built for Linux against the emulated platform; DEFINES
# override build-time settings for a test variant (e.g. PCD_DEBUG_PROPERTY_MASK=0x17).
function(add_firmware_host_library name)
  cmake_parse_arguments(FW "SANITIZE" "" "DEFINES" ${ARGN})
  add_library(${name} STATIC ${FIRMWARE_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/Include" "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(${name} PUBLIC HOST_BUILD ${FW_DEFINES})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  # The firmware calls the device model and the processor layer of the platform.
  target_link_libraries(${name} PUBLIC emu_device)
  if(FW_SANITIZE)
    li_sanitize(${name})
  endif()
endfunction()
