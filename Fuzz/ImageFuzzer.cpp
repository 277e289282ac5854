// libFuzzer target: the shipped LegacyInterrupt.efi, run natively under the
// runner's guard on a platform and a session the input chooses
// (DriverSession.h), beside the host build of the same sources on the same
// session.
//
// Findings: image code that faults, hangs or touches memory the platform
// never gave it (the guard's report); pool, pages or events still held after
// a start-up that failed, where the destructors give them back; and any
// difference between the two builds' results, access logs, status-code
// records or what the platform holds at the end, printed side by side from
// the first line where they part.
//
// The fuzzer is steered by the host build's coverage (its firmware library
// is instrumented); the image, which a different compiler and ABI make from
// the same sources, is checked beside it. The image comes from LI_FUZZ_IMAGE
// when set, else LegacyInterrupt.efi beside the fuzzer binary (as the
// fuzzing engine's build lays it out), else the build tree's copy.
//
// Confinement: the first execution seals the process (Boundary.h, the
// fuzzer's kind). Image code's own system calls trap; host code keeps what
// libFuzzer needs (it writes inputs and artifacts, starts threads and, in
// its fork and merge modes, re-executes itself), minus what no fuzzer needs;
// and the process may write only beneath its output corpus, its artifact
// folder and the temporary folder. A call refused during an execution ends
// it like a fault: a finding.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Emulator/Boundary/Boundary.h"
#include "Fuzz/DriverSession.h"

namespace {

[[noreturn]] void Finding(const std::string &what) {
  std::fprintf(stderr, "fuzz_image: %s\n", what.c_str());
  std::abort();
}

// The first of the places that holds a readable file.
std::string ImagePath() {
  std::vector<std::filesystem::path> places;
  if (const char *env = std::getenv("LI_FUZZ_IMAGE"); env != nullptr && *env != '\0') {
    places.emplace_back(env);
  }
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    places.push_back(self.parent_path() / "LegacyInterrupt.efi");
  }
  places.emplace_back(LI_IMAGE_PATH);
  for (const std::filesystem::path &place : places) {
    if (std::ifstream(place, std::ios::binary)) {
      return place.string();
    }
  }
  Finding("LegacyInterrupt.efi not found (set LI_FUZZ_IMAGE)");
}

fuzz::KeptPlatform *gPlatform = nullptr;
// LI_FUZZ_SHOW set: each input's outcome is printed (for reading a finding).
bool gShow = false;

// A failed start-up runs the library destructors: what the constructors
// took is given back, unless a fault stopped a give-back call itself.
void CheckHeldAfterFailedStart(const fuzz::FuzzSession &session, const fuzz::SessionOutcome &outcome) {
  if (outcome.results.empty() || outcome.results.front() == "start-up: Success") {
    return;
  }
  for (const fuzz::ServiceFault &fault : session.faults) {
    const std::string service = fault.service;
    if (service.starts_with("Free") || service == "CloseEvent" || service.starts_with("Uninstall")) {
      return;
    }
  }
  const auto held = [&](const std::string &line) {
    return std::find(outcome.held.begin(), outcome.held.end(), line) != outcome.held.end();
  };
  // The TSC record this image measured stays published for later images,
  // in its pool block. A record whose installation was refused stays
  // allocated too: the calibration does not check that status, by design.
  const bool measured = !session.config.tsc_table && !held("TSC record none");
  const bool install_refused =
      !session.config.tsc_table && std::any_of(session.faults.begin(), session.faults.end(), [](const auto &fault) {
        return std::string(fault.service) == "InstallConfigurationTable";
      });
  const bool pool_as_designed = measured ? held("pool 1") : held("pool 0") || (install_refused && held("pool 1"));
  if (!pool_as_designed) {
    Finding(outcome.results.front() + ", yet not \"" + (measured ? "pool 1" : "pool 0") + "\" at the end");
  }
  for (const char *line : {"pages 0", "events 0", "debug mask protocol absent"}) {
    if (!held(line)) {
      Finding(outcome.results.front() + ", yet not \"" + line + "\" at the end");
    }
  }
}

// Where libFuzzer writes, from its command line: new inputs into the first
// corpus folder, artifacts beside -artifact_prefix (by default the working
// folder) or at -exact_artifact_path, merge state at -merge_control_file,
// and its fork and merge modes' files in the temporary folder.
[[maybe_unused]] std::vector<std::string> WritablePaths(int argc, char **argv) {
  std::vector<std::string> paths;
  const auto folder_of = [](const std::string &path) {
    if (path.ends_with('/')) {
      return path;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
  };
  bool corpus_seen = false;
  bool artifact_prefix = false;
  for (int i = 1; i < argc && argv != nullptr; i++) {
    const std::string arg = argv[i];
    if (!arg.starts_with('-')) {
      if (!corpus_seen && std::filesystem::is_directory(arg)) {
        paths.push_back(arg);
      }
      corpus_seen = true;
    } else if (arg.starts_with("-artifact_prefix=")) {
      paths.push_back(folder_of(arg.substr(17)));
      artifact_prefix = true;
    } else if (arg.starts_with("-exact_artifact_path=")) {
      paths.push_back(folder_of(arg.substr(21)));
    } else if (arg.starts_with("-merge_control_file=")) {
      paths.push_back(folder_of(arg.substr(20)));
    }
  }
  if (!artifact_prefix) {
    paths.emplace_back(".");
  }
  const char *tmp = std::getenv("TMPDIR");
  paths.emplace_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  paths.emplace_back("/dev/null");
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
#ifndef LI_FUZZ_CONFINE_LATER  // a benchmark that measures the unconfined run first seals it itself
  emu::ConfineBeforeFirstRun(
      {.kind = emu::BoundaryPolicy::Kind::Fuzzer,
       .tool = "fuzz_image",
       .writable_paths = WritablePaths(argc != nullptr ? *argc : 0, argv != nullptr ? *argv : nullptr)});
#endif
  fuzz::CheckFaultServices();
  gPlatform = new fuzz::KeptPlatform(ImagePath(), std::chrono::milliseconds(2000));  // lives as long as the process
  gShow = std::getenv("LI_FUZZ_SHOW") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::FuzzSession session = fuzz::DecodeSession({data, size});
  const std::optional<fuzz::SessionOutcome> image_run = gPlatform->RunImage(session);
  if (!image_run) {
    return 0;  // no platform is laid out like this (a HOB longer than it may be): nothing to run
  }
  const fuzz::SessionOutcome &image_outcome = *image_run;
  if (gShow) {  // before any finding ends the process
    for (const auto *lines :
         {&image_outcome.results, &image_outcome.accesses, &image_outcome.records, &image_outcome.held}) {
      for (const std::string &line : *lines) {
        std::fprintf(stderr, "  %s\n", line.c_str());
      }
      std::fprintf(stderr, "  --\n");
    }
  }
  if (!image_outcome.died.empty()) {
    Finding("the image died in " + image_outcome.died);
  }
  const fuzz::SessionOutcome host_outcome = *gPlatform->RunHostBuild(session);  // the same configuration laid out
  const std::string difference = fuzz::Difference(image_outcome, host_outcome);
  if (!difference.empty()) {
    Finding("the image and the host build differ\n" + difference);
  }
  CheckHeldAfterFailedStart(session, image_outcome);
  return 0;
}
