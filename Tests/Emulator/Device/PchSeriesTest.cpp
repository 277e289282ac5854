// The PCH series by LPC Device ID, at the edges of every block the parts
// occupy.
#include <gtest/gtest.h>

#include "Emulator/Device/PchSeries.h"

namespace emu {
namespace {

TEST(PchSeries, DeviceIdsAtTheEdgesOfEveryBlock) {
  struct Case {
    uint16_t id;
    const char *series;
  } cases[] = {
      {0xA1BF, "unsupported"}, {0xA1C0, "first"},       {0xA1CF, "first"},       {0xA1D0, "unsupported"},
      {0xA23F, "unsupported"}, {0xA240, "first"},       {0xA24F, "first"},       {0xA250, "unsupported"},
      {0x9D3F, "unsupported"}, {0x9D40, "second"},      {0x9D43, "second"},      {0x9D44, "unsupported"},
      {0x9D45, "unsupported"}, {0x9D46, "second"},      {0x9D47, "unsupported"}, {0x9D48, "second"},
      {0x9D49, "unsupported"}, {0x0000, "unsupported"}, {0xFFFF, "unsupported"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(PchSeriesName(SeriesOfLpcDeviceId(c.id)), c.series) << std::hex << c.id;
  }
}

}  // namespace
}  // namespace emu
