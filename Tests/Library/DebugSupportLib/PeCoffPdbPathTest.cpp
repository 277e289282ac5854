// GetImagePdbPath: the debug database path a loaded PE32, PE32+ or TE image
// records, found through the debug data directory and its CodeView entry.
#include <cstring>

#include "Library/PeCoffGetEntryPointLib.h"
#include "Tests/Library/DebugSupportLib/TestImages.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using test::CodeViewKind;
using test::DebugEntryPlan;
using test::ImageHeader;
using test::ImagePlan;
using test::OptionalLayout;
using test::TestImage;

// Entry index the lookup must pick, or kNone for a null result.
constexpr int kNone = -1;

class PeCoffPdbPathTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();
  }
  void TearDown() override {
    // Only a null image is worth an assertion; any image, even garbage, is not.
    if (!expect_assertion_) {
      EXPECT_EQ(Assertions(), std::vector<test::Assertion>{});
    }
    FirmwareTest::TearDown();
  }

  // Checks that the lookup on `image` returns the path of entry `expected`
  // (its exact address in the image), or null.
  static void ExpectPath(const TestImage &image, int expected, const std::vector<DebugEntryPlan> &entries) {
    const CHAR8 *path = GetImagePdbPath(image.bytes.data());
    if (expected == kNone) {
      EXPECT_EQ(path, nullptr) << "found " << (path ? path : "");
      return;
    }
    const auto *want = reinterpret_cast<const CHAR8 *>(image.bytes.data() + image.path_offsets[expected]);
    EXPECT_EQ(static_cast<const void *>(path), static_cast<const void *>(want));
    if (path) {
      EXPECT_STREQ(path, entries[expected].path.c_str());
    }
  }

  bool expect_assertion_ = false;
};

TEST_F(PeCoffPdbPathTest, FindsThePathOfEachRecordFormatInPe32AndPe32Plus) {
  struct Layout {
    OptionalLayout layout;
    uint16_t machine;
  } layouts[] = {{OptionalLayout::kPe32, test::kMachineIa32}, {OptionalLayout::kPe32Plus, test::kMachineX64}};
  for (ImageHeader header : {ImageHeader::kDosAndPe, ImageHeader::kPeOnly}) {
    for (const Layout &l : layouts) {
      for (CodeViewKind kind : {CodeViewKind::kRsds, CodeViewKind::kNb10, CodeViewKind::kMtoc}) {
        SCOPED_TRACE(testing::Message() << (header == ImageHeader::kPeOnly ? "PE" : "MZ+PE") << " machine " << std::hex
                                        << l.machine << " " << test::SignatureOf(kind));
        ImagePlan plan;
        plan.header = header;
        plan.layout = l.layout;
        plan.machine = l.machine;
        plan.entries = {{.kind = kind, .path = "c:\\build\\X64\\LegacyInterrupt.pdb"}};
        ExpectPath(test::BuildImage(plan), 0, plan.entries);
      }
    }
  }
}

// The file header's machine decides the optional header layout when it is a
// known one, whatever the magic says; only other machines go by the magic.
// Reading the wrong layout lands the entry count on zeros: null.
TEST_F(PeCoffPdbPathTest, LayoutFollowsTheMachineThenTheMagic) {
  struct Case {
    uint16_t machine;
    OptionalLayout layout;
    uint16_t magic;
    bool found;
  } cases[] = {
      {test::kMachineIa32, OptionalLayout::kPe32, test::kMagicPe32Plus, true},
      {test::kMachineIa32, OptionalLayout::kPe32Plus, test::kMagicPe32Plus, false},
      {test::kMachineX64, OptionalLayout::kPe32Plus, test::kMagicPe32, true},
      {test::kMachineX64, OptionalLayout::kPe32, test::kMagicPe32, false},
      {test::kMachineIa64, OptionalLayout::kPe32Plus, test::kMagicPe32Plus, true},
      {test::kMachineIa64, OptionalLayout::kPe32Plus, test::kMagicPe32, true},
      {test::kMachineArm, OptionalLayout::kPe32, test::kMagicPe32, true},
      {test::kMachineArm64, OptionalLayout::kPe32Plus, test::kMagicPe32Plus, true},
      {test::kMachineArm64, OptionalLayout::kPe32, test::kMagicPe32Plus, false},
      {test::kMachineArm64, OptionalLayout::kPe32Plus, test::kMagicPe32, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "machine 0x" << std::hex << c.machine << " magic 0x" << c.magic << " layout "
                                    << (c.layout == OptionalLayout::kPe32 ? "PE32" : "PE32+"));
    ImagePlan plan;
    plan.machine = c.machine;
    plan.layout = c.layout;
    plan.magic = c.magic;
    ExpectPath(test::BuildImage(plan), c.found ? 0 : kNone, plan.entries);
  }
}

