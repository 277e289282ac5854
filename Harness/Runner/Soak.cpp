/*
 * Runs a driver image's start-up over and over on one kept platform and host, and judges from
 * process footprints whether anything piles up. A round builds or resets the platform in Prepare,
 * arms the faults, starts and checks the instances in turn, and runs the consumer if at least one
 * start succeeded. RunSoak repeats rounds, calls Settle ahead of a sample so the figures are read
 * on a reset platform, and folds each sample into a running report. The flag settled_ ties the two
 * together by telling the next Prepare that its reset is already done. RunSoakCommand drives both
 * paths with one bench and one reader and reduces their reports to a verdict.
 */
#include "Harness/Runner/Soak.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Emulator/Boundary/Boundary.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Host/ImageHost.h"
#include "Harness/Runner/Consumer.h"
#include "Protocol/DebugMask.h"
#include "Protocol/LegacyInterrupt.h"

namespace emu {

namespace {

// Text beyond 255 characters is cut, because snprintf stops at the buffer's size and still ends
// the line with a null. The arguments go through C varargs, so a std::string has to be passed as
// c_str() and an integer cast to the type its format names.
std::string Format(const char *format, auto... args) {
  char line[256];
  std::snprintf(line, sizeof(line), format, args...);
  return line;
}

// The difference is signed, so a figure that fell gives a negative last, while max starts at 0 and
// never drops below it. From a first value of 1000, samples of 1040 and then 990 leave last at -10
// and max at 40.
void Fold(FigureGrowth &growth, uint64_t first, uint64_t now) {
  growth.last = static_cast<int64_t>(now) - static_cast<int64_t>(first);
  growth.max = std::max(growth.max, growth.last);
}

// One instance's start as its path expects it; false and the reason when not.
bool CheckStart(SoakPath path, Platform &platform, const HostedImage &image, EFI_STATUS status, std::string *failure) {
  // The failed path wants exactly the injected status back; an entry that fails with some other
  // error is reported as a wrong answer too.
  const EFI_STATUS wanted = path == SoakPath::Installed ? EFI_SUCCESS : kSoakInstallFailure;
  if (status != wanted) {
    *failure = "DriverImageEntry returned " + StatusText(status) + ", not " + StatusText(wanted);
    return false;
  }
  if (path == SoakPath::Installed) {
    return true;
  }
  // The destructors' work: the debug level's protocol leaves the image
  // handle, and the boot script record this image created is given back.
  if (platform.Dxe().FindProtocol(image.handle, gDebugMaskProtocolGuid) != nullptr) {
    *failure = "the debug mask protocol is still on the image handle after the failed install";
    return false;
  }
  // The count belongs to the whole platform and not to one instance, so pages left by an earlier
  // instance are reported again for the ones checked after it.
  if (const UINT64 pages = platform.Dxe().Mem().PagesHeld(); pages != 0) {
    *failure = Format("%llu page(s) still allocated after the failed install", static_cast<unsigned long long>(pages));
    return false;
  }
  return true;
}

}  // namespace

const char *SoakPathName(SoakPath path) { return path == SoakPath::Installed ? "installed" : "failed install"; }

SoakBench::SoakBench(RunnerOptions options) : options_(std::move(options)) {}

// Defined here because the header only forward-declares Platform and ImageHost, and unique_ptr
// needs the complete types to delete them.
SoakBench::~SoakBench() = default;

SoakRound SoakBench::Round(SoakPath path) {
  SoakRound round;
  // Keeps the first reason only: later failures of the same round find ok already false and leave
  // the text alone.
  auto fail = [&](std::string why) {
    if (round.ok) {
      round.failure = std::move(why);
    }
    round.ok = false;
  };
  rounds_++;
  try {
    const bool prepared = Prepare(round);
    // Cleared whether or not Prepare succeeded, since this round is about to use the platform and
    // the next Prepare must reset it again.
    settled_ = false;
    if (!prepared) {
      return round;
    }
    const GuardSession guard;  // the guard's set-up once for the round's calls
    Platform &platform = *platform_;
    if (before_start_) {
      before_start_(platform, rounds_);
    }
    // The reset makes the DXE services anew, so the rules have to be armed in each round, after
    // Prepare and the hook and before the first instance starts.
    ArmFaultRules(platform, options_.faults);
    if (path == SoakPath::FailedInstall) {
      // Tied to the protocol's GUID, so this rule does not fail installs of other protocols made
      // through the same service.
      platform.Dxe().Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", gEfiLegacyInterruptProtocolGuid,
                                                kSoakInstallFailure);
    }
    bool any_started = false;
    for (unsigned i = 0; i < host_->Images().size(); i++) {
      HostedImage &image = *host_->Images()[i];
      const ImageCall call = host_->Start(image);
      // An instance that did not return ends the round at once, with no further starts and no
      // consumer. A wrong status below is milder: it is noted and the remaining instances still
      // run.
      if (!call.Returned()) {
        round.died = true;
        fail(Format("instance %u: DriverImageEntry: %s", i + 1, call.guard.description.c_str()));
        return round;
      }
      std::string failure;
      if (!CheckStart(path, platform, image, call.status, &failure)) {
        fail(Format("instance %u: %s", i + 1, failure.c_str()));
      }
      any_started = any_started || !EFI_ERROR(call.status);
    }
    // Depends on the entry's status alone, so the consumer also runs after a failed check if some
    // instance did start. When each entry returns an error, as the failed path expects, there is
    // no one to call and it is skipped.
    if (any_started) {
      const ConsumerResult consumer = RunConsumer(*host_, platform, options_.writes);
      if (!consumer.ok) {
        // The consumer's report names the call that failed; keep its first bad line.
        std::string line = "the consumer's calls failed";
        for (const std::string &text : consumer.lines) {
          if (text.find("Success") == std::string::npos) {
            line = "consumer: " + text;
            break;
          }
        }
        fail(line);
      }
    }
  } catch (const std::exception &e) {
    // The host goes first because it was built on a reference to the platform. With host_ null
    // again, the next Prepare builds both from scratch instead of resetting something left
    // halfway.
    host_.reset();
    platform_.reset();
    settled_ = false;
    round.refused = true;
    fail(e.what());
  }
  return round;
}

