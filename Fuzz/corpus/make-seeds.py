#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into this directory.

Each seed is a small, well-formed example of one input shape the target must
handle, so the fuzzer starts from inputs that pass the first checks instead
of having to find magic numbers and GUIDs by itself. The files are committed;
rerun this after changing it. The real driver images are added as seeds at
build time (see ../CMakeLists.txt), not here.

  pe_loader/    PE32+ files as the runner reads them from disk, good and broken
  pdb_path/     image memory as the loader leaves it (sections at their RVAs)
  status_code/  u32 type, u32 value, then the status code's data bytes
  lock_box/     u16 size, then that many bytes of a communication buffer, repeated
  boot_script/  S3 boot script tables as the data lock box holds them
  block_access/ a KOVA address record, u64 start address, buffer byte
  hob_list/     the GUID searched for, then the HOBs behind the hand-off table
  debug_level/  u8 flags, u16 lead HobLength, u16 level HobLength, 8 HOB data bytes, the variable
  debug_print/  u32 error level, u64 argument seed, then the format
  smm_boot_script/ steps of 5 bytes: opcode, a, b, u16 c (Fuzz/SmmBootScriptFuzzer.cpp)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Where fuzz_status_code copies its input (Fuzz/InputArena.h); pointers in
# debug-message arguments are written against it.
INPUT_ADDRESS = 0x40001000


def guid(d1, d2, d3, d4):
    return struct.pack("<IHH", d1, d2, d3) + bytes(d4)


DEBUG_GUID = guid(0x9A4E9246, 0xD553, 0x11D5, [0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9])
ASSERT_DATA_GUID = guid(0x335984BD, 0xE805, 0x409A, [0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6])
SOME_GUID = guid(0x6B1F6A52, 0x3C0E, 0x4D8B, [0x9E, 0x2A, 0x71, 0xC4, 0xD5, 0xA0, 0xB8, 0xE3])


def write(sub, name, data):
    os.makedirs(os.path.join(HERE, sub), exist_ok=True)
    with open(os.path.join(HERE, sub, name), "wb") as f:
        f.write(data)


def put(buf, offset, data):
    buf[offset:offset + len(data)] = data


# ---- pe_loader ---------------------------------------------------------------

def minimal_driver():
    """Two sections, one DIR64 relocation, a CodeView (RSDS) debug entry."""
    f = bytearray(0x600)
    put(f, 0, b"MZ")
    put(f, 0x3C, struct.pack("<I", 0x40))
    put(f, 0x40, b"PE\0\0")
    # Machine, sections, time, symbols, symbol count, optional size, characteristics (DLL, executable).
    put(f, 0x44, struct.pack("<HHIIIHH", 0x8664, 2, 0, 0, 0, 240, 0x2022))
    opt = 0x58
    put(f, opt, struct.pack("<HBBIIIII", 0x20B, 14, 0, 0x200, 0x200, 0, 0x1000, 0x1000))
    put(f, opt + 24, struct.pack("<QII", 0x10000000, 0x1000, 0x200))
    put(f, opt + 56, struct.pack("<IIIHH", 0x3000, 0x200, 0, 11, 0))
    put(f, opt + 108, struct.pack("<I", 16))
    put(f, opt + 112 + 5 * 8, struct.pack("<II", 0x2000, 12))  # base relocations
    put(f, opt + 112 + 6 * 8, struct.pack("<II", 0x2010, 28))  # debug directory
    table = opt + 240
    put(f, table, b".text\0\0\0" + struct.pack("<IIIIIIHHI", 0x10, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020))
    put(f, table + 40, b".data\0\0\0" + struct.pack("<IIIIIIHHI", 0x100, 0x2000, 0x200, 0x400, 0, 0, 0, 0, 0xC0000040))
    put(f, 0x200, b"\xC3")                                       # entry: ret
    put(f, 0x208, struct.pack("<Q", 0x10001000))                 # a pointer to relocate
    put(f, 0x400, struct.pack("<IIHH", 0x1000, 12, 0xA008, 0))   # DIR64 at 0x1008, ABSOLUTE padding
    put(f, 0x410, struct.pack("<IIHHIIII", 0, 0, 0, 0, 2, 40, 0x2030, 0x430))
    put(f, 0x430, b"RSDS" + bytes(16) + struct.pack("<I", 1) + b"Minimal.pdb\0")
    return bytes(f)


