// Firmware files and volumes: what the writer lays out, read back by the
// reader, and every refusal of the reader on bytes changed one field at a
// time (with the checksums mended where the case is about something else).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Volume/FirmwareVolume.h"
#include "Emulator/Volume/VolumeDrivers.h"
#include "Emulator/Volume/VolumeWriter.h"

namespace {

// Volumes are built by the program's own writer through Contents, File and Volume, then parsed
// either as they are or after a few bytes have been overwritten at fixed offsets. Those offsets
// follow from the sizes in Contents, so changing its body, name or version moves them and breaks
// the cases. The reader checks the checksums, so a change to a checksummed field is followed by
// MendVolumeHeader or MendFile unless the checksum is itself the subject. The last tests hand the
// bytes to ReadVolumeDrivers, which further requires one PE32 section and a well-formed depex for
// each driver.
constexpr EFI_GUID kFileA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kFileB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
constexpr char kFileAText[] = "11111111-2222-3333-4444-555555555555";

// A driver file: depex TRUE END (section 6 bytes at file offset 0x18), an
// 8-byte PE32 body (section at 0x20, body at 0x24), UI "A" (at 0x2C),
// version "1.0" build 7 (at 0x34); 0x42 bytes in all.
emu::DriverFileContents Contents(const EFI_GUID &name, std::vector<uint8_t> depex = {0x06, 0x08}) {
  // Each section has a 4-byte header and starts on a 4-byte boundary. The depex takes 4 + 2 bytes
  // and ends at 0x1E, so the PE32 section starts at 0x20; its 4 + 8 bytes end at 0x2C; the name
  // takes 4 + 4 with its UTF-16 NUL, up to 0x34; the version takes 4 + 2 + 8, up to 0x42.
  return emu::DriverFileContents{name, depex, {'M', 'Z', 1, 2, 3, 4, 5, 6}, "A", "1.0", 7};
}

std::vector<uint8_t> File(const emu::DriverFileContents &contents) {
  auto file = emu::BuildDriverFile(contents);
  EXPECT_TRUE(file) << file.error;
  return file.answer.value_or(std::vector<uint8_t>{});
}

std::vector<uint8_t> Volume(const std::vector<std::vector<uint8_t>> &files) {
  auto volume = emu::BuildFirmwareVolume(files);
  EXPECT_TRUE(volume) << volume.error;
  return volume.answer.value_or(std::vector<uint8_t>{});
}

// The volume header is 0x48 bytes; the first file starts there.
constexpr size_t kFile = 0x48;

// These helpers copy in the host's byte order, which matches the volume's little-endian fields on
// a little-endian host. They check no bounds: the whole value must fit in the vector at that
// offset.
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
// File and section sizes are three bytes wide, low byte first, so 0x1000 is stored as 00 10 00. A
// four-byte write would also overwrite the byte behind the size, which is the state in a file
// header and the type in a section header.
void Put24(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
  b[at + 2] = (v >> 16) & 0xFF;
}

// The header's 16-bit words sum to zero (checksum at offset 50).
void MendVolumeHeader(std::vector<uint8_t> &b) {
  // The old checksum must not count towards the new sum.
  Put16(b, 50, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + (b[i] | (b[i + 1] << 8)));
  // Negation modulo 0x10000 makes the total zero: a sum of 0x1234 stores 0xEDCC.
  Put16(b, 50, static_cast<uint16_t>(-sum));
}

// The file header (checksum at +16) sums to zero with +17 and the state
// (+23) counted as 0; the data (from +24 to the size at +20) and +17 sum to zero.
void MendFile(std::vector<uint8_t> &b, size_t file) {
  // The size is read back from the bytes, so a case must write its changed size before calling
  // this.
  const uint32_t size = b[file + 20] | (b[file + 21] << 8) | (b[file + 22] << 16);
  uint8_t sum = 0;
  // The second bound matters when a case makes the size too large: 0x1000 from offset 0x48 would
  // run past the 0x1000-byte vector. A size below 24 skips the loop and leaves a sum of zero.
  for (size_t i = file + 24; i < file + size && i < b.size(); i++) sum = static_cast<uint8_t>(sum + b[i]);
  b[file + 17] = static_cast<uint8_t>(-sum);
  // The loop below does not skip this byte, so it has to be zero while the header is summed.
  b[file + 16] = 0;
  sum = 0;
  for (size_t i = file; i < file + 24; i++) {
    if (i != file + 17 && i != file + 23) sum = static_cast<uint8_t>(sum + b[i]);
  }
  b[file + 16] = static_cast<uint8_t>(-sum);
}

TEST(FirmwareVolume, WriterLayoutReadsBack) {
  const std::vector<uint8_t> volume = Volume({File(Contents(kFileA)), File(Contents(kFileB))});
  // The two files end at 0x90 + 0x42 = 0xD2; the writer fills the rest of the block with 0xFF.
  ASSERT_EQ(volume.size(), 4096u);  // one 4 KiB block
  // "_FVH" at 40, revision 2, header 0x48 with one block of 4096 and the zero entry.
  EXPECT_EQ(std::string(volume.begin() + 40, volume.begin() + 44), "_FVH");
  EXPECT_EQ(volume[55], 2);
  EXPECT_EQ(volume[48] | (volume[49] << 8), 0x48);
  EXPECT_EQ((std::vector<uint8_t>(volume.begin() + 56, volume.begin() + 72)),
            (std::vector<uint8_t>{1, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Driver (7), checksum attribute (0x40), 0x42 bytes, completed state ~0x07.
  EXPECT_EQ(volume[kFile + 18], 0x07);
  EXPECT_EQ(volume[kFile + 19], 0x40);
  EXPECT_EQ(volume[kFile + 20], 0x42);
  EXPECT_EQ(volume[kFile + 23], 0xF8);
  EXPECT_EQ(volume[0x8A], 0xFF);  // the gap to the next 8-byte boundary at 0x90, erased
  EXPECT_EQ(volume[4095], 0xFF);

  emu::VolumeParse parsed = emu::ParseFirmwareVolume(volume);
  ASSERT_TRUE(parsed) << parsed.error;
  ASSERT_EQ(parsed.volume->files.size(), 2u);
  const emu::FfsFile &a = parsed.volume->files[0];
  EXPECT_EQ(emu::FormatGuid(a.name), kFileAText);
  EXPECT_EQ(a.offset, 0x48u);
  EXPECT_EQ(parsed.volume->files[1].offset, 0x90u);
  ASSERT_EQ(a.sections.size(), 4u);
  const uint8_t types[] = {0x13, 0x10, 0x15, 0x14};
  // Offsets count from the start of the file, not of the volume: the PE32 section at 0x20 lies at
  // 0x48 + 0x20 = 0x68 in the volume.
  const uint64_t offsets[] = {0x18, 0x20, 0x2C, 0x34};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(a.sections[i].type, types[i]);
    EXPECT_EQ(a.sections[i].offset, offsets[i]);
  }
  EXPECT_EQ(a.UiName(), "A");
  // The body leaves out the section's 4-byte header: 12 bytes in the file, 8 here.
  EXPECT_EQ(a.sections[1].body.size(), 8u);
  // Build number 7, then "1.0" in UTF-16 with its NUL.
  EXPECT_EQ((std::vector<uint8_t>(a.sections[3].body.begin(), a.sections[3].body.end())),
            (std::vector<uint8_t>{7, 0, '1', 0, '.', 0, '0', 0, 0, 0}));
}

struct Refusal {
  const char *name;
  // Edits a valid one-file volume in place and mends the checksums itself where the case needs it.
  std::function<void(std::vector<uint8_t> &)> change;
  // The start of the message after "firmware volume: "; a case may stop short of values it does
  // not fix.
  std::string reason;
};

class VolumeRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(VolumeRefusal, RefusesWithOneLine) {
  std::vector<uint8_t> volume = Volume({File(Contents(kFileA))});
  GetParam().change(volume);
  emu::VolumeParse parsed = emu::ParseFirmwareVolume(volume);
  EXPECT_FALSE(parsed);
  // Where the reason quotes a checksum the bytes gave, the case fixes what comes before it.
  const std::string expected = "firmware volume: " + GetParam().reason;
  // Only the expected length is compared, so a longer message passes, while a shorter one differs
  // and fails.
  EXPECT_EQ(parsed.error.substr(0, expected.size()), expected) << parsed.error;
  EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
}

// Shared start of the refusals that concern the file or one of its sections.
const std::string kAtA = std::string("file at offset 0x48 (") + kFileAText + "): ";

INSTANTIATE_TEST_SUITE_P(
    Fields, VolumeRefusal,
    testing::Values(
        Refusal{"TooShort", [](auto &b) { b.resize(40); }, "file too small for a volume header (40 bytes)"},
        Refusal{"Revision",
                [](auto &b) {
                  b[55] = 1;
                  MendVolumeHeader(b);
                },
                "revision 0x1, not 0x2"},
        Refusal{"FileSystem",
                [](auto &b) {
                  b[16] ^= 1;
                  MendVolumeHeader(b);
                },
                "file system 8C8CE579-8A3D-4F1C-9935-896185C32DD3 is not the FFS2 file system "
                "8C8CE578-8A3D-4F1C-9935-896185C32DD3"},
        Refusal{"LengthPastFile",
                [](auto &b) {
                  Put64(b, 32, 0x2000);
                  MendVolumeHeader(b);
                },
                "FvLength 0x2000 runs past the end of the file (4096 bytes)"},
        Refusal{"HeaderChecksum", [](auto &b) { b[44] ^= 0x01; }, "header checksum 0x"},
        Refusal{"BlockMapShort",
                [](auto &b) {
                  Put32(b, 60, 0x800);
                  MendVolumeHeader(b);
                },
                "block map covers 0x800 bytes, the volume is 0x1000"},
        Refusal{"BlockMapUnterminated",
                [](auto &b) {
                  Put32(b, 64, 1);
                  MendVolumeHeader(b);
                },
                "block map entry at 0x40 has 1 blocks of 0x0 bytes"},
        Refusal{"ErasePolarityZero",
                [](auto &b) {
                  b[45] &= ~0x08;
                  MendVolumeHeader(b);
                },
                "erase polarity 0 (attributes 0x4f6ff) is not supported"},
        Refusal{"FileHeaderChecksum", [](auto &b) { b[kFile + 18] = 0x09; }, kAtA + "header checksum 0x"},
        Refusal{"FileDataChecksum", [](auto &b) { b[0x6C] ^= 0x01; }, kAtA + "data checksum 0x"},
        Refusal{"FileNotCompleted", [](auto &b) { b[kFile + 23] = 0xFC; }, kAtA + "state 0xfc is not a completed file"},
        Refusal{"LargeFile",
                [](auto &b) {
                  b[kFile + 19] |= 0x01;
                  MendFile(b, kFile);
                },
                kAtA + "large files are not supported"},
        Refusal{"FileSizePastVolume",
                [](auto &b) {
                  Put24(b, kFile + 20, 0x1000);
                  MendFile(b, kFile);
                },
                kAtA + "size 0x1000 runs past the end (4024 bytes left)"},
        Refusal{"FileSizeBelowHeader",
                [](auto &b) {
                  Put24(b, kFile + 20, 0x10);
                  MendFile(b, kFile);
                },
                kAtA + "size 0x10 smaller than its header"},
        Refusal{
            "SectionPastFile",
            [](auto &b) {
              Put24(b, 0x68, 0x40);
              MendFile(b, kFile);
            },
            kAtA + "section at file offset 0x20 (type 0x10): size 0x40 runs past the end of the file (34 bytes left)"},
        Refusal{"SectionBelowHeader",
                [](auto &b) {
                  Put24(b, 0x68, 0x2);
                  MendFile(b, kFile);
                },
                kAtA + "section at file offset 0x20 (type 0x10): size 0x2 smaller than its header"},
        Refusal{"SectionExtendedSize",
                [](auto &b) {
                  Put24(b, 0x68, 0xFFFFFF);
                  MendFile(b, kFile);
                },
                kAtA + "section at file offset 0x20 (type 0x10): extended section size not supported"},
        Refusal{"Encapsulation",
                [](auto &b) {
                  b[0x63] = 0x02;
                  MendFile(b, kFile);
                },
                kAtA + "section at file offset 0x18 (type 0x2): encapsulation sections are not supported"},
        Refusal{"FreeSpaceNotErased", [](auto &b) { b[0xFF0] = 0; }, "free space from offset 0x90 is not erased"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FirmwareVolume, RefusesTheSameFileNameTwice) {
  // Each file is valid by itself; the refusal comes from comparing names across the volume, and it
  // gives the offsets of both files.
  emu::VolumeParse parsed = emu::ParseFirmwareVolume(Volume({File(Contents(kFileA)), File(Contents(kFileA))}));
  EXPECT_EQ(parsed.error, std::string("firmware volume: file at offset 0x90: name ") + kFileAText +
                              " already used by the file at offset 0x48");
}

TEST(FirmwareVolume, SkipsADeletedFile) {
  std::vector<uint8_t> volume = Volume({File(Contents(kFileA)), File(Contents(kFileB))});
  // This stores 0xE8, which is 0xF8 with one more bit cleared. The header checksum counts the
  // state as 0, so it still holds. The size is intact too, so the reader can step over the file to
  // the next one at 0x90.
  volume[kFile + 23] = static_cast<uint8_t>(~0x17);  // completed, then deleted
  emu::VolumeParse parsed = emu::ParseFirmwareVolume(volume);
  ASSERT_TRUE(parsed) << parsed.error;
  ASSERT_EQ(parsed.volume->files.size(), 1u);
  EXPECT_EQ(parsed.volume->files[0].offset, 0x90u);
}

TEST(FirmwareFile, LoneFileReadsAndRefusesTrailingBytes) {
  std::vector<uint8_t> file = File(Contents(kFileA));
  ASSERT_TRUE(emu::ParseFfsFile(file));
  // The file is 0x42 = 66 bytes long; the extra byte is 0x00, where erased padding would be 0xFF.
  file.push_back(0x00);
  EXPECT_EQ(emu::ParseFfsFile(file).error,
            "firmware file: 1 bytes after the file's 66 bytes are not its erased padding");
}

struct DriverRefusal {
  const char *name;
  // Passed through the writer, so sizes and checksums are right and only the content of the depex
  // is at fault.
  emu::DriverFileContents contents;
  std::string reason;
};

class VolumeDriverRefusal : public testing::TestWithParam<DriverRefusal> {};

TEST_P(VolumeDriverRefusal, RefusesTheDriverFile) {
  emu::VolumeRead read = emu::ReadVolumeDrivers(Volume({File(GetParam().contents)}));
  EXPECT_FALSE(read);
  // The name in the message comes from the file's UI section, which Contents sets to "A".
  EXPECT_EQ(read.error, std::string("driver A (file ") + kFileAText + "): " + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Drivers, VolumeDriverRefusal,
                         testing::Values(
                             // A depex whose PUSH runs past its section.
                             DriverRefusal{"DepexLongerThanItsSection", Contents(kFileA, {0x02, 1, 2, 3}),
                                           "dependency expression: PUSH at byte 0 has 3 of its 16 GUID bytes"},
                             DriverRefusal{"DepexMalformed", Contents(kFileA, {0x03, 0x08}),
                                           "dependency expression: AND at byte 0 needs two values, the stack has 0"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VolumeDrivers, RefusesADriverWithoutItsImage) {
  std::vector<uint8_t> volume = Volume({File(Contents(kFileA))});
  // The type is the last byte of the section header: 0x48 + 0x20 + 3 = 0x6B. It belongs to the
  // checksummed file data, so without the mending below the volume would be refused before its
  // drivers are looked at.
  volume[0x6B] = 0x19;  // the PE32 section becomes a raw one
  MendFile(volume, kFile);
  EXPECT_EQ(emu::ReadVolumeDrivers(volume).error,
            std::string("driver A (file ") + kFileAText + "): 0 PE32 sections, not 1");
}

TEST(VolumeDrivers, NamesEachDriverAndKeepsItsImageAndDepex) {
  emu::DriverFileContents no_depex = Contents(kFileB);
  // Without a value the file gets no depex section, and the driver read back has no expression at
  // all, which is different from one that is simply TRUE.
  no_depex.depex.reset();
  // Contents names every driver "A", so the second needs its own name to be told apart.
  no_depex.ui_name = "B";
  const std::vector<uint8_t> volume = Volume({File(Contents(kFileA)), File(no_depex)});
  emu::VolumeRead read = emu::ReadVolumeDrivers(volume);
  ASSERT_TRUE(read) << read.error;
  EXPECT_TRUE(read.contents->is_volume);
  ASSERT_EQ(read.contents->drivers.size(), 2u);
  EXPECT_EQ(read.contents->drivers[0].dispatch.name, "A");
  ASSERT_TRUE(read.contents->drivers[0].dispatch.depex);
  EXPECT_EQ(emu::DescribeDepex(*read.contents->drivers[0].dispatch.depex), "TRUE END");
  // Eight bytes are far too few for a real image: reading the drivers takes the body as it is and
  // leaves its format unchecked.
  EXPECT_EQ(read.contents->drivers[0].pe32.size(), 8u);
  EXPECT_EQ(read.contents->drivers[1].dispatch.name, "B");
  EXPECT_FALSE(read.contents->drivers[1].dispatch.depex);
}

}  // namespace
