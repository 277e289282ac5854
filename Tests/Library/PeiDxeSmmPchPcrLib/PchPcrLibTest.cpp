// PCR access: address forming, widths, the alignment rule and the read-back.
#include "Library/PchPcrLib.h"

#include "Tests/Support/FirmwareTest.h"

namespace {

using emu::Access;

class PchPcrLibTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();  // the messages go out through gBS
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
      {4, 0x0003},
      {8, 0x0008},  // aligned, but the window has no 8-byte access
      {0, 0x0000},  // no size at all
      {0, 0x0004},
      {3, 0x0000},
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

}  // namespace
