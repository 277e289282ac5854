// Firmware volume and file reader; see FirmwareVolume.h.
#include "Emulator/Volume/FirmwareVolume.h"

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/Text.h"
#include "Emulator/Common/UntrustedBytes.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

namespace emu {

namespace {

// Firmware files start on 8-byte boundaries counted from the start of the volume. ParseFfsFile
// also takes this as its limit for the padding after a lone file.
constexpr uint64_t kFileAlignment = 8;
// Sections start on 4-byte boundaries counted from the start of the file, not of its data. The
// 24-byte file header is itself a multiple of 4, so the writer, which counts from the data, lands
// on the same boundaries.
constexpr uint64_t kSectionAlignment = 4;

// Rounds up by integer division, so an aligned value stays as it is: 72 to 8 gives 79 / 8 * 8 =
// 72, while 73 gives 80. The alignment must not be zero.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Little-endian, lowest byte first: {0x34, 0x12, 0x01} gives 0x011234.
uint32_t Size24(const UINT8 (&size)[3]) { return size[0] | (size[1] << 8) | (uint32_t{size[2]} << 16); }

// True for an empty span too, which lets ParseFfsFile accept a lone file with no padding behind
// it.
bool AllErased(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (b != 0xFF) {
      return false;
    }
  }
  return true;
}

// These types wrap further sections or a whole volume. WalkSections refuses them, so a parsed
// file's section list is flat and Find and Count need no recursion.
bool IsEncapsulation(uint8_t type) {
  return type == EFI_SECTION_COMPRESSION || type == EFI_SECTION_GUID_DEFINED || type == EFI_SECTION_DISPOSABLE ||
         type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE;
}

// Files whose data is a run of sections.
bool HasSections(uint8_t type) { return type != EFI_FV_FILETYPE_RAW && type != EFI_FV_FILETYPE_FFS_PAD; }

// The sections of a file's data, which starts at `data_offset` of `file`.
std::string WalkSections(std::span<const uint8_t> file, uint64_t data_offset, FfsFile &out) {
  // Each step rounds up from the end of one section to the next header. A last section that ends
  // off a boundary can push `at` past the end, which simply ends the loop; the gap bytes
  // themselves are not examined.
  for (uint64_t at = data_offset; at < file.size(); at = AlignUp(at, kSectionAlignment)) {
    EFI_COMMON_SECTION_HEADER header{};
    if (!ReadAt(file, at, header)) {
      return "section at file offset " + Hex(at) + ": header runs past the end of the file (" +
             std::to_string(file.size() - at) + " bytes left)";
    }
    const uint32_t size = Size24(header.Size);
    const std::string where = "section at file offset " + Hex(at) + " (type " + Hex(header.Type) + ")";
    // The marker value means the 24-bit field is not the size at all, so it is sorted out before
    // the field is compared with anything.
    if (size == FFS_SIZE_IN_EXTENDED_FIELD) {
      return where + ": extended section size not supported";
    }
    // Needed before the body is cut out: size - sizeof(header) would wrap below 4, and a size of 0
    // would leave `at` where it is and loop forever.
    if (size < sizeof(header)) {
      return where + ": size " + Hex(size) + " smaller than its header";
    }
    // The loop condition keeps `at` below file.size(), so the subtraction cannot wrap. With 0x20
    // bytes left, a size of 0x20 passes and 0x21 is refused.
    if (size > file.size() - at) {
      return where + ": size " + Hex(size) + " runs past the end of the file (" + std::to_string(file.size() - at) +
             " bytes left)";
    }
    if (IsEncapsulation(header.Type)) {
      return where + ": encapsulation sections are not supported";
    }
    // The body is a view into the caller's bytes, not a copy, and excludes the 4-byte header; `at`
    // is still the offset of that header.
    out.sections.push_back(FfsSection{header.Type, at, file.subspan(at + sizeof(header), size - sizeof(header))});
    at += size;
  }
  return {};
}

// One file at the start of `bytes` (which reaches to the end of the volume
// or of the lone file). `base` places it for messages. Fills `out` as far
// as it got; out.size once the size fits.
std::string ParseFile(std::span<const uint8_t> bytes, uint64_t base, FfsFile &out) {
  EFI_FFS_FILE_HEADER header{};
  const std::string where = "file at offset " + Hex(base);
  if (!ReadAt(bytes, 0, header)) {
    return where + ": header runs past the end (" + std::to_string(bytes.size()) + " bytes left)";
  }
  // Identity fields are filled before the checks that can fail, so from here on messages can give
  // the file's GUID as well as its offset.
  out.name = header.Name;
  out.type = header.Type;
  out.attributes = header.Attributes;
  out.offset = base;
  const std::string named = where + " (" + FormatGuid(header.Name) + ")";
  // Tested before the size is read, since a large file does not keep its real length in the 24-bit
  // field.
  if (header.Attributes & FFS_ATTRIB_LARGE_FILE) {
    return named + ": large files are not supported";
  }
  const uint32_t size = Size24(header.Size);
  // Both size checks must pass before the data is cut out below: a size under the header's would
  // wrap the subtraction, and one over the bytes left would reach past the span.
  if (size < sizeof(header)) {
    return named + ": size " + Hex(size) + " smaller than its header";
  }
  if (size > bytes.size()) {
    return named + ": size " + Hex(size) + " runs past the end (" + std::to_string(bytes.size()) + " bytes left)";
  }
  out.size = size;
  // The header sums to zero with the state and the data checksum counted as 0.
  EFI_FFS_FILE_HEADER summed = header;
  // The state changes during a file's life and the data checksum is set apart from the header's,
  // so both are cleared in a copy; the original is kept for the checks that follow.
  summed.State = 0;
  summed.IntegrityCheck.Checksum.File = 0;
  if (Sum8({reinterpret_cast<const uint8_t *>(&summed), sizeof(summed)}) != 0) {
    return named + ": header checksum " + Hex(header.IntegrityCheck.Checksum.Header) + " does not sum to zero";
  }
  const uint8_t state = static_cast<uint8_t>(~header.State);  // erase polarity 1: stored inverted
  // All bits of the completed mask must be set and neither the deleted nor the invalid-header bit
  // may be. A deleted file therefore fails here at the latest, and ParseFirmwareVolume decides
  // whether to step over it.
  if ((state & EFI_FILE_COMPLETED) != EFI_FILE_COMPLETED || (state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID))) {
    return named + ": state " + Hex(header.State) + " is not a completed file";
  }
  const std::span<const uint8_t> data = bytes.subspan(sizeof(header), size - sizeof(header));
  // With the attribute, the stored byte is the negated sum of the data alone: data summing to 0x3C
  // needs 0xC4, as 0x3C + 0xC4 = 0x100 and the cast keeps 0. Without it, the field must hold the
  // fixed value.
  if (header.Attributes & FFS_ATTRIB_CHECKSUM) {
    if (static_cast<uint8_t>(Sum8(data) + header.IntegrityCheck.Checksum.File) != 0) {
      return named + ": data checksum " + Hex(header.IntegrityCheck.Checksum.File) + " does not sum to zero";
    }
  } else if (header.IntegrityCheck.Checksum.File != FFS_FIXED_CHECKSUM) {
    return named + ": data checksum " + Hex(header.IntegrityCheck.Checksum.File) +
           " without the checksum attribute, not 0xaa";
  }
  if (!HasSections(header.Type)) {
    return {};
  }
  // The walk gets exactly this file, header included, so that section offsets count from the
  // file's start and no section can reach into the next file.
  if (std::string reason = WalkSections(bytes.first(size), sizeof(header), out); !reason.empty()) {
    return named + ": " + reason;
  }
  return {};
}