def broken_drivers():
    """The minimal driver with one thing wrong that, unrefused, would fault
    inside the image once started."""
    opt, table = 0x58, 0x58 + 240
    cases = {
        "overlapping-sections.bin": (table + 40 + 12, struct.pack("<I", 0x1008)),  # .data inside .text
        "section-over-headers.bin": (table + 12, struct.pack("<I", 0x100)),         # .text inside the headers
        "headers-short-of-section-table.bin": (opt + 60, struct.pack("<I", table + 40)),
        "no-relocations.bin": (opt + 112 + 5 * 8, struct.pack("<II", 0, 0)),
        "entry-in-data.bin": (opt + 16, struct.pack("<I", 0x2000)),
    }
    for name, (offset, data) in cases.items():
        f = bytearray(minimal_driver())
        put(f, offset, data)
        yield name, bytes(f)


def signed_driver():
    """The minimal driver with a signer's certificate table after its last
    section: one entry (length, revision 0x0200, PKCS#7 type 2), its directory
    entry a file offset."""
    f = bytearray(minimal_driver())
    put(f, 0x58 + 112 + 4 * 8, struct.pack("<II", len(f), 0x40))
    return bytes(f) + struct.pack("<IHH", 0x40, 0x0200, 0x0002) + bytes(0x38)


# ---- pdb_path ----------------------------------------------------------------

def debug_entry(kind, size, rva):
    return struct.pack("<IIHHIIII", 0, 0, 0, 0, kind, size, rva, 0)


def pe_memory(machine, magic, pe32, entries, records, dos=True):
    """An image in memory: DOS header (or none), PE header, debug directory at 0x200."""
    m = bytearray(0x400)
    pe = 0x80 if dos else 0
    if dos:
        put(m, 0, b"MZ")
        put(m, 0x3C, struct.pack("<I", pe))
    put(m, pe, b"PE\0\0")
    put(m, pe + 4, struct.pack("<H", machine))
    opt = pe + 24
    put(m, opt, struct.pack("<H", magic))
    put(m, opt + (92 if pe32 else 108), struct.pack("<I", 16))
    put(m, opt + (96 if pe32 else 112) + 6 * 8, struct.pack("<II", 0x200, 28 * len(entries)))
    put(m, 0x200, b"".join(entries))
    for rva, data in records:
        put(m, rva, data)
    return bytes(m)


def te_memory():
    """A TE image: 40-byte header standing in for 0x100 stripped bytes."""
    m = bytearray(0x300)
    stripped = 0x100
    adjust = 40 - stripped
    put(m, 0, b"VZ" + struct.pack("<HBBH", 0x8664, 1, 11, stripped))
    put(m, 32, struct.pack("<II", 0x200, 28))
    put(m, 0x200 + adjust, debug_entry(2, 0x40, 0x240))
    put(m, 0x240 + adjust, b"RSDS" + bytes(20) + b"c:\\te\\TeImage.pdb\0")
    return bytes(m)


def pdb_seeds():
    rsds = b"RSDS" + bytes(20) + b"c:\\build\\X64\\LegacyInterrupt\\DEBUG\\LegacyInterrupt.pdb\0"
    yield "pe32plus-rsds.bin", pe_memory(0x8664, 0x20B, False, [debug_entry(2, len(rsds), 0x240)], [(0x240, rsds)])
    nb10 = b"NB10" + bytes(12) + b"/build/Foo.dll.pdb\0"
    yield "pe32-nb10.bin", pe_memory(0x014C, 0x10B, True, [debug_entry(2, len(nb10), 0x240)], [(0x240, nb10)])
    mtoc = b"MTOC" + bytes(16) + b"name_without_dot\0"
    yield "bare-pe-mtoc.bin", pe_memory(0xAA64, 0x20B, False, [debug_entry(2, len(mtoc), 0x240)], [(0x240, mtoc)],
                                        dos=False)
    yield "te-rsds.bin", te_memory()
    # Entries the walk must pass over before the one it uses.
    entries = [debug_entry(16, 4, 0x2C0), debug_entry(2, 0, 0x240), debug_entry(2, 8, 0x2C0),
               debug_entry(2, 0x40, 0x300)]
    yield "pe32plus-skips.bin", pe_memory(0x8664, 0x20B, False, entries,
                                          [(0x2C0, b"XXXXXXXX"), (0x300, b"RSDS" + bytes(20) + b"dir/x.y/Name.pdb\0")])


