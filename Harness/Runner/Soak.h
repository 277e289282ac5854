// Starts and shuts down the real image many times in this one process and
// watches what the process holds: resident and virtual size, heap in use,
// mappings and file descriptors. Anything a round leaves behind (in the
// emulated platform, the loader, the trap machinery, the fixed windows or
// the image) shows as growth from one sample to the next.
//
// Each round is a new instance in the honest sense: a fresh Platform and
// ImageHost (windows mapped anew), the image loaded from its file, started,
// used by the consumer, then everything destroyed with its platform. Two
// paths are soaked:
//   - installed: the entry returns Success and the consumer calls the
//     protocol (reads, and the --write-pirq writes);
//   - failed install: the install of the legacy interrupt protocol fails, the
//     library destructors run, and the entry returns that error; each round
//     checks the destructors' work (the debug mask protocol gone from the
//     image handle, the boot script pages given back).
// The runner's other options (platform, faults, instances, time-out, writes)
// apply to every round.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Harness/Runner/Options.h"

namespace emu {

// The process as the kernel and the allocator see it now.
struct ProcessFootprint {
  uint64_t rss_kib = 0;      // VmRSS of /proc/self/status
  uint64_t vm_size_kib = 0;  // VmSize of /proc/self/status
  uint64_t heap_bytes = 0;   // allocator blocks in use, in its arenas and mapped on their own
  uint64_t mappings = 0;     // lines of /proc/self/maps
  uint64_t descriptors = 0;  // open file descriptors (/proc/self/fd, without the one reading it)
};
ProcessFootprint ReadProcessFootprint();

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
SoakRound RunSoakRound(const RunnerOptions &options, SoakPath path);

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
  FigureGrowth rss_kib, vm_size_kib, heap_bytes, mappings, descriptors;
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
  uint64_t samples = 0;
  SoakSample first;  // the warm-up sample
  SoakSample last;
  SoakGrowth growth;  // from `first`
};
void AddSample(SoakReport &report, const SoakSample &sample);
// Steady: at least two samples and no figure's max growth above its limit.
bool SoakSteady(const SoakReport &report, const SoakLimits &limits = {});

// Runs `rounds` rounds of one path, sampling the process after every
// `every`-th round and after the last; `on_sample` (if set) hears each
// sample as it is taken. Stops early when a round dies or is refused.
SoakReport RunSoak(const RunnerOptions &options, SoakPath path, uint64_t rounds, uint64_t every,
                   const std::function<void(const SoakReport &, const SoakSample &)> &on_sample = {});

// The table's heading and one sample's line under it; the path's summary.
std::string SoakTableHeading();
std::string SoakTableLine(SoakPath path, const SoakSample &sample);
std::string SoakSummary(const SoakReport &report, const SoakLimits &limits = {});

// efi-run --soak: the installed path, then the failed-install path, each
// options.soak_rounds rounds; on `out` the table at every sample, each
// path's summary and the verdict. `preamble` prints the runner's settings
// lines once the image is known to load.
enum class SoakVerdict {
  Steady,        // every round as expected, nothing grew
  Grows,         // a figure grew past its limit
  RoundsFailed,  // some round's image or consumer did not do what its path expects
  Died,          // image code faulted or did not return
  Refused,       // the image does not load: *refusal says why, nothing was printed
};
SoakVerdict RunSoakCommand(const RunnerOptions &options, std::FILE *out, std::string *refusal,
                           const std::function<void()> &preamble = {});

}  // namespace emu
