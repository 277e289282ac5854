// The status code service as the image sees it: calls through the ms_abi
// protocol pointer, the raw records kept, the console text, echo, listeners,
// the answer returned, and pointers from the sender that cannot be read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "Emulator/StatusCode/StatusCodeService.h"
#include "RecordBuilder.h"

namespace emu {
namespace {

using test::AssertRecordBytes;
using test::DebugRecordBytes;

// Most tests build a record as raw bytes, send it through Send and then look at what the service
// kept, printed, echoed, passed to listeners or returned. The unreadable-pointer test calls the
// protocol itself, since it needs bare addresses rather than vectors. A service is the current one
// for as long as it lives, and a second one alive beside it ends the process, so each test gets
// its service from the fixture or, in the last test, makes its own.
constexpr uint32_t kDebugType = EFI_DEBUG_CODE;
constexpr uint32_t kDebugValue = EFI_SOFTWARE_DXE_BS_DRIVER;
constexpr uint32_t kAssertType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr uint32_t kAssertValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
constexpr uint32_t kDebugError = 0x80000000;

// The result points into the vector's own storage, so it holds only until the vector is resized or
// destroyed.
EFI_STATUS_CODE_DATA *AsData(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_STATUS_CODE_DATA *>(bytes.data());
}

class StatusCodeServiceTest : public ::testing::Test {
 protected:
  // The name given here is what the console prints in brackets for an assert sent with this GUID.
  StatusCodeServiceTest() { service_.RegisterModule(gLegacyInterruptFileGuid, "LegacyInterrupt"); }

  // Exactly as the image calls it: through the function pointer, ms_abi.
  EFI_STATUS Send(uint32_t type, uint32_t value, std::vector<uint8_t> *data, uint32_t instance = 0,
                  const EFI_GUID *caller = &gLegacyInterruptFileGuid) {
    EFI_STATUS_CODE_PROTOCOL *protocol = service_.Protocol();
    // A null vector becomes a null data pointer, which is how a status code without any record is
    // sent.
    return protocol->ReportStatusCode(type, value, instance, caller, data ? AsData(*data) : nullptr);
  }

  StatusCodeService service_;
};

TEST_F(StatusCodeServiceTest, KeepsTheRawRecordAsSent) {
  static const char kName[] = "ITSS";
  // Arguments travel as 64-bit values: %a takes the address of kName and %X prints 0xB as B,
  // giving "ITSS PIRQ B".
  auto bytes = DebugRecordBytes(kDebugError, {reinterpret_cast<uint64_t>(kName), 0xB}, "%a PIRQ %X\n");
  EXPECT_EQ(Send(kDebugType, kDebugValue, &bytes, 5), EFI_SUCCESS);

  ASSERT_EQ(service_.Records().size(), 1u);
  const StatusCodeRecord &r = service_.Records()[0];
  EXPECT_EQ(r.type, kDebugType);
  EXPECT_EQ(r.value, kDebugValue);
  EXPECT_EQ(r.instance, 5u);
  ASSERT_TRUE(r.caller);
  EXPECT_TRUE(CompareGuid(*r.caller, gLegacyInterruptFileGuid));
  EXPECT_TRUE(r.has_data);
  EXPECT_EQ(r.data, bytes) << "header and data copied, nothing more";
  EXPECT_EQ(r.decoded.kind, RecordKind::Debug);
  EXPECT_EQ(r.decoded.error_level, kDebugError);
  EXPECT_EQ(r.decoded.text, "ITSS PIRQ B\n");

  // The copy outlives the sender's buffer.
  std::fill(bytes.begin(), bytes.end(), 0);
  // Had the record only pointed at the sender's buffer, both sides would now be zeros and compare
  // equal.
  EXPECT_NE(service_.Records()[0].data, bytes);
}

TEST_F(StatusCodeServiceTest, ConsoleShowsEverythingInOrderAndEchoes) {
  std::ostringstream echo;
  service_.SetEcho(&echo);
  char *file_text = nullptr;
  size_t file_size = 0;
  std::FILE *file = open_memstream(&file_text, &file_size);
  ASSERT_NE(file, nullptr);
  // The stream and the FILE are separate echo targets: setting the second leaves the first in
  // place, and both must end up with the same text.
  service_.SetEcho(file);

  // The first part has no newline, so the two debug messages must join into one console line with
  // nothing put between them.
  auto part1 = DebugRecordBytes(kDebugError, {}, "Legacy");
  auto part2 = DebugRecordBytes(kDebugError, {}, "Interrupt\n");
  auto assertion = AssertRecordBytes(77, "PchPcrLib.cpp", "Pid != 0");
  Send(kDebugType, kDebugValue, &part1);
  Send(kDebugType, kDebugValue, &part2);
  Send(kAssertType, kAssertValue, &assertion);
  Send(EFI_PROGRESS_CODE, 0x1234, nullptr, 2, nullptr);

  const std::string expected =
      "LegacyInterrupt\n"
      "ASSERT [LegacyInterrupt] PchPcrLib.cpp(77): Pid != 0\n"
      "STATUS CODE type=0x00000001 value=0x00001234 instance=0x2 caller=<no caller>\n";
  EXPECT_EQ(service_.ConsoleText(), expected);
  EXPECT_EQ(echo.str(), expected);
  // Closing the memory stream flushes it and brings file_text and file_size up to date; the buffer
  // then belongs to the test, which frees it.
  ASSERT_EQ(std::fclose(file), 0);
  EXPECT_EQ(std::string(file_text, file_size), expected);
  std::free(file_text);

  service_.Clear();
  EXPECT_TRUE(service_.ConsoleText().empty());
  EXPECT_TRUE(service_.Records().empty());
}

TEST_F(StatusCodeServiceTest, ListenersSeeEachRecordAndTheAnswerIsSettable) {
  std::vector<std::string> seen;
  service_.AddListener([&](const StatusCodeRecord &r) { seen.push_back(r.decoded.text); });
  auto bytes = DebugRecordBytes(kDebugError, {}, "one\n");

  service_.SetReturnStatus(EFI_NOT_AVAILABLE_YET);
  // The answer goes back to the sender only; the listener still gets this record, hence two
  // entries in seen.
  EXPECT_EQ(Send(kDebugType, kDebugValue, &bytes), EFI_NOT_AVAILABLE_YET);
  service_.SetReturnStatus(EFI_SUCCESS);
  EXPECT_EQ(Send(kDebugType, kDebugValue, &bytes), EFI_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "one\n"}));
}

