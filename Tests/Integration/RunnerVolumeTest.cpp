// efi-run handed a firmware volume or file: the drivers dispatched by their
// dependency expressions, a driver held back until its protocol appears, one
// that never starts, a boot script peer whose entries the image's table
// carries through the lock and the resume, and the refusals of a damaged
// volume. Also the shipped volume's bytes: the shipped file inside it, and
// the volume as an independent reader (UEFIExtract) sees it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tests/Integration/EfiRunProcess.h"
#include "Tests/Support/ImageFile.h"

namespace {

using test::CliRun;
using test::LinesStarting;
using test::RunEfiRun;

size_t Position(const std::string &text, const std::string &needle) {
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << "missing: " << needle << "\n" << text;
  return at;
}

TEST(RunnerVolume, DispatchesByDependencyHoldingBackThePeerAndNamingTheOrphan) {
  CliRun run = RunEfiRun(std::string("--trace ") + LI_PEER_VOLUME_PATH);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("efi-run: volume Peers.fv: 3 files, 3 DXE drivers\n"), std::string::npos);
  EXPECT_NE(run.out.find("efi-run: PirqReader depends on: PUSH 31CE593D-108A-485D-ADB2-78F21F2966BE END\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("efi-run: LegacyInterrupt depends on: PUSH 13A3F0F6-264A-3EF0-F2E0-DEC512342F34 END\n"),
            std::string::npos);
  // PirqReader comes first in the volume but starts after LegacyInterrupt,
  // whose protocol it needs; Orphan waits for a protocol nobody installs.
  const std::vector<std::string> results = LinesStarting(run.out, "efi-run: LegacyInterrupt: DriverImageEntry");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rfind("efi-run: LegacyInterrupt: DriverImageEntry returned Success after ", 0), 0u);
  const size_t legacy = Position(run.out, "efi-run: LegacyInterrupt: DriverImageEntry returned Success");
  const size_t reader = Position(run.out, "efi-run: PirqReader: DriverImageEntry returned Success");
  const size_t orphan =
      Position(run.out, "efi-run: Orphan not started: waits for protocol 0D1E2F30-4152-6374-8596-A7B8C9DAEBFC\n");
  EXPECT_LT(legacy, reader);
  EXPECT_LT(reader, orphan);
  EXPECT_TRUE(LinesStarting(run.out, "efi-run: Orphan: DriverImageEntry").empty());
  // The peer's ReadPirq(0) and then the consumer's: PIRQA read twice.
  EXPECT_EQ(LinesStarting(run.out, "trace: mmio read1 0xFDC43100 -> 0x0B  LegacyInterrupt.efi+").size(), 2u);
  EXPECT_NE(run.out.find("consumer: ReadPirq(0) PIRQA: 0x0B (IRQ 11)\n"), std::string::npos);
}

