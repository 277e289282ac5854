// The lock box client: its own refusals, the messages it sends, and how it
// reports what came back.
#include <functional>
#include <string>

#include "Library/LockBoxLib.h"
#include "Tests/Emulator/Smm/LockBoxMessages.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using test::Address;
using test::LockBoxMessage;

// Checks the lock box client from both ends: what it refuses or sends, and what it makes of the
// answer. The fixture starts a platform without SMM communication, and a case that needs a peer
// installs the recorder, which copies each message and then lets the case's answer function write
// into the same buffer. Since the client reads status and length back from that buffer, an answer
// controls the result by writing at fixed offsets. Debug messages, assertions and the lookup count
// serve as further evidence of the path taken. The last case swaps the recorder for the platform's
// own handler and runs a whole save, update and restore.
constexpr uint64_t kUnanswered = 0xFFFFFFFFFFFFFFFF;
constexpr EFI_STATUS kSuccess = 0;
constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002;
constexpr EFI_STATUS kBufferTooSmall = 0x8000000000000005;
constexpr EFI_STATUS kDeviceError = 0x8000000000000007;
constexpr EFI_STATUS kNotFound = 0x800000000000000E;
constexpr EFI_STATUS kNotStarted = 0x8000000000000013;
constexpr uint32_t kInfo = 0x40;
constexpr char kSource[] = "Library/SmmLockBoxLib/SmmLockBoxDxeLib";

// The boot script data lock box {AEA6B965-DCF5-4311-B4B8-0F12464494D2}.
constexpr EFI_GUID kGuid = {0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};

// An SMM communication protocol of the test's own: it records each buffer
// and lets the case answer (or not).
struct Recorder {
  EFI_SMM_COMMUNICATION_PROTOCOL protocol{&Recorder::Communicate};
  std::vector<std::vector<uint8_t>> sent;
  std::vector<UINTN> sizes;
  // Left empty, Communicate reports success and leaves the buffer as it was sent, which is how a
  // handler that wrote no status is played.
  std::function<EFI_STATUS(uint8_t *buffer)> answer;

  static EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
    // The protocol entry is a plain function pointer without a context argument, so the recorder
    // is reached through current; This is only compared, to show that the client passes the
    // interface it looked up.
    Recorder *self = current;
    EXPECT_EQ(This, &self->protocol);
    self->sizes.push_back(*CommSize);
    // Copied before answer runs, because answer writes into the same buffer: sent keeps the
    // message as the client built it.
    self->sent.emplace_back(static_cast<uint8_t *>(CommBuffer), static_cast<uint8_t *>(CommBuffer) + *CommSize);
    return self->answer ? self->answer(static_cast<uint8_t *>(CommBuffer)) : kSuccess;
  }
  static inline Recorder *current = nullptr;
};

// The status sits behind the 16-byte handler GUID, the 8-byte MessageLength and the two 4-byte
// fields Command and DataLength: 16 + 8 + 4 + 4 = 32. It fills bytes 32 to 39, where the client
// had put all ones.
void Answer(uint8_t *buffer, EFI_STATUS status) { std::memcpy(buffer + 32, &status, 8); }