TEST_F(StatusCodeServiceTest, UnreadablePointersFromTheSenderAreSurvived) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  uint8_t *base = static_cast<uint8_t *>(m);
  // With the second page closed, base + page is the first unreadable byte, so a read that crosses
  // it faults every time.
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  auto *unreadable = reinterpret_cast<EFI_STATUS_CODE_DATA *>(base + page);
  auto *bad_caller = reinterpret_cast<const EFI_GUID *>(base + page);

  // Data and caller pointers into nothing.
  EFI_STATUS_CODE_PROTOCOL *protocol = service_.Protocol();
  EXPECT_EQ(protocol->ReportStatusCode(kDebugType, kDebugValue, 0, bad_caller, unreadable), EFI_SUCCESS);
  const StatusCodeRecord &r0 = service_.Records().back();
  EXPECT_FALSE(r0.caller);
  // has_data says that the pointer was not null, not that its bytes could be read.
  EXPECT_TRUE(r0.has_data);
  EXPECT_TRUE(r0.data.empty());
  EXPECT_EQ(r0.decoded.kind, RecordKind::Malformed);

  // A header at the end of mapped memory that announces a body beyond it.
  auto record = DebugRecordBytes(kDebugError, {}, "lost");
  // The header and 30 bytes of body end exactly at the page boundary, while the copied header
  // still announces the full body.
  uint8_t *at = base + page - sizeof(EFI_STATUS_CODE_DATA) - 30;
  std::memcpy(at, record.data(), sizeof(EFI_STATUS_CODE_DATA) + 30);
  protocol->ReportStatusCode(kDebugType, kDebugValue, 0, &gLegacyInterruptFileGuid,
                             reinterpret_cast<EFI_STATUS_CODE_DATA *>(at));
  const StatusCodeRecord &r1 = service_.Records().back();
  EXPECT_EQ(r1.data.size(), sizeof(EFI_STATUS_CODE_DATA) + 30) << "copied as far as readable";
  EXPECT_EQ(r1.decoded.kind, RecordKind::Malformed);
  EXPECT_NE(r1.decoded.malformed.find("more bytes than the record holds"), std::string::npos);

  EXPECT_EQ(munmap(m, 2 * page), 0);
}

TEST(StatusCodeServiceCurrent, OneServiceAtATimeAndNoneIsATestBug) {
  EFI_REPORT_STATUS_CODE report = nullptr;
  {
    StatusCodeService service;
    EXPECT_EQ(&StatusCodeService::Current(), &service);
    // The death test runs its statement in a child process, so the first service stays current
    // here.
    EXPECT_DEATH({ StatusCodeService second; }, "second service");
    // The function takes no service argument and has to find the current one, so the saved pointer
    // can still be called after the service is gone, and must then end the process.
    report = service.Protocol()->ReportStatusCode;
  }
  EXPECT_EQ(StatusCodeService::CurrentOrNull(), nullptr);
  EXPECT_DEATH(report(EFI_PROGRESS_CODE, 0, 0, nullptr, nullptr), "no current service");
}

}  // namespace
}  // namespace emu
