# Firmware files and volumes of EFI images, written by efi-pack (Emulator/Volume)
# once the image is linked.
#
#   add_efi_driver_file(<target> IMAGE <image-target> OUTPUT <file.ffs> GUID <guid-or-name>
#                       UI <name> [DEPEX <text>] [VERSION <text>] [BUILD <number>])
#   add_firmware_volume(<target> OUTPUT <file.fv> FILES <ffs-target>...)
#
# GUID and the GUIDs in DEPEX are 8-4-4-4-12 hex or the firmware headers'
# names for them (gLegacyInterruptFileGuid), so they are written in one place.
# VERSION (default 1.0) and BUILD (default 0) fill the version section; the
# target keeps them as FFS_VERSION and FFS_BUILD for whoever checks the file.

function(add_efi_driver_file target)
  cmake_parse_arguments(F "" "IMAGE;OUTPUT;GUID;UI;DEPEX;VERSION;BUILD" "" ${ARGN})
  if(NOT DEFINED F_VERSION)
    set(F_VERSION 1.0)
  endif()
  if(NOT DEFINED F_BUILD)
    set(F_BUILD 0)
  endif()
  get_target_property(image "${F_IMAGE}" EFI_IMAGE_PATH)
  set(out "${CMAKE_BINARY_DIR}/${F_OUTPUT}")
  set(depex "")
  if(F_DEPEX)
    set(depex --depex "${F_DEPEX}")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND $<TARGET_FILE:efi-pack> ffs --guid "${F_GUID}" --ui "${F_UI}" --pe "${image}" ${depex}
            --version "${F_VERSION}" --build "${F_BUILD}" -o "${out}"
    DEPENDS "${image}" efi-pack
    COMMENT "FFS ${F_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${out}")
  add_dependencies(${target} ${F_IMAGE})
  set_target_properties(${target} PROPERTIES FFS_PATH "${out}" FFS_VERSION "${F_VERSION}" FFS_BUILD "${F_BUILD}")
endfunction()

function(add_firmware_volume target)
  cmake_parse_arguments(V "" "OUTPUT" "FILES" ${ARGN})
  set(out "${CMAKE_BINARY_DIR}/${V_OUTPUT}")
  set(paths "")
  foreach(file_target ${V_FILES})
    get_target_property(path "${file_target}" FFS_PATH)
    list(APPEND paths "${path}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND $<TARGET_FILE:efi-pack> fv ${paths} -o "${out}"
    DEPENDS ${paths} efi-pack
    COMMENT "FV ${V_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${out}")
  add_dependencies(${target} ${V_FILES})
  set_target_properties(${target} PROPERTIES FV_PATH "${out}")
endfunction()
