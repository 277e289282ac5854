// Starts and shuts down the real image many times in this one process and
// watches what the process holds: resident and virtual size, heap in use,
// mappings and file descriptors. Anything a round leaves behind (in the
// emulated platform, the loader, the trap machinery, the fixed windows or
// the image) shows as growth from one sample to the next.
//
// The rounds run on one Platform and ImageHost kept for the soak
// (SoakBench). The first round loads the instances from the image's file;
// every later one resets the platform to the runner's configuration, which
// makes each of its parts anew (device model, DXE services, SMM, status
// code service, lock boxes), and the host with it: the windows the device
// model repeats mapped anew, each instance rewound to its bytes as loaded
// and given a new handle. So each round's instances start as if freshly
// loaded, the consumer uses them, and what they and the platform held goes
// at the next reset; a part that leaks per reset shows as growth. The
// file's mapping is made once, by the first round. Two paths are soaked:
//   - installed: the entry returns Success and the consumer calls the
//     protocol (reads, and the --write-pirq writes);
//   - failed install: the install of the legacy interrupt protocol fails, the
//     library destructors run, and the entry returns that error; each round
//     checks the destructors' work (the debug mask protocol gone from the
//     image handle, the boot script pages given back).
// The runner's other options (platform, faults, instances, time-out, writes)
// apply to every round.
//
// The process is sampled between rounds, on the platform reset after the
// round (SoakBench::Settle), not as the round left it: what a round's
// platform holds depends on what the round did, and not only on the code.
// Each PM timer read of the TSC calibration's 1 ms wait is an entry of the
// device model's access log; on the real clock how many there are is how
// fast the trapped reads ran, which moves with the machine's load, and the
// log's room (a doubling vector of 56-byte entries) steps by 14 or 28 KiB
// as the count crosses 256 or 512. Sampled with the round's platform
// standing, that step read as a heap that grows. After the reset those
// buffers are gone and the new platform is the same every round, so any
// growth from one sample to the next is something the reset did not free.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harness/Runner/Options.h"
#include "Harness/Runner/ProcessFootprint.h"

namespace emu {

class ImageHost;
class Platform;

enum class SoakPath { Installed, FailedInstall };
// "installed", "failed install"
const char *SoakPathName(SoakPath path);

// The status the failed-install path makes the protocol's install answer.
constexpr EFI_STATUS kSoakInstallFailure = EFI_OUT_OF_RESOURCES;

struct SoakRound {
  bool ok = true;        // every instance did what its path expects
  bool died = false;     // image code faulted or did not return: the soak stops
  bool refused = false;  // the image did not load (or the platform could not be built)
  std::string failure;   // first thing that went wrong, one line
};

// The platform and the image host a soak's rounds run on, and the loaded
// instances: made by the first round, reset by each later one.
class SoakBench {
 public:
  explicit SoakBench(RunnerOptions options);
  ~SoakBench();
  SoakBench(const SoakBench &) = delete;
  SoakBench &operator=(const SoakBench &) = delete;

  // One round of `path`: the faults armed on the platform as it now is,
  // each instance started and checked, then the consumer. A round that is
  // refused leaves nothing: the next one builds the platform anew.
  SoakRound Round(SoakPath path);

  // Resets the platform and the host as the next round's start would (that
  // round then starts on them as they are), so that the last round's parts
  // are gone and the new ones stand as every reset leaves them: what the
  // process holds then is the same after every round, whatever the round
  // did, unless something outlived the reset. The soak samples here (see
  // RunSoak). Nothing to do before the first round or after a refused one;
  // an exception of the reset (the configuration built once, so none is
  // expected) leaves the bench to build anew, and false with *failure.
  bool Settle(std::string *failure);

  // Called in each round on the platform as reset for it, before any
  // instance starts, with the round's number on this bench (from 1): tests
  // vary a round's platform with it (the virtual clock's cost of a port
  // access, and with it how many timer reads a start-up makes).
  void SetBeforeStart(std::function<void(Platform &, uint64_t round)> hook) { before_start_ = std::move(hook); }

 private:
  // Makes the platform and host on the first call, resets them on a later
  // one unless Settle already did; false and a refusal when the image does
  // not load.
  bool Prepare(SoakRound &round);

