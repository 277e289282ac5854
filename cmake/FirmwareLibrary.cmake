# Firmware libraries as build units.
#
# Each library (and each module: the driver, the application) is declared
# once, in the CMakeLists.txt beside its sources, with li_firmware_library().
# An image or a host target then names the libraries it links; the
# declarations give their files and the libraries they link in turn.
#
# Most sources are common to the image and the host build. Where a body must
# differ - the bus and processor accesses, and what stands on them - a library
# has two variant files side by side, <File>X64.cpp for the image and
# <File>Host.cpp for the host build, with one interface in its public header;
# the declaration says which is which. No firmware source tests which build
# it is in.
#
# A build-time setting (Include/BuildSettings.h) is a constant every library
# compiles with, so a setting of its own makes a flavour: every library the
# flavour links is built again with its definitions. The image does this per
# image (add_efi_image DEFINES); the host build per flavour
# (li_firmware_flavour).

# li_firmware_library(<Name> [SOURCES <src...>] [IMAGE_SOURCES <src...>]
#                     [IMAGE_RUNTIME_SOURCES <src...>] [HOST_SOURCES <src...>]
#                     [LIBS <Name...>])
# SOURCES are built into both products, IMAGE_SOURCES only into the image
# (the only firmware sources that may touch the bus and the processor
# directly: scripts/check-hardware-access), IMAGE_RUNTIME_SOURCES only into
# the image too, as the routines its code generation calls (memcpy/memset,
# which the host has from its C library), HOST_SOURCES only into the host
# build (they call the emulated platform, Porting/HostCpuIo.h). LIBS names
# the firmware libraries its sources call.
function(li_firmware_library name)
  cmake_parse_arguments(L "" "" "SOURCES;IMAGE_SOURCES;IMAGE_RUNTIME_SOURCES;HOST_SOURCES;LIBS" ${ARGN})
  get_property(known GLOBAL PROPERTY LI_FIRMWARE_LIBRARIES)
  if(name IN_LIST known)
    message(FATAL_ERROR "firmware library ${name} is declared twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY LI_FIRMWARE_LIBRARIES ${name})
  foreach(kind SOURCES IMAGE_SOURCES IMAGE_RUNTIME_SOURCES HOST_SOURCES)
    list(TRANSFORM L_${kind} PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    set_property(GLOBAL PROPERTY LI_FIRMWARE_${name}_${kind} ${L_${kind}})
  endforeach()
  set_property(GLOBAL PROPERTY LI_FIRMWARE_${name}_LIBS ${L_LIBS})
endfunction()

# li_firmware_closure(<out-var> <Name...>)
# The named libraries and every library they link, each once: a name before
# the libraries it links.
function(li_firmware_closure out)
  get_property(known GLOBAL PROPERTY LI_FIRMWARE_LIBRARIES)
  set(done "")
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending name)
    if(name IN_LIST done)
      continue()
    endif()
    if(NOT name IN_LIST known)
      message(FATAL_ERROR "no firmware library ${name} is declared (li_firmware_library)")
    endif()
    list(APPEND done ${name})
    get_property(libs GLOBAL PROPERTY LI_FIRMWARE_${name}_LIBS)
    list(APPEND pending ${libs})
  endwhile()
  set(${out} ${done} PARENT_SCOPE)
endfunction()

# li_firmware_sources(<out-var> <IMAGE | HOST> <Name...>)
# The files of the named libraries and of every library they link, for one
# product, in one order whatever the names: the common files, then that
# product's variant files, then (in the image) the runtime files, each in the
# order the libraries are declared. The image's code is laid out in this
# order.
function(li_firmware_sources out product)
  li_firmware_closure(names ${ARGN})
  get_property(declared GLOBAL PROPERTY LI_FIRMWARE_LIBRARIES)
  set(kinds SOURCES ${product}_SOURCES)
  if(product STREQUAL "IMAGE")
    list(APPEND kinds IMAGE_RUNTIME_SOURCES)
  endif()
  set(files "")
  foreach(kind ${kinds})
    foreach(name ${declared})
      if(name IN_LIST names)
        get_property(kind_files GLOBAL PROPERTY LI_FIRMWARE_${name}_${kind})
        list(APPEND files ${kind_files})
      endif()
    endforeach()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# li_firmware_flavour(<flavour> [SANITIZE | FUZZ] [DEFINES <d...>]
#                     [COMPILE_OPTIONS <o...>])
# A host build of the firmware: the shipped settings, or DEFINES overriding
# build-time settings for a test variant (e.g. PCD_DEBUG_PROPERTY_MASK=0x17).
# SANITIZE builds its libraries, and the device model they call, under ASan
# and UBSan (with LI_SANITIZE); FUZZ with the fuzzer's coverage (see
# HostTargets.cmake). COMPILE_OPTIONS go to its libraries alone (the
# fuzzer's coverage without ASan, beside the real image). Its libraries are
# made as targets link them.
function(li_firmware_flavour flavour)
  cmake_parse_arguments(F "SANITIZE;FUZZ" "" "DEFINES;COMPILE_OPTIONS" ${ARGN})
  get_property(known GLOBAL PROPERTY LI_FIRMWARE_FLAVOURS)
  if(flavour IN_LIST known)
    message(FATAL_ERROR "firmware flavour ${flavour} is declared twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY LI_FIRMWARE_FLAVOURS ${flavour})
  if(F_SANITIZE)
    set(variant sanitized)
  elseif(F_FUZZ)
    set(variant fuzz)
  else()
    set(variant plain)
  endif()
  set_property(GLOBAL PROPERTY LI_FIRMWARE_FLAVOUR_${flavour}_VARIANT ${variant})
  set_property(GLOBAL PROPERTY LI_FIRMWARE_FLAVOUR_${flavour}_DEFINES ${F_DEFINES})
  set_property(GLOBAL PROPERTY LI_FIRMWARE_FLAVOUR_${flavour}_COMPILE_OPTIONS ${F_COMPILE_OPTIONS})
endfunction()

# li_link_firmware(<target> <PUBLIC | PRIVATE> <flavour> <Name...>)
# Links <target> with the named libraries, and every library they link, in
# <flavour>: <flavour>_<Name> static libraries, made on first use. The
# libraries call one another both ways (the debug library reports through
# the boot services, which assert through it; every library names the
# module), so they are linked as one group.
function(li_link_firmware target scope flavour)
  get_property(known GLOBAL PROPERTY LI_FIRMWARE_FLAVOURS)
  if(NOT flavour IN_LIST known)
    message(FATAL_ERROR "no firmware flavour ${flavour} is declared (li_firmware_flavour)")
  endif()
  get_property(variant GLOBAL PROPERTY LI_FIRMWARE_FLAVOUR_${flavour}_VARIANT)
  get_property(defines GLOBAL PROPERTY LI_FIRMWARE_FLAVOUR_${flavour}_DEFINES)
  get_property(options GLOBAL PROPERTY LI_FIRMWARE_FLAVOUR_${flavour}_COMPILE_OPTIONS)
  li_firmware_closure(names ${ARGN})
  set(members "")
  foreach(name ${names})
    set(lib ${flavour}_${name})
    list(APPEND members ${lib})
    if(TARGET ${lib})
      continue()
    endif()
    get_property(common GLOBAL PROPERTY LI_FIRMWARE_${name}_SOURCES)
    get_property(host GLOBAL PROPERTY LI_FIRMWARE_${name}_HOST_SOURCES)
    add_library(${lib} STATIC ${common} ${host})
    target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}/Include" "${PROJECT_SOURCE_DIR}")
    target_compile_definitions(${lib} PUBLIC ${defines})
    target_compile_options(${lib} PRIVATE ${options})
    li_host_warnings(${lib})
    li_variant_instrument(${lib} ${variant})
    if(host)
      # The host variant files call the emulated platform (Porting/HostCpuIo.h).
      li_variant_libs(platform ${variant} emu_device)
      target_link_libraries(${lib} PUBLIC ${platform})
    endif()
  endforeach()
  # One order for one set, so that two targets of one link agree on the group.
  list(SORT members)
  list(JOIN members "," group)
  target_link_libraries(${target} ${scope} "$<LINK_GROUP:RESCAN,${group}>")
endfunction()
