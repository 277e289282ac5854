// Command line of efi-run: which image, which platform, what the consumer
// does afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Emulator/Runner/Consumer.h"

namespace emu {

struct FaultRule {
  std::string service;
  uint64_t nth = 1;                 // the N-th call fails (with no GUID)
  std::optional<EFI_GUID> guid;     // every call naming this GUID fails
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

struct RunnerOptions {
  std::string image_path;
  PlatformConfig platform;
  std::vector<FaultRule> faults;
  std::vector<PirqWrite> writes;
  unsigned instances = 1;
  unsigned timeout_ms = 5000;
  bool raw = false;                 // also dump each record's bytes
  bool help = false;
};

// nullopt and a one-line reason in *error when the command line is wrong.
std::optional<RunnerOptions> ParseRunnerOptions(const std::vector<std::string> &args, std::string *error);
std::string RunnerUsage();

// "EFI_OUT_OF_RESOURCES", "OUT_OF_RESOURCES" or a number.
std::optional<EFI_STATUS> ParseStatus(const std::string &text);
// "31CE593D-108A-485D-ADB2-78F21F2966BE", or a well-known name ("legacy-interrupt").
std::optional<EFI_GUID> ParseGuid(const std::string &text);

}  // namespace emu
