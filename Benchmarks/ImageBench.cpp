// The real image: ReadPirq and WritePirq per call through the protocol it
// installed, against a bare one-byte load of the same PCR window address
// (PIRQC's routing byte, 0xFDC43102, in the window the host mapped there),
// the cost of one traced window access, and the runner's load-and-start of
// the image.
//
// With untraced windows the protocol's members are called directly, not
// through ImageHost::Call: the guard costs far more than these calls, and on
// these paths the image only loads and stores into the mapped window, so
// nothing traps. BM_Image_ReadPirqTraced and ...Untraced run their loop
// inside one guarded call: ReadPirq makes exactly one window access, so
// the difference of the two is what tracing one access costs (the fault, the
// decoding, the device model and its log).
//
//   bench_image [--image=PATH] [benchmark flags]
//   bench_image [--image=PATH] --probe=N   one call of each probe N times,
//                                          nothing else (for callgrind)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Benchmarks/Baseline.h"
#include "Benchmarks/ImageSession.h"
#include "Benchmarks/RatioReport.h"
#include "Emulator/Boundary/Boundary.h"
#include "Harness/Board/LegacyInterruptBoard.h"

namespace {

constexpr double kMinTime = 0.2;
constexpr UINT8 kPirq = 2;
constexpr uintptr_t kPirqAddress = emu::PcrAddress(emu::kPirqRoutePid, emu::kPirqRouteOffset + kPirq);
static_assert(kPirqAddress == 0xFDC43102, "PIRQC's routing byte");
constexpr UINT8 kRoute = 0x0B;

// ---- Probes: one call each, out of line so callgrind can count just them ----
__attribute__((noinline)) EFI_STATUS ProbeImageReadPirq(EFI_LEGACY_INTERRUPT_PROTOCOL *protocol, UINT8 *data) {
  return protocol->ReadPirq(protocol, kPirq, data);
}
__attribute__((noinline)) EFI_STATUS ProbeImageWritePirq(EFI_LEGACY_INTERRUPT_PROTOCOL *protocol) {
  return protocol->WritePirq(protocol, kPirq, kRoute);
}
__attribute__((noinline)) uint8_t ProbeBaselineRead() { return bench::gReadByte(kPirqAddress); }

void BM_Image_ReadPirq(benchmark::State &state) {
  bench::ImageSession &session = bench::ImageSession::Get();
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = session.Protocol();
  UINT8 data = 0;
  for (auto _ : state) {
    EFI_STATUS status = protocol->ReadPirq(protocol, kPirq, &data);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(data);
  }
  if (data != (session.P().Device().PeekByte(kPirqAddress) & 0x7F)) {
    state.SkipWithError("ReadPirq returned a route the window does not hold");
  }
}
BENCHMARK(BM_Image_ReadPirq)->MinTime(kMinTime);

void BM_Image_WritePirq(benchmark::State &state) {
  bench::ImageSession &session = bench::ImageSession::Get();
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = session.Protocol();
  for (auto _ : state) {
    EFI_STATUS status = protocol->WritePirq(protocol, kPirq, kRoute);
    benchmark::DoNotOptimize(status);
  }
  if (session.P().Device().PeekByte(kPirqAddress) != kRoute) {
    state.SkipWithError("WritePirq did not reach the routing register");
  }
}
BENCHMARK(BM_Image_WritePirq)->MinTime(kMinTime);

void ReadPirqGuarded(benchmark::State &state, bool traced) {
  bench::ImageSession &session = bench::ImageSession::Get(traced ? emu::MmioMode::Traced : emu::MmioMode::Untraced);
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = session.Protocol();
  session.P().Device().ClearLog();
  session.Host().SetTimeout(std::chrono::milliseconds(0));  // the loop runs inside the one call
  UINT8 data = 0;
  emu::ImageCall call = session.Host().Call([&] {
    for (auto _ : state) {
      EFI_STATUS status = protocol->ReadPirq(protocol, kPirq, &data);
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(data);
    }
    return EFI_SUCCESS;
  });
  session.Host().SetTimeout(emu::ImageHost::kDefaultTimeout);
  if (!call.Returned()) {
    state.SkipWithError(call.guard.description.c_str());
    return;
  }
  if (data != (session.P().Device().PeekByte(kPirqAddress) & 0x7F)) {
    state.SkipWithError("ReadPirq returned a route the window does not hold");
  }
  const size_t logged = session.P().Device().Log().size();
  if (logged != (traced ? static_cast<size_t>(state.iterations()) : 0u)) {
    state.SkipWithError("the log does not hold one entry per traced read");
  }
  session.P().Device().ClearLog();
}
void BM_Image_ReadPirqTraced(benchmark::State &state) { ReadPirqGuarded(state, true); }
void BM_Image_ReadPirqUntraced(benchmark::State &state) { ReadPirqGuarded(state, false); }
BENCHMARK(BM_Image_ReadPirqUntraced)->MinTime(kMinTime);
BENCHMARK(BM_Image_ReadPirqTraced)->MinTime(kMinTime);

void BM_Baseline_WindowByteRead(benchmark::State &state) {
  bench::ImageSession::Get();  // maps the window
  uint8_t value = 0;
  for (auto _ : state) {
    value = bench::gReadByte(kPirqAddress);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Baseline_WindowByteRead)->MinTime(kMinTime);

// ImageHost::Load + Start on a fresh Platform and ImageHost each iteration;
// building and tearing those down is not timed.
void BM_LoadAndStart(benchmark::State &state) {
  bench::ImageSession::Drop();
  for (auto _ : state) {
    state.PauseTiming();
    auto platform = std::make_unique<emu::Platform>(emu::LegacyInterruptBoard());
    auto host = std::make_unique<emu::ImageHost>(*platform);
    state.ResumeTiming();
    bench::LoadAndStart(*host);
    state.PauseTiming();
    host.reset();
    platform.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadAndStart)->MinTime(kMinTime)->Unit(benchmark::kMicrosecond);

// The whole in-process boot efi-run does: platform, windows, load, start,
// and the teardown.
void BM_BootAndStart(benchmark::State &state) {
  bench::ImageSession::Drop();
  for (auto _ : state) {
    auto platform = std::make_unique<emu::Platform>(emu::LegacyInterruptBoard());
    auto host = std::make_unique<emu::ImageHost>(*platform);
    bench::LoadAndStart(*host);
    host.reset();
    platform.reset();
  }
}
BENCHMARK(BM_BootAndStart)->MinTime(kMinTime)->Unit(benchmark::kMicrosecond);

// The kept platform, host and loaded image of the start-up benchmarks.
struct StartUpBench {
  std::unique_ptr<emu::Platform> platform;
  std::unique_ptr<emu::ImageHost> host;
  emu::HostedImage *image = nullptr;
};

emu::PlatformConfig StartUpBoard() {
  emu::PlatformConfig config;
  config.clock = emu::ClockKind::Virtual;
  return emu::LegacyInterruptBoard(config);
}

StartUpBench &KeptStartUp() {
  static StartUpBench bench = [] {
    bench::ImageSession::Drop();  // one platform at a time
    StartUpBench made;
    made.platform = std::make_unique<emu::Platform>(StartUpBoard());
    made.host = std::make_unique<emu::ImageHost>(*made.platform);
    std::string error;
    made.image = made.host->Load(bench::ImageSession::ImagePath(), &error);
    if (made.image == nullptr) {
      throw std::runtime_error(error);
    }
    return made;
  }();
  return bench;
}

void StartUps(benchmark::State &state) {
  StartUpBench &kept = KeptStartUp();
  for (auto _ : state) {
    kept.host->Park();
    kept.platform->Reset(StartUpBoard());
    kept.host->Reset();
    const emu::ImageCall call = kept.host->Start(*kept.image);
    if (!call.Returned() || EFI_ERROR(call.status)) {
      state.SkipWithError(call.guard.description.c_str());
      break;
    }
  }
}

// The benchmark library's output files (--benchmark_out), open for writing
// before the seal, join stdout and stderr as the descriptors it may write.
std::vector<int> OutputDescriptors() {
  std::vector<int> fds{1, 2};
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return fds;
  }
  const int own = dirfd(dir);
  while (const dirent *entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    const int flags = fd > 2 && fd != own ? fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      fds.push_back(fd);
    }
  }
  (void)closedir(dir);  // a listing of our own: nothing to lose
  return fds;
}

void BM_StartUp(benchmark::State &state) { StartUps(state); }
BENCHMARK(BM_StartUp)->MinTime(kMinTime)->Unit(benchmark::kMicrosecond);

void BM_StartUpConfined(benchmark::State &state) {
  static const std::string kFailed = [] {
    (void)KeptStartUp();  // loaded before the seal
    return emu::SealProcess({.tool = "bench_image", .output_descriptors = OutputDescriptors()});
  }();
  if (!kFailed.empty()) {
    state.SkipWithError(kFailed.c_str());
    return;
  }
  StartUps(state);
}
// Registered last: every benchmark after it would run sealed.
BENCHMARK(BM_StartUpConfined)->MinTime(kMinTime)->Unit(benchmark::kMicrosecond);

int RunProbes(long count) {
  bench::ImageSession &session = bench::ImageSession::Get();
  UINT8 data = 0;
  unsigned sink = 0;
  for (long i = 0; i < count; i++) {
    sink += static_cast<unsigned>(ProbeImageReadPirq(session.Protocol(), &data)) + data;
    sink += static_cast<unsigned>(ProbeImageWritePirq(session.Protocol()));
    sink += ProbeBaselineRead();
  }
  std::printf("probes: %ld calls each (checksum %u)\n", count, sink);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  long probes = 0;
  std::vector<char *> args;
  for (int i = 0; i < argc; i++) {
    if (std::strncmp(argv[i], "--image=", 8) == 0) {
      bench::ImageSession::SetImagePath(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--probe=", 8) == 0) {
      probes = std::strtol(argv[i] + 8, nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  try {
    int status = 0;
    if (probes > 0) {
      status = RunProbes(probes);
      bench::ImageSession::Drop();
      return status;
    }
    std::printf("image: %s\n", bench::ImageSession::ImagePath().c_str());
    status = bench::RunBenchmarksWithRatios(
        count, args.data(),
        {
            {"image ReadPirq / window byte read", "BM_Image_ReadPirq", "BM_Baseline_WindowByteRead", 2},
            {"image WritePirq / window byte read", "BM_Image_WritePirq", "BM_Baseline_WindowByteRead", 3},
            {"traced ReadPirq / untraced ReadPirq", "BM_Image_ReadPirqTraced", "BM_Image_ReadPirqUntraced"},
            {"confined start-up / unconfined start-up", "BM_StartUpConfined", "BM_StartUp", 1.05},
        });
    bench::ImageSession::Drop();
    return status;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_image: %s\n", error.what());
    return 1;
  }
}
