// The SMM communication protocol's frame checks and dispatch, and its
// failures on demand.
#include <gtest/gtest.h>

#include "Emulator/Smm/SmmCommunication.h"
#include "Tests/Emulator/Smm/LockBoxMessages.h"

namespace {

constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002;
constexpr EFI_STATUS kBadBufferSize = 0x8000000000000004;
constexpr EFI_STATUS kDeviceError = 0x8000000000000007;
constexpr EFI_STATUS kNotFound = 0x800000000000000E;
constexpr EFI_GUID kHandlerGuid = {0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}};

// SetUp registers one handler that logs each call in seen_. The tests push hand-built frames
// through Call, then read seen_ to learn whether the handler ran and what it was given, so an
// empty seen_ shows that a frame was stopped ahead of dispatch.
class SmmCommunicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comm_.Register(kHandlerGuid, [this](void *body, uint64_t size) {
      // Keeps the raw pointer, not a copy of the bytes, so an entry is meaningful only while the
      // test's vector lives and isn't resized. The write below needs a body of at least one byte.
      seen_.push_back({static_cast<uint8_t *>(body), size});
      static_cast<uint8_t *>(body)[0] = 0x5A;  // the handler's answer
      return EFI_STATUS{0};
    });
  }
  // Through the protocol, as firmware calls it.
  EFI_STATUS Call(std::vector<uint8_t> &buffer, UINTN size) {
    EFI_SMM_COMMUNICATION_PROTOCOL *protocol = comm_.Protocol();
    // The pointer leads to this function's own copy of size, so a value written back through it
    // would not reach the test.
    return protocol->Communicate(protocol, buffer.data(), &size);
  }
  // Head naming the handler, MessageLength `length`, then `body` bytes.
  static std::vector<uint8_t> Buffer(uint64_t length, size_t body) {
    // 16 GUID bytes plus 8 for the length give the 24-byte head; resize zero-fills the body.
    // length isn't tied to body, so a frame can claim more or less than it holds.
    std::vector<uint8_t> out = test::kLockBoxHandlerGuidBytes;
    test::PutLe(out, length, 8);
    out.resize(out.size() + body);
    return out;
  }

  struct Seen {
    uint8_t *body;
    uint64_t size;
  };
  emu::SmmCommunication comm_;
  std::vector<Seen> seen_;
};

TEST_F(SmmCommunicationTest, RunsTheHandlerOnTheBodyBehindTheHead) {
  std::vector<uint8_t> buffer = Buffer(48, 48);
  EXPECT_EQ(Call(buffer, 72), 0u);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].body, buffer.data() + 24);
  EXPECT_EQ(seen_[0].size, 48u);
  EXPECT_EQ(buffer[24], 0x5A);
  // A buffer with room to spare: the handler still gets MessageLength bytes.
  std::vector<uint8_t> roomy = Buffer(8, 100);
  EXPECT_EQ(Call(roomy, 124), 0u);
  EXPECT_EQ(seen_.at(1).size, 8u);
  EXPECT_EQ(comm_.Calls(), 2u);
}

TEST_F(SmmCommunicationTest, RefusesBadFramesWithoutRunningAnything) {
  std::vector<uint8_t> buffer = Buffer(48, 48);
  EXPECT_EQ(Call(buffer, 23), kBadBufferSize);  // not even the head
  EXPECT_EQ(Call(buffer, 71), kBadBufferSize);  // MessageLength one past CommSize
  // 24 + (2^64 - 1) wraps to 23, which a plain sum compared with 72 would let through, so this
  // case pins the overflow.
  std::vector<uint8_t> huge = Buffer(~uint64_t{0}, 48);
  EXPECT_EQ(Call(huge, 72), kBadBufferSize);
  std::vector<uint8_t> stranger = Buffer(48, 48);
  stranger[0] ^= 1;  // no handler under that GUID
  EXPECT_EQ(Call(stranger, 72), kNotFound);
  EFI_SMM_COMMUNICATION_PROTOCOL *protocol = comm_.Protocol();
  UINTN size = 72;
  EXPECT_EQ(protocol->Communicate(protocol, nullptr, &size), kInvalidParameter);
  EXPECT_EQ(protocol->Communicate(protocol, buffer.data(), nullptr), kInvalidParameter);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(SmmCommunicationTest, FaultFailsTheCallBeforeOrAfterTheHandler) {
  std::vector<uint8_t> buffer = Buffer(48, 48);
  comm_.SetFault(emu::CommunicateFault{});
  EXPECT_EQ(Call(buffer, 72), kDeviceError);
  EXPECT_TRUE(seen_.empty());
  // With after_handler set the handler has already run and changed the buffer when the caller gets
  // the error, hence the one entry in seen_.
  comm_.SetFault(emu::CommunicateFault{.status = kNotFound, .after_handler = true});
  EXPECT_EQ(Call(buffer, 72), kNotFound);
  EXPECT_EQ(seen_.size(), 1u);
  comm_.SetFault(std::nullopt);
  EXPECT_EQ(Call(buffer, 72), 0u);
}

}  // namespace