// Takes one of three ways: a null host_ means build and load, an unsettled bench is reset, and a
// settled one is used as it stands. An exception from building or resetting is caught in Round.
bool SoakBench::Prepare(SoakRound &round) {
  if (host_ == nullptr) {
    platform_ = std::make_unique<Platform>(options_.platform);
    host_ = std::make_unique<ImageHost>(*platform_);
    host_->SetTimeout(std::chrono::milliseconds(options_.timeout_ms));
    for (unsigned i = 0; i < options_.instances; i++) {
      std::string error;
      if (host_->Load(options_.image_path, &error) == nullptr) {
        // A partly loaded host is dropped, because a host_ that is not null is taken to hold all
        // the instances.
        host_.reset();
        platform_.reset();
        round.refused = true;
        round.ok = false;
        round.failure = error;
        return false;
      }
    }
  } else if (!settled_) {
    // The order matters: the host is parked while the old platform still stands, the platform is
    // then made anew, and only after that can the host map its windows and rewind its instances
    // against the new device model.
    host_->Park();
    platform_->Reset(options_.platform);
    host_->Reset();  // each instance as loaded, at the same base, on a new handle
  }
  return true;
}

bool SoakBench::Settle(std::string *failure) {
  if (host_ == nullptr || settled_) {
    return true;
  }
  try {
    host_->Park();
    platform_->Reset(options_.platform);
    host_->Reset();
    settled_ = true;
    return true;
  } catch (const std::exception &e) {
    // A reset that threw may have stopped between the two objects, so neither is kept.
    host_.reset();
    platform_.reset();
    *failure = std::string("the platform's reset after the round: ") + e.what();
    return false;
  }
}

void AddSample(SoakReport &report, const SoakSample &sample) {
  // The first sample becomes the base and is then folded against itself, which gives a growth of 0
  // for each figure.
  if (report.samples++ == 0) {
    report.first = sample;
  }
  report.last = sample;
  const ProcessFootprint &a = report.first.footprint;
  const ProcessFootprint &b = sample.footprint;
  Fold(report.growth.rss_kib, a.rss_kib, b.rss_kib);
  // VmSize without the heap segment: that segment reaches the most the heap
  // held at once (a round whose access log grew longer than any before it
  // moves it up for good), and what the heap holds now is heap_bytes.
  Fold(report.growth.vm_size_kib, a.vm_size_kib - a.heap_segment_kib, b.vm_size_kib - b.heap_segment_kib);
  Fold(report.growth.heap_bytes, a.heap_bytes, b.heap_bytes);
  Fold(report.growth.mappings, a.mappings, b.mappings);
  Fold(report.growth.descriptors, a.descriptors, b.descriptors);
}

bool SoakSteady(const SoakReport &report, const SoakLimits &limits) {
  const SoakGrowth &g = report.growth;
  // Judged on max and not on last, so a figure that rose past its limit and fell back still counts
  // as growth. With the default limits an RSS rise of 512 KiB passes and 513 does not. Failed
  // rounds are not considered here; RunSoakCommand weighs them separately.
  return report.samples >= 2 && report.unmeasured.empty() && g.mappings.max <= 0 && g.descriptors.max <= 0 &&
         g.rss_kib.max <= limits.rss_kib && g.vm_size_kib.max <= limits.vm_size_kib &&
         g.heap_bytes.max <= limits.heap_bytes;
}

