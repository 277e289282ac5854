/*
 * Looks a bridge's device ID up in a small constant table, first match wins, and turns the
 * resulting series into a lower-case name.
 */
#include "Emulator/Device/PchSeries.h"

namespace emu {

namespace {

struct IdRange {
  uint16_t first;
  uint16_t last;
  PchSeries series;
};

// Inclusive ranges; a single ID is a range of one.
constexpr IdRange kLpcDeviceIds[] = {
    {0xA1C0, 0xA1CF, PchSeries::First},  {0xA240, 0xA24F, PchSeries::First},  {0x9D40, 0x9D43, PchSeries::Second},
    {0x9D46, 0x9D46, PchSeries::Second}, {0x9D48, 0x9D48, PchSeries::Second},
};

}  // namespace

PchSeries SeriesOfLpcDeviceId(uint16_t device_id) {
  for (const IdRange &range : kLpcDeviceIds) {
    // Both ends belong to the range: 0xA24F still matches its row, while 0x9D47 falls between two
    // single-ID rows and comes out as Unsupported.
    if (device_id >= range.first && device_id <= range.last) {
      return range.series;
    }
  }
  return PchSeries::Unsupported;
}

const char *PchSeriesName(PchSeries series) {
  switch (series) {
    case PchSeries::First:
      return "first";
    case PchSeries::Second:
      return "second";
    case PchSeries::Unsupported:
      break;
  }
  return "unsupported";
}

}  // namespace emu
