// The PE32+ loader: what a good image looks like once loaded, and that every
// kind of malformed input is refused for the right reason and without
// reading out of bounds (this binary runs under ASan when LI_SANITIZE=ON).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "Emulator/Loader/PeFormat.h"
#include "Emulator/Loader/PeImage.h"
#include "Tests/Emulator/Loader/PeBuilder.h"

namespace emu {
namespace {

using namespace emu::test;

using Fn = uint64_t (*)();

LoadedPeImage MustLoad(const std::vector<uint8_t> &bytes) {
  PeLoadResult r = LoadPeImageFromBytes(bytes);
  EXPECT_TRUE(r) << r.error;
  return r ? std::move(*r.image) : LoadedPeImage{};
}

TEST(PeImageLoad, RelocatesAwayFromThePreferredBaseAndRunsTheEntry) {
  LoadedPeImage image = MustLoad(BuildTestPe().bytes);
  ASSERT_TRUE(image.Loaded());
  EXPECT_NE(image.Base(), kPreferredBase);
  EXPECT_EQ(image.PreferredBase(), kPreferredBase);
  EXPECT_EQ(image.Size(), kImageSize);
  EXPECT_EQ(image.EntryAddress(), image.Base() + kPointerEntryRva);
  EXPECT_EQ(image.RelocationsApplied(), 1u);  // the ABSOLUTE padding entry is skipped

  // The entry returns the pointer stored in .data: it must now point at the
  // marker in this copy, not at the preferred base.
  const EFI_STATUS pointer = image.CallEntry(nullptr, nullptr);
  EXPECT_EQ(pointer, image.Base() + kMarkerRva);
  EXPECT_EQ(*reinterpret_cast<const uint64_t *>(pointer), kMarker);
}

TEST(PeImageLoad, ReportsMetadataAndZeroFillsBeyondRawData) {
  LoadedPeImage image = MustLoad(BuildTestPe("C:\\build\\LegacyInterrupt.pdb").bytes);
  ASSERT_TRUE(image.Loaded());
  EXPECT_EQ(image.Machine(), pe::kMachineX64);
  EXPECT_EQ(image.Subsystem(), pe::kSubsystemEfiBootServiceDriver);
  EXPECT_EQ(image.PdbPath(), "C:\\build\\LegacyInterrupt.pdb");

  ASSERT_EQ(image.Sections().size(), 4u);
  EXPECT_EQ(image.Sections()[0].name, ".text");
  EXPECT_NE(image.Sections()[0].characteristics & pe::kScnMemExecute, 0u);
  EXPECT_EQ(image.Sections()[1].name, ".data");
  EXPECT_EQ(image.Sections()[1].rva, kDataRva);
  EXPECT_EQ(image.Sections()[1].size, kDataVirtualSize);
  EXPECT_EQ(image.SectionAt(kDataRva + 0x800), &image.Sections()[1]);
  EXPECT_EQ(image.SectionAt(0x10), nullptr);  // headers

  // .data has 0x200 raw bytes but a page in memory; the file bytes after
  // its raw data (.rdata's) must not leak into it.
  const auto *data = reinterpret_cast<const uint8_t *>(image.Base() + kDataRva);
  for (uint32_t i = kDataRawSize; i < kDataVirtualSize; i++) {
    ASSERT_EQ(data[i], 0) << "at .data+" << i;
  }
}

// Permissions of the mapping holding `address`, e.g. "r-xp".
std::string PermissionsAt(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) == 3 && address >= lo && address < hi) {
      return perms;
    }
  }
  return "unmapped";
}

TEST(PeImageLoad, ProtectsEachSectionByItsFlags) {
  LoadedPeImage image = MustLoad(BuildTestPe().bytes);
  const uintptr_t base = image.Base();
  EXPECT_EQ(PermissionsAt(base), "r--p");             // headers
  EXPECT_EQ(PermissionsAt(base + 0x1000), "r-xp");    // .text
  EXPECT_EQ(PermissionsAt(base + kDataRva), "rw-p");  // .data
  EXPECT_EQ(PermissionsAt(base + kRelocRva), "r--p");
}

