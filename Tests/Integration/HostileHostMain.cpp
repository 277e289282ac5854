// A test-only host for one hostile image: as efi-run runs an image (the
// default platform, the same confinement), but it also installs a protocol
// that hands the image the address of a host function that creates a file.
// An image could find such a function by reading the process's memory; this
// host saves it the search, so a test can show that the boundary refuses the
// call the host function makes on the image's behalf.
//
//   hostile-host IMAGE
//
// Prints the image's result in efi-run's words; exits 3 when the image did
// not return, 0 when it did, 1 when it could not be loaded.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Emulator/Boundary/Boundary.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Host/ImageHost.h"
#include "Harness/Runner/Options.h"

namespace {

// The image's HOST_OPENER_PROTOCOL (Tests/Modules/HostileImage.cpp).
struct HostOpenerProtocol {
  UINT64 signature;
  INT32(EFIAPI *open_file)(const char *path);
};
const EFI_GUID kHostOpenerGuid = {0x5d6c3f21, 0x8a4e, 0x4b7d, {0x9e, 0x10, 0x2f, 0x63, 0xa8, 0x5b, 0xc4, 0x17}};

INT32 EFIAPI OpenFile(const char *path) { return open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644); }

HostOpenerProtocol opener{0x52454E45504F5453ull, OpenFile};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostile-host IMAGE\n");
    return 2;
  }
  auto options = emu::ParseRunnerOptions({argv[1]});
  if (!options) {
    std::fprintf(stderr, "hostile-host: %s\n", options.error.c_str());
    return 2;
  }
  emu::ConfineBeforeFirstRun({.tool = "hostile-host"});
  emu::Platform platform(options->platform);
  emu::ImageHost host(platform);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.Dxe().InstallProtocol(&handle, kHostOpenerGuid, &opener))) {
    std::fprintf(stderr, "hostile-host: cannot install the opener protocol\n");
    return 1;
  }
  std::string error;
  emu::HostedImage *image = host.Load(argv[1], &error);
  if (image == nullptr) {
    std::fprintf(stderr, "hostile-host: %s\n", error.c_str());
    return 1;
  }
  const emu::ImageCall call = host.Start(*image);
  if (!call.Returned()) {
    std::printf("hostile-host: DriverImageEntry: %s\n", call.guard.description.c_str());
    return 3;
  }
  std::printf("hostile-host: DriverImageEntry returned %s\n", emu::StatusText(call.status).c_str());
  return 0;
}