TEST_F(PeCoffPdbPathTest, DebugDirectoryNeedsMoreThanSixDataDirectories) {
  struct Case {
    uint32_t count;
    bool found;
  } cases[] = {{0, false}, {6, false}, {7, true}, {16, true}};
  for (OptionalLayout layout : {OptionalLayout::kPe32, OptionalLayout::kPe32Plus}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "count " << c.count << (layout == OptionalLayout::kPe32 ? " PE32" : " PE32+"));
      ImagePlan plan;
      plan.layout = layout;
      plan.machine = layout == OptionalLayout::kPe32 ? test::kMachineIa32 : test::kMachineX64;
      plan.number_of_rva_and_sizes = c.count;
      ExpectPath(test::BuildImage(plan), c.found ? 0 : kNone, plan.entries);
    }
  }
}

// A TE header stands in for StrippedSize bytes of original headers, so each
// RVA (of the directory and of the record) lands at RVA + 40 - StrippedSize.
TEST_F(PeCoffPdbPathTest, TeImageRvasAreCorrectedForTheStrippedHeaders) {
  for (uint16_t stripped : {uint16_t{0x28}, uint16_t{0x1E0}, uint16_t{0x2C8}}) {
    for (CodeViewKind kind : {CodeViewKind::kRsds, CodeViewKind::kNb10, CodeViewKind::kMtoc}) {
      SCOPED_TRACE(testing::Message() << "stripped 0x" << std::hex << stripped << " " << test::SignatureOf(kind));
      ImagePlan plan;
      plan.header = ImageHeader::kTe;
      plan.te_stripped_size = stripped;
      plan.entries = {{.type = test::kDebugTypeMisc, .path = "Misc.dbg"}, {.kind = kind, .path = "/out/Te.pdb"}};
      ExpectPath(test::BuildImage(plan), 1, plan.entries);
    }
  }
}

// Which entry of the debug directory gives the path: the first CodeView entry
// with data, and only if its record has a known signature.
TEST_F(PeCoffPdbPathTest, FirstCodeViewEntryWithDataIsTheOne) {
  const DebugEntryPlan good{.path = "Good.pdb"};
  const DebugEntryPlan second{.kind = CodeViewKind::kNb10, .path = "Second.pdb"};
  const DebugEntryPlan empty{.path = "Empty.pdb", .zero_size = true};
  const DebugEntryPlan misc{.type = test::kDebugTypeMisc, .path = "Misc.pdb"};
  const DebugEntryPlan coff{.type = test::kDebugTypeCoff, .path = "Coff.pdb"};
  const DebugEntryPlan old_format{.path = "Old.pdb", .signature = "NB09"};
  const DebugEntryPlan near_miss{.path = "Near.pdb", .signature = "RSDX"};
  const DebugEntryPlan lower_case{.path = "Lower.pdb", .signature = "rsds"};
  const uint32_t entry = test::kDebugEntrySize;
  struct Case {
    const char *what;
    std::vector<DebugEntryPlan> entries;
    std::optional<uint32_t> directory_size;
    int expected;
  } cases[] = {
      {"one good entry", {good}, {}, 0},
      {"no CodeView entry", {misc, coff}, {}, kNone},
      {"CodeView after others", {misc, coff, good}, {}, 2},
      {"first of two CodeView entries", {misc, good, second}, {}, 1},
      {"zero-size CodeView, then a good one", {empty, misc, good}, {}, 2},
      {"zero-size CodeView alone", {empty}, {}, kNone},
      {"zero-size CodeView, then none", {empty, misc}, {}, kNone},
      {"record of an older signature", {old_format}, {}, kNone},
      {"record with a near-miss signature", {near_miss}, {}, kNone},
      {"record with a lower-case signature", {lower_case}, {}, kNone},
      {"partial last entry is ignored", {misc, good}, entry + entry - 1, kNone},
      {"partial only entry is ignored", {good}, entry - 1, kNone},
      {"partial entry after a good one", {misc, good}, 2 * entry + 13, 1},
      {"directory of size 0", {good}, 0u, kNone},
  };
  for (ImageHeader header : {ImageHeader::kDosAndPe, ImageHeader::kTe}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (header == ImageHeader::kTe ? " (TE)" : " (PE)"));
      ImagePlan plan;
      plan.header = header;
      plan.entries = c.entries;
      plan.directory_size = c.directory_size;
      ExpectPath(test::BuildImage(plan), c.expected, plan.entries);
    }
  }
}