TEST(PeImageLoad, TwoLoadsHaveSeparateGlobals) {
  const std::vector<uint8_t> bytes = BuildTestPe().bytes;
  LoadedPeImage first = MustLoad(bytes);
  LoadedPeImage second = MustLoad(bytes);
  ASSERT_TRUE(first.Loaded() && second.Loaded());
  EXPECT_NE(first.Base(), second.Base());

  const auto counter_a = reinterpret_cast<Fn>(first.Base() + kCounterRva);
  const auto counter_b = reinterpret_cast<Fn>(second.Base() + kCounterRva);
  EXPECT_EQ(counter_a(), 1u);
  EXPECT_EQ(counter_a(), 2u);
  EXPECT_EQ(counter_b(), 1u);

  // Moving keeps the mapping alive; the moved-from object owns nothing.
  LoadedPeImage moved = std::move(first);
  EXPECT_FALSE(first.Loaded());
  EXPECT_EQ(reinterpret_cast<Fn>(moved.Base() + kCounterRva)(), 3u);
}

TEST(PeImageLoad, FromFile) {
  char path[] = "/tmp/emu_loader_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> bytes = BuildTestPe().bytes;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  PeLoadResult loaded = LoadPeImageFromFile(path);
  unlink(path);
  EXPECT_TRUE(loaded) << loaded.error;

  PeLoadResult missing = LoadPeImageFromFile("/nonexistent/Driver.efi");
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.error.find("cannot open /nonexistent/Driver.efi"), std::string::npos) << missing.error;
  PeLoadResult directory = LoadPeImageFromFile("/tmp");
  EXPECT_NE(directory.error.find("not a regular file"), std::string::npos) << directory.error;
}

// ---- Refusals -----------------------------------------------------------

struct Mutation {
  const char *name;
  void (*apply)(TestPe &pe);
  const char *reason;  // must appear in the error: proves the intended check fired
};

constexpr size_t kMachine = 0, kSections = 2, kFileFlags = 18;                           // in the COFF header
constexpr size_t kMagic = 0, kEntry = 16, kImageSizeField = 56, kHeadersSizeField = 60;  // in the optional header
constexpr size_t kSubsystem = 68, kRvaCount = 108, kRelocDir = 112 + 5 * 8, kSecurityDir = 112 + 4 * 8;
constexpr size_t kVirtualSize = 8, kVirtualAddress = 12, kRawSize = 16, kRawPointer = 20;  // in a section header
constexpr size_t kFlags = 36;
constexpr size_t kTextSection = 0, kDataSection = 1;

