// The memory-mapped windows of the device model: sparse storage, widths,
// the all-ones answer outside every window, the access log, and backing by
// caller memory as the runner does for the real image.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Emulator/Device/DeviceModel.h"

namespace emu {
namespace {

// PID 0xC4 is the interrupt controller block the driver programs; 0x3100 is
// where its PIRQ routing bytes sit.
constexpr uint8_t kItssPid = 0xC4;
constexpr uint16_t kPirqOffset = 0x3100;
// The windows of the PCH: PCR at 0xFD000000, 16 MiB, 64 KiB per PID; ECAM
// of segment 0 at 0x80000000, 256 MiB.
constexpr uint64_t kPcrWindow = 0xFD000000;
constexpr uint64_t kPcrWindowSize = 0x1000000;
constexpr uint64_t kPidBlock = 0x10000;
constexpr uint64_t kEcamWindow = 0x80000000;
constexpr uint64_t kEcamWindowSize = 0x10000000;

TEST(DeviceModelWindows, AddressHelpersMatchTheHardwareLayout) {
  EXPECT_EQ(PcrAddress(kItssPid, 0x3102), 0xFDC43102u);
  EXPECT_EQ(PcrAddress(0xFF, 0xFFFF), kPcrWindow + kPcrWindowSize - 1);
  EXPECT_EQ(PciConfigAddress(0, 31, 0, 2), 0x800F8002u);
  EXPECT_EQ(PciConfigAddress(0xFF, 31, 7, 0xFFF), kEcamWindow + kEcamWindowSize - 1);
}

TEST(DeviceModelWindows, NeverWrittenBytesReadZeroAndWritesStick) {
  DeviceModel model;
  const uint64_t a = PcrAddress(kItssPid, kPirqOffset);
  EXPECT_EQ(model.MmioRead(a, 8), 0u);
  EXPECT_EQ(model.MmioRead(kEcamWindow + kEcamWindowSize - 8, 8), 0u);

  model.MmioWrite(a, 4, 0x0B0A0908);
  EXPECT_EQ(model.MmioRead(a, 1), 0x08u);
  EXPECT_EQ(model.MmioRead(a + 3, 1), 0x0Bu);
  EXPECT_EQ(model.MmioRead(a + 1, 2), 0x0A09u);  // little-endian, unaligned is fine for the model
  EXPECT_EQ(model.MmioRead(a, 8), 0x0B0A0908u);
  EXPECT_EQ(model.MmioRead(a + 4, 4), 0u);  // the write did not spill
}

TEST(DeviceModelWindows, WritesAreLimitedToTheirWidth) {
  DeviceModel model;
  const uint64_t a = PcrAddress(kItssPid, kPirqOffset);
  model.SetQword(a, 0x1111111111111111);
  struct Case {
    uint32_t width;
    uint64_t expected;
    uint64_t logged;
  };
  for (Case c : {Case{1, 0x11111111111111EF, 0xEF}, Case{2, 0x111111111111BEEF, 0xBEEF},
                 Case{4, 0x11111111DEADBEEF, 0xDEADBEEF}, Case{8, 0xCAFEF00DDEADBEEF, 0xCAFEF00DDEADBEEF}}) {
    model.SetQword(a, 0x1111111111111111);
    model.MmioWrite(a, c.width, 0xCAFEF00DDEADBEEF);
    EXPECT_EQ(model.PeekQword(a), c.expected) << "width " << c.width;
    EXPECT_EQ(model.Log().back().value, c.logged) << "logged value is the width's";
  }
}

TEST(DeviceModelWindows, AccessesPageBoundariesAcrossSparsePages) {
  DeviceModel model;
  const uint64_t a = kEcamWindow + 0x1000 - 2;  // straddles two 4 KiB pages
  model.MmioWrite(a, 4, 0x44332211);
  EXPECT_EQ(model.PeekWord(a), 0x2211u);
  EXPECT_EQ(model.PeekWord(a + 2), 0x4433u);
}

TEST(DeviceModelWindows, OutsideEveryWindowReadsAllOnesAndDropsWrites) {
  DeviceModel model;
  struct Case {
    uint64_t address;
    uint32_t width;
    uint64_t ones;
  };
  const Case cases[] = {
      {0x0, 4, 0xFFFFFFFF},
      {kPcrWindow - 1, 1, 0xFF},
      {kPcrWindow - 2, 4, 0xFFFFFFFF},                           // straddles the start of the PCR window
      {kPcrWindow + kPcrWindowSize - 4, 8, 0xFFFFFFFFFFFFFFFF},  // straddles its end
      {kEcamWindow + kEcamWindowSize, 2, 0xFFFF},
      {~0ULL - 1, 8, 0xFFFFFFFFFFFFFFFF},  // would wrap around the address space
  };
  for (const Case &c : cases) {
    model.ClearLog();
    model.MmioWrite(c.address, c.width, 0);
    EXPECT_EQ(model.MmioRead(c.address, c.width), c.ones) << std::hex << c.address;
    EXPECT_EQ(model.Log(), (std::vector<Access>{Access::Write(c.address, c.width, 0, false),
                                                Access::Read(c.address, c.width, c.ones, false)}));
  }
  // The straddling write did not touch the window's first bytes.
  EXPECT_EQ(model.PeekDword(kPcrWindow), 0u);
}

TEST(DeviceModelLog, RecordsEveryBusAccessInOrderButNotPresets) {
  DeviceModel model;
  model.SetPcr(kItssPid, 0x3102, 1, 0x0B);
  model.SetLpcDeviceId(0xA305);
  EXPECT_TRUE(model.Log().empty());
  EXPECT_EQ(model.PeekPcr(kItssPid, 0x3102, 1), 0x0Bu);
  EXPECT_TRUE(model.Log().empty()) << "peeks are not logged either";

  EXPECT_EQ(model.MmioRead(0xFDC43102, 1), 0x0Bu);
  model.MmioWrite(0xFDC43100, 2, 0x0A03);
  EXPECT_EQ(model.PortRead(0x80, 1), 0xFFu);
  model.PortWrite(0x80, 1, 0x1234);

  const std::vector<Access> expected = {
      Access::Read(0xFDC43102, 1, 0x0B),
      Access::Write(0xFDC43100, 2, 0x0A03),
      Access::PortRead(0x80, 1, 0xFF, false),
      Access::PortWrite(0x80, 1, 0x34, false),
  };
  EXPECT_EQ(model.Log(), expected);

  model.ClearLog();
  EXPECT_TRUE(model.Log().empty());
  model.SetLogging(false);
  (void)model.MmioRead(0xFDC43102, 1);  // value not needed: only the log is under test
  EXPECT_TRUE(model.Log().empty());
}

TEST(DeviceModelLog, InterruptFlagChangesAreLoggedInOrderWithTheAccesses) {
  DeviceModel model;
  model.SetInterruptFlag(false);
  model.PortWrite(0xCF8, 4, 0x8000F840);
  model.SetInterruptFlag(false);  // a restore to the state it already has is logged too
  model.SetInterruptFlag(true);
  EXPECT_TRUE(model.Cpu().InterruptsEnabled());
  EXPECT_EQ(model.Log(), (std::vector<Access>{Access::InterruptsOff(), Access::PortWrite(0xCF8, 4, 0x8000F840),
                                              Access::InterruptsOff(), Access::InterruptsOn()}));
}

TEST(DeviceModelLog, EntriesOfTheRealImageCarryTheirSite) {
  DeviceModel model;
  const AccessSite site{InternSiteName("LegacyInterrupt.efi"), 0x1a2b};
  model.SetPcr(kItssPid, 0x3102, 1, 0x0B);
  (void)model.MmioRead(0xFDC43102, 1, site);  // only the log is under test
  model.SetInterruptFlag(false, site);
  EXPECT_EQ(model.Log(),
            (std::vector<Access>{Access::Read(0xFDC43102, 1, 0x0B).At(site), Access::InterruptsOff().At(site)}));
  EXPECT_NE(model.Log()[0], Access::Read(0xFDC43102, 1, 0x0B)) << "the site is part of the entry";
  EXPECT_EQ(WithoutSites(model.Log()),
            (std::vector<Access>{Access::Read(0xFDC43102, 1, 0x0B), Access::InterruptsOff()}));
  // Interned: the same name from another string is the same pointer.
  EXPECT_EQ(InternSiteName(std::string("LegacyInterrupt.") + "efi"), site.image);
}

TEST(DeviceModelLog, PrintsOneReadableLinePerEntry) {
  const AccessSite site{InternSiteName("LegacyInterrupt.efi"), 0x1a2b};
  const struct {
    Access access;
    const char *line;
  } cases[] = {
      {Access::Read(0xFDC43102, 1, 0x0B).At(site), "mmio read1 0xFDC43102 -> 0x0B  LegacyInterrupt.efi+0x1a2b"},
      {Access::Read(0xFDC73418, 4, 0), "mmio read4 0xFDC73418 -> 0x00000000"},
      {Access::Write(0xFDC43100, 2, 0x0A03), "mmio write2 0xFDC43100 <- 0x0A03"},
      {Access::Read(0x1000, 8, ~0ULL, false), "mmio read8 0x1000 -> 0xFFFFFFFFFFFFFFFF (not decoded)"},
      {Access::PortWrite(0xCF8, 4, 0x8000F840), "port write4 0xCF8 <- 0x8000F840"},
      {Access::PortRead(0x80, 1, 0xFF, false), "port read1 0x80 -> 0xFF (not decoded)"},
      {Access::InterruptsOff(), "cpu interrupts off"},
      {Access::InterruptsOn().At(site), "cpu interrupts on  LegacyInterrupt.efi+0x1a2b"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ToString(c.access), c.line);
  }
}

TEST(DeviceModelPresets, LpcDeviceIdSetsVendorAndDevice) {
  DeviceModel model;
  model.SetLpcDeviceId(0xA305);
  EXPECT_EQ(model.MmioRead(0x800F8000, 4), 0xA3058086u);
  EXPECT_EQ(model.PeekPciConfig(0, 31, 0, 2, 2), 0xA305u);
}

TEST(DeviceModelPresets, PresetOutsideEveryWindowIsATestBug) {
  EXPECT_DEATH(
      {
        DeviceModel model;
        model.SetDword(0x1000, 1);
      },
      "preset outside every window");
}

TEST(DeviceModelPresets, BadWidthIsACallerBug) {
  EXPECT_DEATH(
      {
        DeviceModel model;
        (void)model.MmioRead(kPcrWindow, 3);  // aborts before returning
      },
      "unsupported width");
}

TEST(DeviceModelBacking, CallerMemoryIsSharedWithPresetsAndTheBus) {
  DeviceModel model;
  const uint64_t a = PcrAddress(kItssPid, kPirqOffset);
  model.SetDword(a, 0x0B0A0908);  // before backing: must move into the memory

  constexpr uint64_t kSize = kPidBlock;
  std::vector<uint8_t> mem(kSize, 0);
  const uint64_t base = PcrAddress(kItssPid, 0);
  model.AttachBacking(base, kSize, mem.data());
  EXPECT_EQ(mem[kPirqOffset], 0x08);
  EXPECT_EQ(mem[kPirqOffset + 3], 0x0B);

  mem[kPirqOffset + 4] = 0x0E;  // a direct store by the image
  EXPECT_EQ(model.MmioRead(a + 4, 1), 0x0Eu);
  model.MmioWrite(a + 5, 1, 0x0F);
  EXPECT_EQ(mem[kPirqOffset + 5], 0x0F);
  EXPECT_EQ(model.Log().size(), 2u) << "direct stores are not seen, bus accesses are";

  // An access straddling the end of the backing: part in memory, part sparse.
  model.MmioWrite(base + kSize - 2, 4, 0x44332211);
  EXPECT_EQ(mem[kSize - 2], 0x11);
  EXPECT_EQ(mem[kSize - 1], 0x22);
  EXPECT_EQ(model.MmioRead(base + kSize - 2, 4), 0x44332211u);

  model.DetachBacking(base);
  std::fill(mem.begin(), mem.end(), 0xAA);  // the runner unmapped it: must no longer be seen
  EXPECT_EQ(model.PeekDword(a), 0x0B0A0908u);
  EXPECT_EQ(model.PeekWord(a + 4), 0x0F0Eu);
  EXPECT_EQ(model.PeekDword(base + kSize - 2), 0x44332211u);
}

TEST(DeviceModelBacking, PresetsOutsideTheBackedRangeStayInTheModel) {
  DeviceModel model;
  const uint64_t base = PcrAddress(kItssPid, 0);
  // Both presets share a 4 KiB page with the backed range but lie outside it.
  model.SetByte(base + 0x10, 0x5A);
  model.SetByte(base + 0x20, 0xA5);
  std::vector<uint8_t> mem(0x10, 0);
  model.AttachBacking(base + 0x18, mem.size(), mem.data());
  model.SetByte(base + 0x18, 0x77);
  EXPECT_EQ(mem[0], 0x77);
  EXPECT_EQ(model.PeekByte(base + 0x10), 0x5A);
  EXPECT_EQ(model.PeekByte(base + 0x20), 0xA5);
}

TEST(DeviceModelBacking, BackingMustLieInsideOneWindow) {
  EXPECT_DEATH(
      {
        DeviceModel model;
        std::vector<uint8_t> mem(0x2000);
        model.AttachBacking(kPcrWindow - 0x1000, mem.size(), mem.data());
      },
      "inside one window");
}

// A board that decodes segment 0's configuration space at 0xC0000000 too:
// both addresses, the CF8/CFC mechanism and caller memory backing the ECAM
// window are one configuration space.
constexpr uint64_t kBoardEcam = 0xC0000000;

TEST(DeviceModelAlias, SecondAddressIsTheSameConfigurationSpace) {
  DeviceModel model;
  model.AddAlias("board ECAM", kBoardEcam, kEcamWindowSize, kEcamWindow);
  model.SetLpcDeviceId(0xA1C1);
  EXPECT_EQ(model.MmioRead(0xC00F8002, 2), 0xA1C1u);
  model.MmioWrite(0xC00F8040, 4, 0x00000501);  // 0:31.0 offset 0x40
  EXPECT_EQ(model.PeekDword(0x800F8040), 0x00000501u);
  model.PortWrite(0xCF8, 4, 0x8000F840);
  EXPECT_EQ(model.PortRead(0xCFC, 4), 0x00000501u);
  model.PortWrite(0xCFC, 2, 0x1801);
  EXPECT_EQ(model.MmioRead(0xC00F8040, 2), 0x1801u);
  // Logged at the address the access was made at.
  EXPECT_EQ(model.Log()[0], Access::Read(0xC00F8002, 2, 0xA1C1));
  EXPECT_EQ(model.Log()[1], Access::Write(0xC00F8040, 4, 0x00000501));
  EXPECT_EQ(model.Log().back(), Access::Read(0xC00F8040, 2, 0x1801));

  std::vector<uint8_t> mem(0x1000, 0);
  model.AttachBacking(0x800F8000, mem.size(), mem.data());
  model.MmioWrite(0xC00F8044, 1, 0x80);
  EXPECT_EQ(mem[0x44], 0x80);
  mem[0x45] = 0x5A;  // a direct store into the backed window
  EXPECT_EQ(model.MmioRead(0xC00F8045, 1), 0x5Au);
  model.DetachBacking(0x800F8000);
}

TEST(DeviceModelAlias, DecodedAddressNamesTheWindowThatAnswers) {
  DeviceModel model;
  model.AddAlias("board ECAM", kBoardEcam, kEcamWindowSize, kEcamWindow);
  struct Case {
    uint64_t address;
    uint32_t width;
    std::optional<uint64_t> decoded;
  } cases[] = {
      {0xC00F8002, 2, 0x800F8002},   {0x800F8002, 2, 0x800F8002},   {0xCFFFFFFC, 4, 0x8FFFFFFC},
      {0xCFFFFFFE, 4, std::nullopt},  // straddles the alias's end
      {0xBFFFFFFF, 1, std::nullopt}, {0xD0000000, 1, std::nullopt}, {0xFDC43100, 1, 0xFDC43100},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(model.DecodedAddress(c.address, c.width), c.decoded) << std::hex << c.address;
  }
  const std::vector<DeviceModel::Window> windows = model.Windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[2].base, kBoardEcam);
  EXPECT_EQ(windows[2].size, kEcamWindowSize);
  EXPECT_EQ(windows[2].alias_of, kEcamWindow);
  EXPECT_EQ(windows[1].alias_of, std::nullopt);
  // An access straddling the alias's end is not decoded, and writes nothing.
  model.MmioWrite(0xCFFFFFFE, 4, 0x11223344);
  EXPECT_EQ(model.PeekWord(0x8FFFFFFE), 0u);
  EXPECT_FALSE(model.Log().back().decoded);
}

TEST(DeviceModelAlias, AliasMustRepeatOneWindowAndOverlapNone) {
  struct Case {
    const char *name;
    uint64_t base;
    uint64_t size;
    uint64_t target;
    const char *message;
  } cases[] = {
      {"over the PCR window", 0xF0000000, kEcamWindowSize, kEcamWindow, "overlaps another"},
      {"over the ECAM window", 0x88000000, kEcamWindowSize, kEcamWindow, "overlaps another"},
      {"of nothing", kBoardEcam, 0x1000, 0x1000, "repeat the bytes of one window"},
      {"past the window's end", kBoardEcam, kEcamWindowSize, kEcamWindow + 0x1000, "repeat the bytes of one window"},
  };
  for (const Case &c : cases) {
    EXPECT_DEATH(
        {
          DeviceModel model;
          model.AddAlias("board ECAM", c.base, c.size, c.target);
        },
        c.message)
        << c.name;
  }
  EXPECT_DEATH(
      {
        DeviceModel model;
        model.AddAlias("board ECAM", kBoardEcam, 0x1000, kEcamWindow);
        model.AddAlias("second", 0xA0000000, 0x1000, kBoardEcam);
      },
      "repeat the bytes of one window")
      << "an alias of an alias";
  EXPECT_DEATH(
      {
        DeviceModel model;
        model.AddAlias("board ECAM", kBoardEcam, kEcamWindowSize, kEcamWindow);
        std::vector<uint8_t> mem(0x1000);
        model.AttachBacking(kBoardEcam, mem.size(), mem.data());
      },
      "inside one window")
      << "the bytes are backed where they live";
}

TEST(DeviceModelCurrent, OneCurrentModelAtATime) {
  EXPECT_EQ(DeviceModel::CurrentOrNull(), nullptr);
  {
    DeviceModel model;
    EXPECT_EQ(&DeviceModel::Current(), &model);
    EXPECT_DEATH({ DeviceModel second; }, "second model");
  }
  EXPECT_EQ(DeviceModel::CurrentOrNull(), nullptr);
}

// Port 0x81: the trace control byte the firmware reads on every trace
// call. The platform presets it; a write replaces it; it is a byte port.
TEST(DeviceModelTraceControl, PortHoldsTheByteThePlatformPresets) {
  DeviceModel model;
  EXPECT_EQ(model.PortRead(0x81, 1), 0x00u) << "off unless preset";
  model.SetTraceControl(0x85);
  EXPECT_EQ(model.PortRead(0x81, 1), 0x85u);
  model.PortWrite(0x81, 1, 0xFD);
  EXPECT_EQ(model.TraceControl(), 0xFD);
  EXPECT_EQ(model.PortRead(0x81, 2), 0xFFFFu) << "a word access passes on";
  EXPECT_EQ(model.Log(),
            (std::vector<Access>{Access::PortRead(0x81, 1, 0x00), Access::PortRead(0x81, 1, 0x85),
                                 Access::PortWrite(0x81, 1, 0xFD), Access::PortRead(0x81, 2, 0xFFFF, false)}));
}

}  // namespace
}  // namespace emu
