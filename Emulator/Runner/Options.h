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

// The DebugMessageConfig variable as --debug-config / --debug-preset set it:
// the name and vendor GUID the firmware reads, non-volatile and reachable at
// boot and run time.
inline constexpr char16_t kDebugMessageConfigName[] = u"DebugMessageConfig";
constexpr uint32_t kDebugMessageConfigAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                   EFI_VARIABLE_RUNTIME_ACCESS;
// The record is 22 one-byte fields; byte 0 is the preset level and byte 4
// chooses the form (0: preset). --debug-config takes up to 64 bytes so a
// record longer than the firmware's buffer can be shown too.
constexpr size_t kDebugMessageConfigSize = 22;
constexpr size_t kDebugPresetLevelByte = 0;
constexpr size_t kDebugFormByte = 4;
constexpr size_t kMaxDebugConfigBytes = 64;
// The GUID HOB of --debug-level-hob: u32 level, then 4 zero bytes.
constexpr size_t kDebugLevelHobDataSize = 8;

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

// What the command line set up for the image's debug level (variable
// service, variables, GUID HOBs), one line each as efi-run prints them
// after "efi-run: "; none when it is all default.
std::vector<std::string> DescribeDebugSettings(const PlatformConfig &platform);

// The clock and ACPI PM timer set-up, one line as efi-run prints it after
// "efi-run: ".
std::string DescribeTimeSettings(const PlatformConfig &platform);
// "TSC frequency: ..." after the images started: the record found in the
// configuration table (`published`), and who put it there.
std::string DescribeTscFrequency(const PlatformConfig &platform, std::optional<uint64_t> published);

// "EFI_OUT_OF_RESOURCES", "OUT_OF_RESOURCES" or a number.
std::optional<EFI_STATUS> ParseStatus(const std::string &text);
// "31CE593D-108A-485D-ADB2-78F21F2966BE", or a well-known name ("legacy-interrupt").
std::optional<EFI_GUID> ParseGuid(const std::string &text);

}  // namespace emu
