// PCR access: address forming, widths, the alignment rule and the read-back;
// the write gate that keeps SBI-only registers out of the window.
#include <set>
#include <utility>

#include "Library/PchInfoLib.h"
#include "Library/PchPcrLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using emu::Access;

class PchPcrLibTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();  // the messages go out through gBS
    // The series settled (0xA1C1, the first), as after the first gated
    // write; the gate's own tests start from a fresh image.
    ASSERT_EQ(QueryPchSeries(), PchSeries1);
    StatusCode().Clear();
    Device().ClearLog();
  }
};

const Access kReadBack = Access::Read(0xFDC73418, 4, 0);

TEST_F(PchPcrLibTest, ByteReadFormsTheWindowAddress) {
  Device().SetPcr(0xC4, 0x3102, 1, 0x5A);
  UINT8 value = 0;
  EXPECT_EQ(PchPcrReadByte(0xC4, 0x3102, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(Device().Log(), std::vector<Access>{Access::Read(0xFD000000 + 0xC4 * 0x10000 + 0x3102, 1, 0x5A)});
}

TEST_F(PchPcrLibTest, ReadsOneAccessOfTheRequestedWidth) {
  Device().SetPcr(0x10, 0x20, 4, 0x11223344);
  struct Case {
    UINTN size;
    UINT16 offset;
    UINT32 expected;
  } cases[] = {{4, 0x20, 0x11223344}, {2, 0x22, 0x1122}, {1, 0x21, 0x33}};
  for (const Case &c : cases) {
    Device().ClearLog();
    UINT8 out[8];
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(PchPcrRead(0x10, c.offset, c.size, out + 1), EFI_SUCCESS) << c.size;  // unaligned output is fine
    UINT32 got = 0;
    memcpy(&got, out + 1, c.size);
    EXPECT_EQ(got, c.expected) << c.size;
    EXPECT_EQ(out[1 + c.size], 0xEE) << "wrote past " << c.size << " bytes";
    EXPECT_EQ(Device().Log(), std::vector<Access>{Access::Read(0xFD100000 + c.offset, (UINT32)c.size, c.expected)});
  }
}

// Every refused access: nothing reaches the bus, the output is untouched, and
// the message and assertion name the offset and size.
TEST_F(PchPcrLibTest, RefusesMisalignedAndUnsupportedAccesses) {
  struct Case {
    UINTN size;
    UINT16 offset;
  } cases[] = {
      {4, 0x0002},  // multiple of 2, not of 4
      {2, 0x0001},  // odd
      {4, 0x0003},  // odd, for a 4-byte access
      {8, 0x0008},  // aligned, but the window has no 8-byte access
      {0, 0x0000},  // no size at all
      {0, 0x0004},  // no size, at an aligned offset
      {3, 0x0000},  // a size the window has no access of
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset);
    StatusCode().Clear();
    Device().ClearLog();
    UINT32 out = 0xCAFEF00D;
    EXPECT_EQ(PchPcrRead(0x20, c.offset, c.size, &out), EFI_INVALID_PARAMETER);
    EXPECT_EQ(out, 0xCAFEF00Du);
    EXPECT_EQ(PchPcrWrite(0x20, c.offset, c.size, 0x12345678), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Device().Log().empty());

    auto messages = DebugMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].format, "PchPcrRead error. Invalid Offset: %x Size: %x");
    EXPECT_EQ(messages[1].format, "PchPcrWrite error. Invalid Offset: %x Size: %x");
    for (const auto &m : messages) {
      EXPECT_EQ(m.level, 0x80000000u);
      EXPECT_EQ((UINT32)m.slots[0], c.offset);
      EXPECT_EQ((UINT32)m.slots[1], c.size);
    }
    EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{
                                {"Library/PeiDxeSmmPchPcrLib/PchPcrLib", 57, "((BOOLEAN)(0==1))"},
                                {"Library/PeiDxeSmmPchPcrLib/PchPcrLib", 267, "((BOOLEAN)(0==1))"},
                            }));
  }
}