const Mutation kMutations[] = {
    {"TooSmall", [](TestPe &pe) { pe.bytes.resize(40); }, "too small"},
    {"NoMz", [](TestPe &pe) { pe.bytes[0] = 'X'; }, "no MZ"},
    {"LfanewOutOfFile", [](TestPe &pe) { pe.Put<uint32_t>(60, 0xFFFFFFF0); }, "e_lfanew"},
    {"LfanewTooCloseToTheEnd", [](TestPe &pe) { pe.Put<uint32_t>(60, static_cast<uint32_t>(pe.bytes.size() - 10)); },
     "e_lfanew"},
    {"NoPeSignature", [](TestPe &pe) { pe.bytes[pe.layout.pe_offset + 1] = 'Q'; }, "no PE signature"},
    {"WrongMachine", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.file_header + kMachine, 0x14C); }, "machine 0x14c"},
    {"Pe32Magic", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.optional_header + kMagic, 0x10B); }, "PE32 image"},
    {"UnknownMagic", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.optional_header + kMagic, 0x107); }, "magic 0x107"},
    {"ApplicationSubsystem", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.optional_header + kSubsystem, 10); },
     "subsystem 10"},
    {"TooManyDirectories", [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kRvaCount, 17); },
     "inconsistent"},
    {"OptionalHeaderShorterThanItsDirectories", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.file_header + 16, 200); },
     "inconsistent"},
    {"OptionalHeaderWithoutFixedPart", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.file_header + 16, 64); },
     "fixed part"},
    {"AbsurdImageSize", [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kImageSizeField, 0x10000000); },
     "SizeOfImage"},
    {"HeadersLargerThanFile",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kHeadersSizeField, 0x4000); }, "SizeOfHeaders"},
    {"RelocationsStripped", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.file_header + kFileFlags, 0x2023); },
     "stripped"},
    {"SectionTableOutOfFile", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.file_header + kSections, 0xFFFF); },
     "section table"},
    {"SectionRawDataOutOfFile",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(kDataSection, kRawPointer), 0xFFFFFF00); }, "outside the file"},
    {"TruncatedInsideTheLastSection", [](TestPe &pe) { pe.bytes.resize(pe.bytes.size() - 1); }, "outside the file"},
    {"SectionBeyondSizeOfImage",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(kDataSection, kVirtualSize), 0x4000); }, "outside SizeOfImage"},
    // The name comes from the file: control bytes are escaped, the reason stays one line.
    {"SectionNameWithControlBytes",
     [](TestPe &pe) {
       pe.Put<uint32_t>(pe.SectionField(kDataSection, kVirtualSize), 0x4000);
       pe.Put<uint32_t>(pe.SectionField(kDataSection, 0), 0x0A0A0D0A);
     },
     "section \\x0A\\x0D\\x0A\\x0A"},
    {"SectionRawSizeBeyondSizeOfImageWithoutVirtualSize",
     [](TestPe &pe) {
       pe.Put<uint32_t>(pe.SectionField(3, kVirtualSize), 0);
       pe.Put<uint32_t>(pe.SectionField(3, kRawSize), 0x1200);
       pe.bytes.resize(0x2000);
     },
     "outside SizeOfImage"},
    // 0x2000 + 0xFFFFF001 is 0x1001 in 32 bits.
    {"SectionVirtualSizeWraps",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(kDataSection, kVirtualSize), 0xFFFFF001); },
     "outside SizeOfImage"},
    // .text occupies 0x1000..0x1021.
    {"SectionsOverlap", [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(kDataSection, kVirtualAddress), 0x1021); },
     "section .data at RVA 0x1021+0x1000 overlaps section .text at RVA 0x1000+0x22"},
    {"SectionOverlapsTheHeaders",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(kTextSection, kVirtualAddress), 0x3FF); },
     "section .text at RVA 0x3ff overlaps the headers (SizeOfHeaders 0x400)"},
    // The section table runs from 0x188 to 0x228.
    {"HeadersEndInsideTheSectionTable",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kHeadersSizeField, 0x227); },
     "SizeOfHeaders 0x227 ends before the section table does (0x228)"},
    {"NoRelocationDirectory", [](TestPe &pe) { pe.Put<uint64_t>(pe.layout.optional_header + kRelocDir, 0); },
     "no base relocation directory"},
    {"EntryOutsideImage", [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kEntry, kImageSize); },
     "entry point"},
    {"NoEntry", [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kEntry, 0); }, "entry point"},
    {"EntryInTheDataSection", [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kEntry, kDataRva); },
     "entry point RVA 0x2000 not inside an executable section"},
    {"EntryJustPastTheCode", [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kEntry, 0x1022); },
     "entry point RVA 0x1022 not inside an executable section"},
    {"EntryInCodeNotMarkedExecutable",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(kTextSection, kFlags), 0x40000020); },  // code, read
     "not inside an executable section"},
    {"RelocDirectoryOutsideImage",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.optional_header + kRelocDir, kImageSize - 8); },
     "base relocation directory"},
    // The fix-up writes 8 bytes: a target 4 bytes before the end must be refused.
    {"Dir64StraddlesTheEnd",
     [](TestPe &pe) {
       pe.Put<uint32_t>(pe.layout.reloc_block, kImageSize - 0x1000);
       pe.Put<uint16_t>(pe.layout.reloc_block + 8, 0xAFFC);
     },
     "points outside"},
    {"RelocBlockSmallerThanItsHeader", [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.reloc_block + 4, 4); },
     "smaller than 8"},
    {"RelocBlockLargerThanDirectory", [](TestPe &pe) { pe.Put<uint32_t>(pe.layout.reloc_block + 4, 0x100); },
     "does not fit"},
    {"RelocDirectoryCutInsideABlockHeader",
     [](TestPe &pe) {
       pe.Put<uint32_t>(pe.layout.optional_header + kRelocDir + 4, 16);  // 12-byte block, then 4 stray bytes
     },
     "truncated"},
    {"HighLowRelocation", [](TestPe &pe) { pe.Put<uint16_t>(pe.layout.reloc_block + 8, 0x3000); }, "relocation type 3"},
    // Signed images: the certificate table's directory entry is a file range.
    {"CertificateTablePastTheFile",
     [](TestPe &pe) {
       AddCertificateTable(pe);
       pe.bytes.resize(0xC40);
     },
     "certificate table at file offset 0xc00+0x80 runs past the end of the file (0xc40)"},
    {"CertificateTableSizeWraps",
     [](TestPe &pe) {
       AddCertificateTable(pe);
       pe.Put<uint32_t>(pe.layout.optional_header + kSecurityDir + 4, 0xFFFFF800);  // 0xC00 + this is 0x400 in 32 bits
     },
     "certificate table at file offset 0xc00+0xfffff800 runs past the end of the file (0xc80)"},
    {"CertificateTableMisaligned",
     [](TestPe &pe) {
       AddCertificateTable(pe);
       pe.Put<uint64_t>(pe.layout.optional_header + kSecurityDir, uint64_t{0x7C} << 32 | 0xC04);
     },
     "certificate table at file offset 0xc04 is not 8-byte aligned"},
    // .reloc's raw data is 0xA00..0xC00.
    {"CertificateTableOverlapsASection",
     [](TestPe &pe) {
       AddCertificateTable(pe);
       pe.Put<uint64_t>(pe.layout.optional_header + kSecurityDir, uint64_t{0x88} << 32 | 0xBF8);
     },
     "certificate table at file offset 0xbf8+0x88 overlaps the raw data of section .reloc at 0xa00+0x200"},
    {"CertificateTableOverlapsTheHeaders",
     [](TestPe &pe) {
       AddCertificateTable(pe);
       pe.Put<uint64_t>(pe.layout.optional_header + kSecurityDir, uint64_t{0x10} << 32 | 0x3F8);
     },
     "certificate table at file offset 0x3f8+0x10 overlaps the headers (SizeOfHeaders 0x400)"},
};

