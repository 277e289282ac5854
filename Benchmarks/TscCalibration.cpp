// TSC calibration on the real clock: how fast the image's whole start-up
// runs in the runner, and how close the published frequency comes to the
// host's TSC rate.
//
//   bench_tsc_calibration                 the start-up benchmark (Google Benchmark flags apply)
//   bench_tsc_calibration --accuracy[=N]  N calibrations (default 31) in the host build and in the
//                                         real image against a 2-second reference measurement
//
// The start-up target is 1.1 times the 1.0001 ms that the 3580-tick wait
// needs; Google Benchmark's median over --benchmark_repetitions is the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Benchmarks/TscReference.h"
#include "Emulator/Host/ImageHost.h"
#include "Harness/Board/LegacyInterruptBoard.h"

#ifndef LI_IMAGE_PATH
#error "LI_IMAGE_PATH must name LegacyInterrupt.efi"
#endif

namespace {

constexpr double kWaitSeconds = 3580.0 / 3579545.0;  // 1.000127 ms

using bench::ReferenceTscHz;

// One boot of the real image on a fresh real-clock platform: the frequency it
// published (0: none) and how long DriverImageEntry took.
struct ImageBoot {
  uint64_t hz = 0;
  double start_seconds = 0;
};

ImageBoot BootImage() {
  emu::Platform platform(emu::LegacyInterruptBoard());  // the real clock is the default
  emu::ImageHost host(platform);
  std::string error;
  emu::HostedImage *image = host.Load(LI_IMAGE_PATH, &error);
  if (image == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", LI_IMAGE_PATH, error.c_str());
    std::exit(1);
  }
  ImageBoot boot;
  emu::ImageCall call = host.Start(*image);
  boot.start_seconds = std::chrono::duration<double>(call.duration).count();
  if (!call.Returned() || EFI_ERROR(call.status)) {
    std::fprintf(stderr, "image did not start: %s\n", call.guard.description.c_str());
    std::exit(1);
  }
  boot.hz = platform.PublishedTscFrequency().value_or(0);
  return boot;
}

// DriverImageEntry from call to return, timed by the host (manual time):
// the guard's signal set-up around the call is the runner's, not the image's.
void BM_ImageStartRealClock(benchmark::State &state) {
  for (auto _ : state) {
    auto platform = std::make_unique<emu::Platform>(emu::LegacyInterruptBoard());
    auto host = std::make_unique<emu::ImageHost>(*platform);
    std::string error;
    emu::HostedImage *image = host->Load(LI_IMAGE_PATH, &error);
    emu::ImageCall call = host->Start(*image);
    state.SetIterationTime(std::chrono::duration<double>(call.duration).count());
    if (!call.Returned() || !platform->PublishedTscFrequency()) {
      state.SkipWithError("the image did not publish a frequency");
    }
  }
  state.counters["wait_ms"] = kWaitSeconds * 1e3;
}
BENCHMARK(BM_ImageStartRealClock)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseManualTime();

// The same with the guard's set-up and tear-down: what a runner's caller waits.
void BM_ImageStartRealClockWithGuard(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto platform = std::make_unique<emu::Platform>(emu::LegacyInterruptBoard());
    auto host = std::make_unique<emu::ImageHost>(*platform);
    std::string error;
    emu::HostedImage *image = host->Load(LI_IMAGE_PATH, &error);
    state.ResumeTiming();
    emu::ImageCall call = host->Start(*image);
    benchmark::DoNotOptimize(call.status);
    state.PauseTiming();
    host.reset();
    platform.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImageStartRealClockWithGuard)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Accuracy(int runs) {
  double reference = ReferenceTscHz(2.0);
  std::printf("reference TSC rate over 2 s against CLOCK_MONOTONIC_RAW: %.0f Hz\n", reference);
  std::vector<double> image_ppm, start_ms;
  for (int i = 0; i < runs; i++) {
    ImageBoot boot = BootImage();
    image_ppm.push_back((static_cast<double>(boot.hz) / reference - 1) * 1e6);
    start_ms.push_back(boot.start_seconds * 1e3);
  }
  std::printf(
      "real image, %d runs: median error %+.0f ppm (min %+.0f, max %+.0f); median start-up %.4f ms = %.3fx the "
      "%.4f ms wait\n",
      runs, Median(image_ppm), *std::min_element(image_ppm.begin(), image_ppm.end()),
      *std::max_element(image_ppm.begin(), image_ppm.end()), Median(start_ms), Median(start_ms) / (kWaitSeconds * 1e3),
      kWaitSeconds * 1e3);
  std::printf("(a bias of %+.0f ppm is the 3580-tick wait taken as exactly 1 ms)\n", (kWaitSeconds * 1e3 - 1) * 1e6);
  return 0;
}

}  // namespace

// The host build's half of the accuracy run lives in bench_tsc_host (it
// needs the firmware's module state to itself).
int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--accuracy", 10) == 0) {
      int runs = argv[i][10] == '=' ? std::atoi(argv[i] + 11) : 31;
      return Accuracy(runs > 0 ? runs : 31);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
