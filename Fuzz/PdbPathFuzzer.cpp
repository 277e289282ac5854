// libFuzzer target: the firmware's lookup of an image's debug database path
// (GetImagePdbPath) and the dead loop's naming of the image after it
// (GetModuleName), on arbitrary image headers.
//
// After an assertion the dead loop searches memory below its caller for an
// "MZ" and walks what it takes for that image's headers: the bytes may be
// anything that happens to start with those two letters. The input is placed
// at the start of a zeroed 256 KiB buffer, the image base. The host build
// reads the image through HostReadMemory, which turns unmapped addresses
// into zeros, so offsets that point far outside the buffer are harmless; the
// reads that matter land inside it. The name buffers are exactly sized heap
// blocks, so ASan catches a name written past its end.
//
// Beyond sanitizer findings it aborts when a returned name breaks its form
// ("<name>.efi" with no other dot, terminated inside the buffer; a separator
// past the scan limit may stay in the name, as the locator's tests pin) or when the firmware reports
// anything (an assertion fired on image bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "Emulator/Platform/Platform.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/ModuleNameLib.h"
#include "Library/PeCoffGetEntryPointLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiDriverEntryPoint.h"

namespace {

constexpr size_t kImageBufferSize = 256u << 10;
// Name buffers below and around the 10 bytes GetModuleName keeps in reserve
// behind the name, picked by the input's length so each is reached.
constexpr size_t kSmallNameSizes[] = {1, 10, 11, 16};
constexpr std::string_view kExtension = ".efi";

struct Harness {
  emu::Platform platform{emu::LegacyInterruptBoard()};
  std::unique_ptr<uint8_t[]> image = std::make_unique<uint8_t[]>(kImageBufferSize);  // zeroed
  size_t used = 0;  // bytes of `image` the previous input wrote
};

Harness *gHarness = nullptr;

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_pdb_path: %s\n", what);
    std::abort();
  }
}

void CheckModuleName(UINTN base, size_t size, bool has_path) {
  const auto name = std::make_unique<CHAR8[]>(size);
  const EFI_STATUS status = GetModuleName(base, name.get(), size);
  Require(status == EFI_SUCCESS || status == EFI_NOT_FOUND, "GetModuleName status outside its contract");
  if (!has_path) {
    Require(status == EFI_NOT_FOUND, "named an image that records no path");
  }
  if (status != EFI_SUCCESS) {
    return;
  }
  const size_t length = strnlen(name.get(), size);
  Require(length < size, "name not terminated inside its buffer");
  const std::string_view text(name.get(), length);
  Require(text.size() >= kExtension.size() && text.substr(text.size() - kExtension.size()) == kExtension,
          "name does not end in .efi");
  Require(text.find('.') == text.size() - kExtension.size(), "name keeps a dot before its extension");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gHarness = new Harness();  // lives as long as the process
  // The firmware's assertion and debug paths go through gBS/gST to the
  // platform's status code protocol, as in the image after its constructors.
  const EFI_HANDLE handle = gHarness->platform.CreateImageHandle(nullptr, 0);
  RunLibraryConstructors(handle, gHarness->platform.SystemTable());
  Require(gBS != nullptr && gST != nullptr, "library constructors left gBS/gST unset");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kImageBufferSize) {
    return 0;
  }
  Harness &h = *gHarness;
  std::memset(h.image.get(), 0, h.used);
  if (size != 0) {
    std::memcpy(h.image.get(), data, size);
  }
  h.used = size;
  const size_t reports = h.platform.StatusCode().Records().size();

  const UINTN base = reinterpret_cast<UINTN>(h.image.get());
  const CHAR8 *path = GetImagePdbPath(h.image.get());
  CheckModuleName(base, DEAD_LOOP_NAME_BUFFER_SIZE, path != nullptr);
  CheckModuleName(base, kSmallNameSizes[size % std::size(kSmallNameSizes)], path != nullptr);

  Require(h.platform.StatusCode().Records().size() == reports, "the firmware reported a status code");
  return 0;
}
