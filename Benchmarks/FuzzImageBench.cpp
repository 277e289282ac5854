// Executions per second of the real-image fuzz target's one execution (both
// builds on one input, as LLVMFuzzerTestOneInput runs them), on one core,
// over the committed seeds in turn; and the traps each execution takes.
//
// The same executions again under the fuzzer's system call boundary
// (Boundary.h), side by side: a filter cannot be taken off, so the
// unconfined benchmark runs first and the confined one seals the process as
// the fuzz target's first execution does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Benchmarks/RatioReport.h"
#include "Emulator/Boundary/Boundary.h"
#include "Emulator/Loader/Traps.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(LI_FUZZ_IMAGE_SEEDS)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uint8_t>> seeds;
  for (const std::filesystem::path &file : files) {
    std::ifstream in(file, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

void Executions(benchmark::State &state) {
  static const int kInitialized = LLVMFuzzerInitialize(nullptr, nullptr);
  (void)kInitialized;  // always 0
  const std::vector<std::vector<uint8_t>> seeds = Seeds();
  size_t next = 0;
  const uint64_t traps_before = emu::TrapsTaken();
  for (auto _ : state) {
    const std::vector<uint8_t> &input = seeds[next++ % seeds.size()];
    benchmark::DoNotOptimize(LLVMFuzzerTestOneInput(input.data(), input.size()));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["traps_per_exec"] =
      static_cast<double>(emu::TrapsTaken() - traps_before) / static_cast<double>(state.iterations());
}

void BM_FuzzImageExecution(benchmark::State &state) { Executions(state); }

void BM_FuzzImageExecutionConfined(benchmark::State &state) {
  static const std::string kFailed = emu::SealProcess(
      {.kind = emu::BoundaryPolicy::Kind::Fuzzer, .tool = "bench_fuzz_image", .writable_paths = {"/tmp"}});
  if (!kFailed.empty()) {
    state.SkipWithError(kFailed.c_str());
    return;
  }
  Executions(state);
}
// In this order: the unconfined run before the seal.
BENCHMARK(BM_FuzzImageExecution)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FuzzImageExecutionConfined)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  return bench::RunBenchmarksWithRatios(
      argc, argv,
      {{"confined fuzz execution / unconfined", "BM_FuzzImageExecutionConfined", "BM_FuzzImageExecution", 1.05}});
}