// The directory's size is read from a header the search may have found by
// chance: no more than 64 entries are looked at, however large it claims to be.
TEST_F(PeCoffPdbPathTest, NoMoreThan64EntriesAreWalked) {
  const DebugEntryPlan misc{.type = test::kDebugTypeMisc, .path = "Misc.pdb"};
  const DebugEntryPlan good{.path = "Good.pdb"};
  struct Case {
    size_t entries_before;
    std::optional<uint32_t> directory_size;
    int expected;
  } cases[] = {
      {63, {}, 63},           // the 64th entry is still seen
      {64, {}, kNone},        // the 65th is not
      {63, 0xFFFFFFFCu, 63},  // a size of almost 4 GiB changes nothing
      {64, 0xFFFFFFFCu, kNone},
  };
  for (ImageHeader header : {ImageHeader::kDosAndPe, ImageHeader::kTe}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.entries_before << " entries before, size " << c.directory_size.value_or(0)
                                      << (header == ImageHeader::kTe ? " (TE)" : ""));
      ImagePlan plan;
      plan.header = header;
      plan.entries.assign(c.entries_before, misc);
      plan.entries.push_back(good);
      plan.directory_size = c.directory_size;
      ExpectPath(test::BuildImage(plan), c.expected, plan.entries);
    }
  }
}

// The record used is that of the first CodeView entry with data whose
// signature is one of the three known; a record of another kind (an older
// debug format) is passed over for a later entry.
TEST_F(PeCoffPdbPathTest, CodeViewRecordOfAnotherSignatureIsPassedOver) {
  for (ImageHeader header : {ImageHeader::kDosAndPe, ImageHeader::kTe}) {
    SCOPED_TRACE(header == ImageHeader::kTe ? "TE" : "PE");
    ImagePlan plan;
    plan.header = header;
    plan.entries = {{.path = "Old.pdb", .signature = "NB09"}, {.path = "Later.pdb"}};
    ExpectPath(test::BuildImage(plan), 1, plan.entries);
  }
}

TEST_F(PeCoffPdbPathTest, NoDebugDirectoryGivesNull) {
  for (ImageHeader header : {ImageHeader::kDosAndPe, ImageHeader::kPeOnly, ImageHeader::kTe}) {
    ImagePlan plan;
    plan.header = header;
    plan.debug_directory = false;
    ExpectPath(test::BuildImage(plan), kNone, plan.entries);
  }
}

TEST_F(PeCoffPdbPathTest, OnlyTheLowSixteenBitsOfLfanewAreUsed) {
  for (uint32_t high : {0x00010000u, 0x12340000u, 0xFFFF0000u}) {
    SCOPED_TRACE(testing::Message() << "high bits 0x" << std::hex << high);
    ImagePlan plan;
    plan.e_lfanew_high_bits = high;
    ExpectPath(test::BuildImage(plan), 0, plan.entries);
  }
}

// Memory that is not an image. The block is larger than any offset e_lfanew
// can give (16 bits), so a wrong walk is caught by the sanitizer, not by luck.
TEST_F(PeCoffPdbPathTest, MemoryThatIsNotAnImageGivesNull) {
  constexpr size_t kBlock = 0x12000;
  static constexpr uint32_t kGarbageAt = 0x100;
  struct Case {
    const char *what;
    void (*fill)(std::vector<uint8_t> &);
  } cases[] = {
      {"zeros", [](std::vector<uint8_t> &) {}},
      {"MZ pointing at garbage",
       [](std::vector<uint8_t> &b) {
         b[0] = 'M';
         b[1] = 'Z';
         std::memcpy(&b[0x3C], &kGarbageAt, 4);
         std::memset(&b[kGarbageAt], 0xEE, b.size() - kGarbageAt);
       }},
      {"MZ pointing at zeros",
       [](std::vector<uint8_t> &b) {
         b[0] = 'M';
         b[1] = 'Z';
         std::memcpy(&b[0x3C], &kGarbageAt, 4);
       }},
      {"MZ pointing at itself",
       [](std::vector<uint8_t> &b) {
         b[0] = 'M';
         b[1] = 'Z';
       }},
      {"MZ pointing at garbage near 0xFFFF",
       [](std::vector<uint8_t> &b) {
         b[0] = 'M';
         b[1] = 'Z';
         const uint32_t far = 0xFFF8;
         std::memcpy(&b[0x3C], &far, 4);
         std::memset(&b[0x40], 0xEE, b.size() - 0x40);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> block(kBlock, 0);
    c.fill(block);
    EXPECT_EQ(GetImagePdbPath(block.data()), nullptr);
  }
}

TEST_F(PeCoffPdbPathTest, NullImageIsAnAssertionAndNull) {
  expect_assertion_ = true;
  EXPECT_EQ(GetImagePdbPath(nullptr), nullptr);
  EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{{"Library/BasePeCoffGetEntryPointLib/PeCoffGetEntryPoint", 176,
                                                         "Pe32Data != ((void *) 0)"}}));
}

}  // namespace
