# Every fuzz target's committed seeds (Fuzz/corpus/<target>/) and kept
# findings (Fuzz/regressions/<target>/), replayed through the target's entry
# in the ordinary host build: one CTest per target, in every preset, so a
# finding once fixed stays fixed without the fuzz preset. Under the asan
# preset the replays and the code they drive are sanitized, but for those of
# an IMAGE target: a binary that hosts the real image stays unsanitized (its
# fixed windows sit in ASan's shadow memory), and so does the host build
# beside it.

# The replay of one target of Targets.cmake, against the default firmware build.
function(li_fuzz_target target)
  cmake_parse_arguments(R "FIRMWARE;IMAGE" "" "SOURCES;LIBS" ${ARGN})
  if(R_IMAGE)
    set(variant plain)
    set(firmware fw_beside_image)
  else()
    set(variant sanitized)
    set(firmware fw_default)
  endif()
  set(name replay_${target})
  list(TRANSFORM R_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/Fuzz/")
  add_executable(${name} ${R_SOURCES} "${PROJECT_SOURCE_DIR}/Fuzz/ReplayMain.cpp")
  if(R_FIRMWARE)
    li_link_firmware(${name} PRIVATE ${firmware} LegacyInterruptDxe)
  endif()
  li_variant_libs(libs ${variant} ${R_LIBS})
  if(R_IMAGE)
    add_dependencies(${name} LegacyInterruptImage)
    target_compile_definitions(${name} PRIVATE LI_IMAGE_PATH="$<TARGET_PROPERTY:LegacyInterruptImage,EFI_IMAGE_PATH>")
  else()
    li_sanitize(${name})
  endif()
  target_link_libraries(${name} PRIVATE emu_headers ${libs})
  li_host_warnings(${name})
  add_test(NAME fuzz_replay_${target}
           COMMAND ${name} "${PROJECT_SOURCE_DIR}/Fuzz/corpus/${target}" "${PROJECT_SOURCE_DIR}/Fuzz/regressions/${target}")
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/Targets.cmake")

# The fuzzing engine's build (.clusterfuzzlite/build.sh) run here with the
# engine's environment, each target it leaves in OUT run on its seeds. It
# needs clang and its libFuzzer runtime (libclang-rt-14-dev on Debian).
# Once per suite: the sanitized preset's run would build the same engine
# build a second time.
find_program(LI_ENGINE_CLANGXX clang++)
if(LI_ENGINE_CLANGXX AND NOT LI_SANITIZE)
  execute_process(COMMAND "${LI_ENGINE_CLANGXX}" -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE engine_runtime OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(IS_ABSOLUTE "${engine_runtime}" AND EXISTS "${engine_runtime}")
    add_test(NAME fuzz_engine_build
             COMMAND "${PROJECT_SOURCE_DIR}/Fuzz/check-engine-build" "${PROJECT_SOURCE_DIR}"
                     "${CMAKE_BINARY_DIR}/engine-build")
    set_tests_properties(fuzz_engine_build PROPERTIES TIMEOUT 3600)
  endif()
endif()
