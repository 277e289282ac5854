// The HOB list: walkable by HobLength from the PHIT HOB to a correct end.
#include <cstring>

#include "DxeFixture.h"
#include "Emulator/Dxe/HobBuilder.h"
#include "Guid/Guids.h"

namespace emu::test {
namespace {

// Steps by HobLength bytes from the start of the header, with no rounding. A HobLength of 0
// returns the same HOB, so a list holding one cannot be walked with this.
const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *h) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(h) + h->HobLength);
}

// Walks the list as a reader would; returns the HOBs between PHIT and end.
std::vector<const EFI_HOB_GENERIC_HEADER *> Walk(const VOID *list, size_t size) {
  // The checks in this function are of the kind that let it carry on, because the fatal ASSERT
  // macros need a function returning void.
  const auto *phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(phit->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  std::vector<const EFI_HOB_GENERIC_HEADER *> hobs;
  const auto *end = static_cast<const UINT8 *>(list) + size;
  const EFI_HOB_GENERIC_HEADER *h = NextHob(&phit->Header);
  while (h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    hobs.push_back(h);
    h = NextHob(h);
    // Tested after each step and before the loop condition reads the next type, so a wrong
    // HobLength ends in a test failure and not in a read behind the list.
    if (reinterpret_cast<const UINT8 *>(h) + sizeof(*h) > end) {
      ADD_FAILURE() << "walked past the list";
      return hobs;
    }
  }
  EXPECT_EQ(h->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
  // EfiEndOfHobList points at the end HOB itself, not at the byte behind it. That HOB's header
  // must also be the last thing inside the size the builder reports.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(h) + sizeof(*h), end);
  return hobs;
}

TEST(HobBuilderTest, EmptyListIsPhitThenEnd) {
  HobBuilder builder;
  const VOID *list = builder.Build();
  EXPECT_TRUE(Walk(list, builder.Size()).empty());
  // HOBs are read through casts to structs, so the list has to start on an 8-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 8, 0u);
}

TEST(HobBuilderTest, GuidHobLengthIsHeaderPlusDataRoundedToEight) {
  // Pairs of data size and expected HobLength. The header takes 24 bytes, 8 generic and 16 for the
  // GUID. One byte of data gives 25, rounded up to 32; 9 give 33, rounded to 40; 300 give 324,
  // rounded to 328.
  const std::pair<size_t, UINT16> cases[] = {{0, 24}, {1, 32}, {4, 32}, {8, 32}, {9, 40}, {300, 328}};
  HobBuilder builder;
  std::vector<UINT8> data(300);
  for (size_t i = 0; i < data.size(); i++) {
    // A running pattern, so data copied from the wrong offset would not compare equal. The value
    // wraps to 0 at index 255.
    data[i] = static_cast<UINT8>(i + 1);
  }
  for (const auto &[Size, Length] : cases) {
    builder.AddGuidHob(kGuidA, data.data(), Size);
  }
  const VOID *list = builder.Build();
  const auto hobs = Walk(list, builder.Size());
  ASSERT_EQ(hobs.size(), std::size(cases));
  for (size_t i = 0; i < hobs.size(); i++) {
    EXPECT_EQ(hobs[i]->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(hobs[i]->HobLength, cases[i].second) << "data " << cases[i].first;
    const auto *guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(hobs[i]);
    EXPECT_TRUE(CompareGuid(guid->Name, kGuidA));
    // Compares only the bytes handed in; the padding up to the rounded length is not checked.
    EXPECT_EQ(std::memcmp(guid + 1, data.data(), cases[i].first), 0);
  }
  // HobLength is a 16-bit field, so this size cannot be stored. The data pointer is null, so the
  // refusal has to come before any copying.
  EXPECT_THROW(builder.AddGuidHob(kGuidA, nullptr, 0x10000), std::length_error);
}

TEST(HobBuilderTest, RawLengthHobKeepsTheListWalkable) {
  const UINT32 level = 0x80000042;
  HobBuilder builder;
  builder
      .AddGuidHobWithLength(gDebugMessageConfigGuid, 40, &level, sizeof(level))  // longer than its data
      .AddGuidHobWithLength(kGuidB, 28, &level, sizeof(level))                   // not a multiple of 8
      .AddGuidHob(kGuidC, &level, sizeof(level));
  const VOID *list = builder.Build();
  const auto hobs = Walk(list, builder.Size());
  ASSERT_EQ(hobs.size(), 3u);
  EXPECT_EQ(hobs[0]->HobLength, 40);
  UINT32 read = 0;
  std::memcpy(&read, reinterpret_cast<const EFI_HOB_GUID_TYPE *>(hobs[0]) + 1, sizeof(read));
  EXPECT_EQ(read, level);
  EXPECT_EQ(hobs[1]->HobLength, 28);
  EXPECT_TRUE(CompareGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(hobs[2])->Name, kGuidC));
}

// A HobLength below the header: 8 bytes laid out, the next HOB right behind.
TEST(HobBuilderTest, ShortHobIsItsHeaderAlone) {
  const UINT32 level = 0x40;
  HobBuilder builder;
  builder.AddShortHob(EFI_HOB_TYPE_GUID_EXTENSION, 0)
      .AddGuidHobWithLength(kGuidB, 5, nullptr, 0)
      .AddGuidHob(kGuidC, &level, sizeof(level));
  const auto *list = static_cast<const UINT8 *>(builder.Build());
  ASSERT_EQ(builder.Size(), 56u + 8 + 8 + 32 + 8);
  const auto *first = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(list + 56);
  EXPECT_EQ(first->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(first->HobLength, 0);
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(list + 64)->HobLength, 5);
  EXPECT_TRUE(CompareGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(list + 72)->Name, kGuidC));
  const auto *phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(list + 104));
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(list + 104)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_THROW(builder.AddShortHob(EFI_HOB_TYPE_UNUSED, 8), std::invalid_argument);
}