# ---- status_code -------------------------------------------------------------

EFI_DEBUG_CODE = 0x00000003
EFI_PROGRESS_CODE = 0x00000001
ASSERT_TYPE = 0x90000002   # error code, unrecovered
ASSERT_VALUE = 0x03050007  # DXE boot-service driver, illegal software state


def record(data_type, body, size=None):
    return struct.pack("<HH", 20, len(body) if size is None else size) + data_type + body


def debug_code(fmt, slots, tail=b"", level=0x40):
    """A debug message; `slots` may name tail offsets as ('tail', n)."""
    assert len(fmt) < 104 and len(slots) <= 12
    body_len = 100 + len(fmt) + 1
    tail_offset = 8 + 20 + body_len
    values = [INPUT_ADDRESS + tail_offset + s[1] if isinstance(s, tuple) else s for s in slots]
    values = [v & 0xFFFFFFFFFFFFFFFF for v in values] + [0] * (12 - len(values))
    body = struct.pack("<I12Q", level, *values) + fmt + b"\0"
    return struct.pack("<II", EFI_DEBUG_CODE, 0) + record(DEBUG_GUID, body) + tail


def status_seeds():
    ascii_arg = b"PIRQ A\0"
    utf16_arg = "LegacyInterrupt \u00e9\u20ac\U0001F600".encode("utf-16-le") + b"\0\0"
    time_arg = struct.pack("<HBBBBBBIhBB", 2024, 12, 23, 11, 5, 9, 0, 0, 0, 0, 0)
    tail = ascii_arg + utf16_arg + SOME_GUID + time_arg
    a, s = 0, len(ascii_arg)
    g = s + len(utf16_arg)
    t = g + 16
    yield "debug-conversions.bin", debug_code(
        b"%a %s %g %t %r %c %d %-8x|%08lX %p %%\n",
        [("tail", a), ("tail", s), ("tail", g), ("tail", t), 0x800000000000000E, ord("Z"), 0xFFFFFFFE, 0xBEEF,
         0x1234ABCD5678, 0xFD000000], tail)
    yield "debug-star-fields.bin", debug_code(
        b"%*d|%.*a|%-*s|%+d % d %5.2u %S %lu %L\n",
        [-12, 7, 3, ("tail", a), 20, ("tail", s), 5, 6, 42, ("tail", s), 1 << 63], tail)
    yield "debug-bad-pointers.bin", debug_code(
        b"%a %s %g %t %d%d%d%d%d%d%d%d%d\n", [0x10, 0xFFFFFFFFFFFFFFFF, 0x40000FF8, INPUT_ADDRESS + 0x7FFF])
    assert_body = bytes(20) + struct.pack("<I", 176) + bytes(16) + \
        b"Library/BasePeCoffGetEntryPointLib/PeCoffGetEntryPoint\0Pe32Data != ((void *) 0)\0"
    yield "assert.bin", struct.pack("<II", ASSERT_TYPE, ASSERT_VALUE) + record(ASSERT_DATA_GUID, assert_body)
    yield "progress-no-data.bin", struct.pack("<II", EFI_PROGRESS_CODE, 0x03051001)
    yield "error-other-data.bin", struct.pack("<II", 0x80000002, 0x03058002) + record(SOME_GUID, b"\1\2\3\4")
    yield "debug-size-past-end.bin", struct.pack("<II", EFI_DEBUG_CODE, 0) + record(DEBUG_GUID, bytes(8), 0xFFFF)
    yield "debug-short-data.bin", struct.pack("<II", EFI_DEBUG_CODE, 0) + b"\x14\x00\x10"


# Where fuzz_lock_box's handler finds memory (Fuzz/LockBoxHandlerFuzzer.cpp).
LOCK_BOX_ARENA = 0x50000000
LOCK_BOX_HANDLER_GUID = guid(0x2A3CFEBD, 0x27E8, 0x4D0A, [0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0])
BOOT_SCRIPT_DATA_GUID = guid(0xAEA6B965, 0xDCF5, 0x4311, [0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2])
BOOT_SCRIPT_HEADER_GUID = guid(0x1810AB4A, 0x2314, 0x4DF6, [0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91])


