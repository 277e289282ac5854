// The platform's status code runtime protocol: the listener behind every
// DEBUG() message and ASSERT() of the image, with a serial console.
//
// Exactly one service is current at a time (constructing one makes it
// current). Protocol() is the EFI_STATUS_CODE_PROTOCOL to install for the
// image; its ms_abi ReportStatusCode forwards to the current service, which
//   - copies the record defensively (caller GUID and data bytes, read with
//     process_vm_readv so a bad pointer from the image cannot crash us),
//   - decodes it (RecordDecoder.h) and appends the text to the console,
//   - echoes the text to a FILE* and/or std::ostream if set,
//   - calls every listener with the stored record,
//   - returns the status set by SetReturnStatus (EFI_SUCCESS by default).
// A driver's call through Protocol() is logged in the DXE core's call log as
// "StatusCode.ReportStatusCode" and can be failed there; a failed call
// reaches no listener. Report() is neither logged nor failed.
// ConsoleText() is everything printed so far, exactly as a serial console
// shows it. Not thread-safe: the image reports from one thread.
#pragma once

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/StatusCode/ModuleRegistry.h"
#include "Emulator/StatusCode/ProcessMemory.h"
#include "Emulator/StatusCode/RecordDecoder.h"
#include "Protocol/StatusCode.h"

namespace emu {

struct StatusCodeRecord {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  std::optional<EFI_GUID> caller;  // none when CallerId was null or unreadable
  bool has_data = false;           // Data was not null
  std::vector<uint8_t> data;       // header and body as copied (short if unreadable)
  DecodedStatusCode decoded;       // kind, console text, malformed reason
};

class StatusCodeService {
 public:
  using Listener = std::function<void(const StatusCodeRecord &)>;

  StatusCodeService();  // becomes current; aborts if another service is current
  ~StatusCodeService();
  StatusCodeService(const StatusCodeService &) = delete;
  StatusCodeService &operator=(const StatusCodeService &) = delete;

  static StatusCodeService &Current();  // aborts with a message when there is none
  static StatusCodeService *CurrentOrNull();

  EFI_STATUS_CODE_PROTOCOL *Protocol() { return &protocol_; }

  // The same as a call through Protocol(), for platform code on the host side.
  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                    const EFI_STATUS_CODE_DATA *data);

  ModuleRegistry &Modules() { return modules_; }
  void RegisterModule(const EFI_GUID &file_guid, std::string name) { modules_.Register(file_guid, std::move(name)); }

  void SetReturnStatus(EFI_STATUS status) { return_status_ = status; }
  void AddListener(Listener listener) { listeners_.push_back(std::move(listener)); }
  void SetEcho(std::FILE *file) { echo_file_ = file; }           // nullptr: off
  void SetEcho(std::ostream *stream) { echo_stream_ = stream; }  // nullptr: off
  // Reader for the record and the pointers in it; process memory by default.
  void SetMemoryReader(MemoryReader reader) { reader_ = std::move(reader); }
  const MemoryReader &Reader() const { return reader_; }

  const std::vector<StatusCodeRecord> &Records() const { return records_; }
  const std::string &ConsoleText() const { return console_; }
  void Clear();

 private:
  static EFI_STATUS EFIAPI ReportThunk(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                       const EFI_GUID *caller, EFI_STATUS_CODE_DATA *data);

  EFI_STATUS_CODE_PROTOCOL protocol_;
  ModuleRegistry modules_;
  MemoryReader reader_;
  EFI_STATUS return_status_ = EFI_SUCCESS;
  std::vector<Listener> listeners_;
  std::FILE *echo_file_ = nullptr;
  std::ostream *echo_stream_ = nullptr;
  std::vector<StatusCodeRecord> records_;
  std::string console_;
};

}  // namespace emu