// The block map from offset 56: runs of blocks, then a zero entry inside
// the header. Returns the refusal, or empty with the bytes the map covers.
std::string CheckBlockMap(std::span<const uint8_t> header_bytes, uint64_t fv_length) {
  uint64_t covered = 0;
  for (uint64_t at = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY entry{};
    // Reading from the header's bytes alone keeps a map without a terminator from running on into
    // the first file.
    if (!ReadAt(header_bytes, at, entry)) {
      return "block map has no zero entry within the header";
    }
    if (entry.NumBlocks == 0 && entry.Length == 0) {
      break;
    }
    // Only a pair of zeros ends the map; an entry with a single zero describes no bytes and is
    // refused.
    if (entry.NumBlocks == 0 || entry.Length == 0) {
      return "block map entry at " + Hex(at) + " has " + std::to_string(entry.NumBlocks) + " blocks of " +
             Hex(entry.Length) + " bytes";
    }
    covered += uint64_t{entry.NumBlocks} * entry.Length;  // at most 2^64 / 8 entries: no wrap before the check
    // Leaves early once the map is too long; the comparison after the loop then turns that into
    // the refusal.
    if (covered > fv_length) {
      break;
    }
  }
  if (covered != fv_length) {
    return "block map covers " + Hex(covered) + " bytes, the volume is " + Hex(fv_length);
  }
  return {};
}

}  // namespace