def lock_box(command, box, *fields):
    """One record: size, then head, parameter head (ReturnStatus all ones), GUID, fields."""
    parameters = 32 + 8 * len(fields)
    message = LOCK_BOX_HANDLER_GUID + struct.pack("<QIIQ", parameters, command, parameters, 0xFFFFFFFFFFFFFFFF) + \
        box + struct.pack("<%dQ" % len(fields), *fields)
    return struct.pack("<H", len(message)) + message


def lock_box_seeds():
    table = LOCK_BOX_ARENA + 0x1000
    save = lock_box(1, BOOT_SCRIPT_DATA_GUID, table, 4096)
    in_place = lock_box(4, BOOT_SCRIPT_DATA_GUID, 1)
    yield "boot-script-hand-off.bin", save + in_place + \
        lock_box(1, BOOT_SCRIPT_HEADER_GUID, LOCK_BOX_ARENA + 0x10, 8) + lock_box(4, BOOT_SCRIPT_HEADER_GUID, 1)
    yield "update-and-restore.bin", save + lock_box(2, BOOT_SCRIPT_DATA_GUID, 4088, LOCK_BOX_ARENA + 0x20, 8) + \
        lock_box(3, BOOT_SCRIPT_DATA_GUID, LOCK_BOX_ARENA + 0x8000, 4096) + \
        lock_box(3, BOOT_SCRIPT_DATA_GUID, LOCK_BOX_ARENA + 0x8000, 16)
    yield "restore-in-place.bin", save + in_place + lock_box(3, BOOT_SCRIPT_DATA_GUID, 0, 0)
    yield "refusals.bin", save + save + lock_box(2, BOOT_SCRIPT_DATA_GUID, 4089, LOCK_BOX_ARENA, 8) + \
        lock_box(3, BOOT_SCRIPT_DATA_GUID, 0, 0) + lock_box(4, BOOT_SCRIPT_DATA_GUID, 2) + \
        lock_box(1, BOOT_SCRIPT_HEADER_GUID, 0xFFFFFFFFFFFFFFF8, 16) + lock_box(5, BOOT_SCRIPT_DATA_GUID)
    yield "short-frames.bin", struct.pack("<H", 23) + bytes(23) + save[:2 + 40] + \
        struct.pack("<H", 30) + LOCK_BOX_HANDLER_GUID + struct.pack("<Q", 6) + bytes(6)


# ---- boot_script -------------------------------------------------------------

def bs_header(table_length=0):
    return struct.pack("<HBHI", 0xAA, 13, 1, table_length) + bytes(4)


def bs_mem_write(width, address, values):
    return struct.pack("<HBIIQ", 0x0002, 19 + len(values), width, len(values) >> (width & 3), address) + values


BS_TERMINATOR = struct.pack("<HB", 0xFF, 3)


def boot_script_seeds():
    pirq = 0xFDC43100
    yield "one-write.bin", bs_header(36) + bs_mem_write(2, pirq, struct.pack("<I", 0x0B)) + BS_TERMINATOR
    every_width = b"".join(bs_mem_write(w, pirq + 0x10 * w, bytes(range(1, 1 + 2 * (1 << (w & 3)))))
                           for w in range(12))
    yield "every-width.bin", bs_header() + every_width + BS_TERMINATOR
    # Whole pages, as the lock box holds them: garbage behind the terminator.
    yield "page-tail.bin", bs_header(23) + bs_mem_write(0, pirq, b"\x8B") + BS_TERMINATOR + b"\xDE\xAD" * 40
    yield "no-terminator.bin", bs_header() + bs_mem_write(1, 0x800F8044, b"\x80\x00")
    yield "bad-length.bin", bs_header() + struct.pack("<HBIIQ", 0x0002, 23, 2, 2, pirq) + bytes(4) + BS_TERMINATOR


def mmcfg_map(length, seg_max, valid, bases):
    entries = b"".join(struct.pack("<QHBBI", base, n, 0, 0xFF, 0) for n, base in enumerate(bases))
    return b"MCFG" + struct.pack("<IBBHI", length, 1, seg_max, valid, 0) + entries