class PeImageRefusal : public testing::TestWithParam<Mutation> {};

TEST_P(PeImageRefusal, SaysWhy) {
  TestPe pe = BuildTestPe();
  GetParam().apply(pe);
  PeLoadResult r = LoadPeImageFromBytes(pe.bytes);
  ASSERT_FALSE(r) << "loaded anyway";
  EXPECT_NE(r.error.find(GetParam().reason), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line: " << r.error;
}

// gtest shows a case by its name, not as the bytes of the struct.
void PrintTo(const Mutation &c, std::ostream *os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Mutations, PeImageRefusal, testing::ValuesIn(kMutations),
                         [](const testing::TestParamInfo<Mutation> &info) { return info.param.name; });

// A driver load takes only subsystem 11, an application load only 10; the
// rest of the image is checked and mapped the same way.
TEST(PeImageLoad, EachKindTakesOnlyItsOwnSubsystem) {
  const struct {
    PeImageKind kind;
    uint16_t subsystem;
    const char *refusal;  // null: loads
  } cases[] = {
      {PeImageKind::BootServiceDriver, 11, nullptr},
      {PeImageKind::BootServiceDriver, 10, "subsystem 10 is not an EFI boot service driver (11)"},
      {PeImageKind::Application, 10, nullptr},
      {PeImageKind::Application, 11, "subsystem 11 is not an EFI application (10)"},
      {PeImageKind::Application, 12, "subsystem 12 is not an EFI application (10)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "subsystem " << c.subsystem);
    TestPe pe = BuildTestPe();
    pe.Put<uint16_t>(pe.layout.optional_header + kSubsystem, c.subsystem);
    PeLoadResult r = LoadPeImageFromBytes(pe.bytes, c.kind);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error, c.refusal);
      continue;
    }
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.image->Subsystem(), c.subsystem);
    EXPECT_EQ(r.image->RelocationsApplied(), 1u);
    const EFI_STATUS pointer = r.image->CallEntry(nullptr, nullptr);
    EXPECT_EQ(pointer, r.image->Base() + kMarkerRva);
  }
}