// An overlong HOB takes its natural 32 bytes with the end-of-list HOB right
// behind; the HOB behind the list lies where the HobLength lands, outside
// Size() and EfiEndOfHobList; a hand-off table may name another end.
TEST(HobBuilderTest, OverlongHobRunsOverTheEndToBytesBehindTheList) {
  const UINT32 level = 0x40;
  HobBuilder builder;
  builder.AddOverlongGuidHob(kGuidA, 0x1000, &level, sizeof(level))
      .AddGuidHobBehindList(56 + 0x1000, kGuidB, &level, sizeof(level));
  const auto *list = static_cast<const UINT8 *>(builder.Build());
  // The HOB placed behind the list is left out of the size, so code that trusts Size() does not
  // see it.
  ASSERT_EQ(builder.Size(), 56u + 32 + 8);
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(list + 56)->HobLength, 0x1000);
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(list + 88)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  const auto *phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(list + 88));
  const auto *behind = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(list + 56 + 0x1000);
  EXPECT_EQ(behind->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(behind->Header.HobLength, 32);
  EXPECT_TRUE(CompareGuid(behind->Name, kGuidB));
  EXPECT_EQ(std::memcmp(behind + 1, &level, sizeof(level)), 0);

  // The argument is an offset from the start of the list. The list is built again and phit taken
  // from that result, since the earlier pointer belongs to the previous build.
  builder.SetEndOfHobList(56);
  phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(builder.Build());
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(phit) + 56);

  // Four bytes of data need 32 on their own, so a length of 24 is not overlong and is refused.
  EXPECT_THROW(builder.AddOverlongGuidHob(kGuidA, 24, &level, sizeof(level)), std::invalid_argument);
  HobBuilder inside;
  // The offset is checked in Build(), not when it is added, because HOBs added later could still
  // make the list longer. With no other HOBs the end HOB occupies offsets 56 to 63, so 56 falls
  // inside the list.
  inside.AddGuidHobBehindList(56, kGuidB, nullptr, 0);
  EXPECT_THROW(inside.Build(), std::invalid_argument);
  HobBuilder unaligned;
  // Offset 68 does lie behind this 64-byte list, but it is not a multiple of 8.
  unaligned.AddGuidHobBehindList(68, kGuidB, nullptr, 0);
  EXPECT_THROW(unaligned.Build(), std::invalid_argument);
}

// Goes through the same lookup that serves any configuration table, before publishing, while
// published and after. Unpublish is static and needs only the core, so it works without the
// builder that made the list.
TEST(HobBuilderTest, PublishPutsTheListInTheConfigurationTable) {
  DxeServices dxe;
  EXPECT_EQ(dxe.FindConfigurationTable(gEfiHobListGuid), nullptr);  // no HOB list unless published
  HobBuilder builder;
  // Null data is accepted with a size of 0; the HOB is then just its 24-byte header and GUID.
  builder.AddGuidHob(kGuidA, nullptr, 0);
  ASSERT_EQ(builder.Publish(dxe), EFI_SUCCESS);
  const VOID *list = dxe.FindConfigurationTable(gEfiHobListGuid);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Walk(list, builder.Size()).size(), 1u);
  ASSERT_EQ(HobBuilder::Unpublish(dxe), EFI_SUCCESS);
  EXPECT_EQ(dxe.FindConfigurationTable(gEfiHobListGuid), nullptr);
}

}  // namespace
}  // namespace emu::test
