// libFuzzer target: the lock box handler behind the SMM communication
// protocol, fed communication buffers as a caller outside SMM could build.
//
// Input layout: a sequence of records, each a u16 size N (little-endian)
// and N bytes sent as one communication buffer with CommSize N; a record
// cut short by the input's end is sent with the bytes there are. Up to
// kMaxMessages per input run on one fresh handler, so saves are followed by
// updates and restores of the same GUIDs; RestoreAllInPlace runs last.
//
// The addresses in a message (Buffer) mean the arena: kArenaSize bytes
// that the handler's MemoryAccess serves at kArenaBase and nothing else, so
// a wild address fails to read, deterministically, and an input that writes
// replays the same. Each buffer sits in a heap block of exactly N bytes:
// ASan catches any access past it. Besides sanitizer findings, the harness
// aborts when the handler changes a byte of the buffer other than
// ReturnStatus or a restore's Length, answers with a status it does not
// document, or keeps a lock box SMRAM cannot hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/Smm/LockBoxHandler.h"
#include "Emulator/Smm/SmmCommunication.h"
#include "Guid/SmmLockBox.h"

namespace {

constexpr uint64_t kArenaBase = 0x50000000;
constexpr size_t kArenaSize = 64 * 1024;
constexpr size_t kSmramSize = 32 * 1024;
constexpr size_t kMaxMessages = 8;

// ReturnStatus and a restore's Length, from the start of the buffer.
constexpr size_t kReturnStatusAt = 32;
constexpr size_t kRestoreLengthAt = 64;

class ArenaMemory : public emu::MemoryAccess {
 public:
  // Every input starts from the same bytes.
  ArenaMemory() : bytes_(Pristine()) {}
  bool Read(uint64_t address, void *out, size_t length) override {
    if (!Inside(address, length)) {
      return false;
    }
    std::memcpy(out, bytes_.data() + (address - kArenaBase), length);
    return true;
  }
  bool Write(uint64_t address, const void *in, size_t length) override {
    if (!Inside(address, length)) {
      return false;
    }
    std::memcpy(bytes_.data() + (address - kArenaBase), in, length);
    return true;
  }
  static bool Inside(uint64_t address, uint64_t length) {
    return address >= kArenaBase && address - kArenaBase <= kArenaSize && length <= kArenaSize - (address - kArenaBase);
  }

 private:
  static const std::vector<uint8_t> &Pristine() {
    static const std::vector<uint8_t> kPristine = [] {
      std::vector<uint8_t> bytes(kArenaSize);
      for (size_t i = 0; i < kArenaSize; i++) {
        bytes[i] = static_cast<uint8_t>(i * 131);
      }
      return bytes;
    }();
    return kPristine;
  }
  std::vector<uint8_t> bytes_;
};

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_lock_box: %s\n", what);
    std::abort();
  }
}

bool Documented(uint64_t status) {
  switch (status) {
    case EFI_SUCCESS:
    case EFI_UNSUPPORTED:
    case EFI_BAD_BUFFER_SIZE:
    case EFI_INVALID_PARAMETER:
    case EFI_NOT_FOUND:
    case EFI_ALREADY_STARTED:
    case EFI_OUT_OF_RESOURCES:
    case EFI_ACCESS_DENIED:
    case EFI_BUFFER_TOO_SMALL:
    case EFI_WRITE_PROTECTED:
      return true;
    default:
      return false;
  }
}

uint64_t Load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

void SendOne(emu::SmmCommunication &comm, const uint8_t *data, size_t size) {
  // Exactly sized, so ASan sees the first byte past it.
  std::vector<uint8_t> buffer(data, data + size);
  const std::vector<uint8_t> before = buffer;
  UINTN comm_size = size;
  EFI_SMM_COMMUNICATION_PROTOCOL *protocol = comm.Protocol();
  const EFI_STATUS status = protocol->Communicate(protocol, buffer.data(), &comm_size);
  Require(comm_size == size, "CommSize changed");
  for (size_t i = 0; i < size; i++) {
    const bool answer =
        (i >= kReturnStatusAt && i < kReturnStatusAt + 8) || (i >= kRestoreLengthAt && i < kRestoreLengthAt + 8);
    Require(answer || buffer[i] == before[i], "a byte outside the answer fields changed");
  }
  if (status == EFI_SUCCESS && size >= kReturnStatusAt + 8) {
    Require(Documented(Load64(buffer.data() + kReturnStatusAt)), "an undocumented ReturnStatus");
  } else if (status != EFI_SUCCESS) {
    Require(buffer == before, "a refused message was changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  emu::Smram smram(kSmramSize);
  ArenaMemory memory;
  emu::LockBoxHandler handler(smram, memory);
  emu::SmmCommunication comm;
  comm.Register(gLockBoxCommunicationGuid,
                [&handler](void *body, uint64_t body_size) { return handler.Handle(body, body_size); });

  size_t at = 0;
  for (size_t n = 0; n < kMaxMessages && at + 2 <= size; n++) {
    size_t length = static_cast<size_t>(data[at] | (data[at + 1] << 8));
    at += 2;
    if (length > size - at) {
      length = size - at;
    }
    SendOne(comm, data + at, length);
    at += length;
  }

  uint64_t kept = 0;
  for (const emu::LockBoxInfo &info : handler.LockBoxes()) {
    Require(info.length != 0 && info.length <= kSmramSize, "a lock box SMRAM cannot hold");
    Require(ArenaMemory::Inside(info.saved_from, info.length), "a lock box saved from outside the arena");
    Require((info.attributes & ~uint64_t{1}) == 0, "an attribute other than bit 0");
    kept += info.length;
  }
  Require(kept <= smram.Used() && smram.Used() <= smram.Size(), "SMRAM accounting");
  for (const emu::InPlaceRestore &restore : handler.RestoreAllInPlace()) {
    Require(restore.status == EFI_SUCCESS, "a lock box saved from the arena could not be written back");
  }
  return 0;
}
