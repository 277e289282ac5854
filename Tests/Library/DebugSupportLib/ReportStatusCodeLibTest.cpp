// The status-code sender: buffer choice by TPL, the size limits, and the
// forwarder's lookup of the status code protocol.
#include "Guid/Guids.h"
#include "Library/ReportStatusCodeLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

// Sends status codes of chosen size, type and priority level through ReportStatusCodeEx and
// compares the returned status, the records that arrive in StatusCode() and the service calls
// counted in Dxe().Log(). SetUp clears both logs after the constructors have run, so the counts
// cover only what a test does itself. Tests that loop over cases clear them again on each pass. A
// payload refused for its size still leaves one record, the complaint about it.
class ReportStatusCodeLibTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();
    StatusCode().Clear();
    Dxe().Log().Clear();
  }

  // The level is raised only around the call, so the caller's checks run at the old one; tpl must
  // not be below the current level. The payload stays in data_ for comparison with the record, and
  // its non-zero fill tells copied bytes from a zeroed buffer.
  EFI_STATUS SendAt(EFI_TPL tpl, size_t size) {
    data_.assign(size, 0x5C);
    EFI_TPL old = gBS->RaiseTPL(tpl);
    EFI_STATUS status = ReportStatusCodeEx(EFI_PROGRESS_CODE, 0x1234, 9, nullptr, &gEfiHobListGuid, data_.data(), size);
    gBS->RestoreTPL(old);
    return status;
  }

  std::vector<uint8_t> data_;
};

TEST_F(ReportStatusCodeLibTest, PoolAtNotifyOrBelowLocalBufferAbove) {
  struct Case {
    EFI_TPL tpl;
    size_t size;
    EFI_STATUS status;
    size_t pool_allocations;
    bool sent;
  } cases[] = {
      {TPL_APPLICATION, 500, EFI_SUCCESS, 1, true},  // the pool takes any size
      {TPL_NOTIFY, 20, EFI_SUCCESS, 1, true},
      {TPL_HIGH_LEVEL, 492, EFI_SUCCESS, 0, true},  // fills the 512-byte local buffer exactly
      {TPL_HIGH_LEVEL, 500, EFI_OUT_OF_RESOURCES, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "tpl " << c.tpl << " size " << c.size);
    StatusCode().Clear();
    Dxe().Log().Clear();
    size_t pool_before = Dxe().Mem().PoolBlocksHeld();
    EXPECT_EQ(SendAt(c.tpl, c.size), c.status);
    EXPECT_EQ(Dxe().Log().CountOf("AllocatePool"), c.pool_allocations);
    EXPECT_EQ(Dxe().Log().CountOf("FreePool"), c.pool_allocations);
    EXPECT_EQ(Dxe().Mem().PoolBlocksHeld(), pool_before);
    const auto &records = StatusCode().Records();
    if (c.sent) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].type, EFI_PROGRESS_CODE);
      EXPECT_EQ(records[0].value, 0x1234u);
      EXPECT_EQ(records[0].instance, 9u);
      ASSERT_EQ(records[0].data.size(), 20 + c.size);
      EXPECT_TRUE(std::equal(data_.begin(), data_.end(), records[0].data.begin() + 20));
    } else {
      // Only the complaint, sent from the local buffer.
      EXPECT_EQ(Console(), "Status code extended data is too large to be reported!\n");
    }
  }
}

// Sizes to which the 20-byte header cannot be added are refused as too
// large, with no pool request: the sum would wrap to a small buffer.
TEST_F(ReportStatusCodeLibTest, SizeThatWrapsWithTheHeaderIsTooLarge) {
  // The first size plus 20 would wrap to 19. The last is the largest whose sum does not wrap, so
  // it does reach the pool: one refused request plus one for the complaint makes 2.
  const struct Case {
    UINTN size;
    size_t pool_allocations;  // the complaint's own record takes one
  } cases[] = {
      {0xFFFFFFFFFFFFFFFF, 1},
      {0xFFFFFFFFFFFFFFEC, 1},  // the sum wraps to 0
      {0xFFFFFFFFFFFFFFF0, 1},  // to 4
      {0xFFFFFFFFFFFFFFEB, 2},  // the sum is 2^64 - 1: asked for, refused by the pool
  };
  // One real byte is enough, because a refused payload must not be copied; reading the claimed
  // size would run far past it.
  const uint8_t byte = 0x42;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    StatusCode().Clear();
    Dxe().Log().Clear();
    EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 0x1234, 0, nullptr, nullptr, &byte, c.size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Dxe().Log().CountOf("AllocatePool"), c.pool_allocations);
    EXPECT_EQ(Console(), "Status code extended data is too large to be reported!\n");
    EXPECT_EQ(StatusCode().Records().size(), 1u);  // the complaint alone
  }
}

