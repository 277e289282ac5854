// Builds the hand-made images of TestImages.h.
//
// PE image:  0x000 DOS header ("MZ", e_lfanew at 0x3C = 0x80) unless the PE
//                  header comes first
//            0x080 "PE\0\0", file header, optional header (16 data directories)
//            0x200 debug directory, 28 bytes an entry
//            0x400 CodeView records, one per entry, each on a 16-byte boundary
// TE image:  0x000 TE header (40 bytes)
//            0x040 debug directory
//            0x200 CodeView records
// A TE header replaces the first StrippedSize bytes of the original headers,
// so its RVAs are those of the original image: RVA = offset + StrippedSize - 40.
#include "Tests/Library/DebugSupportLib/TestImages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace test {
namespace {

constexpr size_t kDosLfanewOffset = 0x3C;
constexpr uint32_t kPeHeaderOffset = 0x80;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kFileMachine = 0;
constexpr size_t kFileSizeOfOptionalHeader = 16;
constexpr size_t kPeDirectoryOffset = 0x200;
constexpr size_t kPeRecordsOffset = 0x1000;  // room for 65 directory entries before the records
constexpr size_t kTeDirectoryOffset = 0x40;
constexpr size_t kTeRecordsOffset = 0xC00;
constexpr size_t kRecordAlignment = 16;
constexpr uint32_t kDebugDirectoryIndex = 6;
constexpr uint32_t kDataDirectoryCount = 16;

// Optional header fields, by layout.
constexpr size_t kPe32ImageBase = 28;
constexpr size_t kPe32RvaCount = 92;
constexpr size_t kPe32Directories = 96;
constexpr size_t kPe32PlusImageBase = 24;
constexpr size_t kPe32PlusRvaCount = 108;
constexpr size_t kPe32PlusDirectories = 112;

// TE header fields.
constexpr size_t kTeMachine = 2;
constexpr size_t kTeStrippedSize = 6;
constexpr size_t kTeImageBase = 16;
constexpr size_t kTeRelocDirectory = 24;
constexpr size_t kTeDebugDirectory = 32;
// A base relocation directory that must not be taken for the debug one.
constexpr uint32_t kTeRelocRva = 0x3000;
constexpr uint32_t kTeRelocSize = 0x0C;

// Debug directory entry fields.
constexpr size_t kEntryTimeDateStamp = 4;
constexpr size_t kEntryType = 12;
constexpr size_t kEntrySizeOfData = 16;
constexpr size_t kEntryAddressOfRawData = 20;
constexpr size_t kEntryPointerToRawData = 24;
constexpr uint32_t kEntryTimeStamp = 0x5F5E1000;  // any link time

// Header bytes between the signature and the path: not zero, not text, so a
// path taken at the wrong offset neither looks empty nor matches.
constexpr uint8_t kRecordFiller = 0xA5;

// Base addresses the linker would have chosen; the lookups must not use them.
constexpr uint32_t kPe32LinkedBase = 0x10000000;
constexpr uint64_t kPe32PlusLinkedBase = 0x180000000ULL;

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, sizeof(v)); }
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, sizeof(v)); }
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, sizeof(v)); }

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

size_t PathOffsetIn(CodeViewKind kind) {
  switch (kind) {
    case CodeViewKind::kNb10:
      return 16;
    case CodeViewKind::kRsds:
      return 24;
    case CodeViewKind::kMtoc:
      return 20;
  }
  return 0;
}

// Where the headers end and the directory / records start, and how an image
// offset turns into the RVA the headers record.
struct Placement {
  size_t directory_offset;
  size_t records_offset;
  int64_t rva_minus_offset;
};

Placement PlacementFor(const ImagePlan &plan) {
  if (plan.header == ImageHeader::kTe) {
    return {kTeDirectoryOffset, kTeRecordsOffset, int64_t{plan.te_stripped_size} - int64_t{kTeHeaderSize}};
  }
  return {kPeDirectoryOffset, kPeRecordsOffset, 0};
}

