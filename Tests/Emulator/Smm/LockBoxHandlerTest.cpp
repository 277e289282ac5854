// The lock box handler inside SMM, fed the raw messages a client sends.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <functional>
#include <string>

#include "Emulator/Smm/LockBoxHandler.h"
#include "Tests/Emulator/Smm/LockBoxMessages.h"

namespace {

using test::Address;
using test::GetLe64;
using test::LockBoxMessage;

// The commands run from 1 to 4; the table sends 0 and 5 to check both sides of that range.
constexpr uint32_t kSave = 1, kUpdate = 2, kRestore = 3, kSetAttributes = 4;
// Offsets from the start of the whole message. After the 24-byte head come Command (4 bytes) and
// DataLength (4), which puts ReturnStatus at 32. A restore's Length is the second 8-byte
// parameter, after Buffer at 56.
constexpr size_t kReturnStatusAt = 32, kRestoreLengthAt = 64;

constexpr EFI_GUID kKept = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kInPlace = {0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};
// Never saved by the fixture, so it serves both for lookups that must fail and for saves that must
// not collide.
constexpr EFI_GUID kUnknown = {0x99999999, 0x0, 0x0, {0, 0, 0, 0, 0, 0, 0, 9}};

constexpr EFI_STATUS kSuccess = 0;
// A 64-bit UEFI error has its top bit set and the error number in the low bits, for example 14 in
// kNotFound.
constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002;
constexpr EFI_STATUS kUnsupported = 0x8000000000000003;
constexpr EFI_STATUS kBadBufferSize = 0x8000000000000004;
constexpr EFI_STATUS kBufferTooSmall = 0x8000000000000005;
constexpr EFI_STATUS kWriteProtected = 0x8000000000000008;
constexpr EFI_STATUS kOutOfResources = 0x8000000000000009;
constexpr EFI_STATUS kNotFound = 0x800000000000000E;
constexpr EFI_STATUS kAccessDenied = 0x800000000000000F;
constexpr EFI_STATUS kAlreadyStarted = 0x8000000000000014;

constexpr size_t kSmramSize = 64 * 1024;

// SMRAM of 64 KiB holding two lock boxes: kKept (16 bytes, no attribute)
// and kInPlace (8 bytes, restore-in-place), both saved from host arrays.
class LockBoxHandlerTest : public ::testing::Test {
 public:  // the case table builds its messages from the fixture's addresses
  void SetUp() override {
    for (size_t i = 0; i < kept_source.size(); i++) {
      kept_source[i] = static_cast<uint8_t>(0xA0 + i);
    }
    in_place_source = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(Send(LockBoxMessage(kSave, kKept, {Address(kept_source.data()), 16})), kSuccess);
    ASSERT_EQ(Send(LockBoxMessage(kSave, kInPlace, {Address(in_place_source.data()), 8})), kSuccess);
    ASSERT_EQ(Send(LockBoxMessage(kSetAttributes, kInPlace, {1})), kSuccess);
  }

  // Runs the message and returns its ReturnStatus; the body is what follows
  // the 24-byte head.
  EFI_STATUS Send(std::vector<uint8_t> message, uint64_t *length_out = nullptr) {
    EXPECT_EQ(handler.Handle(message.data() + 24, message.size() - 24), kSuccess) << handler.LastRefusal();
    if (length_out != nullptr && message.size() >= kRestoreLengthAt + 8) {
      *length_out = GetLe64(message, kRestoreLengthAt);
    }
    return GetLe64(message, kReturnStatusAt);
  }

  uint64_t SmramBase() { return smram.Base(); }

