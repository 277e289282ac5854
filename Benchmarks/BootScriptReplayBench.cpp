// The S3 resume executor's replay speed, in boot script entries per second:
// a table of one-value Uint32 writes (as the firmware records them, one per
// register write carrying the S3 attribute) and one of 8-value fill writes,
// through the device model with its access log on (as the runner replays)
// and off; and the check alone, which runs before every replay.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Emulator/Device/DeviceModel.h"
#include "Emulator/Resume/BootScriptExecutor.h"

namespace {

constexpr double kMinTime = 0.2;
// A table that fills the 6 boot-time pages of a new table: 1068 entries of
// 23 bytes behind the 13-byte header.
constexpr int kEntries = 1068;
constexpr uint64_t kFirstRegister = 0xFDC40000;  // PCR PID 0xC4

std::vector<uint8_t> MakeTable(uint32_t width, uint32_t count) {
  const uint32_t size = 1u << (width & 3u);
  std::vector<uint8_t> table = {0xAA, 0x00, 13, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < kEntries; ++i) {
    const uint64_t address = kFirstRegister + static_cast<uint64_t>(i) * size * count;
    const uint8_t length = static_cast<uint8_t>(19 + size * count);
    table.insert(table.end(), {0x02, 0x00, length});
    for (int b = 0; b < 4; ++b) table.push_back(static_cast<uint8_t>(width >> (8 * b)));
    for (int b = 0; b < 4; ++b) table.push_back(static_cast<uint8_t>(count >> (8 * b)));
    for (int b = 0; b < 8; ++b) table.push_back(static_cast<uint8_t>(address >> (8 * b)));
    for (uint32_t b = 0; b < size * count; ++b) table.push_back(static_cast<uint8_t>(i + b));
  }
  table.insert(table.end(), {0xFF, 0x00, 0x03});
  return table;
}

void Replay(benchmark::State &state, uint32_t width, uint32_t count, bool logging) {
  const std::vector<uint8_t> table = MakeTable(width, count);
  emu::DeviceModel device;
  device.SetLogging(logging);
  for (auto _ : state) {
    emu::BootScriptReplay replay = emu::ReplayBootScript(table, device);
    if (!replay || replay.entries != kEntries) {
      state.SkipWithError("the table was not replayed whole");
      break;
    }
    benchmark::DoNotOptimize(replay);
    state.PauseTiming();
    device.ClearLog();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_Replay_Uint32(benchmark::State &state) { Replay(state, 2, 1, true); }
BENCHMARK(BM_Replay_Uint32)->MinTime(kMinTime);
void BM_Replay_Uint32_Unlogged(benchmark::State &state) { Replay(state, 2, 1, false); }
BENCHMARK(BM_Replay_Uint32_Unlogged)->MinTime(kMinTime);
void BM_Replay_FillUint32x8(benchmark::State &state) { Replay(state, 10, 8, true); }
BENCHMARK(BM_Replay_FillUint32x8)->MinTime(kMinTime);

void BM_Check_Uint32(benchmark::State &state) {
  const std::vector<uint8_t> table = MakeTable(2, 1);
  for (auto _ : state) {
    emu::BootScriptCheck check = emu::CheckBootScript(table);
    benchmark::DoNotOptimize(check);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Check_Uint32)->MinTime(kMinTime);

}  // namespace

BENCHMARK_MAIN();