// The pointer is into this file's own `sections` and lasts only as long as that vector is left
// unchanged.
const FfsSection *FfsFile::Find(uint8_t section_type) const {
  for (const FfsSection &section : sections) {
    if (section.type == section_type) {
      return &section;
    }
  }
  return nullptr;
}

// Lets a caller insist on a number of sections, where Find would quietly take the first of
// several.
size_t FfsFile::Count(uint8_t section_type) const {
  size_t count = 0;
  for (const FfsSection &section : sections) {
    count += section.type == section_type ? 1 : 0;
  }
  return count;
}

std::string FfsFile::UiName() const {
  const FfsSection *ui = Find(EFI_SECTION_USER_INTERFACE);
  std::string name;
  if (ui == nullptr) {
    return name;
  }
  // The body is UTF-16, low byte first: 41 00 becomes 'A'. The bound i + 1 leaves out an odd last
  // byte, and a name without a terminator ends with the body.
  for (size_t i = 0; i + 1 < ui->body.size(); i += 2) {
    const uint16_t c = static_cast<uint16_t>(ui->body[i] | (ui->body[i + 1] << 8));
    if (c == 0) {
      break;
    }
    name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return name;
}

// Checks nothing but the signature, and gives false when the bytes are too short to hold it. Bytes
// that pass can still be refused by ParseFirmwareVolume.
bool LooksLikeFirmwareVolume(std::span<const uint8_t> bytes) {
  uint32_t signature = 0;
  return ReadAt(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), signature) && signature == EFI_FVH_SIGNATURE;
}

uint16_t VolumeHeaderSum(std::span<const uint8_t> header) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) {
    // The sum wraps at 16 bits by intent: the writer stores the negated sum, so words adding up to
    // 0x1234 get the checksum 0xEDCC, and together they make 0x10000, kept as 0.
    sum = static_cast<uint16_t>(sum + (header[i] | (header[i + 1] << 8)));
  }
  return sum;
}

