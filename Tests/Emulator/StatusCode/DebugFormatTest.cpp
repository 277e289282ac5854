// Formatting of debug messages as the serial console prints them: the
// argument walk (which slot feeds which conversion), every conversion, the
// field flags, %r names, and pointers that cannot be read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Emulator/Common/StatusNames.h"
#include "Emulator/StatusCode/DebugRecord.h"
#include "Emulator/StatusCode/FormatWalk.h"

namespace emu {
namespace {

using Slots = std::array<uint64_t, kDebugSlotCount>;

std::string Format(std::string_view format, Slots slots = {}) {
  return FormatDebugMessage(format, slots, ProcessMemoryReader());
}

uint64_t Ptr(const void *p) { return reinterpret_cast<uint64_t>(p); }

// 32-bit negative values as the image stores them: sign-extended or not, only
// the low half counts without 'l'.
constexpr uint64_t kMinus5Low = 0xFFFFFFFB;
constexpr uint64_t kMinus5Full = 0xFFFFFFFFFFFFFFFB;

struct FormatCase {
  const char *format;
  Slots slots;
  const char *expected;
};

TEST(DebugFormat, ConversionsFlagsAndTheSlotWalk) {
  static const char kPirq[] = "PIRQ";
  const FormatCase cases[] = {
      {"plain text\n", {}, "plain text\n"},
      // d/u/x/X: low 32 bits unless l/L.
      {"%d", {kMinus5Low}, "-5"},
      {"%d", {kMinus5Full}, "-5"},
      {"%d", {0x100000005}, "5"},
      {"%ld", {kMinus5Full}, "-5"},
      {"%Ld", {0x100000000}, "4294967296"},
      {"%u", {0x1FFFFFFFF}, "4294967295"},
      {"%lu", {0x1FFFFFFFF}, "8589934591"},
      {"%x", {0xABCDEF123456789A}, "3456789a"},
      {"%lX", {0xABCDEF123456789A}, "ABCDEF123456789A"},
      {"%lx %x", {0x100000001, 0x100000001}, "100000001 1"},  // the 64-bit flag is per conversion
      // Width, '0', '-', '+', ' ', precision.
      {"%08x", {0xBEEF}, "0000beef"},
      {"%8X", {0xBEEF}, "    BEEF"},
      {"%-8x|", {0xBEEF}, "beef    |"},
      {"%-08x|", {0xBEEF}, "beef    |"},
      {"%+d %+d % d", {5, kMinus5Low, 5}, "+5 -5  5"},
      {"%05d", {static_cast<uint32_t>(-42)}, "-0042"},
      {"%10d", {1234567890}, "1234567890"},
      {"%2d", {12345}, "12345"},  // width never cuts
      {"%.4x", {0xAB}, "00ab"},
      {"%02x:%02x", {0xA, 0xB}, "0a:0b"},
      // '*' takes a slot for the width or the precision.
      {"%*d|", {6, 42}, "    42|"},
      {"%-*d|", {4, 7}, "7   |"},
      {"%*d|", {static_cast<uint64_t>(-4), 7}, "7   |"},
      {"%.*a", {2, Ptr(kPirq)}, "PI"},
      {"%*a|%d", {6, Ptr(kPirq), 9}, "  PIRQ|9"},
      // Pointer and character conversions always take the whole slot.
      {"%p", {0x1234}, "0000000000001234"},
      {"%p", {0xFFFFFFFFFD000000}, "FFFFFFFFFD000000"},
      {"%c%c", {'O', 0x10000 | 'K'}, "OK"},
      {"%c", {0x263A}, "\xE2\x98\xBA"},
      {"%a", {Ptr(kPirq)}, "PIRQ"},
      {"%-6a|%6a", {Ptr(kPirq), Ptr(kPirq)}, "PIRQ  |  PIRQ"},
      // '%%' and unknown conversions take no slot and print as written.
      {"100%%", {}, "100%"},
      {"%%%d", {7}, "%7"},
      {"%q %d", {7}, "%q 7"},
      {"%5q|%d", {7}, "%5q|7"},
      {"%,d", {7}, "%,d"},
      {"ends in %", {}, "ends in %"},
      {"ends in %-l", {}, "ends in %-l"},
      // Twelve slots are all there is; the walk stops before a 13th.
      {"%d%d%d%d%d%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "123456789101112"},
      {"%d%d%d%d%d%d%d%d%d%d%d%d|%d tail", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "123456789101112|"},
      {"%*d%*d%*d%*d%*d%*d!%*d", {1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6}, "123456!"},
      {"%d%d%d%d%d%d%d%d%d%d%d%%%d%d", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "1234567891011%12"},
  };
  for (const FormatCase &c : cases) {
    EXPECT_EQ(Format(c.format, c.slots), c.expected) << "format: " << c.format;
  }
}

TEST(DebugFormat, WalkReportsSlotsAndWhereItStopped) {
  const FormatWalk ok = WalkFormat("%-*.*a %ld %%");
  EXPECT_EQ(ok.slots_used, 4u);
  EXPECT_FALSE(ok.out_of_slots);
  ASSERT_EQ(ok.items.size(), 5u);
  EXPECT_EQ(ok.items[0].width_slot, 0);
  EXPECT_EQ(ok.items[0].precision_slot, 1);
  EXPECT_EQ(ok.items[0].value_slot, 2);
  EXPECT_TRUE(ok.items[2].is64);
  EXPECT_EQ(ok.items[2].value_slot, 3);
  EXPECT_EQ(ok.items[4].kind, FormatItem::Kind::Percent);

  const FormatWalk full = WalkFormat("%d%d%d%d%d%d%d%d%d%d%d%d%d");
  EXPECT_TRUE(full.out_of_slots);
  EXPECT_EQ(full.slots_used, 12u);
  EXPECT_EQ(full.items.size(), 12u);

  // Huge widths are clamped to 256 rather than allocated.
  EXPECT_EQ(WalkFormat("%99999999999d").items[0].width, 256);
  EXPECT_EQ(Format("%*d", {~0ULL >> 1, 1}).size(), 256u);
}

TEST(DebugFormat, WideStringsGuidsAndTimes) {
  static const char16_t kWide[] = u"Gr\u00FC\u00DFe \U0001F600";
  static const char16_t kLoneSurrogate[] = {u'a', 0xD800, u'b', 0};
  // 31CE593D-108A-485D-ADB2-78F21F2966BE in memory order.
  static const EFI_GUID kGuid = {0x31CE593D, 0x108A, 0x485D, {0xAD, 0xB2, 0x78, 0xF2, 0x1F, 0x29, 0x66, 0xBE}};
  static const uint8_t kTime[16] = {0xE8, 0x07, 3, 7, 13, 5, 59};  // 2024-03-07 13:05:59

  EXPECT_EQ(Format("%s|%S", {Ptr(kWide), Ptr(kWide)}), "Gr\u00FC\u00DFe \U0001F600|Gr\u00FC\u00DFe \U0001F600");
  EXPECT_EQ(Format("%s", {Ptr(kLoneSurrogate)}), "a?b");
  EXPECT_EQ(Format("%.2s", {Ptr(kWide)}), "Gr");
  EXPECT_EQ(Format("%g", {Ptr(&kGuid)}), "31CE593D-108A-485D-ADB2-78F21F2966BE");
  EXPECT_EQ(Format("%t", {Ptr(kTime)}), "03/07/2024  13:05");
}

struct StatusCase {
  EFI_STATUS status;
  const char *name;
};

TEST(DebugFormat, StatusByName) {
  const StatusCase cases[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_NOT_AVAILABLE_YET, "Not Available Yet"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EncodeError(30), "800000000000001E"},
      {0x1234, "1234"},
  };
  for (const StatusCase &c : cases) {
    EXPECT_EQ(Format("%r", {c.status}), c.name) << std::hex << c.status;
  }
  // %r reads the whole slot: the low half of Invalid Parameter is 2, a warning.
  EXPECT_EQ(Format("%r|%-12r|", {EFI_INVALID_PARAMETER, EFI_SUCCESS}), "Invalid Parameter|Success     |");
}

// Two pages: the first readable, the second not, so strings can end (or run)
// right at the edge of mapped memory.
class GuardedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    base_ = static_cast<char *>(m);
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override {
    if (base_ != nullptr) {
      EXPECT_EQ(munmap(base_, 2 * page_), 0);
    }
  }
  // `bytes` placed so its last byte is the last readable one.
  uint64_t AtEdge(std::string_view bytes) {
    char *at = base_ + page_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return Ptr(at);
  }
  uint64_t Unreadable() const { return Ptr(base_ + page_); }