TEST_F(PchPcrLibTest, WriteSendsTheLowBytesThenReadsBack) {
  struct Case {
    UINTN size;
    UINT16 offset;
    UINT32 written;
  } cases[] = {{4, 0x40, 0xA1B2C3D4}, {2, 0x42, 0xC3D4}, {1, 0x43, 0xD4}};
  for (const Case &c : cases) {
    Device().ClearLog();
    EXPECT_EQ(PchPcrWrite(0x30, c.offset, c.size, 0xA1B2C3D4), EFI_SUCCESS);
    EXPECT_EQ(Device().Log(),
              (std::vector<Access>{Access::Write(0xFD300000 + c.offset, (UINT32)c.size, c.written), kReadBack}));
  }
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(PchPcrLibTest, ByteWriteWidensItsData) {
  EXPECT_EQ(PchPcrWriteByte(0xC4, 0x3105, 0x8B), EFI_SUCCESS);
  EXPECT_EQ(Device().Log(), (std::vector<Access>{Access::Write(0xFDC43105, 1, 0x8B), kReadBack}));
  EXPECT_EQ(Device().PeekPcr(0xC4, 0x3105, 1), 0x8Bu);
}

// ---- The write gate --------------------------------------------------------

class PchPcrWriteGateTest : public test::FirmwareTest {
 protected:
  // A fresh image on a PCH whose LPC function answers `lpc_device_id`.
  void StartOn(uint16_t lpc_device_id) {
    StartPlatform({.lpc_device_id = lpc_device_id});
    RunConstructors();
    StatusCode().Clear();
    Device().ClearLog();
  }
};

using Register = std::pair<UINT8, UINT16>;

// Every register the gate refuses, written out per series, against the
// gate's answer for every PID and every 16-bit-aligned offset up to 0x1FE.
// PID 0x90 is refused at every offset and kept out of the sets.
TEST_F(PchPcrWriteGateTest, RefusesExactlyTheSbiRegistersOfTheSeries) {
  // A row per PID.
  // clang-format off
  struct Case {
    const char *name;
    uint16_t lpc_device_id;
    std::set<Register> refused;
  } cases[] = {
      {"first series",
       0xA1C1,
       {{0xAF, 0x60}, {0xAF, 0x64}, {0xAF, 0x68}, {0xAF, 0x6C},
        {0xAE, 0x60}, {0xAE, 0x64}, {0xAE, 0x68}, {0xAE, 0x6C}, {0xAE, 0x70}, {0xAE, 0x74},
        {0xAD, 0x60}, {0xAD, 0x64},
        {0xAC, 0x60}, {0xAC, 0x64}}},
      {"second series",
       0x9D48,
       {{0xAF, 0xA0}, {0xAF, 0xA4}, {0xAF, 0xA8}, {0xAF, 0xAC},
        {0xAE, 0xA0}, {0xAE, 0xA4}, {0xAE, 0xA8}, {0xAE, 0xAC}, {0xAE, 0xB0}, {0xAE, 0xB4},
        {0xAD, 0xA0}, {0xAD, 0xA4},
        {0xAC, 0xA0}, {0xAC, 0xA4}, {0xAC, 0xA8}, {0xAC, 0xAC}}},
      {"undetermined series", 0x1234, {}},
  };
  // clang-format on
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartOn(c.lpc_device_id);
    std::set<Register> refused;
    for (unsigned pid = 0; pid <= 0xFF; pid++) {
      for (unsigned offset = 0; offset < 0x200; offset += 2) {
        BOOLEAN allowed = PchPcrWriteAllowed((UINT8)pid, (UINT16)offset);
        if (pid == 0x90) {
          ASSERT_FALSE(allowed) << "PID 0x90 offset " << offset;
        } else if (!allowed) {
          refused.insert({(UINT8)pid, (UINT16)offset});
        }
      }
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_FALSE(PchPcrWriteAllowed(0x90, 0xFFFF));
  }
}

// A refused write is reported with its PID and offset and touches nothing:
// no write, no read-back. An allowed one on the same PID goes through.
TEST_F(PchPcrWriteGateTest, RefusedWriteIsReportedAndNeverReachesTheWindow) {
  StartOn(0xA1C1);
  ASSERT_EQ(QueryPchSeries(), PchSeries1);
  Device().ClearLog();
  Device().SetPcr(0xAF, 0x6C, 4, 0x11111111);

  EXPECT_EQ(PchPcrWrite(0xAF, 0x6C, 4, 0xDEADBEEF), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PchPcrWriteByte(0x90, 0x0001, 0x5A), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Device().Log().empty());
  EXPECT_EQ(Device().PeekPcr(0xAF, 0x6C, 4), 0x11111111u);

  auto messages = DebugMessages();
  ASSERT_EQ(messages.size(), 2u);
  const UINT64 args[][2] = {{0xAF, 0x6C}, {0x90, 0x0001}};
  for (size_t i = 0; i < messages.size(); i++) {
    EXPECT_EQ(messages[i].level, 0x80000000u);
    EXPECT_EQ(messages[i].format, "PchPcrWrite error. Pid: %x Offset: %x should access through SBI interface");
    EXPECT_EQ(messages[i].slots[0], args[i][0]);
    EXPECT_EQ(messages[i].slots[1], args[i][1]);
  }
  EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{
                              {"Library/PeiDxeSmmPchPcrLib/PchPcrLib", 273, "((BOOLEAN)(0==1))"},
                              {"Library/PeiDxeSmmPchPcrLib/PchPcrLib", 273, "((BOOLEAN)(0==1))"},
                          }));

  StatusCode().Clear();
  EXPECT_EQ(PchPcrWrite(0xAF, 0x70, 4, 0xDEADBEEF), EFI_SUCCESS);
  EXPECT_EQ(Device().Log(), (std::vector<Access>{Access::Write(0xFDAF0070, 4, 0xDEADBEEF), kReadBack}));
  EXPECT_TRUE(StatusCode().Records().empty());
}

