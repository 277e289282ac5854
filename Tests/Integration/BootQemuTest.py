#!/usr/bin/env python3
"""The real image and the probe on U-Boot's UEFI in QEMU, through scripts/boot-qemu.

  BootQemuTest.py CASE BOOT_QEMU BUILD_DIR [EFI_RUN]

CASE "boot" starts LegacyInterrupt.efi and then PirqProbe.efi and checks the
transcript: the driver starts and returns success, its protocol sits on a
handle of its own, the router answers for 8 PIRQs at 0/31/0 and refuses the
ninth, and the debug mask protocol is on the driver's image handle (not the
probe's: the ImageSize of that handle's loaded image is the driver's, read
from its PE header). CASE "refused" gives a table of command lines and
files that boot-qemu refuses before QEMU starts (a time-out that is no
finite number of seconds, a directory as the transcript, files that are no
PE32+ x64 EFI image, paths that name no file, --probe with --no-probe, the
life cycle's images without --life-cycle, an unknown option) and checks
each one's status and single line; it needs no QEMU.
CASE "lifeCycle" runs the driver's whole life under U-Boot (boot-qemu
--life-cycle) and the same session in EFI_RUN, and compares them line for
line: the boot script table, the lock boxes and their bytes, the messages
the lock box service was sent, the PIRQ write, the segment map setting after
it, the phase step, the order in which a waiting peer's three notifications of
the ready-to-lock ran, and the status code records. What the two machines
differ in is listed in MACHINE_DIFFERENCES, each with its reason; every
other difference fails the test.
Exits 77 (skipped) when QEMU or U-Boot's ROM is not installed.
"""

import difflib
import os
import re
import shutil
import struct
import subprocess
import sys

from cli_checks import Check, RunWithWatchdog, Verdict

SKIPPED = 77
# scripts/boot-qemu's status when qemu-system-x86_64 or the U-Boot ROM is missing.
BOOT_QEMU_MISSING = 5
# Generous: under TCG on a loaded 2-core machine every step is far slower
# than here, and the script's own limit must end a stuck step first.
STEP_TIMEOUT_SECONDS = "60"
# A refusal takes well under a second; the watchdog only ends a regression.
REFUSAL_WATCHDOG_SECONDS = 120