  size_t page_ = 0;
  char *base_ = nullptr;
};

TEST_F(GuardedPage, BadPointersPrintInsteadOfCrashing) {
  const uint64_t bad = Unreadable();
  char expected[64];
  std::snprintf(expected, sizeof(expected), "<bad ptr 0x%lX>", static_cast<unsigned long>(bad));
  for (const char *format : {"%a", "%s", "%S", "%g", "%t"}) {
    EXPECT_EQ(Format(format, {bad}), expected) << format;
  }
  EXPECT_EQ(Format("[%a]", {0}), "[<bad ptr 0x0>]");
  EXPECT_EQ(Format("%a %d", {0xDEAD0000DEAD0000, 7}), "<bad ptr 0xDEAD0000DEAD0000> 7") << "the walk goes on";
}

TEST_F(GuardedPage, StringsUpToTheEdgeOfMappedMemory) {
  EXPECT_EQ(Format("%a", {AtEdge(std::string_view("edge", 5))}), "edge");
  EXPECT_EQ(Format("%a", {AtEdge("runs off")}), "runs off") << "unterminated: cut where memory ends";
  EXPECT_EQ(Format("%s", {AtEdge(std::string_view("w\0i\0", 4))}), "wi");
  EXPECT_EQ(Format("%s", {AtEdge(std::string_view("w\0i\0x", 5))}), "wi") << "odd address, half a unit at the edge";
  EXPECT_EQ(Format("%g", {AtEdge(std::string(15, 'g'))}).substr(0, 9), "<bad ptr ") << "GUID one byte short";
}

TEST(DebugFormat, ArgumentStringsAreCapped) {
  // Cut at 1024 characters.
  const std::string long_text(3 * 1024, 'x');
  EXPECT_EQ(Format("%a", {Ptr(long_text.c_str())}), std::string(1024, 'x'));
}

}  // namespace
}  // namespace emu