def segment_map_seeds():
    seg = lambda n: struct.pack("<H", n)
    yield "empty-setting.bin", seg(0) + bytes(272)
    filled = mmcfg_map(144, 8, 0x00FF, [0x80000000] + [0] * 7)
    yield "filled-segment-0.bin", seg(0) + filled
    yield "refused-segment-8.bin", seg(8) + filled
    # The header allows 8 segments; the map and the setting hold fewer.
    yield "short-length.bin", seg(6) + mmcfg_map(112, 8, 0x00EB, [0x10000000 * (n + 1) for n in range(8)])
    yield "short-setting.bin", seg(2) + mmcfg_map(144, 8, 0x00FF, [0xC0000000, 0xC1000000])
    yield "small-empty-setting.bin", seg(5) + bytes(100)
    yield "full-map.bin", seg(15) + mmcfg_map(272, 16, 0xFFFF, [0x100000000 * (n + 1) for n in range(16)])


def block_access_seeds():
    def record(kind, width, word=31 << 15, seg=0, count=0):
        return struct.pack("<IHHII", word, seg, count, kind | (width << 8), 0)
    top8 = 0xFFFFFFFFFFFFFFF8
    yield "fifo-byte-three.bin", record(1, 4, count=3) + struct.pack("<QB", 0x1000, 0)
    yield "fill-word-four.bin", record(1, 9, count=4) + struct.pack("<QB", 0x1000, 0)
    yield "top-qword-two.bin", record(1, 3, count=2) + struct.pack("<QB", top8, 0)
    yield "odd-buffer-word.bin", record(1, 1, count=2) + struct.pack("<QB", 0x1000, 1)
    yield "refused-code-12.bin", record(1, 12, count=1) + struct.pack("<QB", 0x1000, 0)
    yield "no-buffer.bin", record(1, 2, count=0) + struct.pack("<QB", 0x1000, 0xFF)
    yield "single-dword.bin", record(0, 2) + struct.pack("<QB", 0x1000, 0)


# ---- hob_list, debug_level, debug_print ------------------------------------------

LEVEL_GUID = guid(0x091AAE73, 0x6D75, 0x479E, [0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6])
NO_HOB = 0xFFFF


def hob(hob_type, length, body=b""):
    return (struct.pack("<HHI", hob_type, length, 0) + body).ljust(max(length, 8), b"\0")


def phit():
    return hob(1, 56, struct.pack("<II", 9, 0))


END = hob(0xFFFF, 8)


def hob_list_seeds():
    # The harness puts the hand-off table in front and an end-of-list HOB
    # behind; a seed's own end-of-list HOB ends the list earlier.
    match = hob(4, 32, LEVEL_GUID + struct.pack("<I", 0x40))
    other = hob(4, 32, SOME_GUID)

    def overlong(length):  # a 24-byte GUID HOB whose HobLength runs on
        return struct.pack("<HHI", 4, length, 0) + SOME_GUID
    yield "match-after-phit.bin", LEVEL_GUID + other + match + END
    yield "two-matches.bin", LEVEL_GUID + match + other + match + END
    yield "zero-length.bin", LEVEL_GUID + hob(4, 0) + match + END
    yield "misaligned-length.bin", LEVEL_GUID + hob(4, 36, SOME_GUID) + match + END
    yield "short-guid-hob-last.bin", LEVEL_GUID + hob(4, 8) + END
    yield "no-end.bin", LEVEL_GUID + other
    yield "past-end-before-match.bin", LEVEL_GUID + overlong(0x1000) + match
    yield "past-end-last.bin", LEVEL_GUID + match + overlong(0xFFF8)
    yield "name-past-end.bin", LEVEL_GUID + other + struct.pack("<HHI", 4, 32, 0) + LEVEL_GUID


def debug_level_seeds():
    def head(flags, lead, level_length, level):
        return struct.pack("<BHHII", flags, lead, level_length, level, 0)
    preset = bytes([2]) + bytes(21)
    custom = bytes([0, 0, 0, 0, 1, 1]) + bytes(15) + bytes([1])
    yield "variable-preset.bin", head(2, NO_HOB, NO_HOB, 0) + preset
    yield "variable-custom.bin", head(2, NO_HOB, NO_HOB, 0) + custom
    yield "variable-short.bin", head(2, NO_HOB, NO_HOB, 0) + bytes([1])
    yield "variable-too-long.bin", head(2, NO_HOB, NO_HOB, 0) + bytes(30)
    yield "hob-level.bin", head(1, NO_HOB, 32, 0x40)
    yield "hob-wrong-length.bin", head(1, NO_HOB, 40, 0x40)
    yield "hob-behind-zero-length.bin", head(1, 0, 32, 0x40)
    yield "hob-behind-sound-hob.bin", head(3, 32, 32, 0x80000000) + preset


