#include "Emulator/Smm/LockBoxHandler.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/Text.h"
#include "Guid/SmmLockBox.h"

namespace emu {

namespace {

// The longest parameter block: all the handler ever reads of a body.
constexpr size_t kLargestParameters =
    std::max({sizeof(LOCK_BOX_SAVE_PARAMETERS), sizeof(LOCK_BOX_UPDATE_PARAMETERS), sizeof(LOCK_BOX_RESTORE_PARAMETERS),
              sizeof(LOCK_BOX_SET_ATTRIBUTES_PARAMETERS)});
// The answer is written as bytes at these offsets, so nothing else in the body changes and the
// body need not be aligned.
constexpr size_t kReturnStatusOffset = offsetof(LOCK_BOX_PARAMETER_HEADER, ReturnStatus);
constexpr size_t kRestoreLengthOffset = offsetof(LOCK_BOX_RESTORE_PARAMETERS, Length);

// The snapshot has at least sizeof(T) bytes: Handle checked the size.
template <typename T>
T Take(std::span<const uint8_t> snapshot) {
  T value;
  std::memcpy(&value, snapshot.data(), sizeof(T));
  return value;
}

std::string Range(uint64_t address, uint64_t length) { return "[" + Hex(address) + ", +" + Hex(length) + ")"; }

}  // namespace

EFI_STATUS LockBoxHandler::Handle(void *body, uint64_t size) {
  last_refusal_.clear();
  // A body inside SMRAM would let the caller have the answer written over
  // SMM's own data: no answer at all.
  if (smram_.Overlaps(reinterpret_cast<uint64_t>(body), size)) {
    last_refusal_ = "the message " + Range(reinterpret_cast<uint64_t>(body), size) + " overlaps SMRAM";
    return EFI_ACCESS_DENIED;
  }
  if (size < sizeof(LOCK_BOX_PARAMETER_HEADER)) {
    last_refusal_ = "the message has " + std::to_string(size) + " bytes, too short for the parameter head";
    return EFI_BAD_BUFFER_SIZE;
  }

  // The one read of the caller's bytes. Working on a snapshot, nothing the
  // caller changes while the handler runs can slip past a check.
  std::array<uint8_t, kLargestParameters> snapshot{};
  const size_t taken = static_cast<size_t>(std::min<uint64_t>(size, snapshot.size()));
  std::memcpy(snapshot.data(), body, taken);
  const std::span<const uint8_t> view(snapshot.data(), taken);
  const auto head = Take<LOCK_BOX_PARAMETER_HEADER>(view);

  Answer answer{EFI_SUCCESS, std::nullopt};
  const size_t needed = LockBoxParametersSize(head.Command);
  if (needed == 0) {
    answer = Refuse(EFI_UNSUPPORTED, "unknown command " + std::to_string(head.Command));
  } else if (size < needed) {
    answer =
        Refuse(EFI_BAD_BUFFER_SIZE, "command " + std::to_string(head.Command) + " needs " + std::to_string(needed) +
                                        " bytes, the message has " + std::to_string(size));
  } else if (head.DataLength != size) {
    answer = Refuse(EFI_BAD_BUFFER_SIZE, "DataLength " + std::to_string(head.DataLength) + " is not the message's " +
                                             std::to_string(size) + " bytes");
  } else {
    switch (head.Command) {
      case LOCK_BOX_COMMAND_SAVE:
        answer = Save(view);
        break;
      case LOCK_BOX_COMMAND_UPDATE:
        answer = Update(view);
        break;
      case LOCK_BOX_COMMAND_RESTORE:
        answer = Restore(view);
        break;
      default:
        answer = SetAttributes(view);
        break;
    }
  }

  // Only restore answers with a Length, and only after its size was checked.
  uint8_t *out = static_cast<uint8_t *>(body);
  std::memcpy(out + kReturnStatusOffset, &answer.status, sizeof(answer.status));
  if (answer.length) {
    std::memcpy(out + kRestoreLengthOffset, &*answer.length, sizeof(*answer.length));
  }
  return EFI_SUCCESS;
}

// At most one entry matches, because Save refuses a GUID already kept. The pointer goes into
// entries_, so it must not be held across a Save, whose push_back can move the entries.
LockBoxHandler::Entry *LockBoxHandler::Find(const EFI_GUID &guid) {
  for (Entry &entry : entries_) {
    if (CompareGuid(entry.info.guid, guid)) {
      return &entry;
    }
  }
  return nullptr;
}

LockBoxHandler::Answer LockBoxHandler::Refuse(EFI_STATUS status, std::string reason) {
  last_refusal_ = std::move(reason);
  return {status, std::nullopt};
}

std::optional<LockBoxHandler::Answer> LockBoxHandler::CheckRange(const char *what, uint64_t address, uint64_t length) {
  // Unsigned addition wraps, so a sum below the start shows the overflow: 0xFFFFFFFFFFFFF000 +
  // 0x2000 gives 0x1000. A range that ends exactly at 2^64 sums to 0 and is refused too. An empty
  // result means the range passed.
  if (address + length < address) {
    return Refuse(EFI_INVALID_PARAMETER, std::string(what) + " " + Range(address, length) + " runs past 2^64");
  }
  if (smram_.Overlaps(address, length)) {
    return Refuse(EFI_ACCESS_DENIED, std::string(what) + " " + Range(address, length) + " overlaps SMRAM");
  }
  return std::nullopt;
}

// Nothing is kept until the checks, the read and the allocation have succeeded, so a refused save
// adds no entry.
LockBoxHandler::Answer LockBoxHandler::Save(std::span<const uint8_t> body) {
  const auto p = Take<LOCK_BOX_SAVE_PARAMETERS>(body);
  const std::string name = "save of " + FormatGuid(p.Guid);
  if (p.Buffer == 0 || p.Length == 0) {
    return Refuse(EFI_INVALID_PARAMETER, name + ": no data " + Range(p.Buffer, p.Length));
  }
  if (auto refused = CheckRange((name + ": data").c_str(), p.Buffer, p.Length)) {
    return *refused;
  }
  if (Find(p.Guid) != nullptr) {
    return Refuse(EFI_ALREADY_STARTED, name + ": already kept");
  }
  // Checked before anything is read, so Length bounds every buffer below.
  if (p.Length > smram_.Free()) {
    return Refuse(EFI_OUT_OF_RESOURCES, name + ": " + std::to_string(p.Length) + " bytes, SMRAM has " +
                                            std::to_string(smram_.Free()) + " left");
  }
  // Read into ordinary memory first, so a source that cannot be read uses up no SMRAM.
  std::vector<uint8_t> data(static_cast<size_t>(p.Length));
  if (!memory_->Read(p.Buffer, data.data(), data.size())) {
    return Refuse(EFI_ACCESS_DENIED, name + ": data " + Range(p.Buffer, p.Length) + " cannot be read");
  }
  uint8_t *kept = smram_.Allocate(p.Length);
  if (kept == nullptr) {  // the alignment took the last bytes
    return Refuse(EFI_OUT_OF_RESOURCES, name + ": SMRAM is full");
  }
  std::memcpy(kept, data.data(), data.size());
  // Attributes start at 0, so the box is not restored in place until SetAttributes marks it.
  // p.Buffer is kept as the address for that.
  entries_.push_back({{p.Guid, p.Length, 0, p.Buffer}, kept});
  return {EFI_SUCCESS, std::nullopt};
}

LockBoxHandler::Answer LockBoxHandler::SetAttributes(std::span<const uint8_t> body) {
  const auto p = Take<LOCK_BOX_SET_ATTRIBUTES_PARAMETERS>(body);
  const std::string name = "attributes of " + FormatGuid(p.Guid);
  if ((p.Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
    return Refuse(EFI_INVALID_PARAMETER, name + ": " + Hex(p.Attributes) + " has bits other than bit 0");
  }
  Entry *entry = Find(p.Guid);
  if (entry == nullptr) {
    return Refuse(EFI_NOT_FOUND, name + ": no such lock box");
  }
  // Replaces the old value, so sending 0 takes the restore-in-place mark away again.
  entry->info.attributes = p.Attributes;
  return {EFI_SUCCESS, std::nullopt};
}

LockBoxHandler::Answer LockBoxHandler::Update(std::span<const uint8_t> body) {
  const auto p = Take<LOCK_BOX_UPDATE_PARAMETERS>(body);
  const std::string name = "update of " + FormatGuid(p.Guid);
  if (p.Buffer == 0 || p.Length == 0) {
    return Refuse(EFI_INVALID_PARAMETER, name + ": no data " + Range(p.Buffer, p.Length));
  }
  if (auto refused = CheckRange((name + ": data").c_str(), p.Buffer, p.Length)) {
    return *refused;
  }
  // Must come before the comparison with the kept length: offset 2^64 - 8 plus 16 wraps to 8,
  // which would pass as inside the copy and send the memcpy far outside it.
  if (p.Offset + p.Length < p.Offset) {
    return Refuse(EFI_INVALID_PARAMETER,
                  name + ": offset " + Hex(p.Offset) + " + " + Hex(p.Length) + " runs past 2^64");
  }
  Entry *entry = Find(p.Guid);
  if (entry == nullptr) {
    return Refuse(EFI_NOT_FOUND, name + ": no such lock box");
  }
  // The kept copy never grows: what lies past it was never saved, and a
  // restore in place would write it somewhere no one asked for.
  if (p.Offset + p.Length > entry->info.length) {
    // With 0x100 bytes kept, offset 0xF0 and length 0x10 just fit; length 0x11 ends up here.
    return Refuse(EFI_BUFFER_TOO_SMALL, name + ": bytes " + Hex(p.Offset) + ".." + Hex(p.Offset + p.Length) +
                                            " run past the kept " + Hex(entry->info.length));
  }
  // Read in full first: a source that fails part way leaves the copy as it was.
  std::vector<uint8_t> data(static_cast<size_t>(p.Length));
  if (!memory_->Read(p.Buffer, data.data(), data.size())) {
    return Refuse(EFI_ACCESS_DENIED, name + ": data " + Range(p.Buffer, p.Length) + " cannot be read");
  }
  std::memcpy(entry->data + p.Offset, data.data(), data.size());
  return {EFI_SUCCESS, std::nullopt};
}

LockBoxHandler::Answer LockBoxHandler::Restore(std::span<const uint8_t> body) {
  const auto p = Take<LOCK_BOX_RESTORE_PARAMETERS>(body);
  const std::string name = "restore of " + FormatGuid(p.Guid);
  // Buffer 0 asks for a restore in place and must come with Length 0. A nonzero Buffer with Length
  // 0 is let through and works as a size query, see below.
  if (p.Buffer == 0 && p.Length != 0) {
    return Refuse(EFI_INVALID_PARAMETER, name + ": room of " + Hex(p.Length) + " bytes at address 0");
  }
  if (auto refused = CheckRange((name + ": destination").c_str(), p.Buffer, p.Length)) {
    return *refused;
  }
  Entry *entry = Find(p.Guid);
  if (entry == nullptr) {
    return Refuse(EFI_NOT_FOUND, name + ": no such lock box");
  }
  const LockBoxInfo &info = entry->info;

  if (p.Buffer == 0) {
    if ((info.attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) {
      return Refuse(EFI_WRITE_PROTECTED, name + ": not marked restore-in-place");
    }
    if (auto refused = CheckRange((name + ": saved-from range").c_str(), info.saved_from, info.length)) {
      return *refused;
    }
    if (!memory_->Write(info.saved_from, entry->data, static_cast<size_t>(info.length))) {
      return Refuse(EFI_ACCESS_DENIED, name + ": " + Range(info.saved_from, info.length) + " cannot be written");
    }
    return {EFI_SUCCESS, std::nullopt};
  }

  if (p.Length < info.length) {
    Answer answer =
        Refuse(EFI_BUFFER_TOO_SMALL, name + ": room for " + Hex(p.Length) + " bytes, " + Hex(info.length) + " kept");
    // Nothing has been written to the destination. The kept length goes back so that the caller
    // can try again with enough room; as kept data is at least 1 byte long, Length 0 with a
    // nonzero Buffer lands here.
    answer.length = info.length;
    return answer;
  }
  if (!memory_->Write(p.Buffer, entry->data, static_cast<size_t>(info.length))) {
    return Refuse(EFI_ACCESS_DENIED, name + ": destination " + Range(p.Buffer, info.length) + " cannot be written");
  }
  return {EFI_SUCCESS, info.length};
}

std::vector<InPlaceRestore> LockBoxHandler::RestoreAllInPlace() {
  std::vector<InPlaceRestore> written;
  // A box that cannot be written is reported with EFI_ACCESS_DENIED and the others still get their
  // turn. Where ranges overlap, the box saved later wins.
  for (const Entry &entry : entries_) {
    const LockBoxInfo &info = entry.info;
    if ((info.attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) {
      continue;
    }
    // Saved only from outside SMRAM, so the way back is outside too.
    const bool ok = memory_->Write(info.saved_from, entry.data, static_cast<size_t>(info.length));
    written.push_back({info.guid, info.saved_from, info.length, ok ? EFI_SUCCESS : EFI_ACCESS_DENIED});
  }
  return written;
}

bool LockBoxHandler::Replace(const EFI_GUID &guid, std::span<const uint8_t> data) {
  Entry *entry = Find(guid);
  if (entry == nullptr || data.empty()) {
    return false;
  }
  uint8_t *kept = smram_.Allocate(data.size());
  if (kept == nullptr) {
    return false;
  }
  std::memcpy(kept, data.data(), data.size());
  entry->data = kept;
  entry->info.length = data.size();
  return true;
}

std::vector<LockBoxInfo> LockBoxHandler::LockBoxes() const {
  std::vector<LockBoxInfo> out;
  for (const Entry &entry : entries_) {
    out.push_back(entry.info);
  }
  return out;
}

std::optional<std::span<const uint8_t>> LockBoxHandler::Data(const EFI_GUID &guid) const {
  for (const Entry &entry : entries_) {
    if (CompareGuid(entry.info.guid, guid)) {
      // A view of the SMRAM bytes, not a copy of them: a later update shows through. It does not
      // point into entries_, so a later save that moves the entries leaves it valid.
      return std::span<const uint8_t>(entry.data, static_cast<size_t>(entry.info.length));
    }
  }
  return std::nullopt;
}

}  // namespace emu
