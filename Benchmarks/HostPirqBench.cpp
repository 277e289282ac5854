// ReadPirq and WritePirq of the host build, per call through the installed
// protocol, against two baselines: a bare byte load from plain memory and a
// one-byte read through the device model (HostMmioRead), which is what every
// register access of the host build costs.
//
// The device model's access log is off: it would grow by an entry per
// access for the whole run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>

#include "Benchmarks/Baseline.h"
#include "Benchmarks/HostDriver.h"
#include "Benchmarks/RatioReport.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Porting/HostCpuIo.h"

namespace {

constexpr double kMinTime = 0.2;
// PIRQC: routing byte at PCR 0xC4:0x3102, preset to 0x8B (disabled, IRQ 11).
constexpr UINT8 kPirq = 2;
constexpr uint64_t kPirqAddress = emu::PcrAddress(emu::kPirqRoutePid, emu::kPirqRouteOffset + kPirq);
constexpr UINT8 kRoute = 0x0B;

bench::HostDriver *gDriver = nullptr;

using MsAbiMmioReader = uint8_t(__attribute__((ms_abi)) *)(uintptr_t address);
__attribute__((ms_abi, noinline)) uint8_t ReadByteThroughModel(uintptr_t address) {
  return static_cast<uint8_t>(HostMmioRead(address, 1));
}
MsAbiMmioReader volatile gReadByteThroughModel = ReadByteThroughModel;

void BM_Host_ReadPirq(benchmark::State &state) {
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = gDriver->Protocol();
  UINT8 data = 0;
  for (auto _ : state) {
    EFI_STATUS status = protocol->ReadPirq(protocol, kPirq, &data);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(data);
  }
  if (data != (gDriver->P().Device().PeekByte(kPirqAddress) & 0x7F)) {
    state.SkipWithError("ReadPirq returned a route the device model does not hold");
  }
}
BENCHMARK(BM_Host_ReadPirq)->MinTime(kMinTime);

void BM_Host_WritePirq(benchmark::State &state) {
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = gDriver->Protocol();
  for (auto _ : state) {
    EFI_STATUS status = protocol->WritePirq(protocol, kPirq, kRoute);
    benchmark::DoNotOptimize(status);
  }
  if (gDriver->P().Device().PeekByte(kPirqAddress) != kRoute) {
    state.SkipWithError("WritePirq did not reach the routing register");
  }
}
BENCHMARK(BM_Host_WritePirq)->MinTime(kMinTime);

void BM_Baseline_ModelByteRead(benchmark::State &state) {
  uint8_t value = 0;
  for (auto _ : state) {
    value = gReadByteThroughModel(kPirqAddress);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Baseline_ModelByteRead)->MinTime(kMinTime);

void BM_Baseline_PlainByteRead(benchmark::State &state) {
  static uint8_t plain_memory[64] = {0x0B};
  const uintptr_t address = reinterpret_cast<uintptr_t>(&plain_memory[kPirq]);
  uint8_t value = 0;
  for (auto _ : state) {
    value = bench::gReadByte(address);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Baseline_PlainByteRead)->MinTime(kMinTime);

}  // namespace

int main(int argc, char **argv) {
  try {
    bench::HostDriver driver;
    driver.P().Device().SetLogging(false);
    gDriver = &driver;
    return bench::RunBenchmarksWithRatios(
        argc, argv,
        {
            {"host ReadPirq / model byte read", "BM_Host_ReadPirq", "BM_Baseline_ModelByteRead"},
            {"host WritePirq / model byte read", "BM_Host_WritePirq", "BM_Baseline_ModelByteRead"},
            {"host ReadPirq / plain byte read", "BM_Host_ReadPirq", "BM_Baseline_PlainByteRead"},
            {"model byte read / plain byte read", "BM_Baseline_ModelByteRead", "BM_Baseline_PlainByteRead"},
        });
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_host_pirq: %s\n", error.what());
    return 1;
  }
}
