// Build-time seed maker: loads a driver image the way the runner does and
// writes the memory the loader made of it (SizeOfImage bytes from the image
// base) to a file. The debug-directory walk of fuzz_pdb_path works on
// loaded images, whose sections sit at their RVAs rather than at their file
// offsets, so a file copy of the image would not reach the CodeView record.
//
//   fuzz_dump_loaded_image <image.efi> <out.mem>
#include <cstdio>
#include <fstream>

#include "Emulator/Loader/PeImage.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <image.efi> <out.mem>\n", argv[0]);
    return 2;
  }
  const emu::PeLoadResult result = emu::LoadPeImageFromFile(argv[1]);
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", argv[1], result.error.c_str());
    return 1;
  }
  const emu::LoadedPeImage &image = *result.image;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(image.Base()), static_cast<std::streamsize>(image.Size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}