// A write that is misaligned and gated as well is refused for its alignment:
// the gate is never asked, so the series is not looked up (no LPC read), and
// only the alignment's message and assertion are sent.
TEST_F(PchPcrWriteGateTest, AlignmentIsCheckedBeforeTheGateIsAsked) {
  struct Case {
    UINT8 pid;
    UINT16 offset;
    UINTN size;
  } cases[] = {
      {0x90, 0x0002, 4},  // every offset of PID 0x90 is gated
      {0xAF, 0x006C, 8},  // a gated register of the first series, 8 bytes on a 4-byte boundary
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "PID " << (unsigned)c.pid << " offset " << c.offset << " size " << c.size);
    StartOn(0xA1C1);
    EXPECT_EQ(PchPcrWrite(c.pid, c.offset, c.size, 0x12345678), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Device().Log().empty());
    auto messages = DebugMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, 0x80000000u);
    EXPECT_EQ(messages[0].format, "PchPcrWrite error. Invalid Offset: %x Size: %x");
    EXPECT_EQ((UINT32)messages[0].slots[0], c.offset);
    EXPECT_EQ((UINT32)messages[0].slots[1], c.size);
    EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{
                                {"Library/PeiDxeSmmPchPcrLib/PchPcrLib", 267, "((BOOLEAN)(0==1))"},
                            }));
  }
}

// The PIRQ routing block is never refused, yet its writes ask for the
// series: the first one reads the LPC Device ID, later ones find it kept.
TEST_F(PchPcrWriteGateTest, RoutingWritesAskForTheSeriesOnce) {
  StartOn(0x9D41);
  EXPECT_EQ(PchPcrWriteByte(0xC4, 0x3100, 0x0B), EFI_SUCCESS);
  EXPECT_EQ(PchPcrWriteByte(0xC4, 0x3101, 0x0A), EFI_SUCCESS);
  EXPECT_EQ(Device().Log(), (std::vector<Access>{
                                Access::Read(0x800F8002, 2, 0x9D41),
                                Access::Write(0xFDC43100, 1, 0x0B),
                                kReadBack,
                                Access::Write(0xFDC43101, 1, 0x0A),
                                kReadBack,
                            }));
  EXPECT_TRUE(StatusCode().Records().empty());
}

// While the series is undetermined every gated write reads and reports
// again, and only PID 0x90 is refused.
TEST_F(PchPcrWriteGateTest, UnsupportedPchIsAskedAgainOnEveryWrite) {
  StartOn(0xA250);
  EXPECT_EQ(PchPcrWriteByte(0xC4, 0x3102, 0x05), EFI_SUCCESS);
  EXPECT_EQ(PchPcrWrite(0xAF, 0x60, 4, 0), EFI_SUCCESS);  // refused on either known series
  EXPECT_EQ(PchPcrWriteByte(0x90, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Device().Log(), (std::vector<Access>{
                                Access::Read(0x800F8002, 2, 0xA250),
                                Access::Write(0xFDC43102, 1, 0x05),
                                kReadBack,
                                Access::Read(0x800F8002, 2, 0xA250),
                                Access::Write(0xFDAF0060, 4, 0),
                                kReadBack,
                                Access::Read(0x800F8002, 2, 0xA250),
                            }));
  std::vector<std::string> formats;
  for (const auto &m : DebugMessages()) {
    formats.push_back(m.format);
  }
  EXPECT_EQ(formats, (std::vector<std::string>{
                         "Unsupported PCH SKU, LpcDeviceId: 0x%04x!\n",
                         "Unsupported PCH SKU, LpcDeviceId: 0x%04x!\n",
                         "Unsupported PCH SKU, LpcDeviceId: 0x%04x!\n",
                         "PchPcrWrite error. Pid: %x Offset: %x should access through SBI interface",
                     }));
}

}  // namespace
