/*
 * Records lock box messages on their way to the handler and turns the record into printable lines.
 * LogLockBoxMessages registers a callback that copies the request, lets the handler run, then
 * picks the answer out of the same buffer and appends one entry to the caller's log.
 * DescribeLockBoxMessages later decodes those entries without asking the handler, while
 * DescribeLockBoxBytes reads the handler's present contents, so its lines show the state at the
 * time of the call.
 */
#include "Harness/Runner/LockBoxLog.h"

#include <algorithm>
#include <cstring>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"
#include "Guid/SmmLockBox.h"

namespace emu {

namespace {

constexpr uint64_t kShownLockBoxBytes = 128;
constexpr uint64_t kBytesPerLine = 16;
static_assert(sizeof(LOCK_BOX_UPDATE_PARAMETERS) == kLoggedMessageBytes, "the update's block is the longest");

// Copies the block out instead of casting the pointer, so the bytes need no alignment. A body
// shorter than T leaves the rest of the value zero.
template <typename T>
T Take(const std::vector<uint8_t> &body) {
  T value{};
  std::memcpy(&value, body.data(), std::min(sizeof(T), body.size()));
  return value;
}

}  // namespace

void LogLockBoxMessages(SmmCommunication &communication, LockBoxHandler &lock_boxes, std::vector<LockBoxMessage> &log) {
  communication.Register(gLockBoxCommunicationGuid, [&lock_boxes, &log](void *body, uint64_t size) {
    LockBoxMessage message;
    message.size = size;
    // The kept copy has a fixed, zero-filled length: a 24-byte message leaves 32 zero bytes behind
    // it, and a longer one is cut at 56.
    message.body.assign(kLoggedMessageBytes, 0);
    std::memcpy(message.body.data(), body, static_cast<size_t>(std::min<uint64_t>(size, kLoggedMessageBytes)));
    message.return_status = LOCK_BOX_RETURN_STATUS_UNANSWERED;
    // The answer comes back in `body` itself, so the request has to be copied before this call and
    // the status and length read after it.
    message.handled = lock_boxes.Handle(body, size);
    if (message.handled == EFI_SUCCESS) {
      const auto *bytes = static_cast<const uint8_t *>(body);
      std::memcpy(&message.return_status, bytes + offsetof(LOCK_BOX_PARAMETER_HEADER, ReturnStatus),
                  sizeof(message.return_status));
      // The size check keeps the read inside the body. It does not look at the command, so other
      // messages this long fill restore_length too; only a restore's line prints it.
      if (size >= sizeof(LOCK_BOX_RESTORE_PARAMETERS)) {
        std::memcpy(&message.restore_length, bytes + offsetof(LOCK_BOX_RESTORE_PARAMETERS, Length),
                    sizeof(message.restore_length));
      }
    }
    const EFI_STATUS handled = message.handled;
    log.push_back(std::move(message));
    return handled;
  });
}

std::vector<std::string> DescribeLockBoxMessages(const std::vector<LockBoxMessage> &log) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < log.size(); ++i) {
    const LockBoxMessage &m = log[i];
    std::string line = "message " + std::to_string(i + 1) + ": ";
    const uint32_t command = Take<uint32_t>(m.body);
    // A zero size stands for a command with no known block. Such a message, or one shorter than
    // its command's block, is shown by number and size because its fields cannot be decoded.
    const size_t needed = LockBoxParametersSize(command);
    bool restore = false;
    if (m.size < sizeof(LOCK_BOX_PARAMETER_HEADER)) {
      line += std::to_string(m.size) + " bytes, too short for the parameter head";
    } else if (needed == 0 || m.size < needed) {
      line += "command " + std::to_string(command) + ", " + std::to_string(m.size) + " bytes";
    } else if (command == LOCK_BOX_COMMAND_SAVE) {
      const auto p = Take<LOCK_BOX_SAVE_PARAMETERS>(m.body);
      line += "save " + FormatGuid(p.Guid) + ", buffer " + HexUpper(p.Buffer) + ", length " + std::to_string(p.Length);
    } else if (command == LOCK_BOX_COMMAND_SET_ATTRIBUTES) {
      const auto p = Take<LOCK_BOX_SET_ATTRIBUTES_PARAMETERS>(m.body);
      line += "set attributes of " + FormatGuid(p.Guid) + " to " + HexUpper(p.Attributes);
    } else if (command == LOCK_BOX_COMMAND_UPDATE) {
      const auto p = Take<LOCK_BOX_UPDATE_PARAMETERS>(m.body);
      line += "update " + FormatGuid(p.Guid) + " at offset " + HexUpper(p.Offset) + ", buffer " + HexUpper(p.Buffer) +
              ", length " + std::to_string(p.Length);
    } else {
      const auto p = Take<LOCK_BOX_RESTORE_PARAMETERS>(m.body);
      line +=
          "restore " + FormatGuid(p.Guid) + ", buffer " + HexUpper(p.Buffer) + ", length " + std::to_string(p.Length);
      restore = true;
    }
    line += ": ";
    if (m.handled != EFI_SUCCESS) {
      line += "no answer (" + StatusText(m.handled) + ")";
    } else {
      line += StatusText(m.return_status);
      if (restore && (m.return_status == EFI_SUCCESS || m.return_status == EFI_BUFFER_TOO_SMALL)) {
        line += ", length " + std::to_string(m.restore_length);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> DescribeLockBoxBytes(const LockBoxHandler &lock_boxes) {
  std::vector<std::string> lines;
  for (const LockBoxInfo &info : lock_boxes.LockBoxes()) {
    const auto data = lock_boxes.Data(info.guid);
    if (!data) {
      continue;  // listed, so kept: not reached
    }
    // A 40-byte box gives offsets 0, 16 and 32, the last line ending at 40 with 8 bytes. A
    // 200-byte box shows 128 and reports 72 more.
    const uint64_t shown = std::min<uint64_t>(info.length, kShownLockBoxBytes);
    for (uint64_t offset = 0; offset < shown; offset += kBytesPerLine) {
      const uint64_t end = std::min(offset + kBytesPerLine, shown);
      lines.push_back(FormatGuid(info.guid) + " bytes " + HexUpper(offset, 4) + ": " +
                      HexByteList(data->subspan(static_cast<size_t>(offset), static_cast<size_t>(end - offset))));
    }
    if (info.length > shown) {
      lines.push_back(FormatGuid(info.guid) + ": " + std::to_string(info.length - shown) + " bytes past the first " +
                      std::to_string(shown) + " not shown");
    }
  }
  return lines;
}

}  // namespace emu