class SmmLockBoxDxeLibTest : public test::FirmwareTest {
 protected:
  // The platform's own protocol stays out: the recorder stands in for SMM.
  void SetUp() override {
    StartPlatform({.smm_communication = false});
    // Binds the boot services pointer to the platform just started. It must be repeated after each
    // StartPlatform, or lookups would go through the tables of the platform before.
    UefiBootServicesTableLibConstructor(image_handle_, P().SystemTable());
    Recorder::current = &recorder_;
  }
  // Kept out of SetUp so that a case can make calls while the protocol is still absent.
  void InstallRecorder() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(Dxe().InstallProtocol(&handle, gEfiSmmCommunicationProtocolGuid, &recorder_.protocol), kSuccess);
  }
  // LocateProtocol calls for the SMM communication protocol {C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332}.
  size_t SmmCommunicationLookups() {
    constexpr EFI_GUID kSmmCommunication = {
        0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};
    // Counts since the log was last cleared, so a case that wants the figure for a single call
    // clears the log first.
    return Dxe().Log().CountOf("LocateProtocol", kSmmCommunication);
  }
  std::vector<std::string> Formats() const {
    std::vector<std::string> out;
    for (const test::DebugMessage &m : DebugMessages()) {
      // Checks the level of each message on the way: the error level for assertion texts, kInfo
      // for the rest. The formats are returned unexpanded, so %r stays in the text and the status
      // has to be read from slots.
      EXPECT_EQ(m.level, m.format.starts_with("\nASSERT") ? 0x80000000u : kInfo) << m.format;
      out.push_back(m.format);
    }
    return out;
  }

  Recorder recorder_;
};

struct Operation {
  const char *name;  // as the debug messages name it
  std::function<EFI_STATUS()> call;
};

std::string Enter(const char *name) { return std::string("SmmLockBoxDxeLib ") + name + " - Enter\n"; }
std::string Exit(const char *name) { return std::string("SmmLockBoxDxeLib ") + name + " - Exit (%r)\n"; }

// The recorder cases send just the address and length of this array, so its contents do not matter
// there. Its 4096 bytes cover the longest length passed with it.
uint8_t gData[4096];
UINTN gRoom = 64;

class Refusals : public SmmLockBoxDxeLibTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(Refusals, EntryMessageOnlyAndNothingCalled) {
  // The recorder is installed so that a refusal can't be mistaken for a missing protocol; the log
  // is cleared afterwards so that the lookup count starts at zero.
  InstallRecorder();
  Dxe().Log().Clear();
  EXPECT_EQ(GetParam().call(), kInvalidParameter);
  EXPECT_EQ(Formats(), std::vector<std::string>{Enter(GetParam().name)});
  EXPECT_EQ(SmmCommunicationLookups(), 0u);
  EXPECT_TRUE(recorder_.sent.empty());
}

// Bit 0 is the one attribute accepted: 3 is refused although it contains bit 0, and so is a value
// with bit 63 added. For a restore, buffer and length must be both given or both null; one without
// the other is refused.
INSTANTIATE_TEST_SUITE_P(
    Client, Refusals,
    ::testing::Values(Operation{"SaveLockBox", [] { return SaveLockBox(nullptr, gData, 16); }},
                      Operation{"SaveLockBox", [] { return SaveLockBox(&kGuid, nullptr, 16); }},
                      Operation{"SaveLockBox", [] { return SaveLockBox(&kGuid, gData, 0); }},
                      Operation{"SetLockBoxAttributes", [] { return SetLockBoxAttributes(nullptr, 1); }},
                      Operation{"SetLockBoxAttributes", [] { return SetLockBoxAttributes(&kGuid, 2); }},
                      Operation{"SetLockBoxAttributes", [] { return SetLockBoxAttributes(&kGuid, 3); }},
                      Operation{"SetLockBoxAttributes",
                                [] { return SetLockBoxAttributes(&kGuid, 0x8000000000000001); }},
                      Operation{"UpdateLockBox", [] { return UpdateLockBox(nullptr, 0, gData, 16); }},
                      Operation{"UpdateLockBox", [] { return UpdateLockBox(&kGuid, 0, nullptr, 16); }},
                      Operation{"UpdateLockBox", [] { return UpdateLockBox(&kGuid, 0, gData, 0); }},
                      Operation{"RestoreLockBox", [] { return RestoreLockBox(nullptr, gData, &gRoom); }},
                      Operation{"RestoreLockBox", [] { return RestoreLockBox(&kGuid, gData, nullptr); }},
                      Operation{"RestoreLockBox", [] { return RestoreLockBox(&kGuid, nullptr, &gRoom); }}));

