/*
 * Receives status codes, copies each out of the sender's memory, decodes it, and passes the result
 * to the console text, the echoes, the stored records and the listeners, in that order. Calls
 * through the protocol arrive at a static function, which finds its object through the one
 * current-service pointer. That pointer is set by the constructor and cleared by the destructor,
 * so a service must exist for as long as firmware code may report.
 */
#include "Emulator/StatusCode/StatusCodeService.h"

#include <cstdlib>
#include <ostream>

#include "Emulator/Dxe/DxeServices.h"
#include "Emulator/StatusCode/RecordHeader.h"

namespace emu {

namespace {
StatusCodeService *g_current = nullptr;
}  // namespace

StatusCodeService::StatusCodeService() : protocol_{&StatusCodeService::ReportThunk}, reader_(ProcessMemoryReader()) {
  if (g_current != nullptr) {
    std::fprintf(stderr, "emu::StatusCodeService: a second service was constructed while one is current\n");
    std::abort();
  }
  g_current = this;
}

StatusCodeService::~StatusCodeService() {
  if (g_current == this) {
    g_current = nullptr;
  }
}

StatusCodeService &StatusCodeService::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr,
                 "emu::StatusCodeService: ReportStatusCode with no current service - construct an "
                 "emu::StatusCodeService before running firmware code\n");
    std::abort();
  }
  return *g_current;
}

StatusCodeService *StatusCodeService::CurrentOrNull() { return g_current; }

// The protocol's function pointer carries no object, hence the static function and the lookup. The
// fault check comes first, so a call failed there returns even when no service is current.
EFI_STATUS EFIAPI StatusCodeService::ReportThunk(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                                 UINT32 instance, const EFI_GUID *caller, EFI_STATUS_CODE_DATA *data) {
  // A driver's call: logged by the DXE core, and when failed there the
  // record never reaches the listeners.
  if (auto fault = DxeServices::EnterProtocolMember("StatusCode.ReportStatusCode")) {
    return *fault;
  }
  return Current().Report(type, value, instance, caller, data);
}

EFI_STATUS StatusCodeService::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *data) {
  StatusCodeRecord record;
  record.type = type;
  record.value = value;
  record.instance = instance;
  if (caller != nullptr) {
    EFI_GUID guid;
    // An unreadable caller is left empty and the report goes on, so the console shows it as having
    // no caller.
    if (ReadExact(reader_, reinterpret_cast<uint64_t>(caller), &guid, sizeof(guid))) {
      record.caller = guid;
    }
  }
  if (data != nullptr) {
    record.has_data = true;
    // The header says how long the record is; copy that much, or as much of
    // it as is readable. The decoder then finds any shortfall.
    EFI_STATUS_CODE_DATA header;
    const uint64_t at = reinterpret_cast<uint64_t>(data);
    if (ReadExact(reader_, at, &header, sizeof(header))) {
      record.data.resize(AnnouncedLength(header));
      // The first resize makes room for the announced length and the second trims to what was
      // read. If 60 of 200 bytes are readable, 60 remain and the decoder sees a short record. An
      // unreadable header leaves the data empty while has_data stays true.
      record.data.resize(reader_(at, record.data.data(), record.data.size()));
    }
  }

  // The raw view borrows record.data, so decoding has to finish before the record is moved into
  // the list below.
  RawStatusCode raw{type, value, instance, record.caller, record.has_data, record.data};
  record.decoded = DecodeStatusCode(raw, modules_, reader_);

  const std::string &text = record.decoded.text;
  console_ += text;
  if (echo_file_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), echo_file_);  // echo is best effort: a short write loses only the echo
    std::fflush(echo_file_);
  }
  if (echo_stream_ != nullptr) {
    *echo_stream_ << text << std::flush;
  }
  records_.push_back(std::move(record));
  for (const Listener &listener : listeners_) {
    // Listeners get a reference into the vector, which a later report may move and Clear()
    // destroys; one that needs the record longer must copy it.
    listener(records_.back());
  }
  return return_status_;
}

// Forgets only past output; module names, listeners, echoes, the reader and the return status stay
// in force.
void StatusCodeService::Clear() {
  records_.clear();
  console_.clear();
}

}  // namespace emu