  emu::Smram smram{kSmramSize};
  emu::SelfMemoryAccess memory;
  emu::LockBoxHandler handler{smram, memory};
  std::array<uint8_t, 16> kept_source{};
  std::array<uint8_t, 8> in_place_source{};
  std::array<uint8_t, 32> room{};
};

struct Case {
  const char *name;
  // A function rather than finished bytes, because the table is built before any fixture exists
  // and the buffer and SMRAM addresses are known only once one does.
  std::function<std::vector<uint8_t>(LockBoxHandlerTest &)> message;
  EFI_STATUS status;
  std::optional<uint64_t> length;  // a restore's Length after the answer
};

class LockBoxHandlerCases : public LockBoxHandlerTest, public ::testing::WithParamInterface<Case> {};

// A page that cannot be read or written.
uint64_t NoAccessPage() {
  // Mapped once on first use and shared by the cases that need it; it stays mapped until the
  // process ends.
  static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return Address(page);
}

TEST_P(LockBoxHandlerCases, AnswersWithItsStatus) {
  const Case &c = GetParam();
  uint64_t length = 0;
  std::vector<uint8_t> message = c.message(*this);
  EXPECT_EQ(Send(message, &length), c.status) << handler.LastRefusal();
  if (c.length) {
    EXPECT_EQ(length, *c.length);
  }
  // Every refusal says why in one line; success leaves nothing.
  if (c.status == kSuccess) {
    EXPECT_EQ(handler.LastRefusal(), "");
  } else {
    EXPECT_NE(handler.LastRefusal(), "");
    EXPECT_EQ(handler.LastRefusal().find('\n'), std::string::npos);
  }
}

using T = LockBoxHandlerTest;
INSTANTIATE_TEST_SUITE_P(
    Commands, LockBoxHandlerCases,
    ::testing::Values(
        // Save
        Case{"SaveOfAKeptGuid",
             [](T &t) {
               return LockBoxMessage(kSave, kKept, {Address(t.room.data()), 4});
             },
             kAlreadyStarted},
        Case{"SaveFromAddressZero",
             [](T &) {
               return LockBoxMessage(kSave, kUnknown, {0, 4});
             },
             kInvalidParameter},
        Case{"SaveOfNoBytes",
             [](T &t) {
               return LockBoxMessage(kSave, kUnknown, {Address(t.room.data()), 0});
             },
             kInvalidParameter},
        Case{"SaveRangePast2To64",
             [](T &) {
               return LockBoxMessage(kSave, kUnknown, {~uint64_t{0} - 3, 8});
             },
             kInvalidParameter},
        Case{"SaveFromSmram",
             [](T &t) {
               return LockBoxMessage(kSave, kUnknown, {t.SmramBase() + 64, 8});
             },
             kAccessDenied},
        Case{"SaveEndingInSmram",
             [](T &t) {
               return LockBoxMessage(kSave, kUnknown, {t.SmramBase() - 4, 5});
             },
             kAccessDenied},
        Case{"SaveFromUnreadableMemory",
             [](T &) {
               return LockBoxMessage(kSave, kUnknown, {NoAccessPage(), 8});
             },
             kAccessDenied},
        Case{"SaveLargerThanSmram",  // refused before a byte is read
             [](T &) {
               return LockBoxMessage(kSave, kUnknown, {0x10000, kSmramSize});
             },
             kOutOfResources},
        // Set attributes
        Case{"AttributesOne", [](T &) { return LockBoxMessage(kSetAttributes, kKept, {1}); }, kSuccess},
        Case{"AttributesZero", [](T &) { return LockBoxMessage(kSetAttributes, kInPlace, {0}); }, kSuccess},
        Case{"AttributesTwo", [](T &) { return LockBoxMessage(kSetAttributes, kKept, {2}); }, kInvalidParameter},
        Case{"AttributesThree", [](T &) { return LockBoxMessage(kSetAttributes, kKept, {3}); }, kInvalidParameter},
        Case{"AttributesOfUnknownGuid", [](T &) { return LockBoxMessage(kSetAttributes, kUnknown, {1}); }, kNotFound},
        // Update: Offset, Buffer, Length
        Case{"UpdateEndingAtTheKeptLength",
             [](T &t) {
               return LockBoxMessage(kUpdate, kKept, {8, Address(t.room.data()), 8});
             },
             kSuccess},
        Case{"UpdateOneBytePastTheKeptLength",
             [](T &t) {
               return LockBoxMessage(kUpdate, kKept, {9, Address(t.room.data()), 8});
             },
             kBufferTooSmall},
        Case{"UpdateStartingAtTheKeptLength",
             [](T &t) {
               return LockBoxMessage(kUpdate, kKept, {16, Address(t.room.data()), 1});
             },
             kBufferTooSmall},
        Case{"UpdateOffsetPast2To64",
             [](T &t) {
               return LockBoxMessage(kUpdate, kKept, {~uint64_t{0}, Address(t.room.data()), 2});
             },
             kInvalidParameter},
        Case{"UpdateFromAddressZero",
             [](T &) {
               return LockBoxMessage(kUpdate, kKept, {0, 0, 4});
             },
             kInvalidParameter},
        Case{"UpdateOfNoBytes",
             [](T &t) {
               return LockBoxMessage(kUpdate, kKept, {0, Address(t.room.data()), 0});
             },
             kInvalidParameter},
        Case{"UpdateFromSmram",
             [](T &t) {
               return LockBoxMessage(kUpdate, kKept, {0, t.SmramBase(), 4});
             },
             kAccessDenied},
        Case{"UpdateFromUnreadableMemory",
             [](T &) {
               return LockBoxMessage(kUpdate, kKept, {0, NoAccessPage(), 4});
             },
             kAccessDenied},
        Case{"UpdateOfUnknownGuid",
             [](T &t) {
               return LockBoxMessage(kUpdate, kUnknown, {0, Address(t.room.data()), 4});
             },
             kNotFound},
        // Restore: Buffer, Length
        Case{"RestoreIntoExactRoom",
             [](T &t) {
               return LockBoxMessage(kRestore, kKept, {Address(t.room.data()), 16});
             },
             kSuccess, 16},
        Case{"RestoreIntoMoreRoom",
             [](T &t) {
               return LockBoxMessage(kRestore, kKept, {Address(t.room.data()), 32});
             },
             kSuccess, 16},
        Case{"RestoreIntoOneByteTooLittle",
             [](T &t) {
               return LockBoxMessage(kRestore, kKept, {Address(t.room.data()), 15});
             },
             kBufferTooSmall, 16},
        Case{"RestoreIntoNoRoom",
             [](T &t) {
               return LockBoxMessage(kRestore, kKept, {Address(t.room.data()), 0});
             },
             kBufferTooSmall, 16},
        Case{"RestoreRoomAtAddressZero",
             [](T &) {
               return LockBoxMessage(kRestore, kKept, {0, 16});
             },
             kInvalidParameter, 16},
        Case{"RestoreIntoSmram",
             [](T &t) {
               return LockBoxMessage(kRestore, kKept, {t.SmramBase() + 16, 16});
             },
             kAccessDenied, 16},
        Case{"RestoreRangePast2To64",
             [](T &) {
               return LockBoxMessage(kRestore, kKept, {~uint64_t{0} - 7, 16});
             },
             kInvalidParameter, 16},
        Case{"RestoreIntoUnwritableMemory",
             [](T &) {
               return LockBoxMessage(kRestore, kKept, {NoAccessPage(), 16});
             },
             kAccessDenied},
        Case{"RestoreInPlaceOfUnmarked",
             [](T &) {
               return LockBoxMessage(kRestore, kKept, {0, 0});
             },
             kWriteProtected, 0},
        Case{"RestoreInPlaceOfMarked",
             [](T &) {
               return LockBoxMessage(kRestore, kInPlace, {0, 0});
             },
             kSuccess, 0},
        Case{"RestoreOfUnknownGuid",
             [](T &t) {
               return LockBoxMessage(kRestore, kUnknown, {Address(t.room.data()), 16});
             },
             kNotFound, 16},
        // Frame
        Case{"CommandZero",
             [](T &) {
               return LockBoxMessage(0, kKept, {0, 0});
             },
             kUnsupported},
        Case{"CommandFive",
             [](T &) {
               return LockBoxMessage(5, kKept, {0, 0});
             },
             kUnsupported},
        Case{"SaveWithoutItsLength",  // 40 bytes of parameters: Buffer only
             [](T &t) { return LockBoxMessage(kSave, kUnknown, {Address(t.room.data())}); }, kBadBufferSize},
        Case{"UpdateWithoutItsLength",
             [](T &t) {
               return LockBoxMessage(kUpdate, kKept, {0, Address(t.room.data())});
             },
             kBadBufferSize},
        Case{"AttributesWithoutTheirValue", [](T &) { return LockBoxMessage(kSetAttributes, kKept, {}); },
             kBadBufferSize},
        Case{"DataLengthNotTheMessageSize",
             [](T &t) {
               std::vector<uint8_t> m = LockBoxMessage(kSave, kUnknown, {Address(t.room.data()), 4});
               m[28] = 56;  // DataLength says 56, MessageLength 48
               return m;
             },
             kBadBufferSize}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST_F(LockBoxHandlerTest, SaveKeepsACopyUnderTheGuidWithItsSource) {
  kept_source[0] = 0x55;  // after the save: the copy stays as it was
  ASSERT_EQ(handler.LockBoxes().size(), 2u);
  emu::LockBoxInfo first = handler.LockBoxes()[0];
  EXPECT_TRUE(CompareGuid(first.guid, kKept));
  EXPECT_EQ(first.length, 16u);
  EXPECT_EQ(first.attributes, 0u);
  EXPECT_EQ(first.saved_from, Address(kept_source.data()));
  EXPECT_EQ(handler.LockBoxes()[1].attributes, 1u);
  auto data = handler.Data(kKept);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)[0], 0xA0);
  EXPECT_EQ((*data)[15], 0xAF);
  // Kept inside SMRAM.
  EXPECT_TRUE(smram.Overlaps(Address(data->data()), data->size()));
}

TEST_F(LockBoxHandlerTest, UpdateWritesAtTheOffsetAndRestoreReturnsIt) {
  std::array<uint8_t, 4> patch = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(Send(LockBoxMessage(kUpdate, kKept, {12, Address(patch.data()), 4})), kSuccess);
  uint64_t length = 0;
  ASSERT_EQ(Send(LockBoxMessage(kRestore, kKept, {Address(room.data()), 32}), &length), kSuccess);
  EXPECT_EQ(length, 16u);
  const std::array<uint8_t, 32> expected = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                            0xA8, 0xA9, 0xAA, 0xAB, 0xDE, 0xAD, 0xBE, 0xEF};  // then untouched zeros
  EXPECT_EQ(room, expected);
}

