// libFuzzer target: the status-code listener's decoders on raw records.
//
// Input layout: u32 type, u32 value (little-endian), then the record's data
// bytes (EFI_STATUS_CODE_DATA header and body); eight bytes alone are a code
// sent without data. The caller id is always the registered image's.
//
// The image, or anything else that calls the status code protocol, decides
// every one of these bytes, and the arguments of a debug message are
// pointers the listener follows. The input is copied to a fixed address
// (InputArena.h) and the MemoryReader serves exactly the input's bytes, so a
// pointer written into an input reaches real bytes and a wild one fails to
// read, deterministically.
//
// Each input goes through DecodeStatusCode as the listener sees it, and
// through DecodeDebugRecord, DecodeAssertRecord and FormatDebugMessage
// directly (the last on the raw bytes, past the 104-byte format limit of a
// record). Besides sanitizer findings, it aborts when the decoders disagree
// with each other or the printed text grows without bound.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "Emulator/StatusCode/AssertRecord.h"
#include "Emulator/StatusCode/DebugRecord.h"
#include "Emulator/StatusCode/RecordDecoder.h"
#include "Fuzz/InputArena.h"
#include "Guid/Guids.h"

namespace {

constexpr size_t kCodeFields = 8;  // type and value
constexpr size_t kSlotBytes = emu::kDebugSlotCount * sizeof(uint64_t);
constexpr char kModuleName[] = "LegacyInterrupt";

// No conversion prints more than a string argument at its cut-off, in UTF-8
// (at most 3 bytes per UTF-16 unit), in its widest field; the slack covers
// fixed forms like GUIDs and times. Past this per format character, the
// output is growing with something the sender controls.
constexpr size_t kMaxOutputPerFormatChar = 4 * emu::kMaxArgumentString + emu::kMaxFieldWidth + 64;

struct Harness {
  fuzz::InputArena arena;
  emu::ModuleRegistry modules;
  emu::MemoryReader reader;

  Harness() {
    modules.Register(gLegacyInterruptFileGuid, kModuleName);
    reader = [this](uint64_t address, void *out, size_t length) { return arena.Read(address, out, length); };
  }
};

Harness *gHarness = nullptr;

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_status_code: %s\n", what);
    std::abort();
  }
}

void RequireBounded(const std::string &text, size_t format_size, const char *what) {
  Require(text.size() <= (format_size + 1) * kMaxOutputPerFormatChar, what);
}

uint32_t LoadU32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The listener's view, cross-checked against the record decoders.
void CheckListener(const emu::RawStatusCode &code, const Harness &h) {
  const emu::DecodedStatusCode out = emu::DecodeStatusCode(code, h.modules, h.reader);
  switch (out.kind) {
    case emu::RecordKind::Debug: {
      const auto record = emu::DecodeDebugRecord(code.data);
      Require(record.has_value(), "listener printed a debug record the decoder refuses");
      Require(out.error_level == record->error_level, "listener and decoder disagree on the error level");
      Require(out.text == emu::FormatDebugMessage(*record, h.reader), "the same message printed two ways");
      RequireBounded(out.text, record->format.size(), "debug message output unbounded");
      break;
    }
    case emu::RecordKind::Assert: {
      const auto record = emu::DecodeAssertRecord(code.data);
      Require(record.has_value(), "listener printed an assertion the decoder refuses");
      Require(out.text == emu::FormatAssertLine(*record, kModuleName), "the same assertion printed two ways");
      break;
    }
    case emu::RecordKind::Malformed:
      Require(!out.malformed.empty(), "malformed without a reason");
      break;
    case emu::RecordKind::Other:
      break;
  }
  Require(out.kind == emu::RecordKind::Debug || (!out.text.empty() && out.text.back() == '\n'),
          "console line without its newline");
}

// The decoders on the data bytes whatever the type and value say.
void CheckDecoders(std::span<const uint8_t> data, const Harness &h) {
  std::string error;
  if (const auto debug = emu::DecodeDebugRecord(data, &error)) {
    Require(debug->format.size() < EFI_DEBUG_INFO_MAX_FORMAT, "format longer than a record holds");
    const std::string text = emu::FormatDebugMessage(*debug, h.reader);
    RequireBounded(text, debug->format.size(), "debug message output unbounded");
  } else {
    Require(!error.empty(), "debug record refused without a reason");
  }

  error.clear();
  if (const auto assertion = emu::DecodeAssertRecord(data, &error)) {
    (void)emu::FormatAssertLine(*assertion, kModuleName);  // only for the sanitizers: any text is valid
  } else {
    Require(!error.empty(), "assertion record refused without a reason");
  }

  // Slots from the first 96 data bytes (zero where the input ends), the rest
  // as a format of any length and content.
  std::array<uint64_t, emu::kDebugSlotCount> slots{};
  const size_t slot_bytes = std::min(data.size(), kSlotBytes);
  std::memcpy(slots.data(), data.data(), slot_bytes);
  const std::string_view format(reinterpret_cast<const char *>(data.data()) + slot_bytes, data.size() - slot_bytes);
  const std::string text = emu::FormatDebugMessage(format, slots, h.reader);
  RequireBounded(text, format.size(), "raw format output unbounded");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gHarness = new Harness();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  if (size < kCodeFields || size > fuzz::InputArena::kMaxInput) {
    return 0;
  }
  Harness &h = *gHarness;
  const std::span<const uint8_t> input = h.arena.Place(bytes, size);

  emu::RawStatusCode code;
  code.type = LoadU32(input.data());
  code.value = LoadU32(input.data() + 4);
  code.caller = gLegacyInterruptFileGuid;
  code.data = input.subspan(kCodeFields);
  code.has_data = !code.data.empty();

  CheckListener(code, h);
  CheckDecoders(code.data, h);
  return 0;
}