// The operations with arguments they accept.
const Operation kAccepted[] = {
    {"SaveLockBox", [] { return SaveLockBox(&kGuid, gData, 4096); }},
    {"SetLockBoxAttributes", [] { return SetLockBoxAttributes(&kGuid, 1); }},
    {"UpdateLockBox", [] { return UpdateLockBox(&kGuid, 8, gData, 4); }},
    {"RestoreLockBox", [] { return RestoreLockBox(&kGuid, nullptr, nullptr); }},
};

TEST_F(SmmLockBoxDxeLibTest, NoSmmCommunicationProtocolIsNotStarted) {
  for (const Operation &op : kAccepted) {
    SCOPED_TRACE(op.name);
    StatusCode().Clear();
    // Cleared for each operation, so that the count below is one lookup per call and not a running
    // total of up to four.
    Dxe().Log().Clear();
    EXPECT_EQ(op.call(), kNotStarted);
    EXPECT_EQ(Formats(), std::vector<std::string>{Enter(op.name)});
    EXPECT_EQ(SmmCommunicationLookups(), 1u);
  }
}

// Looked up on every call: a protocol installed after the first call is found.
TEST_F(SmmLockBoxDxeLibTest, ProtocolIsLookedUpAnewOnEveryCall) {
  EXPECT_EQ(SetLockBoxAttributes(&kGuid, 1), kNotStarted);
  InstallRecorder();
  recorder_.answer = [](uint8_t *buffer) {
    Answer(buffer, kSuccess);
    return kSuccess;
  };
  EXPECT_EQ(SetLockBoxAttributes(&kGuid, 1), kSuccess);
  EXPECT_EQ(SetLockBoxAttributes(&kGuid, 0), kSuccess);
  // Three calls make three lookups, the failed one included, but only the two made after the
  // installation reach the recorder.
  EXPECT_EQ(SmmCommunicationLookups(), 3u);
  EXPECT_EQ(recorder_.sent.size(), 2u);
}

struct Sent {
  const char *name;
  std::function<EFI_STATUS()> call;
  // A function rather than a ready vector: it runs inside the test, when the namespace-scope byte
  // vectors it copies from are initialised and the call has been made.
  std::function<std::vector<uint8_t>()> expected;  // the whole buffer, its size the CommSize
};

class Messages : public SmmLockBoxDxeLibTest, public ::testing::WithParamInterface<Sent> {};

TEST_P(Messages, AreExactlyTheBytesOfTheCommand) {
  InstallRecorder();
  recorder_.answer = [](uint8_t *buffer) {
    Answer(buffer, kSuccess);
    return kSuccess;
  };
  EXPECT_EQ(GetParam().call(), kSuccess);
  ASSERT_EQ(recorder_.sent.size(), 1u);
  const std::vector<uint8_t> expected = GetParam().expected();
  // The size the client announced is compared apart from the bytes, so a wrong CommSize shows up
  // as such and not just as a differing buffer.
  EXPECT_EQ(recorder_.sizes[0], expected.size());
  EXPECT_EQ(recorder_.sent[0], expected);
  EXPECT_EQ(Formats(), (std::vector<std::string>{Enter(GetParam().name), Exit(GetParam().name)}));
  EXPECT_EQ(DebugMessages().back().slots[0], kSuccess);
  EXPECT_TRUE(Assertions().empty());
}

// At namespace scope because the lambdas below capture nothing, yet the call and the expected
// bytes must refer to the same objects.
UINTN gRestoreRoom;
uint8_t gRestoreBuffer[64];

std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}
// Low byte first: Le(48, 8) gives 0x30 followed by seven zero bytes.
std::vector<uint8_t> Le(uint64_t value, int bytes) {
  std::vector<uint8_t> out;
  test::PutLe(out, value, bytes);
  return out;
}
// The GUID as it lies in memory: the first three fields are little-endian, so 0xAEA6B965 becomes
// 65 B9 A6 AE, while the last eight bytes keep their written order.
const std::vector<uint8_t> kGuidBytes = {0x65, 0xB9, 0xA6, 0xAE, 0xF5, 0xDC, 0x11, 0x43,
                                         0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2};

