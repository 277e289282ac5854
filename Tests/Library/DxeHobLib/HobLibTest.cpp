// The GUID HOB search: what it finds in a sound list, and where a list with
// a HobLength no producer writes ends for it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "Emulator/Dxe/HobBuilder.h"
#include "Library/HobLib.h"
#include "Porting/ModuleStateReset.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

constexpr EFI_GUID kWanted = {0x5D3A6C21, 0x8E4F, 0x4B7A, {0x91, 0x0C, 0x2E, 0x6D, 0x7F, 0x13, 0xA4, 0x58}};
constexpr EFI_GUID kOther = {0xC1E2A7B9, 0x4F03, 0x4D6E, {0xA8, 0x5B, 0x90, 0x3C, 0x1D, 0x7E, 0x26, 0xF4}};
constexpr uint32_t kMark = 0x5A5A0001;

// The PHIT HOB takes the first 56 bytes; the walk of each case starts there
// or, for a hand-built list, at the first HOB behind it.
constexpr size_t kFirstHob = 56;

// The search over a list the test builds; the module's list pointer names the
// list's head, as the constructor leaves it, and is cleared after each test.
class HobLibTest : public ::testing::Test {
 protected:
  void TearDown() override { HobLibResetForTest(); }
};

// One HOB in front of the wanted one: a GUID HOB of the given raw length
// (a short HOB below 8), or none.
struct Lead {
  const char *what;
  std::optional<EFI_GUID> name;  // none: no HOB in front
  uint16_t length;
  // Offset of the wanted HOB's first match from the list start, or none: in
  // the list under its hand-off table, and in the same HOBs handed over
  // without one at their head.
  std::optional<size_t> found_at;
  std::optional<size_t> found_without_table;
  // Laid out as a 24-byte HOB whose HobLength runs past the end of the
  // list, where another wanted HOB lies behind the end-of-list HOB.
  bool overlong = false;
  bool wanted_follows = true;  // the wanted HOB follows in the list
};

const Lead kLeads[] = {
    {"nothing in front", std::nullopt, 0, 56, 56},
    {"another GUID HOB", kOther, 32, 56 + 32, 56 + 32},
    {"a HOB of HobLength 0 ends the list", kOther, 0, std::nullopt, std::nullopt},
    {"a HOB of HobLength 7 ends the list", kOther, 7, std::nullopt, std::nullopt},
    {"a HobLength of 36, not a multiple of 8, ends the list", kOther, 36, std::nullopt, std::nullopt},
    {"a HobLength of 65535 ends the list", kOther, 65535, std::nullopt, std::nullopt},
    {"the largest aligned HobLength is stepped over", kOther, 65528, 56 + 65528, 56 + 65528},
    {"a HOB of the wanted name too short for its name is passed over", kWanted, 16, 56 + 16, 56 + 16},
    {"a header-only HOB of the wanted name is passed over", kWanted, 8, 56 + 8, 56 + 8},
    {"HobLength 0x1000 past the end, before the wanted HOB", kOther, 0x1000, std::nullopt, 56 + 0x1000, true},
    {"HobLength 0xFFF8 past the end, before the wanted HOB", kOther, 0xFFF8, std::nullopt, 56 + 0xFFF8, true},
    {"HobLength 0x1000 past the end, as the last HOB", kOther, 0x1000, std::nullopt, 56 + 0x1000, true, false},
    {"HobLength 0xFFF8 past the end, as the last HOB", kOther, 0xFFF8, std::nullopt, 56 + 0xFFF8, true, false},
};

TEST_F(HobLibTest, FirstMatchBehindEachKindOfLeadingHob) {
  for (const Lead &lead : kLeads) {
    SCOPED_TRACE(lead.what);
    emu::HobBuilder builder;
    if (lead.overlong) {
      builder.AddOverlongGuidHob(*lead.name, lead.length, nullptr, 0);
      const uint32_t behind = kMark;
      builder.AddGuidHobBehindList(kFirstHob + lead.length, kWanted, &behind, sizeof(behind));
    } else if (lead.name) {
      builder.AddGuidHobWithLength(*lead.name, lead.length, nullptr, 0);
    }
    if (lead.wanted_follows) {
      builder.AddGuidHob(kWanted, &kMark, sizeof(kMark));
    }
    const auto *list = static_cast<const UINT8 *>(builder.Build());
    for (const bool table : {true, false}) {
      SCOPED_TRACE(table ? "under the hand-off table" : "without it");
      const UINT8 *head = table ? list : list + kFirstHob;
      mHobList = const_cast<UINT8 *>(head);
      const auto *hob = static_cast<const UINT8 *>(GetNextGuidHob(&kWanted, head));
      const std::optional<size_t> want = table ? lead.found_at : lead.found_without_table;
      if (!want) {
        EXPECT_EQ(hob, nullptr);
        continue;
      }
      ASSERT_NE(hob, nullptr);
      EXPECT_EQ(static_cast<size_t>(hob - list), *want);
      uint32_t mark = 0;
      std::memcpy(&mark, hob + 24, sizeof(mark));
      EXPECT_EQ(mark, kMark);
    }
  }
}

