# Every fuzz target's committed seeds (Fuzz/corpus/<target>/) and kept
# findings (Fuzz/regressions/<target>/), replayed through the target's entry
# in the ordinary host build: one CTest per target, in every preset, so a
# finding once fixed stays fixed without the fuzz preset. Under the asan
# preset the replays and the code they drive are sanitized.

# The replay of one target of Targets.cmake, against the default firmware build.
function(li_fuzz_target target)
  cmake_parse_arguments(R "FIRMWARE" "" "SOURCES;LIBS" ${ARGN})
  set(name replay_${target})
  list(TRANSFORM R_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/Fuzz/")
  add_executable(${name} ${R_SOURCES} "${PROJECT_SOURCE_DIR}/Fuzz/ReplayMain.cpp")
  if(R_FIRMWARE)
    li_link_firmware(${name} PRIVATE fw_default LegacyInterruptDxe)
  endif()
  li_variant_libs(libs sanitized ${R_LIBS})
  li_sanitize(${name})
  target_link_libraries(${name} PRIVATE emu_headers ${libs})
  li_host_warnings(${name})
  add_test(NAME fuzz_replay_${target}
           COMMAND ${name} "${PROJECT_SOURCE_DIR}/Fuzz/corpus/${target}" "${PROJECT_SOURCE_DIR}/Fuzz/regressions/${target}")
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/Targets.cmake")