// BootScriptPeer, listed before LegacyInterrupt, needs the PCD protocol and
// the legacy interrupt protocol. It programs three 32-bit registers of PID
// 0x6C (0xFD6C0600, 0xFD6C0604, 0xFD6C0610) and records them in the boot
// script table through the control record LegacyInterrupt created.
TEST(RunnerVolume, ABootScriptPeerJoinsTheImagesTableWhichTheLockSavesAndTheResumeReplays) {
  CliRun run = RunEfiRun(std::string("--trace --ready-to-lock --s3-resume ") + LI_BOOT_SCRIPT_PEER_VOLUME_PATH);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("efi-run: volume BootScriptPeers.fv: 2 files, 2 DXE drivers\n"), std::string::npos);
  EXPECT_NE(run.out.find("efi-run: BootScriptPeer depends on: PUSH 13A3F0F6-264A-3EF0-F2E0-DEC512342F34 PUSH "
                         "31CE593D-108A-485D-ADB2-78F21F2966BE AND END\n"),
            std::string::npos)
      << run.out;
  // Held back until the legacy interrupt protocol is there; both start
  // before the first phase step.
  const size_t legacy = Position(run.out, "efi-run: LegacyInterrupt: DriverImageEntry returned Success after ");
  const size_t peer = Position(run.out, "efi-run: BootScriptPeer: DriverImageEntry returned Success after ");
  const size_t lock =
      Position(run.out, "phase: ready-to-lock: protocol 60FF8964-E906-41D0-AFED-F241E974E08E installed: Success\n");
  EXPECT_LT(legacy, peer);
  EXPECT_LT(peer, lock);

  // The peer programmed its registers at boot...
  const std::vector<std::string> peer_writes = LinesStarting(run.out, "trace: mmio write4 0xFD6C06");
  ASSERT_EQ(peer_writes.size(), 6u) << run.out;
  const char *const kBootWrites[] = {"trace: mmio write4 0xFD6C0600 <- 0x11223344  BootScriptPeer.efi+0x",
                                     "trace: mmio write4 0xFD6C0604 <- 0xA5B6C7D8  BootScriptPeer.efi+0x",
                                     "trace: mmio write4 0xFD6C0610 <- 0x00000001  BootScriptPeer.efi+0x"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(peer_writes[i].rfind(kBootWrites[i], 0), 0u) << peer_writes[i];
  }
  // ...the sleep cleared them, and the resume wrote them back from the
  // table LegacyInterrupt saved.
  EXPECT_NE(run.out.find("phase: s3-resume: suspend: 3 recorded registers lost their values\n"
                         "phase: s3-resume: restored in place: AEA6B965-DCF5-4311-B4B8-0F12464494D2, 32768 bytes at "
                         "0x4FFF7000: Success\n"
                         "phase: s3-resume: restored in place: 1810AB4A-2314-4DF6-81EB-67C6EC058591, 8 bytes at "
                         "0x4FFFF000: Success\n"
                         "phase: s3-resume: table at 0x4FFF7000 (32768 bytes) replayed: 3 entries, 3 register writes\n"
                         "resume: mmio write4 0xFD6C0600 <- 0x11223344  boot-script+0xd\n"
                         "resume: mmio write4 0xFD6C0604 <- 0xA5B6C7D8  boot-script+0x24\n"
                         "resume: mmio write4 0xFD6C0610 <- 0x00000001  boot-script+0x3b\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(peer_writes[3], "trace: mmio write4 0xFD6C0600 <- 0x11223344  boot-script+0xd");

  // One control record: the image's, in the first page the core hands out
  // (where the image alone has it), naming the table that holds the peer's
  // three entries, closed with its terminator (13 + 3 x 23 bytes used) and
  // saved into both lock boxes by the image's ready-to-lock notification.
  EXPECT_EQ(LinesStarting(run.out, "boot-script: control record at ").size(), 1u);
  EXPECT_NE(run.out.find("boot-script: control record at 0x4FFFF000: table at 0x4FFF7000, 8 pages, 82 bytes used, "
                         "locked\n"
                         "boot-script: 0x0000 header version 1, table length 85 at the last close\n"
                         "boot-script: 0x000D mem-write width 2 (Uint32) count 1 at 0xFD6C0600: 44 33 22 11\n"
                         "boot-script: 0x0024 mem-write width 2 (Uint32) count 1 at 0xFD6C0604: D8 C7 B6 A5\n"
                         "boot-script: 0x003B mem-write width 2 (Uint32) count 1 at 0xFD6C0610: 01 00 00 00\n"
                         "boot-script: 0x0052 terminator\n"
                         "boot-script: lock box AEA6B965-DCF5-4311-B4B8-0F12464494D2 (boot script table): 32768 "
                         "bytes, attributes 0x1 (restore in place), saved from 0x4FFF7000\n"
                         "boot-script: lock box 1810AB4A-2314-4DF6-81EB-67C6EC058591 (boot script header): 8 bytes, "
                         "attributes 0x1 (restore in place), saved from 0x4FFFF000\n"),
            std::string::npos)
      << run.out;
  // The saves are the image's; the peer, which registered nothing and
  // started cleanly, sends nothing.
  EXPECT_NE(run.out.find("---- console: 10 status code records ----\n"
                         "LegacyInterruptInstall() Start\n"
                         "LegacyInterruptInstall() End\n"
                         "SmmLockBoxDxeLib SaveLockBox - Enter\n"),
            std::string::npos)
      << run.out;
}

TEST(RunnerVolume, TheBootScriptPeerNeverStartsWithoutTheLegacyInterruptProtocol) {
  CliRun run = RunEfiRun(std::string("--trace --fail-guid InstallMultipleProtocolInterfaces:legacy-interrupt ") +
                         LI_BOOT_SCRIPT_PEER_VOLUME_PATH);
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  EXPECT_NE(run.out.find("efi-run: LegacyInterrupt: DriverImageEntry returned Out of Resources after "),
            std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find("efi-run: BootScriptPeer not started: waits for protocol 31CE593D-108A-485D-ADB2-78F21F2966BE\n"),
      std::string::npos)
      << run.out;
  EXPECT_TRUE(LinesStarting(run.out, "efi-run: BootScriptPeer: DriverImageEntry").empty());
  EXPECT_TRUE(LinesStarting(run.out, "trace: mmio write4 0xFD6C06").empty()) << run.out;
}

TEST(RunnerVolume, TheShippedVolumeAndFileStartTheDriverAsTheBareImageDoes) {
  for (const char *path : {LI_VOLUME_PATH, LI_FFS_PATH}) {
    CliRun run = RunEfiRun(path);
    ASSERT_EQ(run.exit_code, 0) << path << run.out << run.err;
    EXPECT_NE(run.out.find("efi-run: loaded LegacyInterrupt.efi (file 6B1F6A52-3C0E-4D8B-9E2A-71C4D5A0B8E3) at "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("efi-run: LegacyInterrupt: DriverImageEntry returned Success after "), std::string::npos);
    EXPECT_NE(run.out.find("consumer: GetNumberPirqs: Success, 8 PIRQs\n"), std::string::npos);
    EXPECT_NE(run.out.find("---- console: 2 status code records ----\nLegacyInterruptInstall() Start\n"
                           "LegacyInterruptInstall() End\n"),
              std::string::npos);
  }
}

// The shipped volume holds the shipped file as it was written, right after
// the volume header and block map, and nothing else: the rest is erased.
// The file's version section (UINT16 build number, then the NUL-terminated
// UTF-16 version) is what the build gave efi-pack.
TEST(RunnerVolume, TheShippedVolumeHoldsTheShippedFileByteForByte) {
  constexpr size_t kFileOffset = 0x48;
  constexpr size_t kFileHeaderSize = 0x18;
  constexpr size_t kSectionHeaderSize = 4;
  constexpr uint8_t kVersionSection = 0x14;
  const std::vector<uint8_t> volume = test::ReadFileBytes(LI_VOLUME_PATH);
  const std::vector<uint8_t> file = test::ReadFileBytes(LI_FFS_PATH);
  ASSERT_GT(file.size(), kFileHeaderSize);
  ASSERT_GE(volume.size(), kFileOffset + file.size());
  EXPECT_EQ(volume[0x30] | (volume[0x31] << 8), kFileOffset) << "volume header length";
  EXPECT_TRUE(std::equal(file.begin(), file.end(), volume.begin() + kFileOffset)) << "the file inside the volume";
  EXPECT_TRUE(std::all_of(volume.begin() + static_cast<std::ptrdiff_t>(kFileOffset + file.size()), volume.end(),
                          [](uint8_t b) { return b == 0xFF; }))
      << "the free space is erased";

  std::vector<uint8_t> expected = {static_cast<uint8_t>(LI_FFS_BUILD & 0xFF), static_cast<uint8_t>(LI_FFS_BUILD >> 8)};
  for (const char *c = LI_FFS_VERSION;; c++) {
    expected.insert(expected.end(), {static_cast<uint8_t>(*c), 0});
    if (*c == '\0') {
      break;
    }
  }
  std::vector<std::vector<uint8_t>> versions;
  for (size_t at = kFileHeaderSize; at + kSectionHeaderSize <= file.size();) {
    const size_t size = file[at] | (file[at + 1] << 8) | (file[at + 2] << 16);
    ASSERT_GE(size, kSectionHeaderSize) << "section at " << at;
    ASSERT_LE(at + size, file.size()) << "section at " << at;
    if (file[at + 3] == kVersionSection) {
      versions.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + kSectionHeaderSize),
                            file.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    at = (at + size + 3) & ~size_t{3};  // sections start on 4-byte boundaries
  }
  EXPECT_EQ(versions, std::vector<std::vector<uint8_t>>{expected});
}

// One byte of the shipped volume changed (XOR with a non-zero value, so the
// byte always differs from what the build wrote, whatever that was), and the
// refusal that names the checksum as it then reads.
struct Damage {
  const char *name;
  size_t offset;        // into the shipped volume: header 0x48 bytes, the file at 0x48
  size_t width;         // of the checksum field the refusal quotes, at `offset`
  std::string refusal;  // up to the quoted checksum
  std::string after;    // behind it
};

class RunnerVolumeRefusal : public testing::TestWithParam<Damage> {};

TEST_P(RunnerVolumeRefusal, RefusesInOneLineBeforeAnythingElse) {
  const Damage &damage = GetParam();
  std::vector<uint8_t> volume = test::ReadFileBytes(LI_VOLUME_PATH);
  ASSERT_LT(damage.offset + damage.width, volume.size());
  volume[damage.offset] ^= 0x5A;
  unsigned quoted = 0;
  for (size_t i = 0; i < damage.width; i++) {
    quoted |= static_cast<unsigned>(volume[damage.offset + i]) << (8 * i);
  }
  char checksum[16];
  std::snprintf(checksum, sizeof(checksum), "0x%x", quoted);
  const std::string path = test::WriteTempFile(std::string(damage.name) + ".fv", volume);
  CliRun run = RunEfiRun(path);
  std::remove(path.c_str());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "efi-run: " + path + ": " + damage.refusal + checksum + damage.after + "\n");
}

const std::string kFileAt0x48 = "firmware volume: file at offset 0x48 (6B1F6A52-3C0E-4D8B-9E2A-71C4D5A0B8E3): ";

INSTANTIATE_TEST_SUITE_P(
    Damaged, RunnerVolumeRefusal,
    testing::Values(
        // EFI_FIRMWARE_VOLUME_HEADER.Checksum, 16 bits at 0x32
        Damage{"VolumeChecksum", 0x32, 2, "firmware volume: header checksum ", " does not sum to zero"},
        // EFI_FFS_FILE_HEADER.IntegrityCheck: the header byte, then the data byte
        Damage{"FileHeaderChecksum", 0x48 + 16, 1, kFileAt0x48 + "header checksum ", " does not sum to zero"},
        Damage{"FileDataChecksum", 0x48 + 17, 1, kFileAt0x48 + "data checksum ", " does not sum to zero"}),
    [](const auto &info) { return std::string(info.param.name); });

// UEFIExtract (Debian's uefitool-cli) reads the volume independently: no
// complaint but the one every volume without a reset vector gets, and the
// driver with its four sections.
std::string RunUefiExtract(const std::string &volume_copy, std::string *report) {
  const std::string command = "UEFIExtract '" + volume_copy + "' report 2>&1";
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
    out.append(buffer, n);
  }
  pclose(pipe);
  std::ifstream in(volume_copy + ".report.txt");
  report->assign(std::istreambuf_iterator<char>(in), {});
  std::remove((volume_copy + ".report.txt").c_str());
  std::remove(volume_copy.c_str());
  return out;
}