// A search from the end of the list, from a list whose last HOB is too short
// for a name (so a name read would pass the end), and searches that go on
// from a match: past a zero-length HOB, and past one whose HobLength runs
// over the end-of-list HOB to a wanted HOB behind it.
TEST_F(HobLibTest, SearchesEndAtTheEndOfListHob) {
  EXPECT_EQ(GetNextGuidHob(&kWanted, nullptr), nullptr);

  emu::HobBuilder last_short;
  last_short.AddGuidHobWithLength(kWanted, 8, nullptr, 0);
  const auto *list = static_cast<const UINT8 *>(last_short.Build());
  mHobList = const_cast<UINT8 *>(list);
  EXPECT_EQ(GetNextGuidHob(&kWanted, list), nullptr);
  EXPECT_EQ(GetNextGuidHob(&kWanted, list + last_short.Size() - 8), nullptr);  // the end HOB itself

  const uint32_t second = kMark + 1;
  struct Case {
    const char *what;
    emu::HobBuilder list;
  } cases[2];
  cases[0].what = "zero-length HOB in between";
  cases[0].list.AddGuidHob(kWanted, &kMark, 4).AddShortHob(EFI_HOB_TYPE_UNUSED, 0).AddGuidHob(kWanted, &second, 4);
  cases[1].what = "HobLength 0x1000 in between, running past the end";
  cases[1]
      .list.AddGuidHob(kWanted, &kMark, 4)
      .AddOverlongGuidHob(kOther, 0x1000, nullptr, 0)
      .AddGuidHobBehindList(kFirstHob + 32 + 0x1000, kWanted, &second, 4);
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    list = static_cast<const UINT8 *>(c.list.Build());
    mHobList = const_cast<UINT8 *>(list);
    const auto *first = static_cast<const UINT8 *>(GetNextGuidHob(&kWanted, list));
    ASSERT_EQ(first, list + kFirstHob);
    EXPECT_EQ(GetNextGuidHob(&kWanted, first + 32), nullptr);
  }
}

// A hand-off table whose end-of-list address lies short of the end-of-list
// HOB ends the list there: a HOB at or behind it, or one reaching past it, is
// not found even though the HOBs go on.
TEST_F(HobLibTest, TheHandOffTableSaysWhereTheListEnds) {
  constexpr size_t kWantedAt = kFirstHob + 32;
  struct Case {
    const char *what;
    std::optional<size_t> end;  // none: at the end-of-list HOB
    bool found;
  } cases[] = {
      {"at the end-of-list HOB", std::nullopt, true},
      {"one byte short of it, so the wanted HOB reaches past", kWantedAt + 31, false},
      {"at the wanted HOB", kWantedAt, false},
      {"inside the hand-off table itself", 8, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    emu::HobBuilder builder;
    builder.AddGuidHob(kOther, &kMark, 4).AddGuidHob(kWanted, &kMark, 4);
    if (c.end) {
      builder.SetEndOfHobList(*c.end);
    }
    const auto *list = static_cast<const UINT8 *>(builder.Build());
    mHobList = const_cast<UINT8 *>(list);
    EXPECT_EQ(GetNextGuidHob(&kWanted, list), c.found ? list + kWantedAt : nullptr);
  }
}

// Only a walk through the published list takes its hand-off table's end:
// a walk through another list (in front of the published one or behind its
// end), or under a head whose hand-off table is cut short, is bounded by
// the address space alone, so a HobLength running past its end-of-list HOB
// reaches the wanted HOB behind it, as it did before the bound.
TEST_F(HobLibTest, OnlyTheWholePublishedListIsBoundedByItsTable) {
  constexpr uint16_t kOverlong = 0x1000;
  emu::HobBuilder other;
  other.AddOverlongGuidHob(kOther, kOverlong, nullptr, 0);
  other.AddGuidHobBehindList(kFirstHob + kOverlong, kWanted, &kMark, sizeof(kMark));
  const auto *list = static_cast<const UINT8 *>(other.Build());
  const UINT8 *behind = list + kFirstHob + kOverlong;
  emu::HobBuilder published;
  published.AddGuidHob(kOther, &kMark, 4);
  auto *published_list = const_cast<UINT8 *>(static_cast<const UINT8 *>(published.Build()));

  mHobList = const_cast<UINT8 *>(list);
  EXPECT_EQ(GetNextGuidHob(&kWanted, list), nullptr) << "the list under its own table";

  mHobList = published_list;
  EXPECT_EQ(GetNextGuidHob(&kWanted, list), behind) << "another list than the published one";

  mHobList = const_cast<UINT8 *>(list);
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, list, sizeof(header));
  header.HobLength = 48;  // short of the 56-byte table
  std::memcpy(const_cast<UINT8 *>(list), &header, sizeof(header));
  EXPECT_EQ(GetNextGuidHob(&kWanted, list + kFirstHob), behind) << "a hand-off table cut short";
}

class PublishedHobListTest : public test::FirmwareTest {};

// Through the list the platform publishes, as the start-up finds it; the
// last case's only HOB has a HobLength that runs past the end-of-list HOB to
// where the wanted HOB lies in the platform's memory.
TEST_F(PublishedHobListTest, FirstGuidHobWalksIt) {
  struct Case {
    std::vector<emu::GuidHob> hobs;
    std::vector<emu::GuidHobBehindList> behind;
    bool found;
  } cases[] = {
      {{{kOther, {1, 2, 3}, std::nullopt}, {kWanted, {4}, std::nullopt}}, {}, true},
      {{{kOther, {}, uint16_t{0}}, {kWanted, {4}, std::nullopt}}, {}, false},
      {{{kOther, {}, uint16_t{0x1000}, true}}, {{kFirstHob + 0x1000, {kWanted, {4}, std::nullopt}}}, false},
  };
  for (const Case &c : cases) {
    StartPlatform({.guid_hobs = c.hobs, .hobs_behind_list = c.behind});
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
