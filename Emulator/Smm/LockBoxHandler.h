// The lock box handler inside SMM: keeps copies of data in SMRAM, each named
// by a GUID, answers the messages of Guid/SmmLockBox.h, and writes the
// restore-in-place lock boxes back on S3 resume.
//
// The message body (the bytes behind the communicate head) comes from code
// outside SMM and is untrusted. The handler reads it once, through one
// bounded copy, never past the size it was given, and writes back only the
// ReturnStatus field and, for a restore, Length. The addresses a message
// names are reached through a MemoryAccess, never directly; neither they nor
// the body itself may touch SMRAM.
//
// Statuses written into ReturnStatus:
//   EFI_SUCCESS            done
//   EFI_UNSUPPORTED        an unknown command
//   EFI_BAD_BUFFER_SIZE    the body is shorter than the command's parameters,
//                          or DataLength is not the body's size
//   EFI_INVALID_PARAMETER  save or update with Buffer 0 or Length 0; an
//                          address range or Offset + Length past 2^64;
//                          attributes other than bit 0; a restore with
//                          Buffer 0 but room given
//   EFI_NOT_FOUND          no lock box of that GUID (all but save)
//   EFI_ALREADY_STARTED    save of a GUID already kept
//   EFI_OUT_OF_RESOURCES   SMRAM has no room for the copy
//   EFI_ACCESS_DENIED      a data range overlaps SMRAM, or cannot be read
//                          or written
//   EFI_BUFFER_TOO_SMALL   update past the end of the kept data (the copy
//                          never grows); restore into less room than the
//                          kept length, which is written into Length
//   EFI_WRITE_PROTECTED    restore in place of a lock box not marked
//                          LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE
// A body too short to hold the parameter head, or one that overlaps SMRAM,
// gets no answer: Handle() returns EFI_BAD_BUFFER_SIZE or EFI_ACCESS_DENIED
// and the body is left untouched. Otherwise Handle() returns EFI_SUCCESS.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Smm/MemoryAccess.h"
#include "Emulator/Smm/Smram.h"
#include "Uefi/UefiBaseType.h"

namespace emu {

struct LockBoxInfo {
  EFI_GUID guid;
  uint64_t length;
  uint64_t attributes;
  uint64_t saved_from;  // the address the data was saved from
};

// One lock box the resume path wrote back.
struct InPlaceRestore {
  EFI_GUID guid;
  uint64_t address;
  uint64_t length;
  EFI_STATUS status;  // EFI_SUCCESS, or EFI_ACCESS_DENIED when it could not be written
};

class LockBoxHandler {
 public:
  // Both must outlive the handler.
  LockBoxHandler(Smram &smram, MemoryAccess &memory) : smram_(smram), memory_(&memory) {}

  // Runs one message: `body` is the `size` bytes after the communicate head.
  EFI_STATUS Handle(void *body, uint64_t size);

  // What the platform's S3 resume path does first: every lock box marked
  // restore-in-place is written back to the address it was saved from, in
  // the order they were saved.
  std::vector<InPlaceRestore> RestoreAllInPlace();

  // Puts `data` in place of what a lock box keeps, its length with it, as a
  // box another phase of the boot saved with a length its later callers do
  // not expect: a restore answers the new length (and EFI_BUFFER_TOO_SMALL
  // when it exceeds the room), an update is bounded by it, and a restore in
  // place writes that many bytes at the address it was saved from. The old
  // copy's SMRAM is not given back. False when no lock box of that GUID is
  // kept, `data` is empty, or SMRAM has no room.
  bool Replace(const EFI_GUID &guid, std::span<const uint8_t> data);

  // The kept lock boxes, in the order they were saved.
  std::vector<LockBoxInfo> LockBoxes() const;
  // The kept bytes of one lock box (in SMRAM), if it exists.
  std::optional<std::span<const uint8_t>> Data(const EFI_GUID &guid) const;

  // Why the last message was refused, in one line; empty when it succeeded.
  const std::string &LastRefusal() const { return last_refusal_; }

  void SetMemory(MemoryAccess &memory) { memory_ = &memory; }

 private:
  struct Entry {
    LockBoxInfo info;
    uint8_t *data;  // in SMRAM
  };
  // The outcome of one command: the status and, for a restore, the Length
  // to write back.
  struct Answer {
    EFI_STATUS status;
    std::optional<uint64_t> length;
  };

  Entry *Find(const EFI_GUID &guid);
  Answer Refuse(EFI_STATUS status, std::string reason);
  // Checks a data range the caller named: its end within 2^64 and clear of SMRAM.
  std::optional<Answer> CheckRange(const char *what, uint64_t address, uint64_t length);

  Answer Save(std::span<const uint8_t> body);
  Answer SetAttributes(std::span<const uint8_t> body);
  Answer Update(std::span<const uint8_t> body);
  Answer Restore(std::span<const uint8_t> body);

  Smram &smram_;
  MemoryAccess *memory_;
  std::vector<Entry> entries_;
  std::string last_refusal_;
};

}  // namespace emu
