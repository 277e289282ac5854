// Builds a small PE32+ EFI boot-service driver in memory for the loader tests.
//
// Layout (file alignment 0x200, section alignment 0x1000, preferred base
// 0x10000000, SizeOfImage 0x5000):
//   headers  file 0x000  RVA 0x0000
//   .text    file 0x400  RVA 0x1000  two functions, see kPointerEntryRva / kCounterRva
//   .data    file 0x600  RVA 0x2000  0x200 bytes in the file, a zero-filled page in memory:
//              +0x00 pointer to +0x10 (absolute, hence a DIR64 fix-up)
//              +0x08 counter, +0x10 marker value
//   .rdata   file 0x800  RVA 0x3000  debug directory entry + RSDS record
//   .reloc   file 0xA00  RVA 0x4000  one block: DIR64 at 0x2000, ABSOLUTE padding
// Tests mutate the bytes through the offsets in PeLayout; ReadTestPe gives
// the same for an image the linker made.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace emu::test {

constexpr uint64_t kPreferredBase = 0x10000000;
constexpr uint32_t kImageSize = 0x5000;
constexpr uint32_t kPointerEntryRva = 0x1000;  // returns the (relocated) pointer at .data+0
constexpr uint32_t kCounterRva = 0x1010;       // increments .data+8 and returns it
constexpr uint32_t kDataRva = 0x2000;
constexpr uint32_t kMarkerRva = 0x2010;
constexpr uint64_t kMarker = 0x1122334455667788ull;
constexpr uint32_t kDataRawSize = 0x200;
constexpr uint32_t kDataVirtualSize = 0x1000;
constexpr uint32_t kRelocRva = 0x4000;

struct PeLayout {
  size_t pe_offset = 0;        // "PE\0\0"
  size_t file_header = 0;      // COFF header
  size_t optional_header = 0;  // PE32+ optional header
  size_t section_table = 0;    // built: .text, .data, .rdata, .reloc in that order
  size_t section_count = 0;
  size_t reloc_block = 0;  // file offset of the relocation block
};

struct TestPe {
  std::vector<uint8_t> bytes;
  PeLayout layout;

  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
  }
  // Offset of a field of section `index` in the section table.
  size_t SectionField(size_t index, size_t field_offset) const {
    return layout.section_table + index * 40 + field_offset;
  }
  // Index of the section called `name`, or SectionCount when there is none.
  size_t SectionIndex(const std::string &name) const;
  template <typename T>
  T Get(size_t offset) const {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
  }
};

TestPe BuildTestPe(const std::string &pdb_path = "Sample.pdb");

// Signs `pe` as a signer does: one certificate entry of `size` bytes (its
// 8-byte header: length, revision 0x0200, type 0x0002 PKCS#7 signed data,
// then kCertificateFill bytes) placed at file offset `offset`, the file
// grown to end with it, and the security directory (slot 4) pointing at it.
constexpr uint32_t kCertificateOffset = 0xC00;  // where the built file ends
constexpr uint8_t kCertificateFill = 0xC5;
void AddCertificateTable(TestPe &pe, uint32_t offset = kCertificateOffset, uint32_t size = 0x80);

// A linked image read from `path`, with the layout found from its headers
// (RelocBlock: the file offset of the .reloc section's raw data). Empty
// Bytes when the file cannot be read or has no PE header.
TestPe ReadTestPe(const std::string &path);

}  // namespace emu::test
