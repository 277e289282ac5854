// Port I/O through the device model: handler dispatch by range, all ones for
// undecoded ports, and the log.
#include <gtest/gtest.h>

#include <vector>

#include "Emulator/Device/DeviceModel.h"

namespace emu {
namespace {

// A stand-in for the PCI configuration mechanism: an address latch at 0xCF8
// and a data window at 0xCFC, the shape later devices will take.
struct ConfigMechanism {
  static constexpr uint16_t kAddress = 0xCF8;
  static constexpr uint16_t kData = 0xCFC;
  uint32_t latch = 0;
  std::vector<uint32_t> data_writes;

  void Install(PortSpace &ports) {
    ports.Register(
        "cf8", kAddress, 4, [this](uint16_t, uint32_t) { return latch; },
        [this](uint16_t, uint32_t, uint32_t v) { latch = v; });
    ports.Register(
        "cfc", kData, 4, [this](uint16_t port, uint32_t) { return latch + (port - kData); },
        [this](uint16_t, uint32_t, uint32_t v) { data_writes.push_back(v); });
  }
};

TEST(PortSpace, DispatchesToTheHandlerAndLogs) {
  DeviceModel model;
  ConfigMechanism cfg;
  cfg.Install(model.Ports());

  model.PortWrite(0xCF8, 4, 0x8000F800);
  EXPECT_EQ(cfg.latch, 0x8000F800u);
  EXPECT_EQ(model.PortRead(0xCFE, 2), 0xF802u) << "narrow read, value limited to its width";
  model.PortWrite(0xCFC, 1, 0x1FF);
  EXPECT_EQ(cfg.data_writes, std::vector<uint32_t>{0xFF}) << "handler sees the value limited to its width";

  EXPECT_EQ(model.Log(), (std::vector<Access>{Access::PortWrite(0xCF8, 4, 0x8000F800),
                                              Access::PortRead(0xCFE, 2, 0xF802), Access::PortWrite(0xCFC, 1, 0xFF)}));
}

TEST(PortSpace, UndecodedAccessesReadAllOnes) {
  DeviceModel model;
  ConfigMechanism cfg;
  cfg.Install(model.Ports());
  struct Case {
    uint16_t port;
    uint32_t width;
    uint32_t floating;  // what nobody driving the bus reads as
  };
  // 0xCFB spans both ranges; 0xCFE/4 runs past the data window; 0x80 has no device.
  for (Case c :
       {Case{0x80, 1, 0xFF}, Case{0xCFB, 2, 0xFFFF}, Case{0xCFE, 4, 0xFFFFFFFF}, Case{0xFFFF, 4, 0xFFFFFFFF}}) {
    model.ClearLog();
    EXPECT_EQ(model.PortRead(c.port, c.width), c.floating) << std::hex << c.port;
    model.PortWrite(c.port, c.width, 0);
    EXPECT_EQ(model.Log(), (std::vector<Access>{Access::PortRead(c.port, c.width, c.floating, false),
                                                Access::PortWrite(c.port, c.width, 0, false)}));
  }
  EXPECT_TRUE(cfg.data_writes.empty());
}

TEST(PortSpace, UnregisterFreesTheRangeAndOverlapIsRefused) {
  DeviceModel model;
  const auto id = model.Ports().Register(
      "timer", 0x1808, 4, [](uint16_t, uint32_t) { return 0x123u; }, nullptr);
  EXPECT_EQ(model.PortRead(0x1808, 4), 0x123u);
  model.PortWrite(0x1808, 4, 1);  // no write handler: dropped, but decoded
  EXPECT_TRUE(model.Log().back().decoded);
  EXPECT_DEATH(model.Ports().Register("clash", 0x180B, 1, nullptr, nullptr), "overlaps 'timer'");
  model.Ports().Unregister(id);
  EXPECT_EQ(model.PortRead(0x1808, 4), 0xFFFFFFFFu);
}

// Decoders, as the PCI mechanism and the PM timer use them: asked on every
// access, in registration order, after the fixed ranges.
TEST(PortSpace, DecodersTakeWhatNoFixedRangeClaims) {
  DeviceModel model;
  bool enabled = false;
  const auto first = model.Ports().RegisterDecoder(
      "enabled by a register", [&](uint16_t port, uint32_t width) { return enabled && port == 0x400 && width == 4; },
      [](uint16_t, uint32_t) { return 0xAu; }, nullptr);
  model.Ports().RegisterDecoder(
      "any width", [](uint16_t port, uint32_t width) { return port >= 0x400 && port + width <= 0x404; },
      [](uint16_t, uint32_t) { return 0xBu; }, nullptr);

  EXPECT_EQ(model.PortRead(0x400, 4), 0xBu);
  enabled = true;
  EXPECT_EQ(model.PortRead(0x400, 4), 0xAu) << "the claim is asked afresh; the first decoder wins";
  EXPECT_EQ(model.PortRead(0x402, 2), 0xBu);
  const auto fixed = model.Ports().Register(
      "fixed", 0x400, 4, [](uint16_t, uint32_t) { return 0xCu; }, nullptr);
  EXPECT_EQ(model.PortRead(0x400, 4), 0xCu) << "a fixed range goes first";
  model.Ports().Unregister(fixed);
  model.Ports().Unregister(first);
  EXPECT_EQ(model.PortRead(0x400, 4), 0xBu);
  EXPECT_EQ(model.PortRead(0x402, 4), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace emu
