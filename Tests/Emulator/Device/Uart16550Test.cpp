// The serial port at 0x3F8 of every device model: its registers with and
// without the divisor latch selected, what reaches the console, received
// bytes, and a transmitter that keeps a polling writer waiting, or never
// lets it go.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Emulator/Device/DeviceModel.h"
#include "Emulator/Device/Uart16550.h"

namespace emu {
namespace {

// COM1 and its registers by port.
constexpr uint16_t kThr = 0x3F8;  // divisor low with DLAB
constexpr uint16_t kIer = 0x3F9;  // divisor high with DLAB
constexpr uint16_t kIir = 0x3FA;  // FCR when written
constexpr uint16_t kLcr = 0x3FB;
constexpr uint16_t kMcr = 0x3FC;
constexpr uint16_t kLsr = 0x3FD;
constexpr uint16_t kMsr = 0x3FE;
constexpr uint16_t kScr = 0x3FF;
// Bit 7 (0x80) selects the divisor latch; the low bits repeat the 8N1 setting, so toggling between
// the two constants changes DLAB alone.
constexpr uint8_t kDlab8N1 = 0x83;
constexpr uint8_t k8N1 = 0x03;
constexpr uint8_t kLsrIdle = 0x60;  // THR empty, transmitter empty

// Writes bytes as a polling driver does: LSR until bit 5, then THR.
void SendPolled(DeviceModel &model, const std::string &text) {
  for (const char c : text) {
    // Each status read also uses up one step of a simulated busy period, so the polling itself
    // lets the loop end.
    while ((model.PortRead(kLsr, 1) & 0x20) == 0) {
    }
    // The cast keeps a negative char from being sign-extended into the wider port value.
    model.PortWrite(kThr, 1, static_cast<uint8_t>(c));
  }
}

TEST(Uart16550, RegistersReadAsProgrammed) {
  struct Case {
    const char *name;
    // Applied in order, so a row can switch DLAB midway. In the "divisor kept" row, 0x30 goes to
    // the divisor low byte, DLAB is cleared and set again, and the read still gives 0x30.
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    uint16_t port;
    uint8_t expected;
  } cases[] = {
      {"line control as early firmware left it: 8N1", {}, kLcr, 0x03},
      {"line status: idle transmitter, nothing received", {}, kLsr, kLsrIdle},
      {"no interrupt pending", {}, kIir, 0x01},
      {"FIFOs on show in IIR bits 7:6", {{kIir, 0x07}}, kIir, 0xC1},
      {"FIFOs off again", {{kIir, 0x01}, {kIir, 0x00}}, kIir, 0x01},
      {"modem lines up: CTS, DSR, DCD", {}, kMsr, 0xB0},
      {"divisor latch low is 1 (115200 baud)", {{kLcr, kDlab8N1}}, kThr, 0x01},
      {"divisor latch high is 0", {{kLcr, kDlab8N1}}, kIer, 0x00},
      {"divisor low written with DLAB", {{kLcr, kDlab8N1}, {kThr, 0x0C}}, kThr, 0x0C},
      {"divisor high written with DLAB", {{kLcr, kDlab8N1}, {kIer, 0x12}}, kIer, 0x12},
      {"divisor kept while DLAB is clear",
       {{kLcr, kDlab8N1}, {kThr, 0x30}, {kLcr, k8N1}, {kLcr, kDlab8N1}},
       kThr,
       0x30},
      {"divisor high write leaves IER alone", {{kLcr, kDlab8N1}, {kIer, 0x0F}, {kLcr, k8N1}}, kIer, 0x00},
      {"IER write leaves the divisor alone", {{kIer, 0x05}, {kLcr, kDlab8N1}}, kIer, 0x00},
      {"IER keeps bits 3:0", {{kIer, 0xFF}}, kIer, 0x0F},
      {"LCR keeps all eight bits", {{kLcr, 0x5B}}, kLcr, 0x5B},
      {"MCR keeps bits 4:0", {{kMcr, 0xFF}}, kMcr, 0x1F},
      {"scratch byte", {{kScr, 0xA5}}, kScr, 0xA5},
      {"LSR writes are ignored", {{kLsr, 0x00}}, kLsr, kLsrIdle},
      {"MSR writes are ignored", {{kMsr, 0x00}}, kMsr, 0xB0},
      {"RBR with nothing received", {}, kThr, 0x00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model for each row starts from reset values, so no row depends on the writes of an
    // earlier one.
    DeviceModel model;
    for (const auto &[port, value] : c.writes) {
      model.PortWrite(port, 1, value);
    }
    EXPECT_EQ(model.PortRead(c.port, 1), c.expected);
    // Holds because the rows write to 0x3F8 only with DLAB set, where the byte goes to the
    // divisor. A row writing there with DLAB clear would send a character and fail here.
    EXPECT_EQ(model.Uart().Output(), "") << "no register write above is a byte sent";
  }
}

TEST(Uart16550, OnlyThrWritesWithTheLatchDeselectedReachTheConsole) {
  DeviceModel model;
  model.PortWrite(kLcr, 1, kDlab8N1);
  // Divisor 12 divides the 115200 base rate: 115200 / 12 = 9600.
  model.PortWrite(kThr, 1, 0x0C);  // 9600 baud
  model.PortWrite(kIer, 1, 0x00);
  model.PortWrite(kLcr, 1, k8N1);
  model.PortWrite(kThr, 1, 'O');
  model.PortWrite(kThr, 1, 'K');
  model.PortWrite(kThr, 1, 0x00);
  // The explicit length keeps the trailing NUL, which is sent like other bytes; without it the
  // string would end after "OK".
  EXPECT_EQ(model.Uart().Output(), std::string("OK\0", 3));
  EXPECT_EQ(model.Uart().Divisor(), 12);
  EXPECT_EQ(model.Log().size(), 7u) << "every register access is logged";
  // Entries 0 to 3 are the line control and divisor writes, so index 4 is the first character.
  EXPECT_EQ(model.Log()[4], Access::PortWrite(kThr, 1, 'O'));

  model.Uart().ClearOutput();
  EXPECT_EQ(model.Uart().Output(), "");
}

TEST(Uart16550, ReceivedBytesWaitInRbrWithDataReady) {
  DeviceModel model;
  model.Uart().Receive("hi");
  // Data ready is bit 0, giving 0x60 | 0x01 = 0x61. It stays set after 'h' is read because 'i'
  // still waits, and clears once the queue is empty.
  EXPECT_EQ(model.PortRead(kLsr, 1), kLsrIdle | 0x01);
  EXPECT_EQ(model.PortRead(kThr, 1), 'h');
  EXPECT_EQ(model.PortRead(kLsr, 1), kLsrIdle | 0x01);
  EXPECT_EQ(model.PortRead(kThr, 1), 'i');
  EXPECT_EQ(model.PortRead(kLsr, 1), kLsrIdle) << "all read";

  model.Uart().Receive("xy");
  model.PortWrite(kLcr, 1, kDlab8N1);
  EXPECT_EQ(model.PortRead(kThr, 1), 0x01) << "with DLAB, offset 0 is the divisor, the byte stays";
  model.PortWrite(kLcr, 1, k8N1);
  EXPECT_EQ(model.PortRead(kLsr, 1), kLsrIdle | 0x01);
  // Bit 0 turns the FIFOs on and bit 1 empties the receive side. Both 'x' and 'y' are dropped
  // unread, so data ready clears.
  model.PortWrite(kIir, 1, 0x03);  // FIFOs on, receive FIFO cleared
  EXPECT_EQ(model.PortRead(kLsr, 1), kLsrIdle);
}

TEST(Uart16550, BusyTransmitterKeepsAPollingWriterWaiting) {
  DeviceModel model;
  // The hold is counted in status reads: three return 0x00, the fourth returns 0x60, and only then
  // is 'A' written.
  model.Uart().HoldTransmitter(3);
  SendPolled(model, "A");
  EXPECT_EQ(model.Log(), (std::vector<Access>{Access::PortRead(kLsr, 1, 0x00), Access::PortRead(kLsr, 1, 0x00),
                                              Access::PortRead(kLsr, 1, 0x00), Access::PortRead(kLsr, 1, kLsrIdle),
                                              Access::PortWrite(kThr, 1, 'A')}));

  // A slow line: busy for two status reads after every byte.
  model.ClearLog();
  // The delay starts after a byte is written. 'A' went out before this setting, so 'o' finds the
  // transmitter idle at its first poll.
  model.Uart().SetBusyReadsPerByte(2);
  SendPolled(model, "ok\n");
  EXPECT_EQ(model.Uart().Output(), "Aok\n");
  // 'o' takes one read and one write; 'k' and the newline each take two busy reads, one idle read
  // and one write, for 2 + 4 + 4 = 10 entries.
  EXPECT_EQ(model.Log().size(), 1u + 1u + 3u + 1u + 3u + 1u) << "idle, then two busy reads before each later byte";
  EXPECT_EQ(model.Uart().BytesWrittenWhileBusy(), 0u);

  // A writer that does not wait is caught, though its byte still goes out.
  model.PortWrite(kThr, 1, '!');
  // The newline left the transmitter busy and no status read came in between, so '!' is counted as
  // early.
  EXPECT_EQ(model.Uart().BytesWrittenWhileBusy(), 1u);
  EXPECT_EQ(model.Uart().Output(), "Aok\n!");
}

// A transmitter that never empties: no number of status reads frees it, and
// a byte written anyway is counted and lost.
TEST(Uart16550, StuckTransmitterNeverReportsEmpty) {
  DeviceModel model;
  model.Uart().SetTransmitterStuck(true);
  for (int read = 0; read < 1000; read++) {
    ASSERT_EQ(model.PortRead(kLsr, 1), 0x00u) << "read " << read;
  }
  model.PortWrite(kThr, 1, 'X');
  EXPECT_EQ(model.Uart().Output(), "");
  EXPECT_EQ(model.Uart().BytesWrittenWhileBusy(), 1u);
  model.Uart().Receive("r");
  EXPECT_EQ(model.PortRead(kLsr, 1), 0x01u) << "the receiver still reports its byte";

  model.Uart().SetTransmitterStuck(false);
  EXPECT_EQ(model.PortRead(kLsr, 1), kLsrIdle | 0x01);
  SendPolled(model, "ok");
  EXPECT_EQ(model.Uart().Output(), "ok");
}

TEST(Uart16550, WiderAccessesAreNotDecoded) {
  DeviceModel model;
  // A word access at the base is not split into two byte registers; it reads as a floating bus,
  // all ones.
  EXPECT_EQ(model.PortRead(kThr, 2), 0xFFFFu);
  model.PortWrite(kThr, 4, 0x41424344);
  EXPECT_EQ(model.Uart().Output(), "");
  // The final false marks both accesses as not decoded, and the rejected write is logged at its
  // full width.
  EXPECT_EQ(model.Log(), (std::vector<Access>{Access::PortRead(kThr, 2, 0xFFFF, false),
                                              Access::PortWrite(kThr, 4, 0x41424344, false)}));
  // The device claims 0x3F8 to 0x3FF, so the two reads here probe the ports just outside each end.
  EXPECT_EQ(model.PortRead(0x3F7, 1), 0xFFu) << "below the base";
  EXPECT_EQ(model.PortRead(0x400, 1), 0xFFu) << "past the last register";
}

}  // namespace
}  // namespace emu
