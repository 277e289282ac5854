#!/usr/bin/env python3
"""The real image and the probe on U-Boot's UEFI in QEMU, through scripts/boot-qemu.

  BootQemuTest.py CASE BOOT_QEMU BUILD_DIR

CASE "boot" starts LegacyInterrupt.efi and then PirqProbe.efi and checks the
transcript: the driver starts and returns success, its protocol sits on a
handle of its own, the router answers for 8 PIRQs at 0/31/0 and refuses the
ninth, and the debug mask protocol is on the driver's image handle (not the
probe's: the ImageSize of that handle's loaded image is the driver's, read
from its PE header). CASE "refused"
hands U-Boot a file that is not a PE image and checks the one-line reason.
Exits 77 (skipped) when QEMU or U-Boot's ROM is not installed.
"""

import os
import re
import struct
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
