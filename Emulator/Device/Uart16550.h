// The legacy serial port of the emulated platform: a 16550-compatible UART
// at I/O ports 0x3F8..0x3FF (COM1), decoded by the PCH's LPC bridge.
//
// Registers, by offset from the base (DLAB is LCR bit 7):
//   0  DLAB 0: read RBR (the oldest received byte), write THR (one byte to
//      send); DLAB 1: divisor latch, low byte
//   1  DLAB 0: IER (bits 3:0, the others read 0); DLAB 1: divisor latch, high
//   2  read IIR (no interrupt pending: 0x01, with 0xC0 while the FIFOs are
//      on), write FCR (bit 0 FIFOs on, bit 1 drops what was received)
//   3  LCR, all eight bits
//   4  MCR (bits 4:0)
//   5  LSR: bit 0 data ready while received bytes wait; bits 5 (THR empty)
//      and 6 (transmitter empty) while the transmitter is idle. Writes are
//      ignored (the factory test register of some parts).
//   6  MSR: CTS, DSR and DCD up (0xB0), as a terminal on a null-modem cable
//      leaves them; no deltas. Writes are ignored.
//   7  SCR, a scratch byte
// Interrupts and loopback are not modelled: nothing in the platform takes
// the UART's interrupt, and MCR bit 4 is only stored.
//
// The port is as early board firmware leaves it: 115200 baud (divisor 1),
// eight data bits, no parity, one stop bit (LCR 0x03), FIFOs off. The
// firmware writes it without setting it up again.
//
// Transmission is instantaneous: every byte written to THR while DLAB is
// clear lands in Output(), the serial console. To make firmware poll,
// HoldTransmitter(n) keeps THRE and TEMT clear for the next n reads of LSR,
// and SetBusyReadsPerByte(n) does the same after every byte sent, as a slow
// line would. A byte written while the transmitter is busy is still sent
// (the model has no holding register to overwrite) but counted in
// BytesWrittenWhileBusy(): software that writes without waiting is a fault.
// SetTransmitterStuck(true) keeps THRE and TEMT clear on every read until it
// is switched off again, as a UART held in reset or waiting forever on flow
// control does; a byte written meanwhile is counted the same way and never
// reaches Output().
//
// Only byte accesses are decoded, as on the LPC bus where the registers are
// eight bits wide; a wider access passes on, undecoded. Every DeviceModel
// installs one at construction (as a decoder, so a test's own handler for
// these ports still takes precedence); the model logs every access.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "Emulator/Device/PortSpace.h"

namespace emu {

class DeviceModel;

constexpr uint16_t kUartBase = 0x3F8;
constexpr uint32_t kUartPorts = 8;

// Register offsets from the base.
constexpr uint16_t kUartData = 0;  // RBR / THR, divisor latch low while DLAB is set
constexpr uint16_t kUartIer = 1;   // divisor latch high while DLAB is set
constexpr uint16_t kUartIirFcr = 2;
constexpr uint16_t kUartLcr = 3;
constexpr uint16_t kUartMcr = 4;
constexpr uint16_t kUartLsr = 5;
constexpr uint16_t kUartMsr = 6;
constexpr uint16_t kUartScr = 7;

constexpr uint8_t kUartLcrDlab = 0x80;
constexpr uint8_t kUartLsrDataReady = 0x01;
constexpr uint8_t kUartLsrThrEmpty = 0x20;
constexpr uint8_t kUartLsrTransmitterEmpty = 0x40;

class Uart16550 {
 public:
  // Registers the decoder on `model`'s port space; the model outlives this.
  explicit Uart16550(DeviceModel &model);
  ~Uart16550();
  Uart16550(const Uart16550 &) = delete;
  Uart16550 &operator=(const Uart16550 &) = delete;

  // The bytes sent so far, in order, and forgetting them.
  const std::string &Output() const { return output_; }
  void ClearOutput() { output_.clear(); }

  // Bytes arriving on the line: RBR gives them in order, LSR bit 0 says so.
  void Receive(std::string_view bytes);

  void HoldTransmitter(uint32_t lsr_reads) { busy_reads_ = lsr_reads; }
  void SetBusyReadsPerByte(uint32_t lsr_reads) { busy_reads_per_byte_ = lsr_reads; }
  void SetTransmitterStuck(bool stuck) { stuck_ = stuck; }
  uint64_t BytesWrittenWhileBusy() const { return written_while_busy_; }

  uint16_t Divisor() const { return divisor_; }
  uint8_t LineControl() const { return lcr_; }

 private:
  uint8_t Read(uint16_t offset);
  uint8_t NextReceived();  // RBR: 0 when nothing waits
  void Write(uint16_t offset, uint8_t value);

  DeviceModel &model_;
  PortSpace::HandlerId id_;
  std::string output_;
  std::deque<uint8_t> received_;
  uint32_t busy_reads_ = 0;
  uint32_t busy_reads_per_byte_ = 0;
  uint64_t written_while_busy_ = 0;
  uint16_t divisor_ = 1;
  uint8_t ier_ = 0;
  uint8_t lcr_ = 0x03;
  uint8_t mcr_ = 0;
  uint8_t scr_ = 0;
  bool fifos_ = false;
  bool stuck_ = false;
};

}  // namespace emu
