// Boot-time recording of the S3 boot script in the host build: 10,000 and
// 100,000 one-value memory writes (23-byte entries) into a fresh table, per
// entry, against the plain copy of the same entry bytes, and against that
// copy plus the growth copies the table's placement prescribes (two pages
// more at a time, the used bytes copied each time).
//
// The platform and the library are set up outside the timed part; what is
// timed is the recording only.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Benchmarks/RatioReport.h"
#include "Emulator/Platform/Platform.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/S3BootScriptLib.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Porting/ModuleStateReset.h"

namespace {

constexpr uint32_t kEntryLength = 23;
constexpr uint32_t kPage = 4096;

// The bytes boot-time growth copies for `entries` entries, as the placement
// prescribes it: 8 pages at first, 6 usable; each growth adds two pages and
// copies the used bytes.
uint64_t GrowthBytes(uint64_t entries) {
  uint64_t used = 13, pages = 8, copied = 0;
  for (uint64_t i = 0; i < entries; i++) {
    if ((pages - 2) * kPage < used + kEntryLength + 3) {
      copied += used;
      pages += 2;
    }
    used += kEntryLength;
  }
  return copied;
}

struct Session {
  std::unique_ptr<emu::Platform> platform;
  Session() {
    ResetModuleStateForTest();
    platform = std::make_unique<emu::Platform>(emu::LegacyInterruptBoard());
    RunLibraryConstructors(platform->CreateImageHandle(nullptr, 0), platform->SystemTable());
  }
  ~Session() {
    platform.reset();
    ResetModuleStateForTest();
  }
};

void BM_BootScript_RecordMemWrite(benchmark::State &state) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<Session>();
    state.ResumeTiming();
    for (uint64_t i = 0; i < entries; i++) {
      uint32_t value = static_cast<uint32_t>(i);
      EFI_STATUS status = S3BootScriptRecordMemWrite(EfiBootScriptWidthUint32, 0xFED00000 + 4 * i, 1, &value);
      benchmark::DoNotOptimize(status);
    }
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
  state.counters["growth_bytes"] = static_cast<double>(GrowthBytes(entries));
}

// The entry bytes alone: a 19-byte head and 4 data bytes per entry, copied
// into a buffer that is already large enough.
void CopyEntries(uint8_t *table, uint64_t entries) {
  for (uint64_t i = 0; i < entries; i++) {
    uint8_t head[19] = {0x02, 0x00, kEntryLength, 0x02, 0, 0, 0, 0x01, 0, 0, 0};
    uint64_t address = 0xFED00000 + 4 * i;
    uint32_t value = static_cast<uint32_t>(i);
    std::memcpy(head + 11, &address, 8);
    std::memcpy(table + 13 + i * kEntryLength, head, 19);
    std::memcpy(table + 13 + i * kEntryLength + 19, &value, 4);
  }
}

void BM_BootScript_PlainCopy(benchmark::State &state) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> table(13 + entries * kEntryLength + 3);
  for (auto _ : state) {
    CopyEntries(table.data(), entries);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
}

// The plain copy plus the prescribed growth copies (memcpy of the used bytes
// into a second buffer at each growth).
void BM_BootScript_PlainCopyWithGrowth(benchmark::State &state) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> table(13 + entries * kEntryLength + 3), other(table.size());
  for (auto _ : state) {
    uint64_t used = 13, pages = 8;
    for (uint64_t i = 0; i < entries; i++) {
      if ((pages - 2) * kPage < used + kEntryLength + 3) {
        std::memcpy(other.data(), table.data(), used);
        std::swap(table, other);
        pages += 2;
      }
      CopyEntries(table.data() + i * kEntryLength, 1);
      used += kEntryLength;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
  state.counters["growth_bytes"] = static_cast<double>(GrowthBytes(entries));
}

BENCHMARK(BM_BootScript_RecordMemWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootScript_PlainCopy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootScript_PlainCopyWithGrowth)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  return bench::RunBenchmarksWithRatios(
      argc, argv,
      {{"boot script recording / plain copy with growth", "BM_BootScript_RecordMemWrite",
        "BM_BootScript_PlainCopyWithGrowth", 3.0},
       {"boot script recording / plain copy", "BM_BootScript_RecordMemWrite", "BM_BootScript_PlainCopy", 0}});
}