def debug_print_seeds():
    def message(level, text):
        return struct.pack("<IQ", level, 0x0123456789ABCDEF) + text
    yield "conversions.bin", message(0x40, b"%d %u %x %X %ld %Lx %p %s %a %g %c %r\n")
    yield "flags-and-stars.bin", message(0x80000000, b"%-08.3d %+5u % x %*d %.*a %*.*s %%\n")
    yield "twelve-slots.bin", message(0x40, b"%d" * 12)
    yield "thirteen-slots.bin", message(0x40, b"%d" * 12 + b"%*d")
    yield "no-slot-conversions.bin", message(0x40, b"%5.2f %q %% %")
    yield "longest-format.bin", message(0x40, b"%d" + b"x" * 101)
    yield "too-long-format.bin", message(0x40, b"%d" + b"x" * 102)
    yield "level-not-enabled.bin", message(0x100, b"%d\n")
    yield "ends-in-conversion.bin", message(0x40, b"%d %l")


# fuzz_smm_boot_script's steps and its address and length selectors.
(DXE_RECORD, SMM_RECORD, DXE_LOCK, SMM_LOCK, SMM_EXIT_BOOT, SMM_LEGACY_BOOT, SLEEP_RESUME, SMM_IMAGE,
 FORGE_RECORD, FORGE_TABLE, FORGE_SETTING, FORGE_ANSWER) = range(12)
(TABLE_ADDRESS, USED_LENGTH, PAGE_COUNT, INSIDE_SMM, RUNTIME_REACHED, BOOT_TIME_LENGTH, LOCKED,
 RESTORED_ON_RESUME) = range(8)
AT_NONE, AT_SMRAM, AT_SMRAM_END, AT_ORDINARY, AT_TABLE = range(5)
INSTEAD, AFTER, REPLACE = range(3)
ST_SUCCESS, ST_NOT_FOUND, ST_TOO_SMALL, ST_DENIED, ST_INVALID, ST_PROTECTED, ST_STARTED, ST_DEVICE = range(8)


def step(op, a=0, b=0, c=0):
    return struct.pack("<BBBH", op, a, b, c)


def forge(field, c, b=0):
    return step(FORGE_RECORD, field, b, c)


def answer(nth, kind, status=0, c=0):
    return step(FORGE_ANSWER, nth, kind << 4 | status, c)


