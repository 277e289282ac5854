// The 0xCF8/0xCFC configuration mechanism of every device model: the latch,
// which accesses it claims, and that the data port reaches the very bytes of
// the ECAM window.
#include <gtest/gtest.h>

#include <vector>

#include "Emulator/Device/DeviceModel.h"
#include "Emulator/Device/PciConfigPorts.h"

namespace emu {
namespace {

constexpr uint32_t kLpcLatch = 0x8000F800;  // enable, bus 0, device 31, function 0, register 0
constexpr uint16_t kAddressPort = 0xCF8;
constexpr uint8_t kDevice31 = 31;
constexpr uint8_t kLpc = 0;

bool OnlyPortAccesses(const std::vector<Access> &log) {
  for (const Access &a : log) {
    if (a.space != AccessSpace::Port) {
      return false;
    }
  }
  return true;
}

TEST(PciConfigPorts, LatchTakesOnlyDwordAccessesAtCf8) {
  DeviceModel model;
  EXPECT_EQ(model.PortRead(kAddressPort, 4), 0u) << "reset value";
  model.PortWrite(kAddressPort, 4, 0x80001234);
  EXPECT_EQ(model.PortRead(kAddressPort, 4), 0x80001234u) << "read back as written, to be saved and restored";

  struct Case {
    uint16_t port;
    uint32_t width;
    uint32_t floating;  // nobody else decodes them here: the bus floats high
  };
  // 0xCF9 in particular is another chipset register: narrow accesses pass on.
  for (Case c : {Case{0xCF8, 1, 0xFF}, Case{0xCF8, 2, 0xFFFF}, Case{0xCF9, 1, 0xFF}, Case{0xCFA, 2, 0xFFFF},
                 Case{0xCFB, 1, 0xFF}, Case{0xCF9, 4, 0xFFFFFFFF}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.port << "/" << c.width);
    model.ClearLog();
    EXPECT_EQ(model.PortRead(c.port, c.width), c.floating);
    model.PortWrite(c.port, c.width, 0);
    EXPECT_EQ(model.Log(), (std::vector<Access>{Access::PortRead(c.port, c.width, c.floating, false),
                                                Access::PortWrite(c.port, c.width, 0, false)}));
  }
  EXPECT_EQ(model.PciConfigMechanism().Latch(), 0x80001234u) << "narrow writes did not reach the latch";
}

TEST(PciConfigPorts, DataPortReadsTheEcamBytesOfTheSelectedFunction) {
  DeviceModel model;
  model.SetLpcDeviceId(0xA1C1);
  model.SetPciConfig(0, kDevice31, kLpc, 0x44, 4, 0x44332211);
  model.SetPciConfig(3, 2, 1, 0x44, 4, 0xDDCCBBAA);  // same register of another bus/device/function

  struct Case {
    uint32_t latch;
    uint16_t port;
    uint32_t width;
    uint32_t expected;
  } cases[] = {
      {kLpcLatch | 0x00, 0xCFC, 4, 0xA1C18086},  // the device ID preset through ECAM
      {kLpcLatch | 0x00, 0xCFE, 2, 0xA1C1},
      {kLpcLatch | 0x00, 0xCFD, 1, 0x80},
      {kLpcLatch | 0x44, 0xCFC, 1, 0x11},
      {kLpcLatch | 0x44, 0xCFD, 2, 0x3322},  // unaligned word inside the dword
      {kLpcLatch | 0x44, 0xCFF, 1, 0x44},
      {kLpcLatch | 0x47, 0xCFC, 4, 0x44332211},  // latch bits 1:0 do not address bytes
      {PciConfigLatch(3, 2, 1, 0x44), 0xCFE, 2, 0xDDCC},
      {PciConfigLatch(0, kDevice31, 2, 0x44), 0xCFC, 4, 0},  // a function never written reads 0
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.latch << " port " << c.port << "/" << c.width);
    model.ClearLog();
    model.PortWrite(kAddressPort, 4, c.latch);
    EXPECT_EQ(model.PortRead(c.port, c.width), c.expected);
    EXPECT_EQ(model.Log().back(), Access::PortRead(c.port, c.width, c.expected));
    EXPECT_TRUE(OnlyPortAccesses(model.Log())) << "no memory accesses logged for the configuration bytes";
  }
}

TEST(PciConfigPorts, WritesLandInTheEcamBytesAndEcamWritesReadBack) {
  DeviceModel model;
  model.SetPciConfig(0, kDevice31, kLpc, 0x40, 4, 0xFFFFFFFF);
  model.PortWrite(kAddressPort, 4, kLpcLatch | 0x40);
  model.PortWrite(0xCFC, 2, 0x0500);
  model.PortWrite(0xCFF, 1, 0x12);
  EXPECT_EQ(model.PeekPciConfig(0, kDevice31, kLpc, 0x40, 4), 0x12FF0500u) << "only the written bytes change";
  EXPECT_TRUE(OnlyPortAccesses(model.Log()));

  // The image's direct ECAM store, then a read through the ports.
  model.MmioWrite(PciConfigAddress(0, kDevice31, kLpc, 0x44), 1, 0x80);
  model.PortWrite(kAddressPort, 4, kLpcLatch | 0x44);
  EXPECT_EQ(model.PortRead(0xCFC, 1), 0x80u);
}

TEST(PciConfigPorts, DataAccessesPassOnWhenDisabledOrRunningPastCff) {
  DeviceModel model;
  model.SetPciConfig(0, kDevice31, kLpc, 0x40, 4, 0x11223344);
  struct Case {
    uint32_t latch;
    uint16_t port;
    uint32_t width;
    uint32_t floating;
  } cases[] = {
      {0x0000F840, 0xCFC, 4, 0xFFFFFFFF},  // bit 31 clear: not a configuration cycle
      {0x0000F840, 0xCFF, 1, 0xFF},
      {kLpcLatch | 0x40, 0xCFE, 4, 0xFFFFFFFF},
      {kLpcLatch | 0x40, 0xCFD, 4, 0xFFFFFFFF},
      {kLpcLatch | 0x40, 0xCFF, 2, 0xFFFF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.latch << " port " << c.port << "/" << c.width);
    model.PortWrite(kAddressPort, 4, c.latch);
    model.ClearLog();
    EXPECT_EQ(model.PortRead(c.port, c.width), c.floating);
    model.PortWrite(c.port, c.width, 0);
    EXPECT_EQ(model.Log(), (std::vector<Access>{Access::PortRead(c.port, c.width, c.floating, false),
                                                Access::PortWrite(c.port, c.width, 0, false)}));
    EXPECT_EQ(model.PeekPciConfig(0, kDevice31, kLpc, 0x40, 4), 0x11223344u) << "write dropped";
  }
}

}  // namespace
}  // namespace emu
