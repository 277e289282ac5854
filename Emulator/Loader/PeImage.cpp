// PE32+ validation, mapping and relocation; see PeImage.h.
#include "Emulator/Loader/PeImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "Emulator/Common/Text.h"
#include "Emulator/Common/UntrustedBytes.h"
#include "Emulator/Common/UntrustedFile.h"
#include "Emulator/Loader/PeFormat.h"

namespace emu {

namespace {

using namespace pe;

bool RangeInside(uint64_t start, uint64_t length, uint64_t limit) { return start <= limit && length <= limit - start; }

size_t PageSize() {
  static const size_t kSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return kSize;
}

uint64_t RoundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Bytes of the image a section occupies: VirtualSize, or the raw size for
// linkers that leave VirtualSize zero.
uint32_t SectionSpan(const SectionHeader &section) {
  return section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
}

struct Headers {
  uint32_t pe_offset = 0;
  FileHeader file{};
  OptionalHeader64 optional{};  // directories beyond NumberOfRvaAndSizes stay zero
  std::vector<SectionHeader> sections;

  DataDirectory Directory(uint32_t index) const {
    return index < optional.NumberOfRvaAndSizes ? optional.DataDirectory[index] : DataDirectory{};
  }
};

// A section name as a reason may quote it: the 8 raw bytes come from the
// file, so anything but printable ASCII is shown as \xNN and the reason stays
// one line.
std::string PrintableSectionName(const SectionHeader &section) {
  std::string name;
  for (size_t i = 0; i < sizeof(section.Name) && section.Name[i] != 0; i++) {
    const unsigned char c = static_cast<unsigned char>(section.Name[i]);
    if (c >= 0x20 && c < 0x7F) {
      name += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      name += escaped;
    }
  }
  return name;
}

// Two sections sharing bytes of the image: the later copy would overwrite
// the earlier one's code or data. Returns the refusal reason, empty when
// every section has its own bytes (sections that occupy none share nothing).
std::string FindOverlappingSections(const std::vector<SectionHeader> &sections) {
  std::vector<const SectionHeader *> by_rva;
  for (const SectionHeader &s : sections) {
    if (SectionSpan(s) != 0) {
      by_rva.push_back(&s);
    }
  }
  std::stable_sort(by_rva.begin(), by_rva.end(), [](const SectionHeader *a, const SectionHeader *b) {
    return a->VirtualAddress < b->VirtualAddress;
  });
  for (size_t i = 1; i < by_rva.size(); i++) {
    const SectionHeader &before = *by_rva[i - 1];
    const SectionHeader &after = *by_rva[i];
    // Sorted by start: if any two share bytes, one reaches into the next.
    if (uint64_t{before.VirtualAddress} + SectionSpan(before) > after.VirtualAddress) {
      return "section " + PrintableSectionName(after) + " at RVA " + Hex(after.VirtualAddress) + "+" +
             Hex(SectionSpan(after)) + " overlaps section " + PrintableSectionName(before) + " at RVA " +
             Hex(before.VirtualAddress) + "+" + Hex(SectionSpan(before));
    }
  }
  return {};
}

// The certificate table a signer appends: its directory entry gives a file
// offset, not an RVA, and the table is not loaded. It must lie in the file on
// an 8-byte boundary and share no bytes with what is loaded (the headers and
// each section's raw data), or signing would have changed the image itself.
std::string CheckCertificateTable(std::span<const uint8_t> bytes, const Headers &h) {
  const DataDirectory table = h.Directory(kDirSecurity);
  if (table.Size == 0) {
    return {};
  }
  const std::string range = Hex(table.VirtualAddress) + "+" + Hex(table.Size);
  if (!RangeInside(table.VirtualAddress, table.Size, bytes.size())) {
    return "certificate table at file offset " + range + " runs past the end of the file (" + Hex(bytes.size()) + ")";
  }
  if (table.VirtualAddress % kCertificateAlignment != 0) {
    return "certificate table at file offset " + Hex(table.VirtualAddress) + " is not 8-byte aligned";
  }
  const uint64_t start = table.VirtualAddress;
  const uint64_t end = start + table.Size;
  if (start < h.optional.SizeOfHeaders) {
    return "certificate table at file offset " + range + " overlaps the headers (SizeOfHeaders " +
           Hex(h.optional.SizeOfHeaders) + ")";
  }
  for (const SectionHeader &s : h.sections) {
    const uint64_t raw_start = s.PointerToRawData;
    const uint64_t raw_end = raw_start + s.SizeOfRawData;
    if (s.SizeOfRawData != 0 && start < raw_end && raw_start < end) {
      return "certificate table at file offset " + range + " overlaps the raw data of section " +
             PrintableSectionName(s) + " at " + Hex(s.PointerToRawData) + "+" + Hex(s.SizeOfRawData);
    }
  }
  return {};
}

// Validates everything that can be checked on the file alone. Returns the
// refusal reason, empty when the headers are sound.
std::string ParseHeaders(std::span<const uint8_t> bytes, Headers &h, PeImageKind kind) {
  DosHeader dos{};
  if (!ReadAt(bytes, 0, dos)) {
    return "file too small for a DOS header (" + std::to_string(bytes.size()) + " bytes)";
  }
  if (dos.e_magic != kDosMagic) {
    return "no MZ signature";
  }
  if (!RangeInside(dos.e_lfanew, kOptionalHeaderOffset, bytes.size())) {
    return "e_lfanew " + Hex(dos.e_lfanew) + " out of bounds of the file";
  }
  h.pe_offset = dos.e_lfanew;
  uint32_t signature = 0;
  (void)ReadAt(bytes, h.pe_offset, signature);  // in bounds: checked just above
  if (signature != kPeSignature) {
    return "no PE signature at e_lfanew " + Hex(h.pe_offset);
  }
  (void)ReadAt(bytes, h.pe_offset + kFileHeaderOffset, h.file);  // in bounds: checked above
  if (h.file.Machine != kMachineX64) {
    return "machine " + Hex(h.file.Machine) + " is not x64 (0x8664)";
  }

  const uint64_t optional_offset = uint64_t{h.pe_offset} + kOptionalHeaderOffset;
  const uint16_t optional_size = h.file.SizeOfOptionalHeader;
  if (!RangeInside(optional_offset, optional_size, bytes.size())) {
    return "optional header (" + std::to_string(optional_size) + " bytes) runs past the end of the file";
  }
  uint16_t magic = 0;
  if (optional_size < sizeof(magic) || !ReadAt(bytes, optional_offset, magic)) {
    return "SizeOfOptionalHeader " + std::to_string(optional_size) + " too small for the optional header magic";
  }
  if (magic == kOptionalMagicPe32) {
    return "32-bit PE32 image (optional header magic 0x10B), need PE32+";
  }
  if (magic != kOptionalMagicPe32Plus) {
    return "optional header magic " + Hex(magic) + " is not PE32+ (0x20B)";
  }
  constexpr uint32_t kFixedPart = offsetof(OptionalHeader64, DataDirectory);
  if (optional_size < kFixedPart) {
    return "SizeOfOptionalHeader " + std::to_string(optional_size) + " smaller than the PE32+ fixed part";
  }
  std::memcpy(&h.optional, bytes.data() + optional_offset, std::min<size_t>(optional_size, sizeof(h.optional)));
  const uint32_t count = h.optional.NumberOfRvaAndSizes;
  if (count > kMaxDataDirectories || kFixedPart + uint64_t{count} * sizeof(DataDirectory) > optional_size) {
    return "SizeOfOptionalHeader " + std::to_string(optional_size) + " inconsistent with NumberOfRvaAndSizes " +
           std::to_string(count);
  }
  for (uint32_t i = count; i < kMaxDataDirectories; i++) {
    h.optional.DataDirectory[i] = {};  // bytes past the declared directories belong to something else
  }
  if (kind == PeImageKind::BootServiceDriver && h.optional.Subsystem != kSubsystemEfiBootServiceDriver) {
    return "subsystem " + std::to_string(h.optional.Subsystem) + " is not an EFI boot service driver (11)";
  }
  if (kind == PeImageKind::Application && h.optional.Subsystem != kSubsystemEfiApplication) {
    return "subsystem " + std::to_string(h.optional.Subsystem) + " is not an EFI application (10)";
  }

  const uint32_t image_size = h.optional.SizeOfImage;
  const uint32_t header_size = h.optional.SizeOfHeaders;
  if (image_size == 0 || image_size > kMaxPeImageSize) {
    return "SizeOfImage " + Hex(image_size) + " absurd (limit " + Hex(kMaxPeImageSize) + ")";
  }
  if (header_size == 0 || header_size > image_size || header_size > bytes.size()) {
    return "SizeOfHeaders " + Hex(header_size) + " absurd (image " + Hex(image_size) + ", file " + Hex(bytes.size()) +
           ")";
  }
  if ((h.file.Characteristics & kFileRelocsStripped) != 0) {
    return "relocations stripped: the image cannot be loaded away from its preferred base";
  }

  const uint64_t table_offset = optional_offset + optional_size;
  const uint64_t table_size = uint64_t{h.file.NumberOfSections} * sizeof(SectionHeader);
  if (!RangeInside(table_offset, table_size, bytes.size())) {
    return "section table (" + std::to_string(h.file.NumberOfSections) + " entries) runs past the end of the file";
  }
  // Only SizeOfHeaders bytes of the file are mapped: headers shorter than
  // that would leave the image without its own section table.
  if (header_size < table_offset + table_size) {
    return "SizeOfHeaders " + Hex(header_size) + " ends before the section table does (" +
           Hex(table_offset + table_size) + ")";
  }
  h.sections.resize(h.file.NumberOfSections);
  for (size_t i = 0; i < h.sections.size(); i++) {
    SectionHeader &s = h.sections[i];
    (void)ReadAt(bytes, table_offset + i * sizeof(SectionHeader), s);  // in bounds: table checked above
    const std::string name = PrintableSectionName(s);
    if (s.SizeOfRawData != 0 && !RangeInside(s.PointerToRawData, s.SizeOfRawData, bytes.size())) {
      return "section " + name + " raw data " + Hex(s.PointerToRawData) + "+" + Hex(s.SizeOfRawData) +
             " outside the file";
    }
    if (!RangeInside(s.VirtualAddress, SectionSpan(s), image_size)) {
      return "section " + name + " at RVA " + Hex(s.VirtualAddress) + "+" + Hex(SectionSpan(s)) +
             " outside SizeOfImage " + Hex(image_size);
    }
    // The headers are copied first and the sections over them: one that
    // reached into the headers would replace what the image reads there.
    if (SectionSpan(s) != 0 && s.VirtualAddress < header_size) {
      return "section " + name + " at RVA " + Hex(s.VirtualAddress) + " overlaps the headers (SizeOfHeaders " +
             Hex(header_size) + ")";
    }
  }
  const std::string overlap = FindOverlappingSections(h.sections);
  if (!overlap.empty()) {
    return overlap;
  }

  const uint32_t entry = h.optional.AddressOfEntryPoint;
  if (entry == 0 || entry >= image_size) {
    return "entry point RVA " + Hex(entry) + " outside the image";
  }
  const auto runs_entry = [entry](const SectionHeader &s) {
    return (s.Characteristics & kScnMemExecute) != 0 && entry >= s.VirtualAddress &&
           entry - s.VirtualAddress < SectionSpan(s);
  };
  if (std::none_of(h.sections.begin(), h.sections.end(), runs_entry)) {
    return "entry point RVA " + Hex(entry) + " not inside an executable section";
  }
  const DataDirectory reloc = h.Directory(kDirBaseReloc);
  if (reloc.Size == 0) {
    return "no base relocation directory: the image cannot be loaded away from its preferred base";
  }
  if (!RangeInside(reloc.VirtualAddress, reloc.Size, image_size)) {
    return "base relocation directory " + Hex(reloc.VirtualAddress) + "+" + Hex(reloc.Size) + " outside the image";
  }
  return CheckCertificateTable(bytes, h);
}

// Walks the base relocation blocks in the mapped image, checking each before
// applying it. Returns the refusal reason, empty on success.
std::string ApplyRelocations(uint8_t *image, const Headers &h, int64_t delta, size_t &applied) {
  const DataDirectory dir = h.Directory(kDirBaseReloc);
  const uint64_t image_size = h.optional.SizeOfImage;
  const std::span<const uint8_t> relocs(image + dir.VirtualAddress, dir.Size);
  uint64_t offset = 0;
  while (offset < dir.Size) {
    BaseRelocationBlock block{};
    if (!ReadAt(relocs, offset, block)) {
      return "relocation block header at " + Hex(dir.VirtualAddress + offset) + " truncated";
    }
    if (block.SizeOfBlock < kRelocBlockHeaderSize) {
      return "relocation block at " + Hex(dir.VirtualAddress + offset) + " has size " +
             std::to_string(block.SizeOfBlock) + ", smaller than 8";
    }
    if (block.SizeOfBlock > dir.Size - offset) {
      return "relocation block at " + Hex(dir.VirtualAddress + offset) + " (size " + Hex(block.SizeOfBlock) +
             ") does not fit in the relocation directory";
    }
    const uint32_t entries = (block.SizeOfBlock - kRelocBlockHeaderSize) / sizeof(uint16_t);
    for (uint32_t i = 0; i < entries; i++) {
      uint16_t entry = 0;
      (void)ReadAt(relocs, offset + kRelocBlockHeaderSize + i * sizeof(uint16_t), entry);  // inside the block
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{block.VirtualAddress} + (entry & 0xFFF);
      if (type == kRelBasedAbsolute) {
        continue;
      }
      if (type != kRelBasedDir64) {
        return "relocation type " + std::to_string(type) + " at RVA " + Hex(target) +
               " unsupported (only ABSOLUTE and DIR64)";
      }
      if (!RangeInside(target, sizeof(uint64_t), image_size)) {
        return "DIR64 relocation at RVA " + Hex(target) + " points outside the image";
      }
      uint64_t value = 0;
      std::memcpy(&value, image + target, sizeof(value));
      value += static_cast<uint64_t>(delta);
      std::memcpy(image + target, &value, sizeof(value));
      applied++;
    }
    offset += block.SizeOfBlock;
  }
  return {};
}

// The PDB path of the first CodeView entry; the debug information is only a
// convenience for reports, so anything malformed just yields no path.
std::string FindPdbPath(const uint8_t *image, std::span<const uint8_t> file, const Headers &h) {
  const DataDirectory dir = h.Directory(kDirDebug);
  const uint64_t image_size = h.optional.SizeOfImage;
  if (dir.Size == 0 || !RangeInside(dir.VirtualAddress, dir.Size, image_size)) {
    return {};
  }
  const std::span<const uint8_t> entries(image + dir.VirtualAddress, dir.Size);
  for (uint64_t offset = 0; offset + sizeof(DebugDirectoryEntry) <= dir.Size; offset += sizeof(DebugDirectoryEntry)) {
    DebugDirectoryEntry entry{};
    (void)ReadAt(entries, offset, entry);  // loop bound keeps it inside
    if (entry.Type != kDebugTypeCodeView) {
      continue;
    }
    std::span<const uint8_t> record;
    if (entry.AddressOfRawData != 0 && RangeInside(entry.AddressOfRawData, entry.SizeOfData, image_size)) {
      record = {image + entry.AddressOfRawData, entry.SizeOfData};
    } else if (RangeInside(entry.PointerToRawData, entry.SizeOfData, file.size())) {
      record = file.subspan(entry.PointerToRawData, entry.SizeOfData);
    }
    uint32_t signature = 0;
    if (!ReadAt(record, 0, signature) || signature != kCodeViewRsds || record.size() <= kRsdsPathOffset) {
      return {};
    }
    const char *path = reinterpret_cast<const char *>(record.data() + kRsdsPathOffset);
    return std::string(path, strnlen(path, record.size() - kRsdsPathOffset));
  }
  return {};
}

int SectionProtection(uint32_t characteristics) {
  int prot = PROT_READ;  // x86 cannot execute or write what it cannot read
  if ((characteristics & kScnMemWrite) != 0) {
    prot |= PROT_WRITE;
  }
  if ((characteristics & kScnMemExecute) != 0) {
    prot |= PROT_EXEC;
  }
  return prot;
}

}  // namespace

struct PeLoader {
  static PeLoadResult Load(std::span<const uint8_t> bytes, PeImageKind kind) {
    PeLoadResult result;
    Headers h;
    result.error = ParseHeaders(bytes, h, kind);
    if (!result.error.empty()) {
      return result;
    }

    LoadedPeImage image;
    image.size_ = h.optional.SizeOfImage;
    image.mapped_size_ = RoundUp(image.size_, PageSize());
    image.preferred_base_ = h.optional.ImageBase;
    if (!Map(image)) {
      result.error = std::string("cannot map ") + Hex(image.mapped_size_) + " bytes: " + std::strerror(errno);
      return result;
    }
    // The point of loading away from the preferred base is to run the fix-ups.
    assert(image.base_ != image.preferred_base_);

    // Anonymous memory is zero, which is what the parts of the image beyond
    // each section's raw data must be.
    uint8_t *base = reinterpret_cast<uint8_t *>(image.base_);
    std::memcpy(base, bytes.data(), h.optional.SizeOfHeaders);
    for (const SectionHeader &s : h.sections) {
      const uint32_t copy = std::min(s.SizeOfRawData, SectionSpan(s));
      if (copy != 0) {
        std::memcpy(base + s.VirtualAddress, bytes.data() + s.PointerToRawData, copy);
      }
      image.sections_.push_back(
          {std::string(s.Name, strnlen(s.Name, sizeof(s.Name))), s.VirtualAddress, SectionSpan(s), s.Characteristics});
    }

    const int64_t delta = static_cast<int64_t>(image.base_ - image.preferred_base_);
    result.error = ApplyRelocations(base, h, delta, image.relocations_applied_);
    if (!result.error.empty()) {
      return result;  // `image` unmaps itself
    }
    image.pdb_path_ = FindPdbPath(base, bytes, h);
    image.entry_rva_ = h.optional.AddressOfEntryPoint;
    image.subsystem_ = h.optional.Subsystem;
    image.machine_ = h.file.Machine;
    const DataDirectory certificates = h.Directory(kDirSecurity);
    image.certificate_table_ = {certificates.VirtualAddress, certificates.Size};
    Protect(image, h);
    result.image = std::move(image);
    return result;
  }