// A signed image loads as the unsigned one does: its certificate table lies
// in the file only, here past SizeOfImage (0x5000), where as an RVA it would
// be outside the image, and none of its bytes is mapped.
TEST(PeImageLoad, SignedImageLoadsWithItsCertificateTableLeftInTheFile) {
  TestPe pe = BuildTestPe();
  AddCertificateTable(pe, 0x5800, 0x100);
  LoadedPeImage image = MustLoad(pe.bytes);
  ASSERT_TRUE(image.Loaded());
  EXPECT_EQ(image.CertificateTable().offset, 0x5800u);
  EXPECT_EQ(image.CertificateTable().size, 0x100u);
  EXPECT_EQ(image.Size(), kImageSize);
  const EFI_STATUS pointer = image.CallEntry(nullptr, nullptr);
  EXPECT_EQ(pointer, image.Base() + kMarkerRva);
  const auto *mapped = reinterpret_cast<const uint8_t *>(image.Base());
  const uint8_t fill[8] = {kCertificateFill, kCertificateFill, kCertificateFill, kCertificateFill,
                           kCertificateFill, kCertificateFill, kCertificateFill, kCertificateFill};
  EXPECT_EQ(std::search(mapped, mapped + image.Size(), std::begin(fill), std::end(fill)), mapped + image.Size());

  // Unsigned, the table is empty; right after the last section's raw data is
  // where a signer puts it.
  EXPECT_EQ(MustLoad(BuildTestPe().bytes).CertificateTable().size, 0u);
  TestPe adjacent = BuildTestPe();
  AddCertificateTable(adjacent);
  EXPECT_EQ(MustLoad(adjacent.bytes).CertificateTable().offset, kCertificateOffset);
}

// A cut-off or corrupted debug record is only missing information.
TEST(PeImageLoad, BrokenDebugRecordStillLoadsWithoutPath) {
  TestPe pe = BuildTestPe();
  pe.bytes[0x820] = 'X';  // not RSDS
  LoadedPeImage image = MustLoad(pe.bytes);
  EXPECT_TRUE(image.Loaded());
  EXPECT_EQ(image.PdbPath(), "");

  TestPe unterminated = BuildTestPe("abc");
  unterminated.Put<uint32_t>(0x800 + 16, pe::kRsdsPathOffset + 2);  // SizeOfData ends inside the path
  LoadedPeImage cut = MustLoad(unterminated.bytes);
  EXPECT_EQ(cut.PdbPath(), "ab");
}

// A fuzzer will hammer LoadPeImageFromBytes; these are its cheapest cousins:
// every prefix of a good image, and random corruption of the headers and the
// relocation block. Under ASan any stray read fails the test.
TEST(PeImageRobustness, EveryPrefixIsRefused) {
  const std::vector<uint8_t> bytes = BuildTestPe().bytes;
  for (size_t n = 0; n < bytes.size(); n++) {
    PeLoadResult r = LoadPeImageFromBytes({bytes.data(), n});
    ASSERT_FALSE(r) << "prefix of " << n << " bytes loaded";
  }
  // Signed, every prefix that cuts into the certificate table is refused too.
  TestPe signed_pe = BuildTestPe();
  AddCertificateTable(signed_pe);
  for (size_t n = 0; n < signed_pe.bytes.size(); n++) {
    PeLoadResult r = LoadPeImageFromBytes({signed_pe.bytes.data(), n});
    ASSERT_FALSE(r) << "prefix of " << n << " bytes of the signed image loaded";
  }
}

TEST(PeImageRobustness, RandomCorruptionNeverCrashes) {
  const std::vector<uint8_t> good = BuildTestPe().bytes;
  std::mt19937 random(20240601);
  const size_t regions[][2] = {{0, 0x400}, {0xA00, 0xA10}, {0x800, 0x840}};
  size_t loaded = 0;
  for (int round = 0; round < 3000; round++) {
    std::vector<uint8_t> bytes = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; i++) {
      const auto &region = regions[random() % 3];
      bytes[region[0] + random() % (region[1] - region[0])] = static_cast<uint8_t>(random());
    }
    PeLoadResult r = LoadPeImageFromBytes(bytes);
    loaded += r ? 1 : 0;
    EXPECT_TRUE(r || !r.error.empty());
  }
  EXPECT_GT(loaded, 0u);  // most flips hit bytes that do not matter
}

