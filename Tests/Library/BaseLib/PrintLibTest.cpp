// The formatted print into a buffer: each conversion, the 32/64-bit split,
// padding, and the cut at the buffer's end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Library/PrintLib.h"

namespace {

TEST(AsciiSPrint, Conversions) {
  struct Case {
    std::string expected;
    std::string printed;
  };
  char b[128];
  auto print = [&b](auto... args) {
    UINTN n = AsciiSPrint(b, sizeof(b), args...);
    EXPECT_EQ(n, std::string(b).size());
    return std::string(b);
  };
  const Case cases[] = {
      {"plain text", print("plain text")},
      {"0 7 -12 2147483647 -2147483648", print("%d %d %d %d %d", 0, 7, -12, 2147483647, INT32(-2147483647 - 1))},
      {"4294967295", print("%u", 0xFFFFFFFFu)},
      {"18446744073709551615 -9223372036854775808", print("%lu %ld", ~0ULL, INT64(-9223372036854775807LL - 1))},
      {"0 1f FD000000 abcdef12", print("%x %x %X %x", 0u, 0x1Fu, 0xFD000000u, 0xABCDEF12u)},
      {"123456789abcdef0 FFFFFFFFFFFFFFFF", print("%lx %LX", 0x123456789ABCDEF0ULL, ~0ULL)},
      {"[0007] [  7] [-07]", print("[%04x] [%3d] [%03d]", 7u, 7, -7)},
      {"Pcu  !", print("%a  %c", "Pcu", '!')},
      {"100% <null string>", print("100%% %a", static_cast<const char *>(nullptr))},
      {"q stays", print("%q stays")},
      {"ends in ", print("ends in %")},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.printed, c.expected);
  }
}

TEST(AsciiSPrint, CutsToTheBufferAndAlwaysEndsInZero) {
  char b[8];
  std::memset(b, 'X', sizeof(b));
  EXPECT_EQ(AsciiSPrint(b, sizeof(b), "%a-%x", "abcdef", 0x1234u), 7u);
  EXPECT_EQ(std::string(b), "abcdef-");

  // A cut inside a number keeps its leading digits.
  EXPECT_EQ(AsciiSPrint(b, 4, "%x", 0xABCDEFu), 3u);
  EXPECT_EQ(std::string(b), "abc");

  // Room for the zero byte alone, and no room at all.
  b[1] = 'X';
  EXPECT_EQ(AsciiSPrint(b, 1, "abc"), 0u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 'X');
  b[0] = 'X';
  EXPECT_EQ(AsciiSPrint(b, 0, "abc"), 0u);
  EXPECT_EQ(b[0], 'X');
  EXPECT_EQ(AsciiSPrint(nullptr, 8, "abc"), 0u);
  EXPECT_EQ(AsciiSPrint(b, sizeof(b), nullptr), 0u);
  EXPECT_EQ(b[0], 0);
}

}  // namespace