 private:
  // In the image arena (kImageArenaBase), at the first free place after
  // the last image mapped, with a free page between images; never at the
  // preferred base, so relocation is always exercised.
  static bool Map(LoadedPeImage &image) {
    static std::mutex lock;  // loads on several threads take places one at a time
    static uint64_t next = kImageArenaBase;
    std::lock_guard<std::mutex> held(lock);
    const uint64_t step = image.mapped_size_ + PageSize();
    for (uint64_t tries = 0; tries < 4096; tries++) {
      if (next < kImageArenaBase || next + step > kImageArenaBase + kImageArenaSize) {
        next = kImageArenaBase;  // wrapped: images unmapped since leave room at the start
      }
      const uint64_t at = next;
      next += step;
      if (at == image.preferred_base_) {
        continue;
      }
      void *where = mmap(reinterpret_cast<void *>(at), image.mapped_size_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (where == MAP_FAILED) {
        if (errno == EEXIST) {
          continue;  // an image still mapped there
        }
        return false;
      }
      if (reinterpret_cast<uint64_t>(where) != at) {
        (void)munmap(where, image.mapped_size_);  // a kernel that took the address as a hint: ours to undo
        return false;
      }
      image.base_ = at;
      return true;
    }
    return false;
  }

  // Per-section protection when every section starts on a page of its own;
  // otherwise one page could need two protections, so everything stays RWX.
  // What the image can write is kept as loaded, for Rewind.
  static void Protect(LoadedPeImage &image, const Headers &h) {
    uint8_t *base = reinterpret_cast<uint8_t *>(image.base_);
    const auto keep = [&](uint32_t rva, uint64_t size) {
      if (rva < image.mapped_size_) {  // the headers' checks place every section inside; kept in any case
        const uint64_t inside = std::min<uint64_t>(size, image.mapped_size_ - rva);
        image.as_loaded_.push_back({rva, std::vector<uint8_t>(base + rva, base + rva + inside)});
      }
    };
    bool page_aligned = h.optional.SectionAlignment >= PageSize();
    for (const SectionHeader &s : h.sections) {
      page_aligned = page_aligned && s.VirtualAddress % PageSize() == 0;
    }
    if (!page_aligned) {
      // Can only fail for a range we do not own; ours is ours.
      (void)mprotect(base, image.mapped_size_, PROT_READ | PROT_WRITE | PROT_EXEC);
      keep(0, image.mapped_size_);
      return;
    }
    (void)mprotect(base, image.mapped_size_, PROT_READ);  // headers and gaps; see above for the (void)
    for (const SectionHeader &s : h.sections) {
      const uint64_t span = RoundUp(SectionSpan(s), PageSize());
      if (span != 0) {
        (void)mprotect(base + s.VirtualAddress, span, SectionProtection(s.Characteristics));  // inside our mapping
        if ((s.Characteristics & kScnMemWrite) != 0) {
          keep(s.VirtualAddress, span);
        }
      }
    }
  }
};

LoadedPeImage::~LoadedPeImage() { Release(); }

LoadedPeImage::LoadedPeImage(LoadedPeImage &&other) noexcept { *this = std::move(other); }

LoadedPeImage &LoadedPeImage::operator=(LoadedPeImage &&other) noexcept {
  if (this != &other) {
    Release();
    base_ = std::exchange(other.base_, 0);
    size_ = std::exchange(other.size_, 0);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
    preferred_base_ = other.preferred_base_;
    entry_rva_ = other.entry_rva_;
    subsystem_ = other.subsystem_;
    machine_ = other.machine_;
    sections_ = std::move(other.sections_);
    pdb_path_ = std::move(other.pdb_path_);
    relocations_applied_ = other.relocations_applied_;
    certificate_table_ = other.certificate_table_;
    as_loaded_ = std::move(other.as_loaded_);
  }
  return *this;
}

void LoadedPeImage::Rewind() const {
  for (const KeptRange &range : as_loaded_) {
    std::memcpy(reinterpret_cast<void *>(base_ + range.rva), range.bytes.data(), range.bytes.size());
  }
}

void LoadedPeImage::Release() {
  if (base_ != 0) {
    (void)munmap(reinterpret_cast<void *>(base_), mapped_size_);  // our own mapping: cannot fail
    base_ = 0;
  }
}

const PeSection *LoadedPeImage::SectionAt(uint32_t rva) const {
  for (const PeSection &s : sections_) {
    if (rva >= s.rva && rva - s.rva < s.size) {
      return &s;
    }
  }
  return nullptr;
}

EFI_STATUS LoadedPeImage::CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) const {
  if (!Loaded()) {
    return EFI_NOT_STARTED;
  }
  const auto entry = reinterpret_cast<EntryPoint>(EntryAddress());
  return entry(image_handle, system_table);
}

PeLoadResult LoadPeImageFromBytes(std::span<const uint8_t> bytes, PeImageKind kind) {
  return PeLoader::Load(bytes, kind);
}

PeLoadResult LoadPeImageFromFile(const std::string &path, PeImageKind kind) {
  PeLoadResult result;
  const UntrustedFileRead file = ReadUntrustedFile(path, kMaxPeFileSize);
  if (!file) {
    result.error = file.error;
    return result;
  }
  result = PeLoader::Load(file.bytes, kind);
  if (!result.error.empty()) {
    result.error = path + ": " + result.error;
  }
  return result;
}

}  // namespace emu
