// The PCI Express segment map: the built-in template, the first use that
// fills the shared map and nothing else of its setting, lookups and their
// refusals, maps whose Length is wrong, and settings too small for the map.
#include <cstring>
#include <vector>

#include "Library/PcieAddressLib.h"
#include "Tests/Support/FirmwareTest.h"
#include "Tests/Support/SegmentMap.h"

namespace {

constexpr const char *kFile = "Library/PcieAddressLib/PcieAddressLib";
const test::Assertion kSegMaxAssert{kFile, 195, "Address->Pcie.Seg < MmcfgTable->Header.SegMax"};
const test::Assertion kValidMapAssert{kFile, 196, "(1<<Address->Pcie.Seg) & MmcfgTable->Header.ValidSegMap"};
const test::Assertion kSizeAssert{kFile, 147, "MmcfgTableSize < LibPcdGetExSize(&gEfiTamrikPkgTokenSpaceGuid, 17U)"};

using test::kSegmentMapToken;
using test::kSegmentMapTokenSpace;
using test::SegmentMapBytes;

void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// The template as written: "MCFG", 144, 1, SegMax 8, segments 0-7 valid, no bases.
std::vector<uint8_t> TemplateBytes() { return SegmentMapBytes(144, 8, 0x00FF, std::vector<uint64_t>(8, 0), 144); }

KOVA_ADDRESS Record(uint16_t seg, uint32_t table = 0) {
  KOVA_ADDRESS a{};
  a.Pcie.Address = 31u << 15;  // bus 0, device 31, function 0
  a.Pcie.Seg = seg;
  a.Attribute = 0x200;  // kind 0, 32-bit
  a.MmcfgTableAddr = table;
  return a;
}

class PcieAddressLibTest : public test::FirmwareTest {
 protected:
  void StartWith(emu::PlatformConfig config) {
    StartPlatform(config);
    RunConstructors();  // boot services, so that assertions are sent
    StatusCode().Clear();
  }
  std::vector<uint8_t> PcdBytes() { return *P().Pcd().Bytes(kSegmentMapTokenSpace, kSegmentMapToken); }
  std::vector<test::Assertion> OwnAssertions() {
    std::vector<test::Assertion> out;
    for (const test::Assertion &a : Assertions()) {
      if (a.file == kFile) {
        out.push_back(a);
      }
    }
    return out;
  }
  UINT64 Base(uint16_t seg, uint32_t table = 0) {
    KOVA_ADDRESS a = Record(seg, table);
    return GetMmcfgSegmentBase(&a);
  }
  // A page below 4 GiB holding `bytes`, as a caller's own map.
  uint32_t LowMap(const std::vector<uint8_t> &bytes) {
    EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
    EXPECT_EQ(Dxe().Mem().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void *>(at), bytes.data(), bytes.size());
    return static_cast<uint32_t>(at);
  }
};

TEST_F(PcieAddressLibTest, TemplateIsTheWrittenMapByteForByte) {
  static_assert(sizeof(mMmcfgTableTemplate) == 144);
  std::vector<uint8_t> got(144);
  std::memcpy(got.data(), &mMmcfgTableTemplate, 144);
  EXPECT_EQ(got, TemplateBytes());
}

// The platform's empty map (272 zero bytes) is filled on the first lookup:
// the template with segment 0 at 0x80000000, the rest of the buffer left zero.
TEST_F(PcieAddressLibTest, FirstLookupFillsTheEmptyMapAndLaterOnesUseItAsFound) {
  StartWith({});
  EXPECT_EQ(Base(0), 0x80000000u);
  std::vector<uint8_t> want = TemplateBytes();
  Put64(want, 16, 0x80000000);
  want.resize(272, 0);
  EXPECT_EQ(PcdBytes(), want);
  EXPECT_TRUE(OwnAssertions().empty());

  // Another base placed in the filled map is what the next lookup answers:
  // Length 144 is not copied over again.
  auto *shared = static_cast<uint8_t *>(P().Pcd().GetPtr(&kSegmentMapTokenSpace, kSegmentMapToken));
  uint64_t moved = 0xE0000000;
  std::memcpy(shared + 16, &moved, 8);
  EXPECT_EQ(Base(0), 0xE0000000u);
  EXPECT_EQ(Base(1), 0u);  // the template gives segment 1 no base
}

// Filling places the map's own bytes and nothing else: what the platform
// left in the rest of the setting's buffer stays. Through the first lookup
// (Length 0 over bytes that are not zero) and through a direct fill of two
// segments, which replaces 48 bytes only.
TEST_F(PcieAddressLibTest, FillingLeavesTheRestOfTheSettingAsItWas) {
  std::vector<uint8_t> left(272, 0xA5);
  Put32(left, 4, 0);  // Length 0: not filled yet
  StartWith({.mmcfg_table = left});
  EXPECT_EQ(Base(0), 0x80000000u);
  std::vector<uint8_t> want = TemplateBytes();
  Put64(want, 16, 0x80000000);
  want.resize(272, 0xA5);
  EXPECT_EQ(PcdBytes(), want);
  EXPECT_TRUE(OwnAssertions().empty());

  StartWith({.mmcfg_table = std::vector<uint8_t>(272, 0xA5)});
  EXPECT_EQ(InitMmcfgTable(&mMmcfgTableTemplate, 2), EFI_SUCCESS);
  want = TemplateBytes();
  want.resize(48);
  Put32(want, 4, 48);
  Put64(want, 16, 0x80000000);
  want.resize(272, 0xA5);
  EXPECT_EQ(PcdBytes(), want);
}

TEST_F(PcieAddressLibTest, APresetMapIsUsedAndLeftAsItIs) {
  std::vector<uint8_t> preset = SegmentMapBytes(48, 2, 0x0003, {0xC0000000, 0x1D0000000}, 272);
  StartWith({.mmcfg_table = preset});
  EXPECT_EQ(Base(0), 0xC0000000u);
  EXPECT_EQ(Base(1), 0x1D0000000u);
  EXPECT_EQ(Base(2), 0u);  // SegMax 2: the template's 8 segments are not there
  EXPECT_EQ(PcdBytes(), preset);
  EXPECT_EQ(OwnAssertions(), (std::vector<test::Assertion>{kSegMaxAssert, kValidMapAssert}));
}

// A map whose Length (112: 6 entries) is wrong for its header, which allows
// 8 segments, 2 and 4 not in its map. The map is used as found: a segment
// that passes both checks answers whatever its entry holds, past Length too;
// the setting's 272 bytes hold every entry SegMax lets through.
TEST_F(PcieAddressLibTest, LookupsHitMissAndUseTheMapAsFoundPastLength) {
  std::vector<uint8_t> preset =
      SegmentMapBytes(112, 8, 0x00EB, {0x10000000, 0x20000000, 0x30000000, 0x40000000, 0x50000000, 0x60000000}, 272);
  Put64(preset, 16 + 16 * 6, 0x70000000);
  Put64(preset, 16 + 16 * 7, 0x7F000000);
  struct Case {
    uint16_t seg;
    uint64_t base;
    std::vector<test::Assertion> assertions;
  } cases[] = {
      {0, 0x10000000, {}},
      {1, 0x20000000, {}},
      {5, 0x60000000, {}},                        // the last entry the map holds
      {2, 0, {kValidMapAssert}},                  // below SegMax, not in the map
      {6, 0x70000000, {}},                        // allowed, past Length
      {7, 0x7F000000, {}},                        // the last segment SegMax allows, past Length
      {8, 0, {kSegMaxAssert, kValidMapAssert}},   // SegMax itself
      {16, 0, {kSegMaxAssert, kValidMapAssert}},  // past the 16-bit map
      {0xFFFF, 0, {kSegMaxAssert, kValidMapAssert}},
  };
  for (const Case &c : cases) {
    StartWith({.mmcfg_table = preset});
    EXPECT_EQ(Base(c.seg), c.base) << "segment " << c.seg;
    EXPECT_EQ(OwnAssertions(), c.assertions) << "segment " << c.seg;
    EXPECT_EQ(PcdBytes(), preset);
  }
}

TEST_F(PcieAddressLibTest, AllSixteenSegmentsOfAFullMap) {
  std::vector<uint64_t> bases;
  for (uint64_t n = 0; n < 16; n++) {
    bases.push_back(0x100000000ull * (n + 1));
  }
  StartWith({.mmcfg_table = SegmentMapBytes(272, 16, 0xFFFF, bases, 272)});
  EXPECT_EQ(Base(15), 0x1000000000u);
  EXPECT_EQ(Base(16), 0u);
  EXPECT_EQ(OwnAssertions(), (std::vector<test::Assertion>{kSegMaxAssert, kValidMapAssert}));
}

// The setting's size alone bounds the lookup. A 48-byte setting whose map
// claims 144 bytes holds entries 0 and 1 only: segment 2's entry would lie
// past it and answers 0, whatever Length says. A map whose Length (16) says
// it holds no entry at all still answers the entries the setting holds.
TEST_F(PcieAddressLibTest, OnlyTheSettingsSizeBoundsTheMap) {
  struct Case {
    uint32_t length;
    uint16_t seg;
    uint64_t base;
  } cases[] = {
      {144, 1, 0xC1000000}, {144, 2, 0}, {16, 0, 0xC0000000}, {16, 1, 0xC1000000}, {32, 1, 0xC1000000},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> preset = SegmentMapBytes(c.length, 8, 0x00FF, {0xC0000000, 0xC1000000}, 48);
    StartWith({.mmcfg_table = preset});
    EXPECT_EQ(Base(c.seg), c.base) << "Length " << c.length << " segment " << c.seg;
    EXPECT_TRUE(OwnAssertions().empty()) << "Length " << c.length << " segment " << c.seg;
    EXPECT_EQ(PcdBytes(), preset) << "a filled map is not filled again";
  }
}

// An empty setting too small for the template is reported and takes what
// fits; Length says what was placed.
TEST_F(PcieAddressLibTest, FillingASmallSettingIsReportedAndPlacesWhatFits) {
  struct Case {
    size_t size;
    bool reported;
    size_t length_placed;  // 0: the buffer cannot hold Length
    uint64_t segment0;
    uint64_t segment5;
  } cases[] = {
      {145, false, 144, 0x80000000, 0},
      {144, true, 144, 0x80000000, 0},  // the room must exceed the map
      {100, true, 100, 0x80000000, 0},  // segment 5's entry (96-111) is cut
      {24, true, 24, 0, 0},             // entry 0's base fits, the entry does not
      {8, true, 8, 0, 0},
      {4, true, 0, 0, 0},
  };
  for (const Case &c : cases) {
    StartWith({.mmcfg_table = std::vector<uint8_t>(c.size, 0)});
    EXPECT_EQ(Base(0), c.segment0) << c.size;
    EXPECT_EQ(Base(5), c.segment5) << c.size;
    std::vector<test::Assertion> got = OwnAssertions();
    EXPECT_EQ(!got.empty() && got.front() == kSizeAssert, c.reported) << c.size;
    std::vector<uint8_t> want = TemplateBytes();
    if (c.size >= 24) {
      Put64(want, 16, 0x80000000);
    }
    if (c.length_placed != 0) {
      Put32(want, 4, static_cast<uint32_t>(c.length_placed));
    }
    want.resize(c.size);
    EXPECT_EQ(PcdBytes(), want) << c.size;
  }
}

TEST_F(PcieAddressLibTest, TemplateBaseIsKeptAndCountsPastTheBufferStopAtIt) {
  // A template of 20 entries, segment 0 already at 0xF0000000.
  std::vector<uint64_t> bases(20, 0);
  bases[0] = 0xF0000000;
  std::vector<uint8_t> big = SegmentMapBytes(336, 20, 0xFFFF, bases, 336);
  const auto *templ = reinterpret_cast<const MMCFG_TABLE *>(big.data());
  struct Case {
    uint32_t count;
    bool reported;
    uint32_t length;
  } cases[] = {
      {2, false, 48},
      {16, true, 272},          // 272 bytes: the buffer is not larger
      {20, true, 272},          // past the 272-byte buffer
      {0x10000000, true, 272},  // 16 + 16 x count does not wrap to 16
  };
  for (const Case &c : cases) {
    StartWith({});
    EXPECT_EQ(InitMmcfgTable(templ, c.count), EFI_SUCCESS);
    EXPECT_EQ(!OwnAssertions().empty(), c.reported) << c.count;
    std::vector<uint8_t> want(big.begin(), big.begin() + c.length);
    Put32(want, 4, c.length);
    want.resize(272, 0);
    EXPECT_EQ(PcdBytes(), want) << c.count;
  }
}

// A caller's own map below 4 GiB: looked up even while the shared map is
// empty, which stays empty. It is used as it is: its Length is never looked
// at, so an entry the checks let through answers even past Length or in a
// map whose Length is 0; a segment failing either check answers 0.
TEST_F(PcieAddressLibTest, ACallersMapIsUsedAsItIsAndTheSharedOneNeverFilled) {
  StartWith({});
  std::vector<uint8_t> bytes = SegmentMapBytes(48, 4, 0x000B, {0xA0000000, 0xA1000000, 0xA2000000, 0xA3000000}, 80);
  uint32_t own = LowMap(bytes);
  Put32(bytes, 4, 0);
  uint32_t unfilled = LowMap(bytes);
  struct Case {
    uint32_t table;
    uint16_t seg;
    uint64_t base;
    std::vector<test::Assertion> assertions;
  } cases[] = {
      {own, 1, 0xA1000000, {}},       {own, 3, 0xA3000000, {}},                       // past Length 48
      {own, 2, 0, {kValidMapAssert}}, {own, 4, 0, {kSegMaxAssert, kValidMapAssert}},  // SegMax itself
      {unfilled, 0, 0xA0000000, {}},  {unfilled, 3, 0xA3000000, {}},
  };
  for (const Case &c : cases) {
    StatusCode().Clear();
    EXPECT_EQ(Base(c.seg, c.table), c.base) << "segment " << c.seg << " of the map at " << c.table;
    EXPECT_EQ(OwnAssertions(), c.assertions) << "segment " << c.seg << " of the map at " << c.table;
  }
  EXPECT_EQ(PcdBytes(), std::vector<uint8_t>(272, 0));
}

TEST_F(PcieAddressLibTest, WithoutThePcdProtocolThereIsNoMap) {
  StartWith({.pcd_protocol = false});
  EXPECT_EQ(Base(0), 0u);
  EXPECT_TRUE(OwnAssertions().empty());
  EXPECT_EQ(PcdBytes(), std::vector<uint8_t>(272, 0));
}

}  // namespace
