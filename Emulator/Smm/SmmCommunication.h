// The SMM communication protocol: how DXE code hands a buffer to a handler
// inside SMM and waits for it to finish.
//
// Communicate checks the buffer's frame (a 24-byte communicate head, and a
// MessageLength that fits in CommSize), then runs the handler registered
// under the head's HeaderGuid on the MessageLength bytes behind the head and
// returns what the handler returns. It refuses, without running anything:
//   EFI_INVALID_PARAMETER  no buffer, or no CommSize
//   EFI_BAD_BUFFER_SIZE    CommSize below 24, or MessageLength past CommSize
//   EFI_NOT_FOUND          no handler for HeaderGuid
//
// A driver's call through Protocol() is logged in the DXE core's call log as
// "SmmCommunication.Communicate" and can be failed there too (before the
// handler runs). Tests make it fail with SetFault: every call then returns the fault's
// status, either instead of running the handler or after it ran.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Protocol/SmmCommunication.h"

namespace emu {

struct CommunicateFault {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  bool after_handler = false;  // the handler runs, then Communicate fails
};

class SmmCommunication {
 public:
  // A handler of one HeaderGuid: the body behind the head, and its size.
  using Handler = std::function<EFI_STATUS(void *body, uint64_t size)>;

  SmmCommunication();
  SmmCommunication(const SmmCommunication &) = delete;
  SmmCommunication &operator=(const SmmCommunication &) = delete;

  // A second handler for the same GUID replaces the first.
  void Register(const EFI_GUID &header_guid, Handler handler);

  // The instance to install; its Communicate finds this object through it.
  EFI_SMM_COMMUNICATION_PROTOCOL *Protocol() { return &instance_.protocol; }

  void SetFault(std::optional<CommunicateFault> fault) { fault_ = fault; }
  // Calls through the protocol so far, refused ones included.
  uint64_t Calls() const { return calls_; }

  EFI_STATUS Communicate(void *comm_buffer, UINTN *comm_size);

 private:
  // The protocol first, so that the pointer the caller hands back as `This`
  // is the pointer to the whole instance.
  struct Instance {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;
    SmmCommunication *owner;
  };
  struct Registration {
    EFI_GUID guid;
    Handler handler;
  };
  static EFI_STATUS EFIAPI CommunicateEntry(const EFI_SMM_COMMUNICATION_PROTOCOL *self, VOID *comm_buffer,
                                            UINTN *comm_size);

  Instance instance_;
  std::vector<Registration> handlers_;
  std::optional<CommunicateFault> fault_;
  uint64_t calls_ = 0;
};

}  // namespace emu