SoakReport RunSoak(SoakBench &bench, SoakPath path, uint64_t rounds, uint64_t every,
                   const std::function<void(const SoakReport &, const SoakSample &)> &on_sample) {
  Refusable<ProcessFootprintReader> reader = ProcessFootprintReader::Open();
  if (!reader) {
    SoakReport report;
    report.path = path;
    report.unmeasured = "before round 1: " + reader.error;
    return report;
  }
  return RunSoak(bench, *reader, path, rounds, every, on_sample);
}

SoakReport RunSoak(SoakBench &bench, ProcessFootprintReader &reader, SoakPath path, uint64_t rounds, uint64_t every,
                   const std::function<void(const SoakReport &, const SoakSample &)> &on_sample) {
  SoakReport report;
  report.path = path;
  // An interval of 0 becomes 1, since the modulo below would otherwise divide by zero.
  every = std::max<uint64_t>(every, 1);
  for (uint64_t round = 1; round <= rounds; round++) {
    const SoakRound result = bench.Round(path);
    report.rounds = round;
    if (!result.ok) {
      if (report.rounds_failed++ == 0) {
        report.first_failure = Format("round %llu: ", static_cast<unsigned long long>(round)) + result.failure;
      }
    }
    // Overwritten each round without losing anything, because a round that sets either flag is
    // also the last one.
    report.died = result.died;
    report.refused = result.refused;
    bool last = round == rounds || result.died || result.refused;
    // The final round is sampled even off the interval: 10 rounds with every at 4 give samples
    // after rounds 4, 8 and 10.
    if (round % every == 0 || last) {
      // Sampled on the platform reset after the round, not as the round
      // left it: see SoakBench::Settle and "Why the soak samples between
      // rounds" in docs/fault-sweep-and-soak.md. A round that died is
      // sampled as it stopped (the verdict is its death, not the figures).
      if (!result.died && !result.refused) {
        std::string failure;
        if (!bench.Settle(&failure)) {
          report.refused = true;
          if (report.rounds_failed++ == 0) {
            report.first_failure = Format("round %llu: ", static_cast<unsigned long long>(round)) + failure;
          }
          last = true;
        }
      }
      const Refusable<ProcessFootprint> footprint = reader.Read();
      if (!footprint) {
        report.unmeasured = Format("round %llu: ", static_cast<unsigned long long>(round)) + footprint.error;
        // Nothing is added for this round; the samples already folded in stay in the report, and
        // unmeasured keeps it from counting as steady.
        break;
      }
      const SoakSample sample{round, *footprint};
      AddSample(report, sample);
      if (on_sample) {
        on_sample(report, sample);
      }
    }
    if (last) {
      break;
    }
  }
  return report;
}

std::string SoakTableHeading() {
  return Format("%-14s %8s %9s %11s %12s %6s %4s", "path", "round", "RSS KiB", "VmSize KiB", "heap bytes", "maps",
                "fds");
}

// The widths must match those in SoakTableHeading; "failed install" fills its 14 columns exactly.
// VmSize is printed whole here, heap segment included, so its change between lines can differ from
// the growth in the summary.
std::string SoakTableLine(SoakPath path, const SoakSample &sample) {
  const ProcessFootprint &f = sample.footprint;
  return Format("%-14s %8llu %9llu %11llu %12llu %6llu %4llu", SoakPathName(path),
                static_cast<unsigned long long>(sample.round), static_cast<unsigned long long>(f.rss_kib),
                static_cast<unsigned long long>(f.vm_size_kib), static_cast<unsigned long long>(f.heap_bytes),
                static_cast<unsigned long long>(f.mappings), static_cast<unsigned long long>(f.descriptors));
}

std::string SoakSummary(const SoakReport &report, const SoakLimits &limits) {
  const char *name = SoakPathName(report.path);
  std::string line = Format("%s: %llu rounds", name, static_cast<unsigned long long>(report.rounds));
  if (report.rounds_failed == 0) {
    line += ", each as expected";
  } else {
    line += Format(", %llu not as expected (first: %s)", static_cast<unsigned long long>(report.rounds_failed),
                   report.first_failure.c_str());
  }
  if (!report.unmeasured.empty()) {
    return line + "; stopped, the process not measured at " + report.unmeasured;
  }
  if (report.samples < 2) {
    return line + "; too few samples to judge growth";
  }
  const SoakGrowth &g = report.growth;
  // The plus flag prints a sign on rises as well: a last of 12 and a max of 40 read "RSS +12 KiB
  // (max +40)".
  auto figure = [](const char *what, const FigureGrowth &growth, const char *unit) {
    return Format("%s %+lld%s (max %+lld)", what, static_cast<long long>(growth.last), unit,
                  static_cast<long long>(growth.max));
  };
  line += Format("; from round %llu to %llu: ", static_cast<unsigned long long>(report.first.round),
                 static_cast<unsigned long long>(report.last.round));
  line += figure("RSS", g.rss_kib, " KiB") + ", " + figure("VmSize outside the heap", g.vm_size_kib, " KiB") + ", " +
          figure("heap", g.heap_bytes, " bytes") + ", " + figure("maps", g.mappings, "") + ", " +
          figure("fds", g.descriptors, "");
  line += SoakSteady(report, limits) ? ": steady" : ": GROWS";
  return line;
}

