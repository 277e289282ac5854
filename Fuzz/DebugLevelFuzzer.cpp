// libFuzzer target: the current debug level from the DebugMessageConfig
// variable and, while the variable service is not ready, from the level HOB.
//
// Input layout: u8 flags (bit 0: the variable service answers "not available
// yet"; bit 1: the variable exists), u16 HobLength of a GUID HOB of another
// producer in front of the level HOB (0xFFFF: none), u16 HobLength of the
// level HOB (0xFFFF: none), 8 bytes of the level HOB's data, then the
// variable's bytes (at most 64). The platform's store and the earlier boot
// phase decide all of these.
//
// The firmware's level control runs from a fresh state on one platform per
// process: constructor, level, destructor. Beyond sanitizer findings it
// aborts when the level or its settling differs from the documented rules:
// a 22-byte record (shorter ones zero-filled, longer ones not read) with its
// preset or its level flags; the first level HOB only when its HobLength is
// 32, behind a walk a broken HobLength ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/Dxe/HobBuilder.h"
#include "Emulator/Platform/Platform.h"
#include "Guid/Guids.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/DebugPrintErrorLevelLib.h"
#include "Library/HobLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Porting/ModuleStateReset.h"

namespace {

constexpr size_t kHead = 1 + 2 + 2 + 8;
constexpr size_t kMaxVariable = 64;
constexpr uint16_t kNoHob = 0xFFFF;
constexpr uint32_t kDefaultLevel = 0x8800004F;
constexpr EFI_GUID kOtherHob = {0xC1E2A7B9, 0x4F03, 0x4D6E, {0xA8, 0x5B, 0x90, 0x3C, 0x1D, 0x7E, 0x26, 0xF4}};

struct Harness {
  emu::Platform platform{emu::LegacyInterruptBoard()};
  EFI_HANDLE image;
  Harness() : image(platform.CreateImageHandle(nullptr, 0)) {
    UefiBootServicesTableLibConstructor(image, platform.SystemTable());
  }
};
Harness *gHarness = nullptr;

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_debug_level: %s\n", what);
    std::abort();
  }
}

uint16_t Load16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

bool Walkable(uint16_t length) { return length >= 8 && length % 8 == 0; }

uint32_t Expected(const std::vector<uint8_t> &variable) {
  uint8_t config[22] = {};
  std::memcpy(config, variable.data(), variable.size());
  if (config[4] == 0) {
    const uint32_t presets[] = {kDefaultLevel, 0x40, 0x80000000, 0x2, 0xFFFFFFCF};
    return config[0] < 5 ? presets[config[0]] : 0;
  }
  const int bits[17] = {0, 1, 2, 3, 6, 7, 8, 10, 12, 14, 16, 17, 19, 20, 21, 22, 31};
  uint32_t level = 0;
  for (int i = 0; i < 17; i++) {
    level |= config[5 + i] != 0 ? 1u << bits[i] : 0;
  }
  return level;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gHarness = new Harness();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHead || size > kHead + kMaxVariable) {
    return 0;
  }
  Harness &h = *gHarness;
  const bool not_ready = (data[0] & 1) != 0;
  const bool has_variable = (data[0] & 2) != 0 && size > kHead;
  const uint16_t lead_length = Load16(data + 1);
  const uint16_t level_length = Load16(data + 3);
  const std::vector<uint8_t> variable(data + kHead, data + size);

  // Each input starts with empty logs, so memory stays flat over a long run.
  h.platform.Dxe().Log().Clear();
  h.platform.StatusCode().Clear();
  emu::MemoryVariableStore &store = h.platform.Variables();
  store.Remove(u"DebugMessageConfig", gDebugMessageConfigGuid);
  if (has_variable) {
    store.Set(u"DebugMessageConfig", gDebugMessageConfigGuid, 7, variable);
  }
  store.SetNotAvailableYet(not_ready);

  emu::HobBuilder hobs;
  if (lead_length != kNoHob) {
    hobs.AddGuidHobWithLength(kOtherHob, lead_length, nullptr, 0);
  }
  if (level_length != kNoHob) {
    hobs.AddGuidHobWithLength(gDebugMessageConfigGuid, level_length, data + 5, 8);
  }
  mHobList = const_cast<VOID *>(hobs.Build());

  DebugLevelResetForTest();
  EFI_SYSTEM_TABLE *st = h.platform.SystemTable();
  (void)DebugLevelConstructor(h.image, st);  // only the level is checked
  const uint32_t level = GetDebugPrintErrorLevel();
  const bool settled = DebugLevelSettledForTest() != FALSE;
  (void)DebugLevelDestructor(h.image, st);
  mHobList = nullptr;

  uint32_t want_level = kDefaultLevel;
  bool want_settled = true;
  if (not_ready) {
    // The level HOB is reached when nothing in front ends the walk, and then
    // it is the first of its name when it holds one.
    const bool reached = lead_length == kNoHob || Walkable(lead_length);
    const bool named = reached && level_length != kNoHob && Walkable(level_length) && level_length >= 24;
    want_settled = named && level_length == 32;
    if (want_settled) {
      std::memcpy(&want_level, data + 5, 4);
    }
  } else if (has_variable && variable.size() <= 22) {
    want_level = Expected(variable);
  }
  Require(settled == want_settled, "the level settled otherwise than the rules say");
  Require(level == want_level, "another level than the rules give");
  return 0;
}
