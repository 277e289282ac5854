/*
 * Turns a raw assertion record into its line number and two strings, and formats those for the
 * console. Decoding narrows the view step by step, from record to body to strings, and checks each
 * bound before reading on, so a malformed record yields a reason and no partial result.
 */
#include "Emulator/StatusCode/AssertRecord.h"

#include <algorithm>
#include <cstring>

#include "Emulator/StatusCode/RecordHeader.h"
#include "Guid/Guids.h"
#include "Pi/PiStatusCode.h"

namespace emu {

std::optional<AssertRecord> DecodeAssertRecord(std::span<const uint8_t> record, std::string *error) {
  auto fail = [error](const char *why) -> std::optional<AssertRecord> {
    if (error != nullptr) {
      *error = why;
    }
    return std::nullopt;
  };
  // SplitRecord is given `error` itself, so its failure is passed on without a new reason.
  const auto view = SplitRecord(record, error);
  if (!view) {
    return std::nullopt;
  }
  if (!CompareGuid(view->type, gEfiStatusCodeSpecificDataGuid)) {
    return fail("data type is not the specific-data GUID");
  }
  const std::span<const uint8_t> body = view->body;
  if (body.size() < sizeof(EFI_DEBUG_ASSERT_DATA)) {
    return fail("assertion record too short for its fixed part");
  }
  AssertRecord out;
  // Copied bytewise because the record may start at any alignment.
  std::memcpy(&out.line, body.data() + offsetof(EFI_DEBUG_ASSERT_DATA, LineNumber), sizeof(out.line));

  auto strings = body.subspan(sizeof(EFI_DEBUG_ASSERT_DATA));
  const auto file_end = std::find(strings.begin(), strings.end(), uint8_t{0});
  if (file_end == strings.end()) {
    return fail("assertion file name not terminated");
  }
  out.file.assign(strings.begin(), file_end);
  // The 1 skips the terminator: after "a.c" the condition starts at offset 4. If nothing follows,
  // the span is empty and the search below fails.
  const auto condition = strings.subspan(out.file.size() + 1);
  const auto condition_end = std::find(condition.begin(), condition.end(), uint8_t{0});
  if (condition_end == condition.end()) {
    return fail("assertion condition not terminated");
  }
  out.condition.assign(condition.begin(), condition_end);
  return out;
}

std::string FormatAssertLine(const AssertRecord &r, std::string_view module) {
  std::string line = "ASSERT [";
  line += module;
  line += "] ";
  line += r.file;
  line += '(';
  line += std::to_string(r.line);
  line += "): ";
  line += r.condition;
  line += '\n';
  return line;
}

}  // namespace emu
