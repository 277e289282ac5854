// The HOB list: walkable by HobLength from the PHIT HOB to a correct end.
#include <cstring>

#include "DxeFixture.h"
#include "Emulator/Dxe/HobBuilder.h"
#include "Guid/Guids.h"

namespace emu::test {
namespace {

const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *H) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(H) + H->HobLength);
}

// Walks the list as a reader would; returns the HOBs between PHIT and end.
std::vector<const EFI_HOB_GENERIC_HEADER *> Walk(const VOID *List, size_t Size) {
  const auto *Phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  EXPECT_EQ(Phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Phit->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(Phit->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  std::vector<const EFI_HOB_GENERIC_HEADER *> Hobs;
  const auto *End = static_cast<const UINT8 *>(List) + Size;
  const EFI_HOB_GENERIC_HEADER *H = NextHob(&Phit->Header);
  while (H->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    Hobs.push_back(H);
    H = NextHob(H);
    if (reinterpret_cast<const UINT8 *>(H) + sizeof(*H) > End) {
      ADD_FAILURE() << "walked past the list";
      return Hobs;
    }
  }
  EXPECT_EQ(H->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
  EXPECT_EQ(Phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(H));
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(H) + sizeof(*H), End);
  return Hobs;
}

TEST(HobBuilderTest, EmptyListIsPhitThenEnd) {
  HobBuilder Builder;
  const VOID *List = Builder.Build();
  EXPECT_TRUE(Walk(List, Builder.Size()).empty());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(List) % 8, 0u);
}

TEST(HobBuilderTest, GuidHobLengthIsHeaderPlusDataRoundedToEight) {
  const std::pair<size_t, UINT16> Cases[] = {{0, 24}, {1, 32}, {4, 32}, {8, 32}, {9, 40}, {300, 328}};
  HobBuilder Builder;
  std::vector<UINT8> Data(300);
  for (size_t I = 0; I < Data.size(); I++) {
    Data[I] = static_cast<UINT8>(I + 1);
  }
  for (const auto &[Size, Length] : Cases) {
    Builder.AddGuidHob(kGuidA, Data.data(), Size);
  }
  const VOID *List = Builder.Build();
  const auto Hobs = Walk(List, Builder.Size());
  ASSERT_EQ(Hobs.size(), std::size(Cases));
  for (size_t I = 0; I < Hobs.size(); I++) {
    EXPECT_EQ(Hobs[I]->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(Hobs[I]->HobLength, Cases[I].second) << "data " << Cases[I].first;
    const auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hobs[I]);
    EXPECT_TRUE(CompareGuid(Guid->Name, kGuidA));
    EXPECT_EQ(std::memcmp(Guid + 1, Data.data(), Cases[I].first), 0);
  }
  EXPECT_THROW(Builder.AddGuidHob(kGuidA, nullptr, 0x10000), std::length_error);
}

TEST(HobBuilderTest, RawLengthHobKeepsTheListWalkable) {
  const UINT32 Level = 0x80000042;
  HobBuilder Builder;
  Builder.AddGuidHobWithLength(gDebugMessageConfigGuid, 40, &Level, sizeof(Level))  // longer than its data
      .AddGuidHobWithLength(kGuidB, 28, &Level, sizeof(Level))                      // not a multiple of 8
      .AddGuidHob(kGuidC, &Level, sizeof(Level));
  const VOID *List = Builder.Build();
  const auto Hobs = Walk(List, Builder.Size());
  ASSERT_EQ(Hobs.size(), 3u);
  EXPECT_EQ(Hobs[0]->HobLength, 40);
  UINT32 Read = 0;
  std::memcpy(&Read, reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hobs[0]) + 1, sizeof(Read));
  EXPECT_EQ(Read, Level);
  EXPECT_EQ(Hobs[1]->HobLength, 28);
  EXPECT_TRUE(CompareGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hobs[2])->Name, kGuidC));
}

TEST(HobBuilderTest, PublishPutsTheListInTheConfigurationTable) {
  DxeServices Dxe;
  EXPECT_EQ(Dxe.FindConfigurationTable(gEfiHobListGuid), nullptr);  // no HOB list unless published
  HobBuilder Builder;
  Builder.AddGuidHob(kGuidA, nullptr, 0);
  ASSERT_EQ(Builder.Publish(Dxe), EFI_SUCCESS);
  const VOID *List = Dxe.FindConfigurationTable(gEfiHobListGuid);
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(Walk(List, Builder.Size()).size(), 1u);
  ASSERT_EQ(HobBuilder::Unpublish(Dxe), EFI_SUCCESS);
  EXPECT_EQ(Dxe.FindConfigurationTable(gEfiHobListGuid), nullptr);
}

}  // namespace
}  // namespace emu::test