def RunBootQemu(boot_qemu, args):
    result = subprocess.run([sys.executable, boot_qemu, "--timeout", STEP_TIMEOUT_SECONDS] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode == BOOT_QEMU_MISSING:
        print(result.stderr.strip())
        sys.exit(SKIPPED)
    return result


def Section(transcript, name):
    """What U-Boot printed from loading NAME to the prompt after its bootefi."""
    start = transcript.find("=> load virtio 0:1 ${kernel_addr_r} %s;" % name)
    if start < 0:
        return ""
    end = transcript.find("\n=> ", transcript.find("bootefi-status", start))
    return transcript[start:end if end >= 0 else len(transcript)]


def Lines(section, pattern):
    return re.findall(pattern, section, re.M)


def ImageExtent(path):
    """SizeOfImage, SectionAlignment and the end of the last section (its
    VirtualAddress plus VirtualSize) of a PE32+ image."""
    with open(path, "rb") as image:
        data = image.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    alignment = struct.unpack_from("<I", data, pe + 24 + 32)[0]
    size_of_image = struct.unpack_from("<I", data, pe + 24 + 56)[0]
    table = pe + 24 + optional_size
    end = max(sum(struct.unpack_from("<II", data, table + 40 * i + 8)) for i in range(sections))
    return {"SizeOfImage": size_of_image, "SectionAlignment": alignment, "end of sections": end}


def IsImageSize(size, extent):
    """Whether a loaded image's ImageSize is this image's: SizeOfImage, as
    the PE header gives it, or the end of the last section, which this U-Boot
    build reports and SizeOfImage rounds up to the section alignment."""
    return size in (extent["SizeOfImage"], extent["end of sections"])


def BootCase(boot_qemu, build_dir):
    log = os.path.join(build_dir, "Tests", "Integration", "boot-qemu-boot.log")
    result = RunBootQemu(boot_qemu, [
        "--image", os.path.join(build_dir, "LegacyInterrupt.efi"), "--probe", os.path.join(build_dir, "PirqProbe.efi"),
        "--transcript", log
    ])
    Check(result.returncode == 0, "boot-qemu exits 0 (got %d: %s)" % (result.returncode, result.stderr.strip()))
    with open(log, encoding="utf-8") as kept:
        transcript = kept.read()
    Check(transcript == result.stdout, "the kept transcript is what boot-qemu showed")

    driver = Section(transcript, "LegacyInterrupt.efi")
    Check(re.search(r"^load-status 0$", driver, re.M) is not None, "U-Boot loads LegacyInterrupt.efi from the disk")
    Check(re.search(r"^Booting /MemoryMapped\(0x0,0x1000000,0x[0-9a-f]+\)\nbootefi-status 0$", driver, re.M)
          is not None, "bootefi starts the driver and the command succeeds")
    Check("## Application failed" not in driver, "bootefi reports no error for the driver")
    Check("boot-qemu: LegacyInterrupt.efi started and returned success\n" in transcript, "the driver returned success")

    probe = Section(transcript, "PirqProbe.efi")
    routers = Lines(probe, r"^PirqProbe: legacy interrupt protocol: handle 0x[0-9A-F]{16}, (.*)$")
    Check(routers == ["not an image handle"], "the protocol sits on one handle of its own, not an image's: %s" % routers)
    Check("\nPirqProbe: GetLocation: Success, router at bus 0 device 31 function 0\n" in probe, "the router at 0/31/0")
    Check("\nPirqProbe: GetNumberPirqs: Success, 8 PIRQs\n" in probe, "8 PIRQs")
    reads = Lines(probe, r"^PirqProbe: ReadPirq\((\d)\) PIRQ([A-H]): Success, 0x[0-9A-F]{2}, ")
    Check(reads == [(str(n), "ABCDEFGH"[n]) for n in range(8)], "PIRQA..H each read with Success: %s" % reads)
    Check("\nPirqProbe: ReadPirq(8): Invalid Parameter\n" in probe, "PIRQ 8 is refused")
    # The debug mask protocol on the driver's image handle: an image handle
    # that is not the probe's own, whose image is the driver's size.
    own = Lines(probe, r"^PirqProbe: this application: handle (0x[0-9A-F]{16}), image at 0x[0-9A-F]{16}, "
                r"(\d+) bytes$")
    Check(len(own) == 1, "the probe names its own image handle: %s" % own)
    masks = Lines(probe, r"^PirqProbe: debug mask protocol: handle (0x[0-9A-F]{16}), ([^:]*)(?:: image at "
                  r"0x[0-9A-F]{16}, (\d+) bytes)?$")
    Check([kind for _, kind, _ in masks] == ["an image handle"],
          "the debug mask protocol is on one image handle: %s" % masks)
    if len(own) == 1 and len(masks) == 1:
        driver_image = ImageExtent(os.path.join(build_dir, "LegacyInterrupt.efi"))
        probe_image = ImageExtent(os.path.join(build_dir, "PirqProbe.efi"))
        Check(IsImageSize(int(own[0][1]), probe_image), "the probe's ImageSize %s fits its header %s" %
              (own[0][1], probe_image))
        Check(masks[0][0] != own[0][0], "the debug mask protocol is not on the probe's own handle")
        Check(masks[0][2] != "" and IsImageSize(int(masks[0][2]), driver_image),
              "the debug mask's image is the driver's: ImageSize %s, header %s" % (masks[0][2], driver_image))
    # No DebugMessageConfig variable and no HOB list under U-Boot: the
    # build's default level stays.
    Check("\nPirqProbe: GetDebugMask: Success, 0x8800004F\n" in probe, "the debug level is the build default")
    # No ACPI PM timer where the image looks for it on this machine: the
    # bounded wait ends and nothing is published.
    Check("\nPirqProbe: TSC frequency table: none\n" in probe, "no TSC frequency table")
    Check(re.search(r"^PirqProbe: exit: Success\nbootefi-status 0$", probe, re.M) is not None,
          "the probe returns success")


def RunRefused(boot_qemu, args):
    """boot-qemu on a command line it must refuse before QEMU starts, under
    a watchdog that only makes a regression (a boot that waits for ever)
    fail fast: it and whatever it started are stopped together."""
    return RunWithWatchdog([sys.executable, boot_qemu] + args, REFUSAL_WATCHDOG_SECONDS)


def RefusedCase(boot_qemu, build_dir):
    """Command lines and files boot-qemu refuses before QEMU starts: one line
    "boot-qemu: ..." on stderr, the documented status (2 a bad command line
    or an image path that names no file; 1 a file that is no PE32+ x64 EFI
    image), nothing booted. Runs without QEMU or U-Boot's ROM."""
    work = os.path.join(build_dir, "Tests", "Integration", "boot-qemu-refused")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    image = os.path.join(build_dir, "LegacyInterrupt.efi")
    probe = os.path.join(build_dir, "PirqProbe.efi")
    with open(image, "rb") as good:
        driver = good.read()
    pe = struct.unpack_from("<I", driver, 0x3C)[0]

    def Fixture(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def Patched(offset, data):
        return driver[:offset] + data + driver[offset + len(data):]

    empty = Fixture("empty.efi", b"")
    text = Fixture("NotAnImage.efi", b"this is not a PE image\n")
    i386 = Fixture("i386.efi", Patched(pe + 4, b"\x4c\x01"))
    console = Fixture("console.efi", Patched(pe + 24 + 68, b"\x03\x00"))
    # The headers whole, the sections' data cut off: the first section's
    # raw data, as the table gives it, starts inside the 1024 bytes kept.
    truncated = Fixture("Truncated.efi", driver[:1024])
    table = pe + 24 + struct.unpack_from("<H", driver, pe + 20)[0]
    first_name = driver[table:table + 8].rstrip(b"\0").decode()
    first_size, first_offset = struct.unpack_from("<II", driver, table + 16)
    huge = Fixture("huge.efi", b"")
    os.truncate(huge, 16 * 1024 * 1024 + 1)  # sparse: a byte more than the disk's 16 MiB
    directory = os.path.join(work, "images")
    os.makedirs(directory)
    fifo = os.path.join(work, "image.fifo")
    os.mkfifo(fifo)  # no writer ever opens it
    missing = os.path.join(work, "missing.efi")
    alone = ["--image", image, "--no-probe"]
    not_pe = "boot-qemu: --image %s: not a PE32+ x64 EFI image: %s"
    timeout = "boot-qemu: argument --timeout: takes seconds above 0 and at most 3600: %s (try --help)"
    cases = [
        # (what, arguments, status, the line on stderr)
        ("a timeout that is not a number", ["--timeout", "nan"] + alone, 2, timeout % "nan"),
        ("a timeout beyond a float", ["--timeout", "1e400"] + alone, 2, timeout % "1e400"),
        ("an infinite timeout", ["--timeout", "inf"] + alone, 2, timeout % "inf"),
        ("a timeout over an hour", ["--timeout", "3601"] + alone, 2, timeout % "3601"),
        ("a timeout of 0", ["--timeout", "0"] + alone, 2, timeout % "0"),
        ("a directory as the transcript", ["--transcript", directory] + alone, 2,
         "boot-qemu: --transcript %s is a directory, not a file to write the transcript to (try --help)" % directory),
        ("a transcript under a file", ["--transcript", image + "/boot.log"] + alone, 2,
         "boot-qemu: --transcript %s/boot.log: %s is not a directory (try --help)" % (image, image)),
        ("an unknown option", ["--no-such-option"] + alone, 2,
         "boot-qemu: unrecognized arguments: --no-such-option (try --help)"),
        ("an unknown option beside --help", ["--help", "--no-such-option"], 2,
         "boot-qemu: unrecognized arguments: --no-such-option (try --help)"),
        ("an option without its value", ["--no-probe", "--image"], 2,
         "boot-qemu: argument --image: expected one argument (try --help)"),
        ("a probe and --no-probe", ["--no-probe", "--probe", probe, "--image", image], 2,
         "boot-qemu: --no-probe starts the driver alone: it takes no --probe (try --help)"),
        ("an empty file", ["--image", empty, "--no-probe"], 1, not_pe % (empty, "the file is empty")),
        ("a text file", ["--image", text, "--no-probe"], 1, not_pe % (text, "no MZ signature at its start")),
        ("an i386 image", ["--image", i386, "--no-probe"], 1, not_pe % (i386, "machine 0x14C, not x64 (0x8664)")),
        ("a console subsystem", ["--image", console, "--no-probe"], 1,
         not_pe % (console, "subsystem 3, not an EFI application or driver (10, 11 or 12)")),
        ("sections cut off", ["--image", truncated, "--no-probe"], 1, not_pe %
         (truncated, "section %s's data (0x%X bytes at 0x%X) runs past the end of the file (0x400 bytes)" %
          (first_name, first_size, first_offset))),
        ("more than the disk holds", ["--image", huge, "--no-probe"], 2,
         "boot-qemu: --image %s: 16777217 bytes, more than the 16 MiB disk it goes on holds" % huge),
        ("a directory as the image", ["--image", directory, "--no-probe"], 2,
         "boot-qemu: --image %s: not a regular file (a directory)" % directory),
        ("a directory with a trailing slash", ["--image", directory + "/", "--no-probe"], 2,
         "boot-qemu: --image %s/: not a regular file (a directory)" % directory),
        ("an image with a trailing slash", ["--image", image + "/", "--no-probe"], 2,
         "boot-qemu: --image %s/: not a directory" % image),
        ("a missing image", ["--image", missing, "--no-probe"], 2, "boot-qemu: --image %s: no such file" % missing),
        ("a FIFO as the image", ["--image", fifo, "--no-probe"], 2,
         "boot-qemu: --image %s: not a regular file (a FIFO)" % fifo),
        ("a FIFO as the probe", ["--image", image, "--probe", fifo], 2,
         "boot-qemu: --probe %s: not a regular file (a FIFO)" % fifo),
        ("a device as the image", ["--image", "/dev/zero", "--no-probe"], 2,
         "boot-qemu: --image /dev/zero: not a regular file (a character device)"),
    ]
    # The life cycle's images without --life-cycle: refused rather than
    # quietly left out.
    cases += [("--%s without --life-cycle" % role, alone + ["--" + role, image], 2,
               "boot-qemu: --%s names an image of the life cycle: it needs --life-cycle (try --help)" % role)
              for role in ("shim", "peer", "waiter", "phase")]
    for what, args, status, line in cases:
        got, out, err = RunRefused(boot_qemu, args)
        Check(got == status and err == line + "\n" and out == "",
              "%s: status %d and one line, nothing booted (got %d, %r, stdout %r)" % (what, status, got, err[-400:],
                                                                                       out[:200]))
    got, out, err = RunRefused(boot_qemu, ["--help"])
    Check(got == 0 and out.startswith("usage: boot-qemu ") and "--timeout TIMEOUT" in out and err == "",
          "--help: the usage and status 0 (got %d, %r)" % (got, err[-400:]))
    Check("at most 3600" in " ".join(out.split()), "--help gives the timeout's bound: %r" % out[-2000:])


# The life cycle's session, as efi-run runs it: the peer first (it creates
# the control record and the lock notification), the driver joining it; the
# machine's LPC function (ICH9's, 0x2918); the level the shim's HOB hands
# over; the lock; one write of PIRQD.
LIFE_CYCLE_EFI_RUN = ["--lpc-id", "0x2918", "--debug-level-hob", "0x80000046", "--ready-to-lock", "--write-pirq",
                      "3=0x0B", "--lock-box-log"]
ADDRESS = r"0x[0-9A-F]+"
TABLE_LOCK_BOX = "AEA6B965-DCF5-4311-B4B8-0F12464494D2"
HEADER_LOCK_BOX = "1810AB4A-2314-4DF6-81EB-67C6EC058591"


def MaskAddresses(section, line):
    """Where each firmware put the record, the table and the data it saved."""
    if section == "boot-script":
        line = re.sub(r"^(control record at )%s(: table at )%s" % (ADDRESS, ADDRESS), r"\1<address>\2<address>", line)
        return re.sub(r"(saved from )%s$" % ADDRESS, r"\1<address>", line)
    if section == "lock-box":
        line = re.sub(r"(, buffer )%s" % ADDRESS, r"\1<address>", line)
        # The header lock box holds the table's address.
        return re.sub(r"^(%s bytes 0x0000:)( [0-9A-F]{2}){8}$" % HEADER_LOCK_BOX, r"\1 <address>", line)
    return line


def MaskFreshPageBytes(section, line):
    """The table's pages as the allocator handed them over: the header
    entry's four reserved bytes (9..12) and everything past the terminator
    (85 bytes in this session) are left as they were."""
    match = re.match(r"^(%s bytes 0x)([0-9A-F]{4}): (.*)$" % TABLE_LOCK_BOX, line) if section == "lock-box" else None
    if not match:
        return line
    start = int(match.group(2), 16)
    shown = ["..." if 9 <= start + i <= 12 or start + i >= 85 else byte for i, byte in enumerate(match.group(3).split())]
    return "%s%s: %s" % (match.group(1), match.group(2), " ".join(shown))


def DropTscCalibration(section, line):
    """q35 has no PMC at 0:31.2 and its ACPI timer is not where the image
    looks for it: the calibration reports a timer that does not count. The
    emulated board has a counting timer, and publishes the frequency."""
    if section == "console" and line.startswith("TSC calibration: the ACPI PM timer does not count"):
        return None
    return line


# (name, why, what it does to a line of a section: the line as compared, or
# None to leave it out), applied to both transcripts.
MACHINE_DIFFERENCES = [
    ("memory map", "each firmware allocates the control record, the table and the message buffers where its own "
     "memory map has room", MaskAddresses),
    ("fresh page contents", "the table's pages hold whatever their last owner left in the bytes the recorder never "
     "writes", MaskFreshPageBytes),
    ("no counting ACPI PM timer", "q35 lacks the PCH's PMC (0:31.2): the TSC calibration finds no counting timer "
     "and reports it; the emulated board's timer counts", DropTscCalibration),
]


def LifeCycleSections(text, prefixes):
    """The compared lines of a transcript, by section. PREFIXES: where this
    platform prints the PIRQ write, the segment map and an image's console
    lines."""
    sections = {"phase": Lines(text, r"^phase: (.*)$"),
                "notify-order": Lines(text, r"^%snotify-order: (.*)$" % re.escape(prefixes["console"])),
                "boot-script": Lines(text, r"^boot-script: (.*)$"),
                "lock-box": Lines(text, r"^lock-box: (.*)$"),
                "write": Lines(text, r"^%sWritePirq\(3, 0x0B\): (.*)$" % re.escape(prefixes["write"])),
                "segment map": Lines(text, r"^%ssegment map: (.*)$" % re.escape(prefixes["segment map"]))}
    console = re.search(r"^---- console: \d+ status code records ----\n(.*?)^---- end ----$", text, re.M | re.S)
    sections["console"] = console.group(1).splitlines() if console else ["<no console block>"]
    for name, _, rule in MACHINE_DIFFERENCES:
        for section, lines in sections.items():
            sections[section] = [kept for kept in (rule(section, line) for line in lines) if kept is not None]
    return sections


def LifeCycleCase(boot_qemu, build_dir, efi_run):
    log = os.path.join(build_dir, "Tests", "Integration", "boot-qemu-life-cycle.log")
    result = RunBootQemu(boot_qemu, [
        "--life-cycle", "--image", os.path.join(build_dir, "LegacyInterrupt.efi"), "--probe",
        os.path.join(build_dir, "variants", "life-cycle", "PirqProbe.efi"), "--shim", os.path.join(build_dir, "BoardShim.efi"), "--peer",
        os.path.join(build_dir, "test-volume", "BootScriptPeer.efi"), "--waiter",
        os.path.join(build_dir, "test-volume", "NotifyOrder.efi"), "--phase",
        os.path.join(build_dir, "DxeSmmReadyToLock.efi"), "--transcript", log
    ])
    Check(result.returncode == 0, "boot-qemu --life-cycle exits 0 (got %d: %s)" % (result.returncode,
                                                                                  result.stderr.strip()))
    uboot = result.stdout
    Check("\nBoardShim: this machine has no SMM: " in uboot, "the shim says there is no SMM")
    base = re.search(r"^BoardShim: PCIEXBAR \(0:0\.0 offset 0x60\) 0x[0-9A-F]{16}: segment 0's configuration "
                     r"space at (0x[0-9A-F]+), buses 0\.\.255$", uboot, re.M)
    Check(base is not None, "the shim finds the configuration window in the host bridge's PCIEXBAR")
    if base is None:
        return
    session = subprocess.run([efi_run, "--mmcfg-base", base.group(1)] + LIFE_CYCLE_EFI_RUN +
                             [os.path.join(build_dir, "test-volume", "LifeCycle.fv")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    Check(session.returncode == 0, "efi-run runs the same session (exit %d: %s)" % (session.returncode,
                                                                                   session.stderr.strip()))
    with open(os.path.join(build_dir, "Tests", "Integration", "efi-run-life-cycle.log"), "w") as kept:
        kept.write(session.stdout)
    theirs = LifeCycleSections(uboot, {"write": "PirqProbe: ", "segment map": "PirqProbe: ", "console": ""})
    ours = LifeCycleSections(session.stdout, {"write": "consumer: ", "segment map": "efi-run: ", "console": "conout: "})
    for section in ours:
        Check(ours[section] != [], "efi-run prints the %s lines" % section)
        same = ours[section] == theirs[section]
        diff = "" if same else "\n" + "\n".join(
            difflib.unified_diff(ours[section], theirs[section], "efi-run", "U-Boot", lineterm=""))
        Check(same, "the %s lines are the same on both platforms%s" % (section, diff))
    # What the comparison stands on, written out.
    Check("Unsupported PCH SKU, LpcDeviceId: 0x2918!" in theirs["console"],
          "under U-Boot the driver reads ICH9's LPC Device ID through the real configuration space")
    Check(theirs["segment map"] == ["left as it was, segment 0 at %s" % base.group(1)],
          "the driver leaves the board's segment map as the shim filled it: %s" % theirs["segment map"])
    # One install signals the waiter's three events while the TPL is raised:
    # at the restore the TPL_NOTIFY one runs first, then the two at
    # TPL_CALLBACK in the order they were signalled (registered); none runs
    # at its registration, and each registration yields the new instance.
    Check(theirs["notify-order"] == [
        "ready-to-lock: 3 events registered for 60FF8964-E906-41D0-AFED-F241E974E08E: Success",
        "ready-to-lock: event 2 (TPL_NOTIFY) ran 1st, LocateProtocol: Success",
        "ready-to-lock: event 1 (TPL_CALLBACK) ran 2nd, LocateProtocol: Success",
        "ready-to-lock: event 3 (TPL_CALLBACK) ran 3rd, LocateProtocol: Success"
    ], "under U-Boot the notifications run by TPL, then in the order signalled: %s" % theirs["notify-order"])


def Main():
    case, boot_qemu, build_dir = sys.argv[1:4]
    if case == "lifeCycle":
        LifeCycleCase(boot_qemu, build_dir, sys.argv[4])
    else:
        {"boot": BootCase, "refused": RefusedCase}[case](boot_qemu, build_dir)
    return Verdict()


if __name__ == "__main__":
    sys.exit(Main())