bool HaveUefiExtract() { return std::system("command -v UEFIExtract >/dev/null 2>&1") == 0; }

// A DXE volume is not the top of a flash image and holds no volume top file.
constexpr char kNoTopFile[] = "parse: not a single Volume Top File is found, the image may be corrupted";

TEST(UefiExtract, FindsTheDriverAndItsSectionsWithoutComplaint) {
  if (!HaveUefiExtract()) {
    GTEST_SKIP() << "UEFIExtract is not installed (Debian package uefitool-cli)";
  }
  std::string report;
  const std::string out =
      RunUefiExtract(test::WriteTempFile("LegacyInterrupt.fv", test::ReadFileBytes(LI_VOLUME_PATH)), &report);
  for (const std::string &line : LinesStarting(out, "")) {
    EXPECT_EQ(line, kNoTopFile) << "UEFIExtract complains";
  }
  EXPECT_NE(report.find("| FFSv2                 | 00000000 | 00005000 |"), std::string::npos) << report;
  EXPECT_NE(report.find("| DXE driver            | 00000048 |"), std::string::npos) << report;
  EXPECT_NE(report.find("| -- 6B1F6A52-3C0E-4D8B-9E2A-71C4D5A0B8E3 | LegacyInterrupt"), std::string::npos) << report;
  for (const char *section : {"| DXE dependency        | 00000060 | 00000016 |", "| PE32 image            |",
                              "| UI                    |", "| Version               |"}) {
    EXPECT_NE(report.find(section), std::string::npos) << section << "\n" << report;
  }
}

