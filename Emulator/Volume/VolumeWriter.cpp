// Firmware file and volume writer; see VolumeWriter.h.
#include "Emulator/Volume/VolumeWriter.h"

#include <cstring>

#include "Emulator/Common/UntrustedBytes.h"
#include "Emulator/Volume/FirmwareVolume.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

namespace emu {

namespace {

// Everything a DXE volume of this platform's reads and writes is readable
// and writable, lockable, memory-mapped, erased to 1 and 16-byte aligned.
constexpr uint32_t kVolumeAttributes =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_DISABLED_CAP |
    EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS | EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS |
    EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_READ_LOCK_CAP |
    EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS | EFI_FVB2_ALIGNMENT_16;

// Stores the low byte first: 0x012345 becomes 45 23 01. Bits above the 24th are lost, so callers
// compare the size with FFS_SIZE_IN_EXTENDED_FIELD beforehand.
void PutSize24(UINT8 (&field)[3], uint32_t size) {
  field[0] = static_cast<UINT8>(size);
  field[1] = static_cast<UINT8>(size >> 8);
  field[2] = static_cast<UINT8>(size >> 16);
}

// Each char becomes one 16-bit unit with a zero high byte, which is right for ASCII only; UTF-8
// sequences are not decoded. Empty text still gives the two terminator bytes.
std::vector<uint8_t> Utf16z(const std::string &text) {
  std::vector<uint8_t> bytes;
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Appends one section on the next 4-byte boundary; the gap is zero.
bool AppendSection(std::vector<uint8_t> &data, uint8_t type, std::span<const uint8_t> body) {
  // The gap comes before a section, not after it, so the last one ends unpadded and no section's
  // Size counts the padding.
  while (data.size() % 4 != 0) {
    data.push_back(0);
  }
  // The Size field covers the section's header as well as its body.
  const uint64_t size = sizeof(EFI_COMMON_SECTION_HEADER) + body.size();
  if (size >= FFS_SIZE_IN_EXTENDED_FIELD) {
    return false;
  }
  EFI_COMMON_SECTION_HEADER header{};
  PutSize24(header.Size, static_cast<uint32_t>(size));
  header.Type = type;
  const auto *raw = reinterpret_cast<const uint8_t *>(&header);
  data.insert(data.end(), raw, raw + sizeof(header));
  data.insert(data.end(), body.begin(), body.end());
  return true;
}

}  // namespace

Refusable<std::vector<uint8_t>> BuildDriverFile(const DriverFileContents &contents) {
  std::vector<uint8_t> data;
  std::vector<uint8_t> version;
  // The version section's body starts with the build number, low byte first, followed by the text.
  version.push_back(static_cast<uint8_t>(contents.build_number));
  version.push_back(static_cast<uint8_t>(contents.build_number >> 8));
  const std::vector<uint8_t> version_text = Utf16z(contents.version);
  version.insert(version.end(), version_text.begin(), version_text.end());
  const bool fits = (!contents.depex || AppendSection(data, EFI_SECTION_DXE_DEPEX, *contents.depex)) &&
                    AppendSection(data, EFI_SECTION_PE32, contents.pe32) &&
                    AppendSection(data, EFI_SECTION_USER_INTERFACE, Utf16z(contents.ui_name)) &&
                    AppendSection(data, EFI_SECTION_VERSION, version);
  const uint64_t size = sizeof(EFI_FFS_FILE_HEADER) + data.size();
  // Sections that each fit can still add up to too much, so the whole file is held to the same
  // limit.
  if (!fits || size >= FFS_SIZE_IN_EXTENDED_FIELD) {
    return Refusal{"file " + contents.ui_name + " would be " + std::to_string(size) +
                   " bytes, past the 16 MiB a file may hold"};
  }
  EFI_FFS_FILE_HEADER header{};
  header.Name = contents.name;
  header.Type = EFI_FV_FILETYPE_DRIVER;
  header.Attributes = FFS_ATTRIB_CHECKSUM;
  PutSize24(header.Size, static_cast<uint32_t>(size));
  // Summed with State and the data checksum at 0, then those set.
  header.IntegrityCheck.Checksum.Header =
      static_cast<uint8_t>(-Sum8({reinterpret_cast<const uint8_t *>(&header), sizeof(header)}));
  // The negated sum makes the data and this byte add up to 0 modulo 256: data summing to 0x30 gets
  // 0xD0. It is stored after the header's checksum was taken, which counted this field as 0.
  header.IntegrityCheck.Checksum.File = static_cast<uint8_t>(-Sum8(data));
  // Inverted because the volume is erased to ones, so a state bit is set by clearing it.
  header.State = static_cast<uint8_t>(~EFI_FILE_COMPLETED);
  std::vector<uint8_t> file(reinterpret_cast<const uint8_t *>(&header),
                            reinterpret_cast<const uint8_t *>(&header) + sizeof(header));
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

Refusable<std::vector<uint8_t>> BuildFirmwareVolume(const std::vector<std::vector<uint8_t>> &files,
                                                    uint32_t block_size) {
  // The header structure already holds one block map entry; the second is the zero one that ends
  // the map.
  constexpr uint32_t kHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  // Keeps the header's place with zeros, as its length and block count are known only once the
  // files are in.
  std::vector<uint8_t> volume(kHeaderLength, 0);
  for (size_t i = 0; i < files.size(); i++) {
    if (FfsParse parsed = ParseFfsFile(files[i]); !parsed) {
      return Refusal{"volume file " + std::to_string(i + 1) + ": " + parsed.error};
    }
    // Aligns each file from the start of the volume, filling with the erased value rather than
    // zero.
    while (volume.size() % 8 != 0) {
      volume.push_back(0xFF);
    }
    volume.insert(volume.end(), files[i].begin(), files[i].end());
  }
  // Rounds up to whole blocks: 5000 bytes in blocks of 4096 make 2, so 8192 bytes. With no files
  // the header alone still takes a block. `block_size` must not be 0.
  const uint64_t blocks = (volume.size() + block_size - 1) / block_size;
  volume.resize(blocks * block_size, 0xFF);

  EFI_FIRMWARE_VOLUME_HEADER header{};
  header.FileSystemGuid = gEfiFirmwareFileSystem2Guid;
  // Read after the resize, so the length includes the fill and equals blocks times `block_size`.
  header.FvLength = volume.size();
  header.Signature = EFI_FVH_SIGNATURE;
  header.Attributes = kVolumeAttributes;
  header.HeaderLength = kHeaderLength;
  header.Revision = EFI_FVH_REVISION;
  header.BlockMap[0] = {static_cast<uint32_t>(blocks), block_size};
  std::memcpy(volume.data(), &header, sizeof(header));  // the zero terminator entry follows, already 0
  // The sum runs over the copy in the volume, where Checksum is still 0 and the terminator entry
  // is included. The negated value brings the 16-bit sum to zero, and the second copy puts it in
  // place.
  header.Checksum = static_cast<uint16_t>(-VolumeHeaderSum({volume.data(), kHeaderLength}));
  std::memcpy(volume.data(), &header, sizeof(header));
  return volume;
}

}  // namespace emu