def smm_boot_script_seeds():
    # Everything up to the DXE lock: an entry from DXE, an SMM image beside it.
    boot = step(DXE_RECORD, 0x0B) + step(DXE_RECORD, 0x0A, 1) + step(SMM_IMAGE)
    locked = boot + step(DXE_LOCK)
    yield "life-cycle.bin", (locked + step(SMM_LOCK) + step(SMM_RECORD, 5, 2) + step(SMM_EXIT_BOOT) +
                             step(SLEEP_RESUME) + step(SMM_RECORD, 6, 3) + step(SLEEP_RESUME))
    yield "legacy-boot-two-images.bin", (locked + step(SMM_IMAGE) + step(SMM_LOCK) + step(SMM_LEGACY_BOOT) +
                                         step(SMM_EXIT_BOOT) + step(SLEEP_RESUME) + step(SMM_RECORD, 7))
    # The record forged between the two locks, as the life cycle tests forge
    # it: the SMM copy comes from the lock boxes all the same.
    yield "table-moved-into-smram.bin", (locked + forge(TABLE_ADDRESS, 0, AT_SMRAM) + step(SMM_LOCK) +
                                         step(SMM_RECORD, 1))
    yield "table-moved-into-smram-unlocked.bin", (locked + forge(TABLE_ADDRESS, 0x40, AT_SMRAM_END) +
                                                  forge(USED_LENGTH, 13) + forge(LOCKED, 0) + step(SMM_LOCK) +
                                                  step(SMM_RECORD, 1))
    yield "used-length-and-pages-forged.bin", (locked + forge(USED_LENGTH, 7, 3) + forge(PAGE_COUNT, 0x100) +
                                               step(SMM_LOCK) + step(SMM_RECORD, 2))
    yield "later-phase-flags.bin", (locked + forge(RUNTIME_REACHED, 1) + forge(RESTORED_ON_RESUME, 1) +
                                    forge(BOOT_TIME_LENGTH, 3) + step(SMM_LOCK) + step(SMM_EXIT_BOOT) +
                                    step(SLEEP_RESUME) + step(SMM_RECORD, 3))
    yield "table-bytes-forged.bin", (locked + step(FORGE_TABLE, 0xFF, 0xFF, 5) + step(FORGE_TABLE, 0x55, 0, 20) +
                                     step(SMM_LOCK) + step(SMM_RECORD, 4) + step(SMM_EXIT_BOOT) + step(SLEEP_RESUME))
    # The lock box service's answers at the SMM lock (its messages: restore
    # header, restore data with no room, restore data).
    yield "smm-lock-unanswered.bin", locked + answer(0, INSTEAD, ST_DEVICE) + step(SMM_LOCK) + step(SMM_RECORD, 1)
    yield "address-in-4-bytes.bin", locked + answer(0, AFTER, ST_SUCCESS, 4 << 2) + step(SMM_LOCK) + step(SMM_RECORD)
    yield "data-restore-denied.bin", locked + answer(2, INSTEAD, ST_DENIED) + step(SMM_LOCK) + step(SMM_RECORD)
    yield "data-in-part-of-a-page.bin", (locked + answer(1, AFTER, ST_TOO_SMALL, 5000 << 2) + step(SMM_LOCK) +
                                         step(SMM_RECORD))
    yield "header-names-smram.bin", (locked + answer(0, REPLACE, 0, AT_SMRAM | 0x100 << 3) + step(SMM_LOCK) +
                                     step(SMM_RECORD))
    yield "data-length-forged.bin", locked + answer(0, REPLACE, 0, 0x3F) + step(SMM_LOCK) + step(SMM_RECORD)
    # The demos of the two faults, with the table in ordinary memory instead
    # of SMRAM: one selector away from each.
    yield "fallback-close-ordinary.bin", (boot + answer(2, INSTEAD, ST_DENIED) + step(DXE_LOCK) + forge(LOCKED, 0) +
                                          forge(TABLE_ADDRESS, 0x1000, AT_ORDINARY) + forge(USED_LENGTH, 0x100) +
                                          step(SMM_LOCK))
    yield "smm-record-before-lock-ordinary.bin", (locked + forge(INSIDE_SMM, 1) +
                                                  forge(TABLE_ADDRESS, 0x2000, AT_ORDINARY) + step(SMM_RECORD, 5))
    yield "no-dxe-lock.bin", boot + step(SMM_LOCK) + step(SMM_RECORD, 1) + step(SMM_EXIT_BOOT) + step(SLEEP_RESUME)
    yield "setting-forged.bin", (boot + step(FORGE_SETTING, 0, AT_ORDINARY, 0x800) + step(SMM_IMAGE) +
                                 step(DXE_LOCK) + step(SMM_LOCK) + step(SMM_RECORD))


# The two ways ordinary memory once steered SMM's writes into SMRAM (the
# fallback close, and recording from SMM before its own lock), kept as
# regressions: SMM refuses both now.
def smm_regressions():
    boot = step(DXE_RECORD, 0x0B) + step(SMM_IMAGE)
    yield "fallback-close-writes-smram.bin", (boot + answer(2, INSTEAD, ST_DENIED) + step(DXE_LOCK) +
                                              forge(LOCKED, 0) + forge(TABLE_ADDRESS, 0x1000, AT_SMRAM) +
                                              forge(USED_LENGTH, 0x100) + step(SMM_LOCK))
    yield "smm-record-before-lock-writes-smram.bin", (boot + step(DXE_LOCK) + forge(INSIDE_SMM, 1) +
                                                      forge(TABLE_ADDRESS, 0x2000, AT_SMRAM_END) +
                                                      step(SMM_RECORD, 5))


def main():
    write("pe_loader", "minimal-driver.bin", minimal_driver())
    write("pe_loader", "signed-driver.bin", signed_driver())
    for target, seeds in [("pe_loader", broken_drivers), ("pdb_path", pdb_seeds), ("status_code", status_seeds),
                          ("lock_box", lock_box_seeds), ("boot_script", boot_script_seeds),
                          ("segment_map", segment_map_seeds), ("block_access", block_access_seeds),
                          ("hob_list", hob_list_seeds), ("debug_level", debug_level_seeds),
                          ("debug_print", debug_print_seeds), ("smm_boot_script", smm_boot_script_seeds),
                          ("../regressions/smm_boot_script", smm_regressions)]:
        for name, data in seeds():
            write(target, name, data)

if __name__ == "__main__":
    main()
