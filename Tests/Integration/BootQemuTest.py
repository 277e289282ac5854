#!/usr/bin/env python3
"""The real image and the probe on U-Boot's UEFI in QEMU, through scripts/boot-qemu.

  BootQemuTest.py CASE BOOT_QEMU BUILD_DIR

CASE "boot" starts LegacyInterrupt.efi and then PirqProbe.efi and checks the
transcript: the driver starts and returns success, its protocol sits on a
handle of its own, the router answers for 8 PIRQs at 0/31/0 and refuses the
ninth, and the debug mask protocol is on an image handle. CASE "refused"
hands U-Boot a file that is not a PE image and checks the one-line reason.
Exits 77 (skipped) when QEMU or U-Boot's ROM is not installed.
"""

import os
import re
import subprocess
import sys

SKIPPED = 77
# scripts/boot-qemu's status when qemu-system-x86_64 or the U-Boot ROM is missing.
BOOT_QEMU_MISSING = 5
# Generous: under TCG on a loaded 2-core machine every step is far slower
# than here, and the script's own limit must end a stuck step first.
STEP_TIMEOUT_SECONDS = "60"

failures = []


def Check(condition, what):
    print(("ok:   " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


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
    masks = Lines(probe, r"^PirqProbe: debug mask protocol: handle 0x[0-9A-F]{16}, (.*)$")
    Check(masks == ["an image handle"], "the debug mask protocol is on one image handle: %s" % masks)
    # No DebugMessageConfig variable and no HOB list under U-Boot: the
    # build's default level stays.
    Check("\nPirqProbe: GetDebugMask: Success, 0x8800004F\n" in probe, "the debug level is the build default")
    # No ACPI PM timer where the image looks for it on this machine: the
    # bounded wait ends and nothing is published.
    Check("\nPirqProbe: TSC frequency table: none\n" in probe, "no TSC frequency table")
    Check(re.search(r"^PirqProbe: exit: Success\nbootefi-status 0$", probe, re.M) is not None,
          "the probe returns success")


def RefusedCase(boot_qemu, build_dir):
    work = os.path.join(build_dir, "Tests", "Integration")
    image = os.path.join(work, "NotAnImage.efi")
    with open(image, "w") as out:
        out.write("this is not a PE image\n")
    result = RunBootQemu(boot_qemu,
                         ["--image", image, "--no-probe", "--transcript",
                          os.path.join(work, "boot-qemu-refused.log")])
    Check(result.returncode == 1, "boot-qemu exits 1 (got %d)" % result.returncode)
    Check(result.stderr == "boot-qemu: U-Boot could not start NotAnImage.efi: Loading image failed\n",
          "one line naming the image and U-Boot's reason: %r" % result.stderr)
    Check("\nNot a PE-COFF file\n" in result.stdout, "U-Boot's own message is in the transcript")


def Main():
    case, boot_qemu, build_dir = sys.argv[1:4]
    {"boot": BootCase, "refused": RefusedCase}[case](boot_qemu, build_dir)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(Main())
