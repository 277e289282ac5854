// The GUID HOB search: what it finds in a sound list, and where a list with
// a HobLength no producer writes ends for it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "Emulator/Dxe/HobBuilder.h"
#include "Library/HobLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

constexpr EFI_GUID kWanted = {0x5D3A6C21, 0x8E4F, 0x4B7A, {0x91, 0x0C, 0x2E, 0x6D, 0x7F, 0x13, 0xA4, 0x58}};
constexpr EFI_GUID kOther = {0xC1E2A7B9, 0x4F03, 0x4D6E, {0xA8, 0x5B, 0x90, 0x3C, 0x1D, 0x7E, 0x26, 0xF4}};
constexpr uint32_t kMark = 0x5A5A0001;

// One HOB in front of the wanted one: a GUID HOB of the given raw length
// (a short HOB below 8), or none.
struct Lead {
  const char *what;
  std::optional<EFI_GUID> name;  // none: no HOB in front
  uint16_t length;
  // Offset of the wanted HOB's first match from the list start, or none.
  std::optional<size_t> found_at;
};

// The PHIT HOB takes the first 56 bytes.
const Lead kLeads[] = {
    {"nothing in front", std::nullopt, 0, 56},
    {"another GUID HOB", kOther, 32, 56 + 32},
    {"a HOB of HobLength 0 ends the list", kOther, 0, std::nullopt},
    {"a HOB of HobLength 7 ends the list", kOther, 7, std::nullopt},
    {"a HobLength of 36, not a multiple of 8, ends the list", kOther, 36, std::nullopt},
    {"a HobLength of 65535 ends the list", kOther, 65535, std::nullopt},
    {"the largest aligned HobLength is stepped over", kOther, 65528, 56 + 65528},
    {"a HOB of the wanted name too short for its name is passed over", kWanted, 16, 56 + 16},
    {"a header-only HOB of the wanted name is passed over", kWanted, 8, 56 + 8},
};

TEST(HobLibTest, FirstMatchBehindEachKindOfLeadingHob) {
  for (const Lead &lead : kLeads) {
    SCOPED_TRACE(lead.what);
    emu::HobBuilder builder;
    if (lead.name) {
      builder.AddGuidHobWithLength(*lead.name, lead.length, nullptr, 0);
    }
    builder.AddGuidHob(kWanted, &kMark, sizeof(kMark));
    const auto *list = static_cast<const UINT8 *>(builder.Build());
    const auto *hob = static_cast<const UINT8 *>(GetNextGuidHob(&kWanted, list));
    if (!lead.found_at) {
      EXPECT_EQ(hob, nullptr);
      continue;
    }
    ASSERT_NE(hob, nullptr);
    EXPECT_EQ(static_cast<size_t>(hob - list), *lead.found_at);
    uint32_t mark = 0;
    std::memcpy(&mark, hob + 24, sizeof(mark));
    EXPECT_EQ(mark, kMark);
  }
}

// A search from the end of the list, from a list whose last HOB is too short
// for a name (so a name read would pass the end), and a search that goes on
// from a match.
TEST(HobLibTest, SearchesEndAtTheEndOfListHob) {
  EXPECT_EQ(GetNextGuidHob(&kWanted, nullptr), nullptr);

  emu::HobBuilder last_short;
  last_short.AddGuidHobWithLength(kWanted, 8, nullptr, 0);
  const auto *list = static_cast<const UINT8 *>(last_short.Build());
  EXPECT_EQ(GetNextGuidHob(&kWanted, list), nullptr);
  EXPECT_EQ(GetNextGuidHob(&kWanted, list + last_short.Size() - 8), nullptr);  // the end HOB itself

  emu::HobBuilder two;
  const uint32_t second = kMark + 1;
  two.AddGuidHob(kWanted, &kMark, sizeof(kMark)).AddShortHob(EFI_HOB_TYPE_UNUSED, 0).AddGuidHob(kWanted, &second, 4);
  list = static_cast<const UINT8 *>(two.Build());
  const auto *first = static_cast<const UINT8 *>(GetNextGuidHob(&kWanted, list));
  ASSERT_EQ(first, list + 56);
  EXPECT_EQ(GetNextGuidHob(&kWanted, first + 32), nullptr);  // the zero-length HOB in between ends it
}

class PublishedHobListTest : public test::FirmwareTest {};

// Through the list the platform publishes, as the start-up finds it.
TEST_F(PublishedHobListTest, FirstGuidHobWalksIt) {
  struct Case {
    std::vector<emu::GuidHob> hobs;
    bool found;
  } cases[] = {
      {{{kOther, {1, 2, 3}, std::nullopt}, {kWanted, {4}, std::nullopt}}, true},
      {{{kOther, {}, uint16_t{0}}, {kWanted, {4}, std::nullopt}}, false},
  };
  for (const Case &c : cases) {
    StartPlatform({.guid_hobs = c.hobs});
    UefiBootServicesTableLibConstructor(image_handle_, P().SystemTable());
    ASSERT_EQ(HobLibConstructor(image_handle_, P().SystemTable()), EFI_SUCCESS);
    const auto *hob = static_cast<const UINT8 *>(GetFirstGuidHob(&kWanted));
    EXPECT_EQ(hob != nullptr, c.found);
    if (hob != nullptr) {
      EXPECT_EQ(hob[24], 4);
    }
  }
}

}  // namespace
