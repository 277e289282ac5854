# Builds a PE32+ x64 EFI boot-service driver from C++ sources with clang++ for
# the x86_64 Windows-style target and lld-link.
#
# The image is freestanding: no exceptions, RTTI, stack protector, stack
# probes, standard headers beyond the compiler's own, or runtime library. It
# gets base relocations (it is linked as a relocatable DLL) and a CodeView
# debug directory entry naming <name>.pdb.
#
#   add_efi_image(<target> OUTPUT <file.efi> [LIBS <Name...>] [SOURCES <src...>]
#                 [DEFINES <d...>] [SUBSYSTEM <lld-link subsystem>] [ENTRY <symbol>])
#
# LIBS names firmware libraries (cmake/FirmwareLibrary.cmake): the image is
# built from their files for the image, and those of every library they link;
# SOURCES adds files of its own (a test peer's). DEFINES are build-time
# settings of this image: each of its libraries is compiled with them.
#
# By default the image is a boot-service driver (subsystem 0xB) entered at
# DriverImageEntry; an application gives SUBSYSTEM efi_application (0xA) and
# its own ENTRY.

find_program(EFI_CLANGXX NAMES clang++ clang++-14 clang++-15 clang++-16 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 lld-link-15 lld-link-16 REQUIRED)

# Link-time optimisation lets the protocol calls inline the PCR access across
# source files: the smallest image, and the fastest PIRQ paths.
set(EFI_IMAGE_OPT "-Os;-flto" CACHE STRING "Optimisation flags of the EFI image (a CMake list)")

set(EFI_CXX_FLAGS
  --target=x86_64-pc-windows-msvc
  -std=c++20 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti
  -fno-stack-protector -mno-stack-arg-probe -fno-builtin -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fms-extensions -mno-red-zone -mno-sse -mno-mmx
  -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
  -gcodeview -g)

function(add_efi_image target)
  cmake_parse_arguments(EFI "" "OUTPUT;SUBSYSTEM;ENTRY" "LIBS;SOURCES;DEFINES" ${ARGN})
  if(EFI_LIBS)
    li_firmware_sources(lib_sources IMAGE ${EFI_LIBS})
    list(APPEND EFI_SOURCES ${lib_sources})
  endif()
  if(NOT EFI_SUBSYSTEM)
    set(EFI_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(NOT EFI_ENTRY)
    set(EFI_ENTRY DriverImageEntry)
  endif()
  set(objdir "${CMAKE_CURRENT_BINARY_DIR}/${target}.obj")
  set(objects "")
  set(defs "")
  foreach(d ${EFI_DEFINES})
    list(APPEND defs "-D${d}")
  endforeach()
  foreach(src ${EFI_SOURCES})
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    string(REPLACE "/" "_" flat "${rel}")
    set(obj "${objdir}/${flat}.obj")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${objdir}"
      COMMAND ${EFI_CLANGXX} ${EFI_CXX_FLAGS} ${EFI_IMAGE_OPT} ${defs}
              -I "${PROJECT_SOURCE_DIR}/Include" -I "${PROJECT_SOURCE_DIR}"
              -MD -MF "${obj}.d" -c "${abs}" -o "${obj}"
      DEPENDS "${abs}"
      DEPFILE "${obj}.d"
      COMMENT "EFI C++ ${rel} (${target})"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  get_filename_component(outname "${EFI_OUTPUT}" NAME_WE)
  set(out "${CMAKE_BINARY_DIR}/${EFI_OUTPUT}")
  get_filename_component(outdir "${out}" DIRECTORY)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND ${EFI_LLD_LINK} /nologo /machine:x64 /subsystem:${EFI_SUBSYSTEM}
            /entry:${EFI_ENTRY} /dll /nodefaultlib /base:0x10000000 /filealign:512
            /opt:ref /opt:icf /debug:full "/pdb:${outdir}/${outname}.pdb"
            "/pdbaltpath:${outname}.pdb"
            "/out:${out}" ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${EFI_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${out}")
  set_target_properties(${target} PROPERTIES EFI_IMAGE_PATH "${out}")
endfunction()