TEST_F(ReportStatusCodeLibTest, FailedPoolAllocationFallsBackToTheLocalBuffer) {
  // Only the first request fails. The 100 bytes and the header make 120, which fit the local
  // buffer, so the caller sees success.
  Dxe().Faults().FailNthCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SendAt(TPL_APPLICATION, 100), EFI_SUCCESS);
  EXPECT_EQ(StatusCode().Records().size(), 1u);
  // The local buffer did not come from the pool and must not be handed to FreePool.
  EXPECT_EQ(Dxe().Log().CountOf("FreePool"), 0u);
}

TEST_F(ReportStatusCodeLibTest, HeaderDefaultsAndSizes) {
  uint8_t byte = 0x42;
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 1, 0, &gEfiHobListGuid, nullptr, &byte, 1), EFI_SUCCESS);
  const auto &r = StatusCode().Records().at(0);
  EXPECT_TRUE(r.caller && CompareGuid(*r.caller, gEfiHobListGuid));
  EFI_STATUS_CODE_DATA header;
  memcpy(&header, r.data.data(), sizeof(header));
  // The null data type passed above is replaced by this GUID in the header.
  EXPECT_TRUE(CompareGuid(header.Type, gEfiStatusCodeSpecificDataGuid));
  EXPECT_EQ(header.Size, 1);
  EXPECT_EQ(r.data.at(20), 0x42);
}

TEST_F(ReportStatusCodeLibTest, InconsistentDataArgumentsAreAssertedAndStillSent) {
  // Each mismatch trips its own assertion, a null pointer with size 4 first and then a pointer
  // with size 0. The assertion returns, so both calls carry on and report success.
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 4), EFI_SUCCESS);
  uint8_t byte = 0;
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 2, 0, nullptr, nullptr, &byte, 0), EFI_SUCCESS);
  const char *file = "Library/DxeReportStatusCodeLib/ReportStatusCodeLib";
  EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{
                              {file, 496, "!((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0))"},
                              {file, 497, "!((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0))"},
                          }));
}

TEST_F(ReportStatusCodeLibTest, WithoutPoolServicesNothingIsSent) {
  // The whole table is saved so that the cleared entry can be put back before gBS itself is set to
  // null.
  EFI_BOOT_SERVICES saved = *gBS;
  gBS->FreePool = nullptr;
  // A missing FreePool alone is enough for refusal, although AllocatePool is still there.
  EXPECT_EQ(SendAt(TPL_APPLICATION, 4), EFI_UNSUPPORTED);
  *gBS = saved;
  gBS = nullptr;
  uint8_t byte = 0;
  // Called directly because SendAt needs gBS to raise the level.
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, &byte, 1), EFI_UNSUPPORTED);
  EXPECT_TRUE(StatusCode().Records().empty());
}

TEST_F(ReportStatusCodeLibTest, ProtocolIsLookedUpUntilFoundThenKept) {
  StartPlatform({.status_code_protocol = false});
  RunConstructors();
  Dxe().Log().Clear();
  uint8_t byte = 0;
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, &byte, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 2, 0, nullptr, nullptr, &byte, 1), EFI_UNSUPPORTED);
  // A failed lookup is not remembered: two sends make two lookups, so a protocol installed later
  // can still be found.
  EXPECT_EQ(Dxe().Log().CountOf("LocateProtocol", gEfiStatusCodeRuntimeProtocolGuid), 2u);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Dxe().InstallProtocol(&handle, gEfiStatusCodeRuntimeProtocolGuid, StatusCode().Protocol()), EFI_SUCCESS);
  // The protocol's own status must come back unchanged, and an error from it must not cause a new
  // lookup.
  StatusCode().SetReturnStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 3, 0, nullptr, nullptr, &byte, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 4, 0, nullptr, nullptr, &byte, 1), EFI_DEVICE_ERROR);
  // Send 3 makes the third lookup and finds the protocol; send 4 uses the kept pointer, so the
  // count stays at 3.
  EXPECT_EQ(Dxe().Log().CountOf("LocateProtocol", gEfiStatusCodeRuntimeProtocolGuid), 3u);
  ASSERT_EQ(StatusCode().Records().size(), 2u);
  EXPECT_EQ(StatusCode().Records()[0].value, 3u);
}

TEST_F(ReportStatusCodeLibTest, UnknownClassIsNotForwarded) {
  uint8_t byte = 0;
  // The low byte of the type gives the class: 1 is progress, 2 error and 3 debug, so 4 matches
  // none of them.
  EXPECT_EQ(ReportStatusCodeEx(0x00000004, 1, 0, nullptr, nullptr, &byte, 1), EFI_UNSUPPORTED);
  EXPECT_TRUE(StatusCode().Records().empty());
}

}  // namespace
