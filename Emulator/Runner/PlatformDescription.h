// What efi-run says about the platform it built, before the image runs and
// after: one line each, as printed after "efi-run: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Emulator/Runner/Options.h"

namespace emu {

// "platform: LPC device id 0xA1C1, HOB list present, PIRQ routes 0B 0A ...".
std::string DescribePlatform(const PlatformConfig &platform);

// The clock and ACPI PM timer set-up.
std::string DescribeTimeSettings(const PlatformConfig &platform);

// What the command line set up for the image's debug level (variable
// service, variables, GUID HOBs); none when it is all default.
std::vector<std::string> DescribeDebugSettings(const PlatformConfig &platform);

// "fault: call 2 of AllocatePool answers Device Error".
std::string DescribeFault(const FaultRule &rule);

// "TSC frequency: ..." after the images started: the record found in the
// configuration table (`published`), and who put it there.
std::string DescribeTscFrequency(const PlatformConfig &platform, std::optional<uint64_t> published);

}  // namespace emu
