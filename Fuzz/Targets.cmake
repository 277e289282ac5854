# Every fuzz target, once: the harness sources of its entry and the libraries
# they need. FIRMWARE: the entry drives the firmware's host build, whose copy
# each includer picks. Both includers define
#   li_fuzz_target(<name> [FIRMWARE] [IMAGE] SOURCES <src...> LIBS <lib...>)
# before including this: Replay.cmake makes each target's replay CTest of the
# ordinary build from it, CMakeLists.txt (LI_FUZZ) the libFuzzer target.

# The PE32+ loader.
li_fuzz_target(pe_loader SOURCES PeLoaderFuzzer.cpp LIBS emu_loader)
# Status-code records: the decoders, called directly, not the listener service.
li_fuzz_target(status_code SOURCES StatusCodeFuzzer.cpp InputArena.cpp LIBS emu_statuscode)
# The firmware's debug database lookup.
li_fuzz_target(pdb_path FIRMWARE SOURCES PdbPathFuzzer.cpp LIBS emu_board)
# The S3 resume executor: boot script tables as they come out of the data lock box.
li_fuzz_target(boot_script SOURCES BootScriptExecutorFuzzer.cpp LIBS emu_resume)
# The PCI Express segment map: shared maps as any module of the boot may have
# left them in the setting.
li_fuzz_target(segment_map FIRMWARE SOURCES SegmentMapFuzzer.cpp LIBS emu_board)
# The lock box handler behind the SMM communication protocol.
li_fuzz_target(lock_box SOURCES LockBoxHandlerFuzzer.cpp LIBS emu_smm)
# The KOVA block-access checks: address records as any caller may build them.
li_fuzz_target(block_access FIRMWARE SOURCES BlockAccessFuzzer.cpp LIBS emu_board)
# The HOB list walk: lists as the earlier boot phase may have left them,
# behind a hand-off table, with nothing readable past their end-of-list HOB.
li_fuzz_target(hob_list FIRMWARE SOURCES HobListFuzzer.cpp LIBS emu_board)
# The debug level from the variable and the HOB.
li_fuzz_target(debug_level FIRMWARE SOURCES DebugLevelFuzzer.cpp LIBS emu_board)
# DebugPrint's format walk and its record: arbitrary formats and arguments,
# read back through the listener's walk.
li_fuzz_target(debug_print FIRMWARE SOURCES DebugPrintFuzzer.cpp LIBS emu_board)
# Firmware volumes and files: every volume or firmware file the runner may be
# handed, and the drivers' dependency expressions in it.
li_fuzz_target(volume SOURCES VolumeFuzzer.cpp LIBS emu_volume)
# The shipped image, run natively on a platform and a session the input
# chooses, with the host build of the same sources beside it as its oracle.
# IMAGE: the target hosts the real image (no ASan; the image must be built).
li_fuzz_target(image FIRMWARE IMAGE SOURCES ImageFuzzer.cpp DriverSession.cpp LIBS emu_runner emu_boundary)
# The SMM half of the boot script library: SMM images of the host build
# beside a DXE image, on records, tables, settings and lock box answers that
# code outside SMM forged, with SMRAM and an ordinary region watched.
li_fuzz_target(smm_boot_script FIRMWARE SOURCES SmmBootScriptFuzzer.cpp SmmWriteWatch.cpp LIBS emu_board emu_resume)
