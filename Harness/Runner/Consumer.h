// The legacy interrupt protocol's consumer, as the platform's legacy BIOS
// support code would use it: find the protocol, ask where the router is and
// how many PIRQs it has, read the routing table PIRQ by PIRQ, and write
// routes. Every call into the image runs under the host's guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Host/ImageHost.h"

namespace emu {

struct PirqWrite {
  uint8_t pirq;
  uint8_t value;
};

struct ConsumerResult {
  bool ok = true;                  // every call returned and every status was as expected
  std::vector<std::string> lines;  // the report, one line each
};

ConsumerResult RunConsumer(ImageHost &host, Platform &platform, const std::vector<PirqWrite> &writes);

}  // namespace emu
