// The host build's register addressing: one KOVA resolution of a PCI Express
// record through the shared segment map (the PCD pointer request and the
// lookup), and the PCH series once it is known (one comparison), per call.
//
// Both run on the one HostDriver of the process, after its start-up; the
// first resolution fills the segment map before the timed loops begin.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>

#include "Benchmarks/HostDriver.h"
#include "KovaAddress.h"
#include "Library/KovaLib.h"
#include "Library/PchInfoLib.h"

namespace {

// 0:31.0 offset 2 of segment 0, 16 bits: the LPC Device ID the series comes from.
KOVA_ADDRESS LpcDeviceIdRecord() {
  KOVA_ADDRESS record = {};
  record.Pcie.Address = (31u << 15) | 2;
  record.Attribute = KovaAddrTypePcie | (1u << KOVA_ATTRIBUTE_ACCESS_WIDTH_SHIFT);
  return record;
}

void BM_GetRegisterAddress(benchmark::State &state) {
  const KOVA_ADDRESS record = LpcDeviceIdRecord();
  UINT64 address = GetRegisterAddress(&record);
  for (auto _ : state) {
    address = GetRegisterAddress(&record);
    benchmark::DoNotOptimize(address);
  }
  if (address != 0x800F8002) {
    state.SkipWithError("the record did not resolve to 0:31.0 offset 2 of the window at 0x80000000");
  }
}
BENCHMARK(BM_GetRegisterAddress)->MinTime(0.2);

void BM_QueryPchSeriesCached(benchmark::State &state) {
  PCH_SERIES_KIND series = QueryPchSeries();  // settles it: one read of the LPC Device ID
  for (auto _ : state) {
    series = QueryPchSeries();
    benchmark::DoNotOptimize(series);
  }
  if (series != PchSeries1) {
    state.SkipWithError("the default platform's LPC Device ID 0xA1C1 is of the first series");
  }
}
BENCHMARK(BM_QueryPchSeriesCached)->MinTime(0.2);

}  // namespace

int main(int argc, char **argv) {
  try {
    bench::HostDriver driver;
    // The core records every PCD call the resolution makes; over millions of
    // iterations that record would be what is measured.
    driver.P().Dxe().Log().SetRecording(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_register_access: %s\n", error.what());
    return 1;
  }
}
