#include "Emulator/Device/Uart16550.h"

#include "Emulator/Device/DeviceModel.h"

namespace emu {

namespace {
constexpr uint8_t kIerMask = 0x0F;
constexpr uint8_t kMcrMask = 0x1F;
constexpr uint8_t kIirNoInterrupt = 0x01;
constexpr uint8_t kIirFifosOn = 0xC0;
constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrClearReceive = 0x02;
constexpr uint8_t kMsrLinesUp = 0xB0;  // DCD, DSR, CTS
constexpr unsigned kBitsPerByte = 8;
}  // namespace

Uart16550::Uart16550(DeviceModel &model) : model_(model) {
  // The handlers capture `this`, so the registration must end before the object does, and the
  // object must stay at one address.
  id_ = model_.Ports().RegisterDecoder(
      "16550 UART",
      [](uint16_t port, uint32_t width) { return width == 1 && port >= kUartBase && port < kUartBase + kUartPorts; },
      [this](uint16_t port, uint32_t) { return uint32_t{Read(static_cast<uint16_t>(port - kUartBase))}; },
      [this](uint16_t port, uint32_t, uint32_t value) {
        Write(static_cast<uint16_t>(port - kUartBase), static_cast<uint8_t>(value));
      });
}

Uart16550::~Uart16550() { model_.Ports().Unregister(id_); }

void Uart16550::Receive(std::string_view bytes) { received_.insert(received_.end(), bytes.begin(), bytes.end()); }

uint8_t Uart16550::NextReceived() {
  if (received_.empty()) {
    return 0;
  }
  const uint8_t byte = received_.front();
  received_.pop_front();
  return byte;
}

uint8_t Uart16550::Read(uint16_t offset) {
  const bool dlab = (lcr_ & kUartLcrDlab) != 0;
  switch (offset) {
    case kUartData:
      if (dlab) {
        return static_cast<uint8_t>(divisor_);
      }
      return NextReceived();
    case kUartIer:
      return dlab ? static_cast<uint8_t>(divisor_ >> kBitsPerByte) : ier_;
    case kUartIirFcr:
      return static_cast<uint8_t>(kIirNoInterrupt | (fifos_ ? kIirFifosOn : 0));
    case kUartLcr:
      return lcr_;
    case kUartMcr:
      return mcr_;
    case kUartLsr: {
      uint8_t lsr = received_.empty() ? 0 : kUartLsrDataReady;
      if (stuck_) {
        // Never empty: the busy count is left for when it comes unstuck.
      } else if (busy_reads_ > 0) {
        busy_reads_--;
      } else {
        lsr |= kUartLsrThrEmpty | kUartLsrTransmitterEmpty;
      }
      return lsr;
    }
    case kUartMsr:
      return kMsrLinesUp;
    default:
      return scr_;
  }
}

void Uart16550::Write(uint16_t offset, uint8_t value) {
  const bool dlab = (lcr_ & kUartLcrDlab) != 0;
  switch (offset) {
    case kUartData:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
        return;
      }
      if (stuck_) {
        written_while_busy_++;
        return;  // a transmitter that never empties sends nothing
      }
      if (busy_reads_ > 0) {
        written_while_busy_++;
      }
      output_.push_back(static_cast<char>(value));
      busy_reads_ = busy_reads_per_byte_;
      return;
    case kUartIer:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | uint16_t{value} << kBitsPerByte);
      } else {
        ier_ = value & kIerMask;
      }
      return;
    case kUartIirFcr: {
      // Switching the FIFOs on or off empties them, as does bit 1.
      const bool fifos = (value & kFcrEnable) != 0;
      if ((value & kFcrClearReceive) != 0 || fifos != fifos_) {
        received_.clear();
      }
      fifos_ = fifos;
      return;
    }
    case kUartLcr:
      lcr_ = value;
      return;
    case kUartMcr:
      mcr_ = value & kMcrMask;
      return;
    case kUartLsr:
    case kUartMsr:
      return;  // read-only status
    default:
      scr_ = value;
      return;
  }
}

}  // namespace emu
