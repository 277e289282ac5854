// The test image builder; see PeBuilder.h.
#include "Tests/Emulator/Loader/PeBuilder.h"

#include <cstddef>
#include <fstream>
#include <iterator>

#include "Emulator/Loader/PeFormat.h"

namespace emu::test {

namespace {

using namespace emu::pe;

// Lays out a PE image as bytes and keeps a PeLayout of where its parts are, so tests can patch
// fields by offset. BuildTestPe sizes a zeroed buffer first, because Put copies straight into it,
// then writes the parts at fixed offsets. AddCertificateTable extends such a result and finds the
// directory through layout.optional_header. ReadTestPe goes the other way and derives the layout
// from a file's own headers.
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kHeadersSize = 0x400;
constexpr uint32_t kPeOffset = 0x80;
constexpr uint32_t kRdataRva = 0x3000;
constexpr uint32_t kRsdsRva = 0x3020;
constexpr uint16_t kDllCharacteristics = 0x2022;  // executable, large-address-aware, DLL

// .text at RVA 0x1000:
//   1000: 48 8B 05 F9 0F 00 00   mov rax, [rip+0xFF9]   ; .data+0, the relocated pointer
//   1007: C3                     ret
//   1010: 48 8B 05 F1 0F 00 00   mov rax, [rip+0xFF1]   ; .data+8, the counter
//   1017: 48 FF C0               inc rax
//   101A: 48 89 05 E7 0F 00 00   mov [rip+0xFE7], rax
//   1021: C3                     ret
const std::vector<uint8_t> kText = {0x48, 0x8B, 0x05, 0xF9, 0x0F, 0x00, 0x00, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC,
                                    0xCC, 0xCC, 0xCC, 0xCC, 0x48, 0x8B, 0x05, 0xF1, 0x0F, 0x00, 0x00, 0x48,
                                    0xFF, 0xC0, 0x48, 0x89, 0x05, 0xE7, 0x0F, 0x00, 0x00, 0xC3};

SectionHeader Section(const char *name, uint32_t rva, uint32_t virtual_size, uint32_t file_offset, uint32_t raw_size,
                      uint32_t characteristics) {
  SectionHeader s{};
  // Pads a short name with zeros; an 8-character name fills the field with no terminator, which is
  // why SectionIndex reads it with strnlen.
  std::strncpy(s.Name, name, sizeof(s.Name));
  s.VirtualSize = virtual_size;
  s.VirtualAddress = rva;
  s.SizeOfRawData = raw_size;
  s.PointerToRawData = file_offset;
  s.Characteristics = characteristics;
  return s;
}

}  // namespace

TestPe BuildTestPe(const std::string &pdb_path) {
  TestPe pe;
  pe.bytes.assign(0xC00, 0);
  PeLayout &l = pe.layout;
  l.pe_offset = kPeOffset;
  l.file_header = kPeOffset + kFileHeaderOffset;
  l.optional_header = kPeOffset + kOptionalHeaderOffset;
  l.section_table = l.optional_header + sizeof(OptionalHeader64);
  l.section_count = 4;
  l.reloc_block = 0xA00;

  DosHeader dos{};
  dos.e_magic = kDosMagic;
  dos.e_lfanew = kPeOffset;
  pe.Put(0, dos);
  pe.Put(l.pe_offset, kPeSignature);

  FileHeader file{};
  file.Machine = kMachineX64;
  file.NumberOfSections = 4;
  file.SizeOfOptionalHeader = sizeof(OptionalHeader64);
  file.Characteristics = kDllCharacteristics;
  pe.Put(l.file_header, file);

  const std::vector<uint8_t> rsds_head = {'R', 'S', 'D', 'S'};
  const uint32_t rsds_size = kRsdsPathOffset + static_cast<uint32_t>(pdb_path.size()) + 1;

  OptionalHeader64 opt{};
  opt.Magic = kOptionalMagicPe32Plus;
  opt.AddressOfEntryPoint = kPointerEntryRva;
  opt.BaseOfCode = 0x1000;
  opt.ImageBase = kPreferredBase;
  opt.SectionAlignment = kSectionAlignment;
  opt.FileAlignment = kFileAlignment;
  opt.SizeOfImage = kImageSize;
  opt.SizeOfHeaders = kHeadersSize;
  opt.Subsystem = kSubsystemEfiBootServiceDriver;
  opt.NumberOfRvaAndSizes = kMaxDataDirectories;
  opt.DataDirectory[kDirBaseReloc] = {kRelocRva, 12};
  opt.DataDirectory[kDirDebug] = {kRdataRva, sizeof(DebugDirectoryEntry)};
  pe.Put(l.optional_header, opt);

  const SectionHeader sections[] = {
      Section(".text", 0x1000, static_cast<uint32_t>(kText.size()), 0x400, 0x200,
              kScnCode | kScnMemExecute | kScnMemRead),
      Section(".data", kDataRva, kDataVirtualSize, 0x600, kDataRawSize,
              kScnInitializedData | kScnMemRead | kScnMemWrite),
      Section(".rdata", kRdataRva, 0x20 + rsds_size, 0x800, 0x200, kScnInitializedData | kScnMemRead),
      Section(".reloc", kRelocRva, 12, 0xA00, 0x200, kScnInitializedData | kScnMemRead),
  };
  for (size_t i = 0; i < 4; i++) {
    pe.Put(l.section_table + i * sizeof(SectionHeader), sections[i]);
  }

  std::memcpy(pe.bytes.data() + 0x400, kText.data(), kText.size());

  pe.Put<uint64_t>(0x600, kPreferredBase + kMarkerRva);
  pe.Put<uint64_t>(0x608, 0);
  pe.Put<uint64_t>(0x610, kMarker);

  DebugDirectoryEntry debug{};
  debug.Type = kDebugTypeCodeView;
  debug.SizeOfData = rsds_size;
  debug.AddressOfRawData = kRsdsRva;
  debug.PointerToRawData = 0x820;
  pe.Put(0x800, debug);
  std::memcpy(pe.bytes.data() + 0x820, rsds_head.data(), rsds_head.size());
  pe.bytes[0x824] = 0xAB;      // a GUID byte, so the path is not found by luck after zeros
  pe.Put<uint32_t>(0x834, 1);  // age
  std::memcpy(pe.bytes.data() + 0x820 + kRsdsPathOffset, pdb_path.c_str(), pdb_path.size() + 1);

  pe.Put(l.reloc_block, BaseRelocationBlock{kDataRva, 12});
  pe.Put<uint16_t>(l.reloc_block + 8, static_cast<uint16_t>(kRelBasedDir64 << 12 | 0x000));
  pe.Put<uint16_t>(l.reloc_block + 10, static_cast<uint16_t>(kRelBasedAbsolute << 12));
  return pe;
}

void AddCertificateTable(TestPe &pe, uint32_t offset, uint32_t size) {
  // Cuts or zero-pads the file to offset; the next line then appends size fill bytes. The 8 header
  // bytes overwrite the start of that fill, so size must be at least 8.
  pe.bytes.resize(offset, 0);
  pe.bytes.resize(uint64_t{offset} + size, kCertificateFill);
  pe.Put<uint32_t>(offset, size);
  pe.Put<uint16_t>(offset + 4, 0x0200);
  pe.Put<uint16_t>(offset + 6, 0x0002);
  pe.Put(pe.layout.optional_header + offsetof(OptionalHeader64, DataDirectory) + kDirSecurity * sizeof(DataDirectory),
         DataDirectory{offset, size});
}

size_t TestPe::SectionIndex(const std::string &name) const {
  for (size_t i = 0; i < layout.section_count; i++) {
    const SectionHeader s = Get<SectionHeader>(SectionField(i, 0));
    if (std::string(s.Name, strnlen(s.Name, sizeof(s.Name))) == name) {
      return i;
    }
  }
  return layout.section_count;
}

TestPe ReadTestPe(const std::string &path) {
  TestPe pe;
  std::ifstream in(path, std::ios::binary);
  pe.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (pe.bytes.size() < sizeof(DosHeader)) {
    return {};
  }
  PeLayout &l = pe.layout;
  l.pe_offset = pe.Get<DosHeader>(0).e_lfanew;
  // The signature and COFF header lie before the optional header, so this one check keeps the next
  // read inside the buffer.
  if (l.pe_offset + kOptionalHeaderOffset > pe.bytes.size()) {
    return {};
  }
  const FileHeader file = pe.Get<FileHeader>(l.pe_offset + kFileHeaderOffset);
  l.file_header = l.pe_offset + kFileHeaderOffset;
  l.optional_header = l.pe_offset + kOptionalHeaderOffset;
  l.section_table = l.optional_header + file.SizeOfOptionalHeader;
  l.section_count = file.NumberOfSections;
  // Must pass before SectionIndex is called, because that walks section_count headers without a
  // bound of its own.
  if (l.section_table + l.section_count * sizeof(SectionHeader) > pe.bytes.size()) {
    return {};
  }
  // Without a .reloc section, reloc_block stays 0.
  const size_t reloc = pe.SectionIndex(".reloc");
  if (reloc < l.section_count) {
    l.reloc_block = pe.Get<SectionHeader>(pe.SectionField(reloc, 0)).PointerToRawData;
  }
  return pe;
}

}  // namespace emu::test
