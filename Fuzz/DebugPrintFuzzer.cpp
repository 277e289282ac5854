// libFuzzer target: DebugPrint's walk over a format and its argument list,
// and the record it sends, read back with the listener's own walk
// (emu::WalkFormat) and record decoder.
//
// Input layout: u32 error level, u64 seed, then the format's characters
// (cut at the first zero byte). The arguments are 16 64-bit values made
// from the seed, each different in both halves, more than a format can
// consume (12 slots, and the 13th argument that ends the walk).
//
// Formats come from the image's own sources, but the walk must hold for any
// text, and its rule is shared with the listener. Beyond sanitizer findings
// it aborts when the image's record disagrees with the listener's walk of
// the same format: a message sent though its level is not enabled or its
// format is longer than 103 characters, a message needing more than 12 slots
// sent (it must be the assertion instead), or any slot that does not hold
// the argument the listener's walk assigns to it (its low 32 bits for a
// 32-bit conversion).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Emulator/Platform/Platform.h"
#include "Emulator/StatusCode/AssertRecord.h"
#include "Emulator/StatusCode/DebugRecord.h"
#include "Emulator/StatusCode/FormatWalk.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/DebugLib.h"
#include "Library/UefiDriverEntryPoint.h"

namespace {

constexpr size_t kHead = 4 + 8;
constexpr size_t kMaxFormat = 103;
constexpr size_t kArguments = 16;
constexpr uint32_t kCurrentLevel = 0x8800004F;  // the build default: no variable on the platform

emu::Platform *gPlatform = nullptr;

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_debug_print: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gPlatform = new emu::Platform(emu::LegacyInterruptBoard());  // lives as long as the process
  RunLibraryConstructors(gPlatform->CreateImageHandle(nullptr, 0), gPlatform->SystemTable());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHead) {
    return 0;
  }
  uint32_t level;
  uint64_t seed;
  std::memcpy(&level, data, 4);
  std::memcpy(&seed, data + 4, 8);
  const std::string format(reinterpret_cast<const char *>(data + kHead),
                           strnlen(reinterpret_cast<const char *>(data + kHead), size - kHead));
  std::array<uint64_t, kArguments> args;
  for (size_t i = 0; i < kArguments; i++) {
    args[i] = (seed ^ (0x0101010101010101ull * (i + 1))) + (static_cast<uint64_t>(i) << 32) + i;
  }

  // Each input starts with empty logs, so memory stays flat over a long run.
  gPlatform->StatusCode().Clear();
  gPlatform->Dxe().Log().Clear();
  DebugPrint(level, format.c_str(), args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8],
             args[9], args[10], args[11], args[12], args[13], args[14], args[15]);
  const auto &records = gPlatform->StatusCode().Records();

  if ((level & kCurrentLevel) == 0 || format.size() > kMaxFormat) {
    Require(records.empty(), "a message sent that its level or length drops");
    return 0;
  }
  const emu::FormatWalk walk = emu::WalkFormat(format);
  Require(records.size() == 1, "not exactly one record for an enabled message");
  if (walk.out_of_slots) {
    const auto assertion = emu::DecodeAssertRecord(records[0].data);
    Require(assertion.has_value() && assertion->line == 211 &&
                assertion->condition == "(CHAR8 *)BaseListMarker <= FormatString",
            "a message of more than 12 slots was not the assertion");
    return 0;
  }
  const auto record = emu::DecodeDebugRecord(records[0].data);
  Require(record.has_value(), "the record does not decode");
  Require(record->error_level == level, "another level in the record");
  Require(record->format == format, "another format in the record");
  for (const emu::FormatItem &item : walk.items) {
    for (int slot : {item.width_slot, item.precision_slot}) {
      if (slot >= 0) {
        Require(record->slots[slot] == args[slot], "a '*' slot holds another argument");
      }
    }
    if (item.value_slot >= 0) {
      const bool narrow = !item.is64 && !emu::ConversionIsAlways64(item.conversion);
      const uint64_t mask = narrow ? 0xFFFFFFFFull : ~0ull;
      Require((record->slots[item.value_slot] & mask) == (args[item.value_slot] & mask),
              "a value slot holds another argument");
    }
  }
  return 0;
}