// Checks go from the fixed header outwards, each relying on those before it: lengths before the
// checksum that uses them, the checksum before the block map. The files are then walked in order,
// and the first one that cannot be read or stepped over refuses the whole volume.
VolumeParse ParseFirmwareVolume(std::span<const uint8_t> bytes) {
  auto refuse = [](std::string reason) { return VolumeParse{std::nullopt, "firmware volume: " + reason}; };
  EFI_FIRMWARE_VOLUME_HEADER header{};
  if (!ReadAt(bytes, 0, header)) {
    return refuse("file too small for a volume header (" + std::to_string(bytes.size()) + " bytes)");
  }
  if (header.Signature != EFI_FVH_SIGNATURE) {
    return refuse("no _FVH signature at offset 0x28");
  }
  if (header.Revision != EFI_FVH_REVISION) {
    return refuse("revision " + Hex(header.Revision) + ", not 0x2");
  }
  if (!CompareGuid(header.FileSystemGuid, gEfiFirmwareFileSystem2Guid)) {
    return refuse("file system " + FormatGuid(header.FileSystemGuid) + " is not the FFS2 file system " +
                  FormatGuid(gEfiFirmwareFileSystem2Guid));
  }
  if (header.FvLength > bytes.size()) {
    return refuse("FvLength " + Hex(header.FvLength) + " runs past the end of the file (" +
                  std::to_string(bytes.size()) + " bytes)");
  }
  // The least is 72 bytes: the 64-byte header, which includes one block map entry, and an 8-byte
  // terminator. An odd length is refused because VolumeHeaderSum would leave its last byte out.
  if (header.HeaderLength < sizeof(header) + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || header.HeaderLength % 2 != 0 ||
      header.HeaderLength > header.FvLength) {
    return refuse("HeaderLength " + Hex(header.HeaderLength) + " does not hold a header with its block map within " +
                  Hex(header.FvLength) + " bytes");
  }
  // From here on everything is bounded by FvLength, so bytes after the volume are ignored.
  const std::span<const uint8_t> volume = bytes.first(header.FvLength);
  const std::span<const uint8_t> header_bytes = volume.first(header.HeaderLength);
  if (VolumeHeaderSum(header_bytes) != 0) {
    return refuse("header checksum " + Hex(header.Checksum) + " does not sum to zero");
  }
  if (std::string reason = CheckBlockMap(header_bytes, header.FvLength); !reason.empty()) {
    return refuse(reason);
  }
  if (!(header.Attributes & EFI_FVB2_ERASE_POLARITY)) {
    return refuse("erase polarity 0 (attributes " + Hex(header.Attributes) + ") is not supported");
  }

  FirmwareVolume parsed;
  parsed.length = header.FvLength;
  parsed.attributes = header.Attributes;
  parsed.header_length = header.HeaderLength;
  uint64_t at = header.HeaderLength;
  if (header.ExtHeaderOffset != 0) {
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext{};
    // ReadAt must succeed before the last comparison, as it proves that the offset lies inside the
    // volume and so that the subtraction cannot wrap.
    if (header.ExtHeaderOffset < header.HeaderLength || !ReadAt(volume, header.ExtHeaderOffset, ext) ||
        ext.ExtHeaderSize < sizeof(ext) || ext.ExtHeaderSize > volume.size() - header.ExtHeaderOffset) {
      return refuse("extended header at " + Hex(header.ExtHeaderOffset) + " does not fit in the volume");
    }
    // Files begin after the extended header when there is one. Widening first keeps a 32-bit
    // addition from wrapping.
    at = uint64_t{header.ExtHeaderOffset} + ext.ExtHeaderSize;
  }
  for (at = AlignUp(at, kFileAlignment); at < volume.size(); at = AlignUp(at, kFileAlignment)) {
    const std::span<const uint8_t> rest = volume.subspan(at);
    // An erased header's worth of bytes marks the start of free space. Near the end fewer than 24
    // bytes may be left, hence the minimum.
    if (AllErased(rest.first(std::min<size_t>(rest.size(), sizeof(EFI_FFS_FILE_HEADER))))) {
      // Free space: erased to the end.
      if (!AllErased(rest)) {
        return refuse("free space from offset " + Hex(at) + " is not erased");
      }
      break;
    }
    FfsFile file;
    if (std::string reason = ParseFile(rest, at, file); !reason.empty()) {
      // A deleted file still has a size to step over; anything else stops here.
      EFI_FFS_FILE_HEADER h{};
      (void)ReadAt(rest, 0, h);  // read above, or the reason says it ran past the end
      const uint8_t state = static_cast<uint8_t>(~h.State);
      const uint32_t size = Size24(h.Size);
      if ((state & EFI_FILE_DELETED) && size >= sizeof(h) && size <= rest.size()) {
        at += size;
        continue;
      }
      return refuse(reason);
    }
    // ParseFile has made sure that the size is at least the header's, so the walk always moves
    // forward.
    at += file.size;
    // Pad files are dropped before the name comparison, so several of them may share a name.
    if (file.type == EFI_FV_FILETYPE_FFS_PAD) {
      continue;
    }
    for (const FfsFile &earlier : parsed.files) {
      if (CompareGuid(earlier.name, file.name)) {
        return refuse("file at offset " + Hex(file.offset) + ": name " + FormatGuid(file.name) +
                      " already used by the file at offset " + Hex(earlier.offset));
      }
    }
    parsed.files.push_back(std::move(file));
  }
  return VolumeParse{std::move(parsed), {}};
}

FfsParse ParseFfsFile(std::span<const uint8_t> bytes) {
  FfsFile file;
  if (std::string reason = ParseFile(bytes, 0, file); !reason.empty()) {
    return FfsParse{std::nullopt, "firmware file: " + reason};
  }
  // ParseFile has checked that the size fits, so the difference cannot wrap. A 101-byte file may
  // be followed by up to 7 bytes of 0xFF; 8 bytes or more are refused even when erased.
  if (bytes.size() - file.size >= kFileAlignment || !AllErased(bytes.subspan(file.size))) {
    return FfsParse{std::nullopt, "firmware file: " + std::to_string(bytes.size() - file.size) +
                                      " bytes after the file's " + std::to_string(file.size) +
                                      " bytes are not its erased padding"};
  }
  return FfsParse{std::move(file), {}};
}

}  // namespace emu
