// Built files as the tests read them: the bytes of a file, and the one PE32+
// header field the tests compare with what the runner and the README report.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Common/UntrustedBytes.h"

namespace test {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// SizeOfImage of the PE32+ file in `bytes`: the u32 at offset 56 of the
// optional header, which starts 24 bytes after the PE signature whose offset
// is the u32 at 0x3C. 0 when the file is too short to hold it.
inline uint32_t SizeOfImage(std::span<const uint8_t> bytes) {
  uint32_t pe = 0;
  uint32_t size = 0;
  if (emu::ReadAt(bytes, 0x3C, pe)) {
    (void)emu::ReadAt(bytes, uint64_t{pe} + 24 + 56, size);  // stays 0 when out of the file
  }
  return size;
}

}  // namespace test
