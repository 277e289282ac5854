// Which PCH series an LPC/eSPI bridge belongs to, by the Device ID it
// answers at 0:31.0 offset 2, as the silicon's documentation lists the
// parts: the first series spans two blocks of sixteen IDs, the second is a
// handful of single IDs. Any other ID is a part this platform does not
// carry. The runner names the series the image must have found.
#pragma once

#include <cstdint>

namespace emu {

enum class PchSeries : uint8_t { First, Second, Unsupported };

PchSeries SeriesOfLpcDeviceId(uint16_t device_id);
// "first", "second", "unsupported".
const char *PchSeriesName(PchSeries series);

}  // namespace emu
