// Fixed physical windows at the addresses the real image uses. Unsanitized
// binary: ASan's shadow memory sits at these addresses.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Loader/FixedWindow.h"

namespace emu {
namespace {

constexpr uintptr_t kPcrWindow = 0xFD000000;
constexpr size_t kPcrWindowSize = 16u << 20;
constexpr uintptr_t kPciExpressWindow = 0x80000000;
constexpr size_t kPciExpressWindowSize = 256u << 20;

TEST(FixedWindow, MapsThePlatformWindowsWhereTheImageExpectsThem) {
  auto pcr = FixedWindow::Map(kPcrWindow, kPcrWindowSize);
  auto pcie = FixedWindow::Map(kPciExpressWindow, kPciExpressWindowSize);
  ASSERT_TRUE(pcr) << pcr.error;
  ASSERT_TRUE(pcie) << pcie.error;
  // What the image does: plain stores and loads at the physical address.
  *reinterpret_cast<volatile uint32_t *>(kPcrWindow + 0xC43100) = 0x0B0A0908;
  *reinterpret_cast<volatile uint32_t *>(kPciExpressWindow + kPciExpressWindowSize - 4) = 0x8086;
  EXPECT_EQ(pcr->Data()[0xC43100], 0x08);
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(pcie->Data() + kPciExpressWindowSize - 4), 0x8086u);
  EXPECT_EQ(pcr->Data()[0], 0);  // fresh windows read as zero
}

TEST(FixedWindow, RefusesARangeInUseAndLeavesItAlone) {
  auto first = FixedWindow::Map(kPcrWindow, kPcrWindowSize);
  ASSERT_TRUE(first) << first.error;
  first->Data()[0x1000] = 0x5A;

  auto overlapping = FixedWindow::Map(kPcrWindow + kPcrWindowSize - 0x1000, 0x2000);
  EXPECT_FALSE(overlapping);
  EXPECT_NE(overlapping.error.find("in the way"), std::string::npos) << overlapping.error;
  EXPECT_EQ(first->Data()[0x1000], 0x5A);
  // A refusal must not unmap the one in the way.
  { auto again = FixedWindow::Map(kPcrWindow, 0x1000); }
  EXPECT_EQ(first->Data()[0x1000], 0x5A);
}

// Traced windows: the addresses are held, but every access faults (for the
// trap handler to emulate).
TEST(FixedWindow, WindowWithoutAccessRightsHoldsTheRangeButCannotBeRead) {
  auto traced = FixedWindow::Map(kPcrWindow, kPcrWindowSize, WindowAccess::None);
  ASSERT_TRUE(traced) << traced.error;
  uint8_t byte = 0;
  EXPECT_EQ(ReadSelfMemory(kPcrWindow + 0xC43102, &byte, 1), 0u);
  EXPECT_FALSE(FixedWindow::Map(kPcrWindow, 0x1000)) << "the range is taken";
}

TEST(FixedWindow, RefusesUnalignedOrEmptyRanges) {
  EXPECT_FALSE(FixedWindow::Map(kPcrWindow + 1, 0x1000));
  EXPECT_FALSE(FixedWindow::Map(kPcrWindow, 0x1001));
  EXPECT_FALSE(FixedWindow::Map(kPcrWindow, 0));
}

TEST(FixedWindow, UnmapsOnDestructionAndMovesOwnership) {
  {
    auto window = FixedWindow::Map(kPcrWindow, 0x1000);
    ASSERT_TRUE(window) << window.error;
    FixedWindow moved = std::move(*window);
    EXPECT_FALSE(window->Mapped());
    ASSERT_TRUE(moved.Mapped());
    moved.Data()[0] = 1;  // still mapped after the move
  }
  auto again = FixedWindow::Map(kPcrWindow, 0x1000);  // the range is free once more
  ASSERT_TRUE(again) << again.error;
  EXPECT_EQ(again->Data()[0], 0);
}

}  // namespace
}  // namespace emu