// MessageLength counts what follows the 24 bytes of handler GUID and length field. For a save that
// is 4 + 4 + 8 + 16 + 8 + 8 = 48, giving 72 bytes in all; DataLength repeats the same 48. The
// status field goes out as all ones, so an unanswered message can't read as success.
INSTANTIATE_TEST_SUITE_P(Client, Messages,
                         ::testing::Values(
                             // 72 bytes: MessageLength 48, Command 1, DataLength 48, Buffer, Length.
                             Sent{"SaveLockBox", [] { return SaveLockBox(&kGuid, gData, 4096); },
                                  [] {
                                    return Bytes({test::kLockBoxHandlerGuidBytes, Le(48, 8), Le(1, 4), Le(48, 4),
                                                  Le(kUnanswered, 8), kGuidBytes, Le(Address(gData), 8), Le(4096, 8)});
                                  }},
                             // 64 bytes: MessageLength 40, Command 4, Attributes.
                             Sent{"SetLockBoxAttributes", [] { return SetLockBoxAttributes(&kGuid, 1); },
                                  [] {
                                    return Bytes({test::kLockBoxHandlerGuidBytes, Le(40, 8), Le(4, 4), Le(40, 4),
                                                  Le(kUnanswered, 8), kGuidBytes, Le(1, 8)});
                                  }},
                             Sent{"SetLockBoxAttributes", [] { return SetLockBoxAttributes(&kGuid, 0); },
                                  [] {
                                    return Bytes({test::kLockBoxHandlerGuidBytes, Le(40, 8), Le(4, 4), Le(40, 4),
                                                  Le(kUnanswered, 8), kGuidBytes, Le(0, 8)});
                                  }},
                             // 80 bytes: MessageLength 56, Command 2, Offset (any, unchecked), Buffer, Length.
                             Sent{"UpdateLockBox", [] { return UpdateLockBox(&kGuid, 0xFFFFFFFFFFFFFFF0, gData, 24); },
                                  [] {
                                    return Bytes({test::kLockBoxHandlerGuidBytes, Le(56, 8), Le(2, 4), Le(56, 4),
                                                  Le(kUnanswered, 8), kGuidBytes, Le(0xFFFFFFFFFFFFFFF0, 8),
                                                  Le(Address(gData), 8), Le(24, 8)});
                                  }},
                             // 72 bytes: MessageLength 48, Command 3, Buffer, Length (the room).
                             Sent{"RestoreLockBox",
                                  [] {
                                    // Set on each call because the client writes the length from
                                    // the reply back into this variable.
                                    gRestoreRoom = 64;
                                    return RestoreLockBox(&kGuid, gRestoreBuffer, &gRestoreRoom);
                                  },
                                  [] {
                                    return Bytes({test::kLockBoxHandlerGuidBytes, Le(48, 8), Le(3, 4), Le(48, 4),
                                                  Le(kUnanswered, 8), kGuidBytes, Le(Address(gRestoreBuffer), 8),
                                                  Le(64, 8)});
                                  }},
                             // In place: Buffer 0 and Length 0.
                             Sent{"RestoreLockBox", [] { return RestoreLockBox(&kGuid, nullptr, nullptr); },
                                  [] {
                                    return Bytes({test::kLockBoxHandlerGuidBytes, Le(48, 8), Le(3, 4), Le(48, 4),
                                                  Le(kUnanswered, 8), kGuidBytes, Le(0, 8), Le(0, 8)});
                                  }}));