  RunnerOptions options_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<ImageHost> host_;  // after the platform: goes first
  bool settled_ = false;             // reset by Settle since the last round
  uint64_t rounds_ = 0;
  std::function<void(Platform &, uint64_t)> before_start_;
};

struct SoakSample {
  uint64_t round = 0;
  ProcessFootprint footprint;
};

// Growth of each figure from the first sample (taken after the warm-up) to
// the last, and the most it was above the first at any sample in between.
struct FigureGrowth {
  int64_t last = 0;
  int64_t max = 0;
};
struct SoakGrowth {
  FigureGrowth rss_kib;
  // VmSize less the allocator's heap segment: the segment is as large as the
  // most the heap held at once, a high-water mark that one longer round
  // (more timer reads, a longer access log) raises for good; the heap's
  // growth is heap_bytes, what it holds now.
  FigureGrowth vm_size_kib;
  FigureGrowth heap_bytes, mappings, descriptors;
};

// How much each figure may rise above the warm-up sample and still count
// as steady. Mappings and descriptors may not rise at all. The heap figure
// counts the allocator's per-thread cache of freed blocks as in use, so it
// moves by a few KiB as the last round's pattern of frees leaves that cache
// fuller or emptier; a block lost per round is at least 32 bytes, 32 KB
// over a thousand rounds, well above the limit. RSS moves by whole pages as
// the allocator touches more of its arena.
struct SoakLimits {
  int64_t rss_kib = 512;
  int64_t vm_size_kib = 0;
  int64_t heap_bytes = 16 * 1024;
};

// One path's soak so far. The samples are folded in as they come (the
// report itself must not grow with the rounds it measures).
struct SoakReport {
  SoakPath path = SoakPath::Installed;
  uint64_t rounds = 0;         // run
  uint64_t rounds_failed = 0;  // not as the path expects
  std::string first_failure;   // "round N: ..."
  bool died = false;
  bool refused = false;
  std::string unmeasured;  // "round N: cannot read ...": a sample failed, the soak stopped
  uint64_t samples = 0;
  SoakSample first;  // the warm-up sample
  SoakSample last;
  SoakGrowth growth;  // from `first`
};
void AddSample(SoakReport &report, const SoakSample &sample);
// Steady: at least two samples, none that failed, and no figure's max
// growth above its limit.
bool SoakSteady(const SoakReport &report, const SoakLimits &limits = {});

// Runs `rounds` rounds of one path on `bench`, sampling the process with
// `reader` after every `every`-th round and after the last; `on_sample` (if
// set) hears each sample as it is taken. Stops early when a round dies or
// is refused, or a sample cannot be read (report.unmeasured says why).
SoakReport RunSoak(SoakBench &bench, ProcessFootprintReader &reader, SoakPath path, uint64_t rounds, uint64_t every,
                   const std::function<void(const SoakReport &, const SoakSample &)> &on_sample = {});
// The same with a reader of its own, opened before the first round (when it
// cannot be, no round runs and report.unmeasured says why).
SoakReport RunSoak(SoakBench &bench, SoakPath path, uint64_t rounds, uint64_t every,
                   const std::function<void(const SoakReport &, const SoakSample &)> &on_sample = {});

// The table's heading and one sample's line under it; the path's summary.
std::string SoakTableHeading();
std::string SoakTableLine(SoakPath path, const SoakSample &sample);
std::string SoakSummary(const SoakReport &report, const SoakLimits &limits = {});

// efi-run --soak: the installed path, then the failed-install path, each
// options.soak_rounds rounds, all on one bench and sampled with one reader;
// on `out` the table at every sample, each path's summary and the verdict.
// `preamble` prints the runner's settings lines once the image is known to
// load. A sample that cannot be read stops the soak: verdict Died, "stopped
// at round N: cannot read ...".
enum class SoakVerdict {
  Steady,        // every round as expected, nothing grew
  Grows,         // a figure grew past its limit
  RoundsFailed,  // some round's image or consumer did not do what its path expects
  Died,          // image code faulted or did not return
  Refused,       // the image does not load: *refusal says why, nothing was printed
};
SoakVerdict RunSoakCommand(const RunnerOptions &options, ProcessFootprintReader &reader, std::FILE *out,
                           std::string *refusal, const std::function<void()> &preamble = {});
// The same with a reader of its own, opened before the first round; one
// that cannot be opened stops the soak as a failed sample does. A caller
// that confines the process's system calls first makes the reader itself,
// before the filter, and passes it in.
SoakVerdict RunSoakCommand(const RunnerOptions &options, std::FILE *out, std::string *refusal,
                           const std::function<void()> &preamble = {});

}  // namespace emu
