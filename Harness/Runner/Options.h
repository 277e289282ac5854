// Command line of efi-run: which image, which platform, what the consumer
// does afterwards. The options are declared once (Options.cpp) for both the
// parser and the --help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Common/Refusable.h"
#include "Emulator/Platform/Platform.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Harness/Peer/PeerDriver.h"
#include "Harness/Runner/Consumer.h"

namespace emu {

// The DebugMessageConfig variable as --debug-config / --debug-preset set it:
// the name and vendor GUID the firmware reads, non-volatile and reachable at
// boot and run time.
inline constexpr char16_t kDebugMessageConfigName[] = u"DebugMessageConfig";
constexpr uint32_t kDebugMessageConfigAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The record is 22 one-byte fields; byte 0 is the preset level and byte 4
// chooses the form (0: preset). --debug-config takes up to 64 bytes so a
// record longer than the firmware's buffer can be shown too.
constexpr size_t kDebugMessageConfigSize = 22;
constexpr size_t kDebugPresetLevelByte = 0;
constexpr size_t kDebugFormByte = 4;
constexpr size_t kMaxDebugConfigBytes = 64;
// The GUID HOB of --debug-level-hob: u32 level, then 4 zero bytes.
constexpr size_t kDebugLevelHobDataSize = 8;

// --mmcfg-base: segment 0's configuration space is 256 MiB (256 buses of
// 1 MiB) and lies below 4 GiB, so its base is a multiple of that size.
constexpr uint64_t kMmcfgBaseAlignment = 256ULL << 20;
constexpr uint64_t kMmcfgBaseLimit = 1ULL << 32;

// The segment map a platform module stores for a board whose segment 0 is at
// `base`: the image's own template form (eight segments, all valid, buses
// 0..0xFF, only entry 0 with a base), in a buffer of the whole setting's size.
std::vector<uint8_t> FilledSegmentMap(uint64_t base);

// Why no board decodes segment 0's configuration space at `base` besides
// the window at kEcamBase (unaligned, at or above 4 GiB, over the PCR window
// or the DXE core's memory, or at 0), naming the base as `shown`; or none.
std::optional<std::string> MmcfgBaseNotDecodable(uint64_t base, std::string_view shown);

// Why segment 0's configuration space cannot be decoded at `base` in this
// process (a mapping of the process lies in [base, base + 256 MiB)), or none.
// efi-run asks before it builds the platform; the parser cannot, as what is
// mapped depends on the process that asks.
std::optional<std::string> MmcfgBaseInTheWay(uint64_t base);

// Most images efi-run starts side by side (--instances).
constexpr unsigned kMaxInstances = 16;
// Most rounds of --soak, and its default sampling interval (--soak-every).
constexpr uint64_t kMaxSoakRounds = 10'000'000;
constexpr uint64_t kDefaultSoakEvery = 1000;

struct FaultRule {
  std::string service;
  uint64_t nth = 1;              // the N-th call fails (with no GUID)
  std::optional<EFI_GUID> guid;  // every call naming this GUID fails
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

// Arms each rule on the platform: a GUID rule fails every call naming the
// GUID, any other the N-th call of its service.
void ArmFaultRules(Platform &platform, const std::vector<FaultRule> &rules);

// The platform's phase steps after the images started, in the order given.
enum class PhaseKind {
  PeerWrites,           // the peer driver records memory writes (boot time)
  DxeSmmReadyToLock,    // the DXE SMM ready-to-lock protocol is installed
  SmmReadyToLock,       // the SMM ready-to-lock protocol is installed inside SMM
  SmmExitBootServices,  // the SMM exit-boot-services protocol
  SmmLegacyBoot,        // the SMM legacy-boot protocol
  S3Resume,             // suspend (the recorded registers lose their values), then resume
};
struct PhaseStep {
  PhaseKind kind;
  std::vector<PeerWrite> writes;  // PeerWrites only
};
// The option that asks for a step, without the dashes ("ready-to-lock").
std::string PhaseName(PhaseKind kind);

struct RunnerOptions {
  std::string image_path;
  PlatformConfig platform = LegacyInterruptBoard();
  std::vector<FaultRule> faults;
  std::vector<PirqWrite> writes;
  std::vector<PhaseStep> phases;
  unsigned instances = 1;
  unsigned timeout_ms = 5000;
  uint64_t soak_rounds = 0;  // --soak: rounds of each path; 0: one ordinary run
  uint64_t soak_every = kDefaultSoakEvery;
  bool raw = false;           // also dump each record's bytes
  bool trace = false;         // print the device model's access log
  bool lock_box_log = false;  // print the lock box messages and the kept bytes
  bool fault_sweep = false;   // the fault sweep instead of one session
  bool help = false;
  // UEFI applications started after the driver and the consumer, in the
  // order given, on the same platform (--app).
  std::vector<std::string> apps;
};

// The options, or a one-line reason when the command line is wrong.
Refusable<RunnerOptions> ParseRunnerOptions(const std::vector<std::string> &args);
// The line efi-run prints on stderr for a command line refused with `error`:
// "efi-run: ", the reason, and " (try --help)" unless the reason is an
// option it does not know ("efi-run: unknown option --no-such-option").
std::string UsageRefusalLine(std::string_view error);
// The --help text, generated from the same declarations, within 80 columns.
std::string RunnerUsage();

// The grammars of --fail (SERVICE[:N][=STATUS]) and --fail-guid
// (SERVICE:GUID[=STATUS]); the rule, or a one-line reason.
Refusable<FaultRule> ParseFaultRule(std::string_view text);
Refusable<FaultRule> ParseGuidFaultRule(std::string_view text);
// --peer-writes: ADDR:WIDTH=VALUE[,...], WIDTH in bytes (1, 2, 4 or 8), the
// value within the width; the writes, or a one-line reason.
Refusable<std::vector<PeerWrite>> ParsePeerWrites(std::string_view text);
// 8-4-4-4-12 hex, or a GUID the image deals in by name ("legacy-interrupt").
std::optional<EFI_GUID> ParseGuidOrName(std::string_view text);

}  // namespace emu
