// Small hand-made images in host memory, laid out as a loader leaves them
// (every RVA is an offset from the first byte of the image), for the tests of
// the debug database lookup (GetImagePdbPath) and of the dead-loop module
// locator (GetModuleName, ReportCallerModule).
//
// An image carries only what those lookups read: a DOS header and/or the PE
// signature, file header and PE32 or PE32+ optional header, or a TE header;
// one debug directory; and a CodeView record per debug entry. The options
// break one thing at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test {

// Machine types of the file header.
inline constexpr uint16_t kMachineIa32 = 0x014C;
inline constexpr uint16_t kMachineIa64 = 0x0200;  // Itanium
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint16_t kMachineArm = 0x01C2;
inline constexpr uint16_t kMachineArm64 = 0xAA64;

// Optional header magics.
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;

// Debug directory entry types.
inline constexpr uint32_t kDebugTypeCoff = 1;
inline constexpr uint32_t kDebugTypeCodeView = 2;
inline constexpr uint32_t kDebugTypeMisc = 4;

inline constexpr size_t kDebugEntrySize = 28;
inline constexpr size_t kTeHeaderSize = 40;

enum class ImageHeader { kDosAndPe, kPeOnly, kTe };
enum class OptionalLayout { kPe32, kPe32Plus };

// CodeView record formats; the path follows a header of 16 (NB10), 24 (RSDS)
// or 20 (MTOC) bytes.
enum class CodeViewKind { kNb10, kRsds, kMtoc };

struct DebugEntryPlan {
  uint32_t type = kDebugTypeCodeView;
  CodeViewKind kind = CodeViewKind::kRsds;
  std::string path = "Default.pdb";
  bool zero_size = false;           // SizeOfData 0; the record is still written
  const char *signature = nullptr;  // 4 characters replacing the kind's own
};

struct ImagePlan {
  ImageHeader header = ImageHeader::kDosAndPe;
  OptionalLayout layout = OptionalLayout::kPe32Plus;
  uint16_t machine = kMachineX64;
  std::optional<uint16_t> magic;  // default: the layout's own magic
  uint32_t number_of_rva_and_sizes = 16;
  uint32_t e_lfanew_high_bits = 0;  // ORed into e_lfanew (bits 16..31)
  uint16_t te_stripped_size = 0x1E0;
  std::vector<DebugEntryPlan> entries = {DebugEntryPlan{}};
  bool debug_directory = true;             // false: the debug data directory is {0, 0}
  std::optional<uint32_t> directory_size;  // default: entries * 28
  bool terminate_last_path = true;         // false: the image ends on the last path's final character
};

struct TestImage {
  std::vector<uint8_t> bytes;
  std::vector<size_t> path_offsets;  // where each entry's path starts, from the image start
};

TestImage BuildImage(const ImagePlan &plan);

// The four signature letters of a CodeView record kind ("RSDS", ...).
const char *SignatureOf(CodeViewKind kind);

// A zeroed block of host memory whose first byte lies on a 16-byte boundary,
// to place images in and walk down from a caller address.
class HostArena {
 public:
  explicit HostArena(size_t size);
  uint8_t *At(size_t offset) { return base_ + offset; }
  uintptr_t Address(size_t offset) const { return reinterpret_cast<uintptr_t>(base_) + offset; }
  void Put(size_t offset, const TestImage &image);

 private:
  std::vector<uint8_t> storage_;
  uint8_t *base_;
};

}  // namespace test
