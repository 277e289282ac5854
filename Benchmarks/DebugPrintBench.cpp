// DebugPrint per record, host build, with a format of four conversions.
//
//   BM_DebugPrint/tpl:N         to the platform's status code listener, at
//                               TPL_APPLICATION and TPL_HIGH_LEVEL; counts
//                               the sender's AllocatePool calls per record.
//                               Below TPL_NOTIFY the sender builds the
//                               status code data in pool by design; above,
//                               pool is off limits and it must use its stack.
//   BM_DebugPrint_NullSink/tpl:N  the same call against a minimal boot
//                               services table and a status code protocol
//                               that only counts: the firmware's own cost,
//                               and its heap allocations per record (the
//                               record is built on the stack: must be 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>

#include "Benchmarks/HeapCounter.h"
#include "Benchmarks/HostDriver.h"
#include "Benchmarks/RatioReport.h"
#include "Library/DebugLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Porting/ModuleStateReset.h"
#include "Protocol/StatusCode.h"

namespace {

constexpr double kMinTime = 0.2;
// The listener keeps every record and its console text: clear it this often.
constexpr size_t kBatch = 256;

bench::HostDriver *gDriver = nullptr;

const char kModuleName[] = "LegacyInterrupt";

// One message of the kind the driver sends: four conversions, four slots.
inline void SendRecord() {
  DebugPrint(DEBUG_INFO, "PIRQ%d -> IRQ %x, router at %p (%a)\n", (UINT32)2, (UINT32)0x0B, (VOID *)kModuleName,
             kModuleName);
}

// ---- The platform's listener ----------------------------------------------

class PlatformTally {
 public:
  // Starts from a clean log: what happened before is not a record's doing.
  explicit PlatformTally(emu::Platform &platform) : platform_(platform) { Forget(); }
  // Adds up what the batch did and forgets it.
  void Collect() {
    pool_ += platform_.Dxe().Log().CountOf("AllocatePool");
    records_ += platform_.StatusCode().Records().size();
    Forget();
  }
  size_t Pool() const { return pool_; }
  size_t Records() const { return records_; }

 private:
  void Forget() {
    platform_.Dxe().Log().Clear();
    platform_.StatusCode().Clear();
  }

  emu::Platform &platform_;
  size_t pool_ = 0;
  size_t records_ = 0;
};

void BM_DebugPrint(benchmark::State &state) {
  emu::Platform &platform = gDriver->P();
  EFI_BOOT_SERVICES *bs = platform.Dxe().BootServices();
  EFI_TPL tpl = static_cast<EFI_TPL>(state.range(0));
  EFI_TPL old = bs->RaiseTPL(tpl);
  PlatformTally tally(platform);
  size_t in_batch = 0;
  for (auto _ : state) {
    SendRecord();
    if (++in_batch == kBatch) {
      state.PauseTiming();
      tally.Collect();
      in_batch = 0;
      state.ResumeTiming();
    }
  }
  tally.Collect();
  bs->RestoreTPL(old);

  double iterations = static_cast<double>(state.iterations());
  state.counters["pool_allocs_per_record"] = static_cast<double>(tally.Pool()) / iterations;
  if (tally.Records() != static_cast<size_t>(state.iterations())) {
    state.SkipWithError("the listener did not receive one record per DebugPrint");
  }
}
BENCHMARK(BM_DebugPrint)->ArgName("tpl")->Arg(TPL_APPLICATION)->Arg(TPL_HIGH_LEVEL)->MinTime(kMinTime);

// ---- The null sink ---------------------------------------------------------

// Only the members the status code sender calls; every other member stays
// null (a call through one would crash the benchmark, which is the point).
struct NullSink {
  static inline EFI_TPL tpl = TPL_APPLICATION;
  static inline size_t pool_calls = 0;
  static inline size_t reports = 0;
  static constexpr size_t kPoolSize = 512;  // above the largest record the sender builds
  alignas(8) static inline UINT8 pool[kPoolSize];

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL new_tpl) {
    EFI_TPL old_tpl = tpl;
    tpl = new_tpl;
    return old_tpl;
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL old_tpl) { tpl = old_tpl; }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
    pool_calls++;
    if (size > kPoolSize) {
      return EFI_OUT_OF_RESOURCES;
    }
    *buffer = pool;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePool(VOID *) { return EFI_SUCCESS; }
  static inline EFI_STATUS_CODE_PROTOCOL protocol{};
  // The library looks the sink up once, on its first report.
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, VOID *, VOID **interface) {
    if (!CompareGuid(*guid, gEfiStatusCodeRuntimeProtocolGuid)) {
      return EFI_NOT_FOUND;
    }
    *interface = &protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID *,
                                            EFI_STATUS_CODE_DATA *data) {
    reports += data != nullptr ? 1 : 0;
    return EFI_SUCCESS;
  }
};

// Points the firmware at the null sink for the lifetime of the object.
class NullSinkScope {
 public:
  explicit NullSinkScope(EFI_TPL tpl) : saved_bs_(gBS) {
    table_.RaiseTPL = NullSink::RaiseTPL;
    table_.RestoreTPL = NullSink::RestoreTPL;
    table_.AllocatePool = NullSink::AllocatePool;
    table_.FreePool = NullSink::FreePool;
    table_.LocateProtocol = NullSink::LocateProtocol;
    NullSink::protocol.ReportStatusCode = NullSink::ReportStatusCode;
    NullSink::tpl = tpl;
    NullSink::pool_calls = 0;
    NullSink::reports = 0;
    gBS = &table_;
    ReportStatusCodeLibResetForTest();  // the sink is looked up again, in table_
  }
  ~NullSinkScope() {
    gBS = saved_bs_;
    ReportStatusCodeLibResetForTest();  // and the platform's protocol after
  }

 private:
  EFI_BOOT_SERVICES table_{};
  EFI_BOOT_SERVICES *saved_bs_;
};

void BM_DebugPrint_NullSink(benchmark::State &state) {
  NullSinkScope scope(static_cast<EFI_TPL>(state.range(0)));
  emu::CallLog &core_log = gDriver->P().Dxe().Log();
  core_log.Clear();
  size_t heap_before = bench::HeapAllocations();
  for (auto _ : state) {
    SendRecord();
  }
  size_t heap = bench::HeapAllocations() - heap_before;
  // Anything that still reached the emulated core (through gST rather than
  // gBS) would be counted in the heap figure too.
  size_t core_calls = core_log.Calls().size();
  core_log.Clear();

  double iterations = static_cast<double>(state.iterations());
  state.counters["heap_allocs_per_record"] = static_cast<double>(heap) / iterations;
  state.counters["pool_allocs_per_record"] = static_cast<double>(NullSink::pool_calls) / iterations;
  state.counters["core_calls_per_record"] = static_cast<double>(core_calls) / iterations;
  if (NullSink::reports != static_cast<size_t>(state.iterations())) {
    state.SkipWithError("the sink did not receive one record per DebugPrint");
  }
}
BENCHMARK(BM_DebugPrint_NullSink)->ArgName("tpl")->Arg(TPL_APPLICATION)->Arg(TPL_HIGH_LEVEL)->MinTime(kMinTime);

}  // namespace

int main(int argc, char **argv) {
  if (!bench::HeapCounterWorks()) {
    std::fprintf(stderr, "bench_debug_print: the heap counter sees no allocations; heap figures would lie\n");
    return 1;
  }
  try {
    bench::HostDriver driver;
    gDriver = &driver;
    return bench::RunBenchmarksWithRatios(argc, argv, {});
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_debug_print: %s\n", error.what());
    return 1;
  }
}
