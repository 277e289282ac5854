# Every fuzz target's committed seeds (Fuzz/corpus/<target>/) and kept
# findings (Fuzz/regressions/<target>/), replayed through the target's entry
# in the ordinary host build: one CTest per target, in every preset, so a
# finding once fixed stays fixed without the fuzz preset. Under the asan
# preset the replays and the code they drive are sanitized.

# li_add_fuzz_replay(<target> SOURCES <src...> LIBS <lib...>)
function(li_add_fuzz_replay target)
  cmake_parse_arguments(R "" "" "SOURCES;LIBS" ${ARGN})
  set(name replay_${target})
  list(TRANSFORM R_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/Fuzz/")
  add_executable(${name} ${R_SOURCES} "${PROJECT_SOURCE_DIR}/Fuzz/ReplayMain.cpp")
  li_variant_libs(libs sanitized ${R_LIBS})
  li_sanitize(${name})
  target_link_libraries(${name} PRIVATE emu_headers ${libs})
  li_host_warnings(${name})
  add_test(NAME fuzz_replay_${target}
           COMMAND ${name} "${PROJECT_SOURCE_DIR}/Fuzz/corpus/${target}" "${PROJECT_SOURCE_DIR}/Fuzz/regressions/${target}")
endfunction()

li_add_fuzz_replay(pe_loader SOURCES PeLoaderFuzzer.cpp LIBS emu_loader)
li_add_fuzz_replay(status_code SOURCES StatusCodeFuzzer.cpp InputArena.cpp LIBS emu_statuscode)
li_add_fuzz_replay(pdb_path SOURCES PdbPathFuzzer.cpp LIBS fw_default emu_platform)
li_add_fuzz_replay(boot_script SOURCES BootScriptExecutorFuzzer.cpp LIBS emu_resume)
li_add_fuzz_replay(segment_map SOURCES SegmentMapFuzzer.cpp LIBS fw_default emu_platform)
li_add_fuzz_replay(lock_box SOURCES LockBoxHandlerFuzzer.cpp LIBS emu_smm)
li_add_fuzz_replay(block_access SOURCES BlockAccessFuzzer.cpp LIBS fw_default emu_platform)
li_add_fuzz_replay(hob_list SOURCES HobListFuzzer.cpp LIBS fw_default emu_platform)
li_add_fuzz_replay(debug_level SOURCES DebugLevelFuzzer.cpp LIBS fw_default emu_platform)
li_add_fuzz_replay(debug_print SOURCES DebugPrintFuzzer.cpp LIBS fw_default emu_platform)
li_add_fuzz_replay(volume SOURCES VolumeFuzzer.cpp LIBS emu_volume)
