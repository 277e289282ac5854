// libFuzzer target: the KOVA block-access checks (KovaCheckBlockAccess) and
// the handlers behind them, on arbitrary address records.
//
// Input layout: the 16-byte KOVA_ADDRESS record, a u64 start address
// (little-endian) and one buffer byte: 0xFF no buffer, otherwise bits 0-2
// the buffer's distance from an 8-byte boundary. Shorter inputs are padded
// with zeros.
//
// The checks are compared with the same rules worked in 128-bit arithmetic
// on the input's start address: a wrong answer at the top of the address
// space, or a shift past the element size, aborts. Then the record itself
// goes through the read table (its MmcfgTableAddr cleared: a caller's map
// must be a real map) and the bus accesses it made are compared with what
// the record asks for: a refused block touches nothing, an allowed one makes
// exactly Count accesses at the addresses of its steps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/KovaLib.h"
#include "Library/UefiDriverEntryPoint.h"

namespace {

emu::Platform *gPlatform = nullptr;
// Room for the largest block the harness runs (256 elements of 8 bytes), and
// a misaligned start inside it.
constexpr uint32_t kMaxRunCount = 256;
alignas(8) uint8_t gBuffer[kMaxRunCount * 8 + 8];

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_block_access: %s\n", what);
    std::abort();
  }
}

// The rules of a memory-mapped block, worked without wrapping.
EFI_STATUS Expected(uint32_t width, uint64_t address, uint64_t count, const void *buffer) {
  if (buffer == nullptr || width >= 12) {
    return EFI_INVALID_PARAMETER;
  }
  if (width >= 4 && width <= 7) {
    count = 1;
  }
  const uint64_t size = uint64_t{1} << (width & 3);
  if (address % size != 0) {
    return EFI_UNSUPPORTED;
  }
  const unsigned __int128 end = static_cast<unsigned __int128>(address) + static_cast<unsigned __int128>(count) * size;
  if (count != 0 && end > (static_cast<unsigned __int128>(1) << 64)) {
    return EFI_UNSUPPORTED;
  }
  if (reinterpret_cast<uintptr_t>(buffer) % size != 0) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gPlatform = new emu::Platform(emu::LegacyInterruptBoard());  // lives as long as the process
  // Assertions travel through gBS to the platform's status code protocol.
  RunLibraryConstructors(gPlatform->CreateImageHandle(nullptr, 0), gPlatform->SystemTable());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t input[25] = {};
  std::memcpy(input, data, size < sizeof(input) ? size : sizeof(input));
  KOVA_ADDRESS record;
  std::memcpy(&record, input, sizeof(record));
  uint64_t start;
  std::memcpy(&start, input + 16, sizeof(start));
  void *buffer = input[24] == 0xFF ? nullptr : gBuffer + (input[24] & 7);

  const uint32_t width = (record.Attribute >> 8) & 0xF;
  // The count a block of this record would have, and a full 64-bit one.
  for (uint64_t count : {uint64_t{record.Pcie.Count}, start ^ (uint64_t{record.Pcie.Count} << 48)}) {
    Require(KovaCheckBlockAccess(width, start, count, buffer) == Expected(width, start, count, buffer),
            "the check disagrees with the block's bounds");
  }

  record.MmcfgTableAddr = 0;
  const uint8_t kind = static_cast<uint8_t>(record.Attribute);
  if (kind == KovaAddrTypePcieBlk && record.Pcie.Count > kMaxRunCount) {
    return 0;  // long blocks only take time; their check ran above
  }
  const uint64_t address = GetRegisterAddress(&record);
  emu::DeviceModel &device = gPlatform->Device();
  device.ClearLog();
  gPlatform->StatusCode().Clear();
  // The core logs every PCD call; the log is cleared per input so that it
  // does not grow for the whole run (and the leak check at each input's end
  // does not scan an ever larger heap).
  gPlatform->Dxe().Log().Clear();
  // Only a block checks its buffer; the single-register handlers are given one.
  void *into = buffer == nullptr && kind != KovaAddrTypePcieBlk ? gBuffer : buffer;
  const EFI_STATUS status = KovaRegisterRead(&record, into);
  const std::vector<emu::Access> &log = device.Log();

  if (kind == KovaAddrTypePcie) {
    Require(status == EFI_SUCCESS && log.size() == 1 && log[0].address == address,
            "a single register read is not one access at its address");
    return 0;
  }
  if (kind != KovaAddrTypePcieBlk) {
    Require(log.empty() && status != EFI_SUCCESS, "a kind without a resolution reached the bus");
    return 0;
  }
  const EFI_STATUS want = Expected(width, address, record.Pcie.Count, buffer);
  Require(status == want, "the block handler answered another status than its check");
  if (status != EFI_SUCCESS) {
    Require(log.empty(), "a refused block touched the bus");
    return 0;
  }
  Require(log.size() == record.Pcie.Count, "an allowed block made another number of accesses than its count");
  static const uint8_t kStep[16] = {1, 2, 4, 8, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 0, 0};
  for (size_t i = 0; i < log.size(); i++) {
    Require(log[i].address == address + i * kStep[width] && log[i].width == (1u << (width & 3)),
            "a block element went to another address or width than its step");
  }
  return 0;
}