SoakVerdict RunSoakCommand(const RunnerOptions &options, std::FILE *out, std::string *refusal,
                           const std::function<void()> &preamble) {
  Refusable<ProcessFootprintReader> reader = ProcessFootprintReader::Open();
  if (!reader) {
    // Said as a failed sample says it, after the image was found to load
    // (a refusal is the image's).
    if (const PeLoadResult check = LoadPeImageFromFile(options.image_path); !check) {
      *refusal = check.error;
      return SoakVerdict::Refused;
    }
    if (preamble) {
      preamble();
    }
    std::fprintf(out, "soak: verdict: stopped before round 1: %s\n", reader.error.c_str());
    return SoakVerdict::Died;
  }
  // Sampled after the process is sealed (Boundary.h): it may then read
  // these descriptors in place, and open nothing.
  const std::vector<int> descriptors = reader->Descriptors();
  (void)AdmitReadDescriptors(descriptors);  // false: no boundary armed, nothing to admit them to
  return RunSoakCommand(options, *reader, out, refusal, preamble);
}

SoakVerdict RunSoakCommand(const RunnerOptions &options, ProcessFootprintReader &reader, std::FILE *out,
                           std::string *refusal, const std::function<void()> &preamble) {
  {
    // The first round loads the file; one that cannot load is refused
    // before anything is printed, as an ordinary run refuses it.
    const PeLoadResult check = LoadPeImageFromFile(options.image_path);
    if (!check) {
      *refusal = check.error;
      return SoakVerdict::Refused;
    }
  }
  if (preamble) {
    preamble();
  }
  std::fprintf(out,
               "efi-run: soak: %llu rounds of each path, the platform reset and the image rewound each round, the "
               "process sampled after every %llu rounds\n",
               static_cast<unsigned long long>(options.soak_rounds),
               static_cast<unsigned long long>(options.soak_every));
  std::fprintf(out, "soak: %s\n", SoakTableHeading().c_str());
  std::fflush(out);
  std::vector<SoakReport> reports;
  reports.reserve(2);
  SoakBench bench(options);
  // The second path reuses the bench, so its first round resets the platform instead of loading
  // the file again. It is not run at all if the first path died, was refused or could not be
  // measured.
  for (const SoakPath path : {SoakPath::Installed, SoakPath::FailedInstall}) {
    reports.push_back(RunSoak(bench, reader, path, options.soak_rounds, options.soak_every,
                              [out](const SoakReport &report, const SoakSample &sample) {
                                std::fprintf(out, "soak: %s\n", SoakTableLine(report.path, sample).c_str());
                                std::fflush(out);
                              }));
    if (reports.back().died || reports.back().refused || !reports.back().unmeasured.empty()) {
      break;
    }
  }
  SoakVerdict verdict = SoakVerdict::Steady;
  std::string stopped;
  // The worst outcome wins whatever the order of the paths: Died, then RoundsFailed, then Grows.
  // Growth in the first path gives way to failed rounds in the second, while failed rounds in the
  // first are not replaced by growth in the second, as Grows is set only from Steady.
  for (const SoakReport &report : reports) {
    std::fprintf(out, "soak: %s\n", SoakSummary(report).c_str());
    if (report.died || report.refused) {
      verdict = SoakVerdict::Died;
      stopped = report.first_failure;
    } else if (!report.unmeasured.empty()) {
      verdict = SoakVerdict::Died;
      stopped = report.unmeasured;
    } else if (report.rounds_failed > 0 && verdict != SoakVerdict::Died) {
      verdict = SoakVerdict::RoundsFailed;
    } else if (!SoakSteady(report) && verdict == SoakVerdict::Steady) {
      verdict = SoakVerdict::Grows;
    }
  }
  std::string text = "steady: no memory, mapping or descriptor growth after the warm-up";
  switch (verdict) {
    case SoakVerdict::Grows:
      text = "GROWS: a figure rose after the warm-up";
      break;
    case SoakVerdict::RoundsFailed:
      text = "rounds not as expected";
      break;
    case SoakVerdict::Died:
      text = "stopped at " + stopped;
      break;
    default:
      break;
  }
  std::fprintf(out, "soak: verdict: %s\n", text.c_str());
  return verdict;
}

}  // namespace emu