// Communicate fails and the handler never ran: the assertion, then the
// unanswered status all the same.
TEST_F(SmmLockBoxDxeLibTest, FailedCommunicateIsAssertedAndReturnsAllOnes) {
  InstallRecorder();
  recorder_.answer = [](uint8_t *) { return kDeviceError; };
  // The assertion's line for each operation.
  const std::pair<Operation, uint32_t> cases[] = {
      {kAccepted[0], 118}, {kAccepted[1], 180}, {kAccepted[2], 250}, {kAccepted[3], 332}};
  for (const auto &[op, line] : cases) {
    SCOPED_TRACE(op.name);
    StatusCode().Clear();
    EXPECT_EQ(op.call(), kUnanswered);
    EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{{kSource, line, "!EFI_ERROR (Status)"}}));
    // The assertion does not end the call: its message comes between entry and exit. Slot 0 of
    // message 1 therefore holds the Communicate error, and slot 0 of message 2 the status returned
    // to the caller.
    EXPECT_EQ(Formats(),
              (std::vector<std::string>{Enter(op.name), "\nASSERT_EFI_ERROR (Status = %r)\n", Exit(op.name)}));
    EXPECT_EQ(DebugMessages()[1].slots[0], kDeviceError);
    EXPECT_EQ(DebugMessages()[2].slots[0], kUnanswered);
  }
}

// Communicate fails after the handler answered: what it wrote still counts.
TEST_F(SmmLockBoxDxeLibTest, FailedCommunicateStillReturnsWhatTheHandlerWrote) {
  InstallRecorder();
  recorder_.answer = [](uint8_t *buffer) {
    // Two different errors show which one wins: kNotFound from the buffer is returned, while
    // kDeviceError only raises the assertion.
    Answer(buffer, kNotFound);
    return kDeviceError;
  };
  EXPECT_EQ(SaveLockBox(&kGuid, gData, 8), kNotFound);
  EXPECT_EQ(Assertions().size(), 1u);
}

TEST_F(SmmLockBoxDxeLibTest, HandlerErrorIsReturnedWithoutAssertion) {
  InstallRecorder();
  recorder_.answer = [](uint8_t *buffer) {
    Answer(buffer, kNotFound);
    return kSuccess;
  };
  for (const Operation &op : kAccepted) {
    SCOPED_TRACE(op.name);
    StatusCode().Clear();
    EXPECT_EQ(op.call(), kNotFound);
    EXPECT_EQ(DebugMessages().back().format, Exit(op.name));
    EXPECT_EQ(DebugMessages().back().slots[0], kNotFound);
  }
  EXPECT_TRUE(Assertions().empty());
}

// Communicate succeeds but the handler wrote no status: the all ones sent
// out come back, an error, and nothing is asserted.
TEST_F(SmmLockBoxDxeLibTest, HandlerThatWritesNoStatusReadsAsAllOnes) {
  InstallRecorder();
  for (const Operation &op : kAccepted) {
    SCOPED_TRACE(op.name);
    StatusCode().Clear();
    EXPECT_EQ(op.call(), kUnanswered);
    EXPECT_EQ(Formats(), (std::vector<std::string>{Enter(op.name), Exit(op.name)}));
    EXPECT_EQ(DebugMessages().back().slots[0], kUnanswered);
  }
  // The recorder is not emptied between operations, so this is the total: one message for each of
  // the four.
  EXPECT_EQ(recorder_.sent.size(), 4u);
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(SmmLockBoxDxeLibTest, RestoreHandsBackTheLengthTheHandlerWrote) {
  InstallRecorder();
  recorder_.answer = [](uint8_t *buffer) {
    Answer(buffer, kBufferTooSmall);
    const uint64_t kept = 4096;
    // Length is the last field of the 72-byte restore message: status at 32, GUID at 40, Buffer at
    // 56, Length at 64.
    std::memcpy(buffer + 64, &kept, 8);
    return kSuccess;
  };
  UINTN length = 64;
  EXPECT_EQ(RestoreLockBox(&kGuid, gRestoreBuffer, &length), kBufferTooSmall);
  // The length is handed back along with the error, so a caller with too little room learns how
  // much to provide.
  EXPECT_EQ(length, 4096u);

  // The handler never ran: the room as sent comes back.
  recorder_.answer = [](uint8_t *) { return kDeviceError; };
  length = 64;
  EXPECT_EQ(RestoreLockBox(&kGuid, gRestoreBuffer, &length), kUnanswered);
  EXPECT_EQ(length, 64u);
}

// A handler that answers success with more bytes than the room given: the
// client answers the short room, with the length the handler claimed; a
// claim within the room stands.
TEST_F(SmmLockBoxDxeLibTest, RestoreClaimingMoreThanTheRoomIsBufferTooSmall) {
  InstallRecorder();
  // 65 and 64 lie on either side of the 64-byte room, so a claim that fills it exactly still
  // succeeds. All ones checks that the comparison is unsigned: read as -1, it would seem to fit.
  const struct Case {
    uint64_t claimed;
    EFI_STATUS status;
  } cases[] = {{65, kBufferTooSmall}, {0xFFFFFFFFFFFFFFFF, kBufferTooSmall}, {64, kSuccess}, {1, kSuccess}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.claimed);
    StatusCode().Clear();
    recorder_.answer = [&c](uint8_t *buffer) {
      Answer(buffer, kSuccess);
      std::memcpy(buffer + 64, &c.claimed, 8);
      return kSuccess;
    };
    UINTN length = 64;
    EXPECT_EQ(RestoreLockBox(&kGuid, gRestoreBuffer, &length), c.status);
    EXPECT_EQ(length, c.claimed);
    EXPECT_EQ(DebugMessages().back().format, Exit("RestoreLockBox"));
    // The exit message carries the status after the client's own check: for a claim of 65 it shows
    // kBufferTooSmall although the handler wrote success.
    EXPECT_EQ(DebugMessages().back().slots[0], c.status);
  }
  EXPECT_TRUE(Assertions().empty());
}