TEST_F(LockBoxHandlerTest, RefusedUpdateAndShortRestoreChangeNothing) {
  std::array<uint8_t, 8> patch{};
  EXPECT_EQ(Send(LockBoxMessage(kUpdate, kKept, {9, Address(patch.data()), 8})), kBufferTooSmall);
  room.fill(0x77);
  EXPECT_EQ(Send(LockBoxMessage(kRestore, kKept, {Address(room.data()), 15})), kBufferTooSmall);
  EXPECT_EQ(room[0], 0x77);
  EXPECT_EQ((*handler.Data(kKept))[9], 0xA9);
}

// A box kept with another length than its callers expect: every command
// goes by the kept length, never by the one first saved.
TEST_F(LockBoxHandlerTest, ReplacedDataBringsItsLengthToEveryCommand) {
  std::array<uint8_t, 24> longer{};
  for (size_t i = 0; i < longer.size(); i++) {
    longer[i] = static_cast<uint8_t>(0x30 + i);
  }
  ASSERT_TRUE(handler.Replace(kKept, longer));
  EXPECT_EQ(handler.LockBoxes()[0].length, 24u);
  uint64_t length = 0;
  room.fill(0x77);
  EXPECT_EQ(Send(LockBoxMessage(kRestore, kKept, {Address(room.data()), 16}), &length), kBufferTooSmall);
  EXPECT_EQ(length, 24u);
  EXPECT_EQ(room[0], 0x77);
  ASSERT_EQ(Send(LockBoxMessage(kRestore, kKept, {Address(room.data()), 32}), &length), kSuccess);
  EXPECT_EQ(length, 24u);
  EXPECT_EQ(room[23], 0x47);
  EXPECT_EQ(room[24], 0x77);
  std::array<uint8_t, 4> patch = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(Send(LockBoxMessage(kUpdate, kKept, {20, Address(patch.data()), 4})), kSuccess);
  EXPECT_EQ(Send(LockBoxMessage(kUpdate, kKept, {21, Address(patch.data()), 4})), kBufferTooSmall);

  // Shorter: a restore in place writes only the kept bytes back.
  const std::array<uint8_t, 3> shorter = {0xC1, 0xC2, 0xC3};
  ASSERT_TRUE(handler.Replace(kInPlace, shorter));
  in_place_source.fill(0);
  ASSERT_EQ(Send(LockBoxMessage(kRestore, kInPlace, {0, 0})), kSuccess);
  EXPECT_EQ(in_place_source, (std::array<uint8_t, 8>{0xC1, 0xC2, 0xC3, 0, 0, 0, 0, 0}));

  EXPECT_FALSE(handler.Replace(kUnknown, shorter));
  EXPECT_FALSE(handler.Replace(kKept, std::span<const uint8_t>()));
  EXPECT_EQ(handler.LockBoxes()[0].length, 24u);
}