#ifdef LOADER_SAMPLE_IMAGE
// The same checks against what the real linker produces for a driver.
TEST(PeImageLoad, LinkerBuiltSample) {
  PeLoadResult r = LoadPeImageFromFile(LOADER_SAMPLE_IMAGE);
  ASSERT_TRUE(r) << r.error;
  const LoadedPeImage &image = *r.image;
  EXPECT_NE(image.Base(), image.PreferredBase());
  EXPECT_GT(image.RelocationsApplied(), 0u);
  EXPECT_EQ(image.PdbPath(), "LoaderSample.pdb");
  const PeSection *entry_section = image.SectionAt(image.EntryRva());
  ASSERT_NE(entry_section, nullptr);
  EXPECT_EQ(entry_section->name, ".text");

  // The sample adds the handle to a global through a pointer that needed a
  // fix-up and returns that pointer.
  const EFI_STATUS pointer = image.CallEntry(reinterpret_cast<EFI_HANDLE>(5), nullptr);
  ASSERT_TRUE(image.Contains(pointer)) << std::hex << pointer;
  EXPECT_EQ(*reinterpret_cast<const uint64_t *>(pointer), 0x5A5A0000u + 5);
}

// The linker-built sample, broken in the ways that loaded and then faulted
// inside the image, and in a few more the reader must not trust.
size_t SectionOf(const TestPe &pe, const char *name) {
  const size_t index = pe.SectionIndex(name);
  EXPECT_LT(index, pe.layout.section_count) << "the sample has no " << name;
  return index;
}

const Mutation kSampleMutations[] = {
    {"SectionsOverlap",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(SectionOf(pe, ".rdata"), kVirtualAddress), 0x1008); },
     "section .rdata at RVA 0x1008"},
    {"SectionOverlapsTheHeaders",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(SectionOf(pe, ".text"), kVirtualAddress), 0x200); },
     "section .text at RVA 0x200 overlaps the headers"},
    {"HeadersEndInsideTheSectionTable",
     [](TestPe &pe) {
       pe.Put<uint32_t>(pe.layout.optional_header + kHeadersSizeField,
                        static_cast<uint32_t>(pe.layout.section_table + 40));
     },
     "ends before the section table"},
    {"NoRelocationDirectory", [](TestPe &pe) { pe.Put<uint64_t>(pe.layout.optional_header + kRelocDir, 0); },
     "no base relocation directory"},
    {"RawDataPastTheEndOfTheFile",
     [](TestPe &pe) {
       pe.Put<uint32_t>(pe.SectionField(pe.layout.section_count - 1, kRawPointer),
                        static_cast<uint32_t>(pe.bytes.size()));
     },
     "outside the file"},
    {"VirtualSizeWraps",
     [](TestPe &pe) { pe.Put<uint32_t>(pe.SectionField(SectionOf(pe, ".data"), kVirtualSize), 0xFFFFF001); },
     "outside SizeOfImage"},
    {"EntryInTheDataSection",
     [](TestPe &pe) {
       pe.Put<uint32_t>(pe.layout.optional_header + kEntry,
                        pe.Get<uint32_t>(pe.SectionField(SectionOf(pe, ".data"), kVirtualAddress)));
     },
     "not inside an executable section"},
};

class LinkerBuiltSampleRefusal : public testing::TestWithParam<Mutation> {};

TEST_P(LinkerBuiltSampleRefusal, SaysWhy) {
  TestPe pe = ReadTestPe(LOADER_SAMPLE_IMAGE);
  ASSERT_FALSE(pe.bytes.empty()) << "cannot read " << LOADER_SAMPLE_IMAGE;
  ASSERT_TRUE(LoadPeImageFromBytes(pe.bytes)) << "the sample itself must load";
  GetParam().apply(pe);
  PeLoadResult r = LoadPeImageFromBytes(pe.bytes);
  ASSERT_FALSE(r) << "loaded anyway";
  EXPECT_NE(r.error.find(GetParam().reason), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line: " << r.error;
}

INSTANTIATE_TEST_SUITE_P(Mutations, LinkerBuiltSampleRefusal, testing::ValuesIn(kSampleMutations),
                         [](const testing::TestParamInfo<Mutation> &info) { return info.param.name; });
#endif

}  // namespace
}  // namespace emu
