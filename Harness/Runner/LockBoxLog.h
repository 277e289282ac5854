// What the lock box handler was sent and keeps, as efi-run prints it with
// --lock-box-log, one "lock-box: " line each (the prefix not included here).
// A board without SMM prints the same lines from its own lock box service
// (the probe's life-cycle report), so the two transcripts compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/Smm/LockBoxHandler.h"
#include "Emulator/Smm/SmmCommunication.h"

namespace emu {

// Bytes of a message body kept: the longest parameter block (an update's).
constexpr size_t kLoggedMessageBytes = 56;

struct LockBoxMessage {
  uint64_t size = 0;                 // the body's size, as MessageLength gave it
  std::vector<uint8_t> body;         // its first bytes as sent
  uint64_t return_status = 0;        // ReturnStatus after the handler ran
  uint64_t restore_length = 0;       // a restore's Length after the handler ran
  EFI_STATUS handled = EFI_SUCCESS;  // the handler's own result: EFI_SUCCESS when it answered
};

// Puts a logging handler in front of `lock_boxes` for the lock box messages.
// `log` and `lock_boxes` must outlive `communication`'s use.
void LogLockBoxMessages(SmmCommunication &communication, LockBoxHandler &lock_boxes, std::vector<LockBoxMessage> &log);

// "message 1: save AEA6B965-..., buffer 0x4FFF7000, length 32768: Success",
// "message 3: set attributes of ... to 0x1: Success", "... : no answer (Bad Buffer Size)".
std::vector<std::string> DescribeLockBoxMessages(const std::vector<LockBoxMessage> &log);

// The first 128 bytes of each lock box, 16 a line ("AEA6B965-... bytes
// 0x0010: 02 00 ..."), and how many more it keeps.
std::vector<std::string> DescribeLockBoxBytes(const LockBoxHandler &lock_boxes);

}  // namespace emu