TEST_F(LockBoxHandlerTest, RestoreInPlaceWritesBackToWhereItWasSavedFrom) {
  in_place_source.fill(0);
  ASSERT_EQ(Send(LockBoxMessage(kRestore, kInPlace, {0, 0})), kSuccess);
  EXPECT_EQ(in_place_source, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(LockBoxHandlerTest, RestoreAllInPlaceWritesOnlyTheMarkedOnes) {
  kept_source.fill(0);
  in_place_source.fill(0);
  std::vector<emu::InPlaceRestore> written = handler.RestoreAllInPlace();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(CompareGuid(written[0].guid, kInPlace));
  EXPECT_EQ(written[0].address, Address(in_place_source.data()));
  EXPECT_EQ(written[0].length, 8u);
  EXPECT_EQ(written[0].status, kSuccess);
  EXPECT_EQ(in_place_source, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(kept_source[0], 0);  // not marked: stays as the caller left it

  // Marked later, written back as well, in the order saved.
  ASSERT_EQ(Send(LockBoxMessage(kSetAttributes, kKept, {1})), kSuccess);
  written = handler.RestoreAllInPlace();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(CompareGuid(written[0].guid, kKept));
  EXPECT_EQ(kept_source[15], 0xAF);
}

TEST_F(LockBoxHandlerTest, RestoreAllInPlaceReportsAnAddressItCannotWrite) {
  // Saved from memory that has become read-only since.
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  constexpr EFI_GUID kReadOnly = {0x627EE2DA, 0x3BF9, 0x439B, {0x92, 0x9F, 0x2E, 0x0E, 0x6E, 0x9D, 0xBA, 0x62}};
  ASSERT_EQ(Send(LockBoxMessage(kSave, kReadOnly, {Address(page), 24})), kSuccess);
  ASSERT_EQ(Send(LockBoxMessage(kSetAttributes, kReadOnly, {1})), kSuccess);
  ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
  std::vector<emu::InPlaceRestore> written = handler.RestoreAllInPlace();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].status, kAccessDenied);
  EXPECT_EQ(Send(LockBoxMessage(kRestore, kReadOnly, {0, 0})), kAccessDenied);
  munmap(page, 4096);
}

// A message the handler cannot answer is left as it came.
TEST_F(LockBoxHandlerTest, BodyTooShortForTheParameterHeadIsNotTouched) {
  std::vector<uint8_t> body(15, 0xEE);  // exactly sized: ASan sees any access past it
  EXPECT_EQ(handler.Handle(body.data(), body.size()), kBadBufferSize);
  EXPECT_EQ(body, std::vector<uint8_t>(15, 0xEE));
  EXPECT_NE(handler.LastRefusal(), "");
}

TEST_F(LockBoxHandlerTest, BodyInSmramIsNotAnswered) {
  std::vector<uint8_t> message = LockBoxMessage(kRestore, kKept, {Address(room.data()), 16});
  uint8_t *inside = smram.Allocate(message.size());
  std::memcpy(inside, message.data(), message.size());
  EXPECT_EQ(handler.Handle(inside + 24, message.size() - 24), kAccessDenied);
  EXPECT_EQ(std::memcmp(inside, message.data(), message.size()), 0);
  EXPECT_EQ(room[0], 0);
}

TEST_F(LockBoxHandlerTest, FullSmramRefusesTheNextSave) {
  std::vector<uint8_t> big(smram.Free());
  // 16-byte blocks: the two lock boxes use 32 bytes; what is left fits once.
  constexpr EFI_GUID kBig = {0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}};
  EXPECT_EQ(Send(LockBoxMessage(kSave, kBig, {Address(big.data()), big.size() - 16})), kSuccess);
  EXPECT_EQ(Send(LockBoxMessage(kSave, kUnknown, {Address(room.data()), 1})), kOutOfResources);
}