TEST(UefiExtract, ComplainsAboutADamagedDataChecksum) {
  // The check above is only worth something if UEFIExtract does check.
  if (!HaveUefiExtract()) {
    GTEST_SKIP() << "UEFIExtract is not installed (Debian package uefitool-cli)";
  }
  std::vector<uint8_t> volume = test::ReadFileBytes(LI_VOLUME_PATH);
  volume[0x100] ^= 0x01;  // inside the PE32 section
  std::string report;
  const std::string out = RunUefiExtract(test::WriteTempFile("Damaged.fv", volume), &report);
  EXPECT_NE(out.find("parseFileHeader: invalid data checksum"), std::string::npos) << out;
}

}  // namespace

namespace {

// efi-pack reads what the command line names as untrusted files: a FIFO or
// a device is refused in one line before a byte is read, never blocked on
// or read without end.
TEST(EfiPack, RefusesAnInputThatIsNotARegularFile) {
  const std::string fifo = testing::TempDir() + std::to_string(getpid()) + "-efi-pack-input.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string args;
    std::string line;
  };
  const std::string ffs = " ffs --guid 5E1A0C3B-7D24-4F68-9A1B-2C3D4E5F6071 --ui X -o /dev/null --pe ";
  const Case cases[] = {
      {ffs + fifo, "efi-pack: cannot read " + fifo + ": not a regular file (a FIFO)\n"},
      {ffs + "/dev/zero", "efi-pack: cannot read /dev/zero: not a regular file (a character device)\n"},
      {" fv -o /dev/null " + fifo, "efi-pack: cannot read " + fifo + ": not a regular file (a FIFO)\n"},
  };
  for (const Case &c : cases) {
    const std::string err_file = testing::TempDir() + std::to_string(getpid()) + "-efi-pack-stderr.txt";
    const int status = std::system((LI_EFI_PACK_PATH + c.args + " 2>" + err_file).c_str());
    std::ifstream err(err_file);
    const std::string text{std::istreambuf_iterator<char>(err), {}};
    std::remove(err_file.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.args;
    EXPECT_EQ(text, c.line) << c.args;
  }
  std::remove(fifo.c_str());
}

}  // namespace
