// The shipped image signed for Secure Boot: the signer appends the
// certificate table after the image's last byte and fills the PE checksum,
// and the runner loads and runs the result as it runs the unsigned image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Emulator/Common/UntrustedBytes.h"
#include "Emulator/Loader/PeImage.h"
#include "Tests/Integration/EfiRunProcess.h"
#include "Tests/Support/ImageFile.h"

namespace {

// The little-endian value at `offset`, 0 when it is not all in the file.
template <typename T>
T Le(const std::vector<uint8_t> &bytes, size_t offset) {
  T value = 0;
  (void)emu::ReadAt(bytes, offset, value);
  return value;
}
uint32_t U32(const std::vector<uint8_t> &bytes, size_t offset) { return Le<uint32_t>(bytes, offset); }
uint16_t U16(const std::vector<uint8_t> &bytes, size_t offset) { return Le<uint16_t>(bytes, offset); }

// Offsets in a PE32+ file: the optional header starts 24 bytes after the PE
// signature (whose offset is the u32 at 0x3C); in it CheckSum is at 64 and
// the security directory (slot 4 of the directories at 112) at 144.
size_t OptionalHeader(const std::vector<uint8_t> &bytes) { return U32(bytes, 0x3C) + 24; }
size_t ChecksumField(const std::vector<uint8_t> &bytes) { return OptionalHeader(bytes) + 64; }
size_t SecurityDirectory(const std::vector<uint8_t> &bytes) { return OptionalHeader(bytes) + 144; }

// The PE checksum: every 16-bit little-endian word of the file added up with
// the carry folded back into the low 16 bits after each addition, the two
// words of the checksum field itself left out, an odd last byte added as a
// word of its own; the folded sum plus the file's length in bytes.
uint32_t PeChecksum(const std::vector<uint8_t> &bytes) {
  const size_t field = ChecksumField(bytes);
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (i == field || i == field + 2) {
      continue;
    }
    const uint32_t word = bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return sum + static_cast<uint32_t>(bytes.size());
}

class SignedImage : public testing::Test {
 protected:
  void SetUp() override {
#ifndef LI_IMAGE_SIGNED_PATH
    GTEST_SKIP() << "no signed image in this build (sbsign not installed)";
#else
    signed_ = test::ReadFileBytes(LI_IMAGE_SIGNED_PATH);
    shipped_ = test::ReadFileBytes(LI_IMAGE_PATH);
    ASSERT_GT(signed_.size(), 0x200u);
    ASSERT_GT(shipped_.size(), 0x200u);
#endif
  }
  std::vector<uint8_t> signed_, shipped_;
};

TEST_F(SignedImage, ChecksumIsFilled) {
  const uint32_t field = U32(signed_, ChecksumField(signed_));
  EXPECT_NE(field, 0u);
  EXPECT_EQ(field, PeChecksum(signed_));
}

// The algorithm on a file small enough to add up by hand: a PE offset of 0,
// so the checksum field is at 88..91 of a 93-byte file of zeros but for the
// words 0x0102 at 0, 0xFFFF at 2 and 4, 0x1111 in the field (left out) and
// an odd last byte 0x05: 0x0102 + 0xFFFF = 0x10101 -> 0x0102, + 0xFFFF ->
// 0x0102, + 0x0005 = 0x0107, plus 93 bytes = 0x0164.
TEST(PeChecksumAlgorithm, FoldsCarriesSkipsTheFieldAndCountsAnOddByte) {
  std::vector<uint8_t> bytes(93, 0);
  bytes[0] = 0x02, bytes[1] = 0x01;
  bytes[2] = bytes[3] = bytes[4] = bytes[5] = 0xFF;
  bytes[88] = bytes[89] = 0x11;
  bytes[92] = 0x05;
  EXPECT_EQ(PeChecksum(bytes), 0x0164u);
}

// Signing adds the table after the image and changes only two header fields:
// the checksum and the security directory entry.
TEST_F(SignedImage, CertificateTableFollowsTheUnchangedImage) {
  const uint32_t offset = U32(signed_, SecurityDirectory(signed_));
  const uint32_t size = U32(signed_, SecurityDirectory(signed_) + 4);
  EXPECT_EQ(offset, shipped_.size());
  EXPECT_EQ(offset % 8, 0u);
  EXPECT_EQ(uint64_t{offset} + size, signed_.size());
  // One certificate: its length, revision 0x0200, type 0x0002 (PKCS#7 signed data).
  const uint32_t length = U32(signed_, offset);
  EXPECT_GT(length, 8u);
  EXPECT_LE(length, size);
  EXPECT_EQ(U16(signed_, offset + 4), 0x0200);
  EXPECT_EQ(U16(signed_, offset + 6), 0x0002);

  ASSERT_GE(signed_.size(), shipped_.size());
  std::vector<uint8_t> image(signed_.begin(), signed_.begin() + static_cast<std::ptrdiff_t>(shipped_.size()));
  for (size_t field : {ChecksumField(image), SecurityDirectory(image), SecurityDirectory(image) + 4}) {
    std::memcpy(image.data() + field, shipped_.data() + field, 4);
  }
  EXPECT_TRUE(image == shipped_) << "signing changed the image's bytes";

#ifdef LI_IMAGE_SIGNED_PATH
  emu::PeLoadResult loaded = emu::LoadPeImageFromFile(LI_IMAGE_SIGNED_PATH);
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ(loaded.image->CertificateTable().offset, offset);
  EXPECT_EQ(loaded.image->CertificateTable().size, size);
  EXPECT_EQ(loaded.image->Size(), test::SizeOfImage(shipped_));
#endif
}

TEST_F(SignedImage, RunnerRunsItAsTheShippedImage) {
#ifdef LI_IMAGE_SIGNED_PATH
  const test::CliRun shipped = test::RunEfiRun(std::string("--write-pirq 3=0x0B ") + LI_IMAGE_PATH);
  const test::CliRun run = test::RunEfiRun(std::string("--write-pirq 3=0x0B ") + LI_IMAGE_SIGNED_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = test::LinesStarting(run.out, "consumer: ");
  EXPECT_EQ(lines, test::LinesStarting(shipped.out, "consumer: "));
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0], "consumer: GetLocation: Success, router at bus 0 device 31 function 0");
  EXPECT_EQ(lines[4], "consumer: ReadPirq(2) PIRQC: 0x0B (IRQ 11)");
  EXPECT_EQ(lines[10], "consumer: WritePirq(3, 0x0B): Success");
  EXPECT_NE(run.out.find("efi-run: DriverImageEntry returned Success after "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("---- console: 2 status code records ----\nLegacyInterruptInstall() Start\n"
                         "LegacyInterruptInstall() End\n---- end ----\n"),
            std::string::npos)
      << run.out;
#endif
}

}  // namespace