// [a, a + n) against SMRAM [base, base + size), with sums that would wrap.
TEST(Smram, OverlapIsExactAtBothEndsAndSafeFromWrapping) {
  emu::Smram smram(4096);
  const uint64_t base = smram.Base();
  // The first five cases probe both edges: 8 bytes from base - 8 stop just short, a ninth touches
  // the first byte. A zero length overlaps nothing, even inside SMRAM. From base + 4096 a length
  // of 2^64 - 1 would wrap round into SMRAM, yet the part past the top of the address space does
  // not count, so the answer is false.
  struct {
    uint64_t address, length;
    bool overlaps;
  } cases[] = {
      {base - 8, 8, false},
      {base - 8, 9, true},
      {base, 1, true},
      {base + 4095, 1, true},
      {base + 4096, 1, false},
      {base + 4095, ~uint64_t{0}, true},
      {0, ~uint64_t{0}, true},
      {base + 8, 0, false},
      {base + 4096, ~uint64_t{0}, false},
      {~uint64_t{0}, ~uint64_t{0}, false},
  };
  for (const auto &c : cases) {
    // The address is shown as a signed distance from base, since base differs between runs; 8
    // below it prints as base+-8.
    EXPECT_EQ(smram.Overlaps(c.address, c.length), c.overlaps)
        << "base+" << static_cast<int64_t>(c.address - base) << " length " << c.length;
  }
}

}  // namespace
