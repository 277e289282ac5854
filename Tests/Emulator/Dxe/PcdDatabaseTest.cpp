// The emulated PCD protocol: entries by token space and number, what an
// unknown token answers, and the pointer entries' limits.
#include <gtest/gtest.h>

#include <cstring>

#include "Emulator/Dxe/DxeServices.h"
#include "Emulator/Dxe/PcdDatabase.h"

namespace {

constexpr EFI_GUID kSpace = {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
// Differs from kSpace in the last byte only, so a lookup that compared just part of the GUID would
// mix up the two spaces.
constexpr EFI_GUID kOtherSpace = {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBD}};

class PcdDatabaseTest : public ::testing::Test {
 protected:
  // Declared first so that the log exists before the database and outlives it. The database is
  // never handed this object, yet its refused reads turn up in this log.
  emu::DxeServices dxe_;
  emu::PcdDatabase pcd_;
  // Initialised from pcd_, so it has to stay declared after it.
  EFI_PCD_PROTOCOL *protocol_ = pcd_.Protocol();
};

TEST_F(PcdDatabaseTest, EachKindKeepsItsWidth) {
  pcd_.Declare(kSpace, 1, emu::PcdKind::kUint8);
  pcd_.Declare(kSpace, 2, emu::PcdKind::kUint16);
  pcd_.Declare(kSpace, 3, emu::PcdKind::kUint32);
  // The value given at declaration is what Get64 returns below, with no Set in between; it fills
  // all eight bytes, so a narrower store would show.
  pcd_.Declare(kSpace, 4, emu::PcdKind::kUint64, 0x0123456789ABCDEFull);
  pcd_.Declare(kSpace, 5, emu::PcdKind::kBool);
  EXPECT_EQ(protocol_->Set8(&kSpace, 1, 0xAB), EFI_SUCCESS);
  EXPECT_EQ(protocol_->Set16(&kSpace, 2, 0xABCD), EFI_SUCCESS);
  EXPECT_EQ(protocol_->Set32(&kSpace, 3, 0xABCDEF01), EFI_SUCCESS);
  EXPECT_EQ(protocol_->SetBool(&kSpace, 5, TRUE), EFI_SUCCESS);
  EXPECT_EQ(protocol_->Get8(&kSpace, 1), 0xAB);
  EXPECT_EQ(protocol_->Get16(&kSpace, 2), 0xABCD);
  EXPECT_EQ(protocol_->Get32(&kSpace, 3), 0xABCDEF01u);
  EXPECT_EQ(protocol_->Get64(&kSpace, 4), 0x0123456789ABCDEFull);
  EXPECT_EQ(protocol_->GetBool(&kSpace, 5), TRUE);
  EXPECT_EQ(protocol_->GetSize(&kSpace, 2), 2u);
  EXPECT_EQ(protocol_->GetSize(&kSpace, 4), 8u);
  // Using a token with the accessor of its declared kind leaves no record.
  EXPECT_TRUE(dxe_.Log().CallerBugs().empty());
}

TEST_F(PcdDatabaseTest, UnknownTokensReadZeroAsCallerBugsAndRefuseSets) {
  pcd_.Declare(kSpace, 0x30000, emu::PcdKind::kUint64, 7);
  // Same number in another token space, another number, another kind.
  EXPECT_EQ(protocol_->Get64(&kOtherSpace, 0x30000), 0u);
  EXPECT_EQ(protocol_->Get64(&kSpace, 0x30002), 0u);
  // The stored 7 would fit in 32 bits, so the zero shows that a read of the wrong kind is refused
  // and not truncated.
  EXPECT_EQ(protocol_->Get32(&kSpace, 0x30000), 0u);
  EXPECT_EQ(protocol_->GetPtr(&kSpace, 0x30000), nullptr);
  // One record for each of the four failed reads. A getter has no status to return, so the log is
  // where a caller's mistake shows.
  EXPECT_EQ(dxe_.Log().CallerBugs().size(), 4u);
  EXPECT_EQ(protocol_->Set64(&kOtherSpace, 0x30000, 1), EFI_NOT_FOUND);
  // Setters tell the two mistakes apart: an unknown token is not found, a known token of another
  // kind is an invalid parameter.
  EXPECT_EQ(protocol_->Set32(&kSpace, 0x30000, 1), EFI_INVALID_PARAMETER);
  // Reads the entry directly from the database to show that neither refused set changed it.
  EXPECT_EQ(pcd_.Value(kSpace, 0x30000), 7u);
  EXPECT_EQ(protocol_->CallbackOnSet(&kSpace, 0x30000, nullptr), EFI_UNSUPPORTED);
}

TEST_F(PcdDatabaseTest, PointerEntryHoldsUpToItsMaximumAtOneAddress) {
  const std::vector<uint8_t> header = {0x4D, 0x43, 0x46, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The maximum is 16 + 8 * 16 = 144 bytes, of which the initial value fills 16.
  pcd_.DeclarePointer(kSpace, 9, 16 + 8 * 16, header);
  VOID *buffer = protocol_->GetPtr(&kSpace, 9);
  ASSERT_NE(buffer, nullptr);
  // The size is that of the current value, not the maximum: 16 here and 144 after the set below.
  EXPECT_EQ(protocol_->GetSize(&kSpace, 9), 16u);
  EXPECT_EQ(std::memcmp(buffer, header.data(), 16), 0);
  std::vector<uint8_t> full(144, 0x5A);
  UINTN size = full.size();
  EXPECT_EQ(protocol_->SetPtr(&kSpace, 9, &size, full.data()), EFI_SUCCESS);
  // Growing from 16 to 144 bytes must not move the value, because callers may keep the pointer
  // they got earlier.
  EXPECT_EQ(protocol_->GetPtr(&kSpace, 9), buffer);
  EXPECT_EQ(protocol_->GetSize(&kSpace, 9), 144u);
  std::vector<uint8_t> over(145, 0x11);
  size = over.size();
  EXPECT_EQ(protocol_->SetPtr(&kSpace, 9, &size, over.data()), EFI_INVALID_PARAMETER);
  // The refused call writes the maximum back through the size argument, turning 145 into 144, so
  // the caller learns what would fit.
  EXPECT_EQ(size, 144u);
  EXPECT_EQ(pcd_.Bytes(kSpace, 9), full);
  size = 4;
  EXPECT_EQ(protocol_->SetPtr(&kOtherSpace, 9, &size, over.data()), EFI_NOT_FOUND);
}

}  // namespace