// Client and the platform's handler together: kept, changed and given back.
TEST_F(SmmLockBoxDxeLibTest, RoundTripThroughThePlatformsHandler) {
  // Replaces the platform from SetUp with one that has its own SMM communication; the recorder is
  // not installed here and takes no part.
  StartPlatform({});
  UefiBootServicesTableLibConstructor(image_handle_, P().SystemTable());
  uint8_t table[32];
  for (int i = 0; i < 32; i++) {
    table[i] = static_cast<uint8_t>(i);
  }
  ASSERT_EQ(SaveLockBox(&kGuid, table, sizeof(table)), kSuccess);
  // Attribute bit 0 marks the box for restore in place, which the restore with null arguments
  // further down depends on.
  ASSERT_EQ(SetLockBoxAttributes(&kGuid, 1), kSuccess);
  const uint8_t patch[2] = {0xAA, 0xBB};
  ASSERT_EQ(UpdateLockBox(&kGuid, 30, patch, 2), kSuccess);
  // 30 + 2 ends exactly at the 32 bytes kept, but 31 + 2 = 33 runs past them. A partial write
  // would leave 0xAA in byte 31, so the 0xBB read back later shows that the refused update changed
  // nothing.
  EXPECT_EQ(UpdateLockBox(&kGuid, 31, patch, 2), kBufferTooSmall);
  EXPECT_EQ(SaveLockBox(&kGuid, table, sizeof(table)), 0x8000000000000014u);  // already started

  uint8_t back[32] = {};
  UINTN length = sizeof(back);
  ASSERT_EQ(RestoreLockBox(&kGuid, back, &length), kSuccess);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(back[29], 29);
  EXPECT_EQ(back[30], 0xAA);
  EXPECT_EQ(back[31], 0xBB);

  // Wiped so that the values found afterwards can only come from the restore, which writes to the
  // address given when the box was saved. Byte 1 is checked rather than byte 0, whose proper value
  // is zero anyway.
  std::memset(table, 0, sizeof(table));
  ASSERT_EQ(RestoreLockBox(&kGuid, nullptr, nullptr), kSuccess);
  EXPECT_EQ(table[1], 1);
  EXPECT_EQ(table[31], 0xBB);
  EXPECT_TRUE(Assertions().empty());
}

}  // namespace
