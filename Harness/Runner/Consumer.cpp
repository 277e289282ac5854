#include "Harness/Runner/Consumer.h"

#include <cstdio>

#include "Emulator/Common/StatusNames.h"
#include "Protocol/LegacyInterrupt.h"

namespace emu {

namespace {
std::string Format(const char *format, auto... args) {
  char line[256];
  std::snprintf(line, sizeof(line), format, args...);
  return line;
}

// A..H, as board schematics name the lines.
char PirqLetter(unsigned pirq) { return pirq < 26 ? static_cast<char>('A' + pirq) : '?'; }

std::string RouteText(uint8_t route) {
  if (route == 0 || route > 15) {
    return Format("0x%02X (no IRQ)", route);
  }
  return Format("0x%02X (IRQ %u)", route, route);
}
}  // namespace

ConsumerResult RunConsumer(ImageHost &host, Platform &platform, const std::vector<PirqWrite> &writes) {
  ConsumerResult result;
  auto fail = [&](std::string line) {
    result.ok = false;
    result.lines.push_back(std::move(line));
  };
  auto guarded = [&](const char *what, const std::function<EFI_STATUS()> &body) -> std::optional<EFI_STATUS> {
    ImageCall call = host.Call(body);
    if (!call.Returned()) {
      fail(Format("%s: %s", what, call.guard.description.c_str()));
      return std::nullopt;
    }
    return call.status;
  };

  EFI_BOOT_SERVICES *bs = platform.SystemTable()->BootServices;
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = nullptr;
  EFI_STATUS located =
      bs->LocateProtocol(&gEfiLegacyInterruptProtocolGuid, nullptr, reinterpret_cast<VOID **>(&protocol));
  if (EFI_ERROR(located) || protocol == nullptr) {
    fail(Format("LocateProtocol (legacy interrupt): %s", StatusText(located).c_str()));
    return result;
  }

  UINT8 bus = 0, device = 0, function = 0, count = 0;
  auto status = guarded("GetLocation", [&] { return protocol->GetLocation(protocol, &bus, &device, &function); });
  if (!status) {
    return result;
  }
  result.lines.push_back(Format("GetLocation: %s, router at bus %u device %u function %u", StatusText(*status).c_str(),
                                bus, device, function));
  status = guarded("GetNumberPirqs", [&] { return protocol->GetNumberPirqs(protocol, &count); });
  if (!status) {
    return result;
  }
  result.lines.push_back(Format("GetNumberPirqs: %s, %u PIRQs", StatusText(*status).c_str(), count));

  auto read_table = [&](const char *when) {
    for (unsigned pirq = 0; pirq < count; pirq++) {
      UINT8 data = 0;
      auto read = guarded("ReadPirq", [&] { return protocol->ReadPirq(protocol, static_cast<UINT8>(pirq), &data); });
      if (!read) {
        return;
      }
      if (EFI_ERROR(*read)) {
        fail(Format("ReadPirq(%u) %s: %s", pirq, when, StatusText(*read).c_str()));
      } else {
        result.lines.push_back(Format("ReadPirq(%u) PIRQ%c%s%s: %s", pirq, PirqLetter(pirq), *when ? " " : "", when,
                                      RouteText(data).c_str()));
      }
    }
  };
  read_table("");

  for (const PirqWrite &write : writes) {
    auto written = guarded("WritePirq", [&] { return protocol->WritePirq(protocol, write.pirq, write.value); });
    if (!written) {
      return result;
    }
    // An out-of-range PIRQ is the consumer's own mistake: report the answer.
    result.lines.push_back(Format("WritePirq(%u, 0x%02X): %s", write.pirq, write.value, StatusText(*written).c_str()));
  }
  if (!writes.empty()) {
    read_table("after writes");
  }
  return result;
}

}  // namespace emu
