/*
 * Routes a framed message from a C-style protocol call to the C++ handler registered for its GUID.
 * CommunicateEntry recovers the owning object from the protocol pointer, then Communicate counts
 * the call, checks the frame and runs the handler in the caller's buffer, so a reply is written in
 * place.
 */
#include "Emulator/Smm/SmmCommunication.h"

#include <cstring>

#include "Emulator/Dxe/DxeServices.h"

namespace emu {

// The instance stores this object's own address, which a copy would leave pointing at the old
// owner.
SmmCommunication::SmmCommunication() : instance_{{&SmmCommunication::CommunicateEntry}, this} {}

void SmmCommunication::Register(const EFI_GUID &header_guid, Handler handler) {
  for (Registration &registration : handlers_) {
    if (CompareGuid(registration.guid, header_guid)) {
      registration.handler = std::move(handler);
      return;
    }
  }
  handlers_.push_back({header_guid, std::move(handler)});
}

EFI_STATUS EFIAPI SmmCommunication::CommunicateEntry(const EFI_SMM_COMMUNICATION_PROTOCOL *self, VOID *comm_buffer,
                                                     UINTN *comm_size) {
  // A driver's call: logged by the DXE core, and when failed there the
  // handler does not run.
  if (auto fault = DxeServices::EnterProtocolMember("SmmCommunication.Communicate")) {
    return *fault;
  }
  // `self` is the protocol of an Instance: the only way a caller gets one.
  const auto *instance = reinterpret_cast<const Instance *>(self);
  return instance->owner->Communicate(comm_buffer, comm_size);
}

EFI_STATUS SmmCommunication::Communicate(void *comm_buffer, UINTN *comm_size) {
  calls_++;
  if (fault_ && !fault_->after_handler) {
    return fault_->status;
  }
  if (comm_buffer == nullptr || comm_size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN size = *comm_size;
  if (size < sizeof(EFI_SMM_COMMUNICATE_HEADER)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // A local copy needs no alignment from the buffer, and the length checked is the length the
  // handler gets.
  EFI_SMM_COMMUNICATE_HEADER head;
  std::memcpy(&head, comm_buffer, sizeof(head));
  // The subtraction cannot wrap after the size check: with CommSize 40, MessageLength may be at
  // most 40 - 24 = 16.
  if (head.MessageLength > size - sizeof(head)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  for (Registration &registration : handlers_) {
    if (CompareGuid(registration.guid, head.HeaderGuid)) {
      const EFI_STATUS status =
          registration.handler(static_cast<uint8_t *>(comm_buffer) + sizeof(head), head.MessageLength);
      return fault_ ? fault_->status : status;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace emu
