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

# add_firmware_host_library(<name> [SANITIZE | FUZZ] [DEFINES <d...>])
# The firmware sources built for Linux against the emulated platform; DEFINES
# override build-time settings for a test variant (e.g. PCD_DEBUG_PROPERTY_MASK=0x17).
# SANITIZE builds it, and the device model it links, under ASan and UBSan
# (with LI_SANITIZE); FUZZ with the fuzzer's coverage (see HostTargets.cmake).
function(add_firmware_host_library name)
  cmake_parse_arguments(FW "SANITIZE;FUZZ" "" "DEFINES" ${ARGN})
  add_library(${name} STATIC ${FIRMWARE_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/Include" "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(${name} PUBLIC HOST_BUILD ${FW_DEFINES})
  li_host_warnings(${name})
  # The firmware calls the device model and the processor layer of the platform.
  if(FW_SANITIZE)
    set(variant sanitized)
    li_sanitize(${name})
  elseif(FW_FUZZ)
    set(variant fuzz)
    li_fuzz_instrument(${name})
  else()
    set(variant plain)
  endif()
  li_variant_libs(libs ${variant} emu_device)
  target_link_libraries(${name} PUBLIC ${libs})
endfunction()