void WritePeHeaders(const ImagePlan &plan, std::vector<uint8_t> &b, uint32_t dir_rva, uint32_t dir_size) {
  size_t pe = 0;
  if (plan.header == ImageHeader::kDosAndPe) {
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, kDosLfanewOffset, kPeHeaderOffset | plan.e_lfanew_high_bits);
    pe = kPeHeaderOffset;
  }
  std::memcpy(&b[pe], "PE\0\0", 4);
  const size_t file_header = pe + 4;
  const size_t optional = file_header + kFileHeaderSize;
  const bool plus = plan.layout == OptionalLayout::kPe32Plus;
  const size_t directories = optional + (plus ? kPe32PlusDirectories : kPe32Directories);
  Put16(b, file_header + kFileMachine, plan.machine);
  Put16(b, file_header + kFileSizeOfOptionalHeader,
        static_cast<uint16_t>(directories + kDataDirectoryCount * 8 - optional));
  Put16(b, optional, plan.magic.value_or(plus ? kMagicPe32Plus : kMagicPe32));
  if (plus) {
    Put64(b, optional + kPe32PlusImageBase, kPe32PlusLinkedBase);
    Put32(b, optional + kPe32PlusRvaCount, plan.number_of_rva_and_sizes);
  } else {
    Put32(b, optional + kPe32ImageBase, kPe32LinkedBase);
    Put32(b, optional + kPe32RvaCount, plan.number_of_rva_and_sizes);
  }
  // The debug directory is written even when the count says it is absent.
  Put32(b, directories + kDebugDirectoryIndex * 8, dir_rva);
  Put32(b, directories + kDebugDirectoryIndex * 8 + 4, dir_size);
}

void WriteTeHeader(const ImagePlan &plan, std::vector<uint8_t> &b, uint32_t dir_rva, uint32_t dir_size) {
  b[0] = 'V';
  b[1] = 'Z';
  Put16(b, kTeMachine, plan.machine);
  Put16(b, kTeStrippedSize, plan.te_stripped_size);
  Put64(b, kTeImageBase, kPe32LinkedBase);
  Put32(b, kTeRelocDirectory, kTeRelocRva);
  Put32(b, kTeRelocDirectory + 4, kTeRelocSize);
  Put32(b, kTeDebugDirectory, dir_rva);
  Put32(b, kTeDebugDirectory + 4, dir_size);
}

}  // namespace

const char *SignatureOf(CodeViewKind kind) {
  switch (kind) {
    case CodeViewKind::kNb10:
      return "NB10";
    case CodeViewKind::kRsds:
      return "RSDS";
    case CodeViewKind::kMtoc:
      return "MTOC";
  }
  return "????";
}

TestImage BuildImage(const ImagePlan &plan) {
  const Placement place = PlacementFor(plan);
  if (place.directory_offset + plan.entries.size() * kDebugEntrySize > place.records_offset) {
    throw std::invalid_argument("too many debug entries for the test image layout");
  }
  TestImage image;
  std::vector<uint8_t> &b = image.bytes;

  // Records first, to know the image size.
  size_t end = place.records_offset;
  std::vector<size_t> record_offsets;
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const DebugEntryPlan &e = plan.entries[i];
    const size_t record = AlignUp(end, kRecordAlignment);
    const size_t path = record + PathOffsetIn(e.kind);
    const bool last = i + 1 == plan.entries.size();
    end = path + e.path.size() + (last && !plan.terminate_last_path ? 0 : 1);
    b.resize(end, 0);
    std::memset(&b[record], kRecordFiller, path - record);
    std::memcpy(&b[record], e.signature ? e.signature : SignatureOf(e.kind), 4);
    std::memcpy(&b[path], e.path.data(), e.path.size());
    record_offsets.push_back(record);
    image.path_offsets.push_back(path);
  }
  b.resize(std::max(end, place.records_offset), 0);

  auto rva = [&](size_t offset) {
    return static_cast<uint32_t>(static_cast<int64_t>(offset) + place.rva_minus_offset);
  };
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const DebugEntryPlan &e = plan.entries[i];
    const size_t at = place.directory_offset + i * kDebugEntrySize;
    const size_t record_size = PathOffsetIn(e.kind) + e.path.size() + 1;
    Put32(b, at + kEntryTimeDateStamp, kEntryTimeStamp);
    Put32(b, at + kEntryType, e.type);
    Put32(b, at + kEntrySizeOfData, e.zero_size ? 0 : static_cast<uint32_t>(record_size));
    Put32(b, at + kEntryAddressOfRawData, rva(record_offsets[i]));
    Put32(b, at + kEntryPointerToRawData, 0);  // a file offset: meaningless once loaded
  }

  const uint32_t dir_size =
      plan.debug_directory ? plan.directory_size.value_or(static_cast<uint32_t>(plan.entries.size() * kDebugEntrySize))
                           : 0;
  const uint32_t dir_rva = plan.debug_directory ? rva(place.directory_offset) : 0;
  if (plan.header == ImageHeader::kTe) {
    WriteTeHeader(plan, b, dir_rva, dir_size);
  } else {
    WritePeHeaders(plan, b, dir_rva, dir_size);
  }
  return image;
}

HostArena::HostArena(size_t size) : storage_(size + kRecordAlignment, 0) {
  const uintptr_t raw = reinterpret_cast<uintptr_t>(storage_.data());
  base_ = storage_.data() + (AlignUp(raw, kRecordAlignment) - raw);
}

void HostArena::Put(size_t offset, const TestImage &image) {
  std::memcpy(At(offset), image.bytes.data(), image.bytes.size());
}

}  // namespace test
