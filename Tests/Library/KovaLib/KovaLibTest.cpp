// The KOVA access table: resolution of each register kind, the single,
// block and modify handlers as sequences of bus accesses, the block-access
// checks, and the boot-script entries of S3-flagged writes.
#include <cstring>
#include <string>
#include <vector>

#include "Tests/Library/KovaLib/KovaFixture.h"
#include "Tests/Support/SegmentMap.h"

namespace {

using emu::Access;

using test::kHeaderEntryLength;
using test::kLpc;
using test::kLpcWord;
using test::Pcie;

// Builds a kind 2 record, a processor unit register. As in Pcie(), the kind sits in the low bits
// of Attribute, the width code starts at bit 8 and 0x2000 is the S3 flag, so Csr(2, true) carries
// 0x2202. The tests expect such a record to resolve to 0 and the handlers to refuse it with
// EFI_UNSUPPORTED.
KOVA_ADDRESS Csr(uint32_t width, bool s3 = false) {
  KOVA_ADDRESS a{};
  a.Csr.Offset = 0x210;
  a.Csr.FuncBlk = 2;
  a.Csr.BoxType = 19;
  a.Csr.Socket = 1;
  a.Attribute = 2 | (width << 8) | (s3 ? 0x2000u : 0u);
  return a;
}

// Returns the first n bytes of v as they lie in memory, low byte first on a little-endian host:
// Bytes(0x1234, 2) is 34 12. n must not exceed 8, since the copy reads from a single uint64_t.
std::vector<uint8_t> Bytes(uint64_t v, size_t n) {
  std::vector<uint8_t> b(n);
  std::memcpy(b.data(), &v, n);
  return b;
}

// A memory-write entry as the resume path reads it: opcode 2, length,
// width, count 1, address, value.
std::vector<uint8_t> MemWriteEntry(uint32_t width, uint64_t address, uint64_t value) {
  // The value takes 1 << width bytes. The length byte counts the whole entry: 3 bytes for opcode
  // and length, then 4 + 4 + 8 for width, count and address make 19, plus the value. A 32-bit
  // write (width 2) therefore gives 23.
  size_t size = size_t{1} << width;
  std::vector<uint8_t> e = {0x02, 0x00, static_cast<uint8_t>(19 + size)};
  // Parts are appended in stored order with no padding. Bytes() cuts the value to the element
  // size, so a wider value loses its high bytes.
  for (auto part : {Bytes(width, 4), Bytes(1, 4), Bytes(address, 8), Bytes(value, size)}) {
    e.insert(e.end(), part.begin(), part.end());
  }
  return e;
}

class KovaLibTest : public test::KovaTest {
 protected:
  // Tests compare this sequence as a whole, so an extra, missing or reordered access fails them.
  // The log accumulates, which is why tests clear it before the accesses they want to check.
  std::vector<Access> Log() { return emu::WithoutSites(Device().Log()); }
};

// ---- Resolution ------------------------------------------------------------

struct ResolveCase {
  const char *name;
  KOVA_ADDRESS record;
  uint64_t want;
};

TEST_F(KovaLibTest, EachKindResolvesAndTouchesNoRegister) {
  // Both records keep a valid PCI Express word and width code 2, so a result of 0 can only come
  // from the kind: 3 is the first value past the known kinds 0 to 2, and 0xFF fills the low byte.
  KOVA_ADDRESS wild_kind = Pcie(0, 2, kLpcWord);
  wild_kind.Attribute = 0x203;
  KOVA_ADDRESS top_kind = Pcie(0, 2, kLpcWord);
  top_kind.Attribute = 0x2FF;
  // A PCI Express word resolves to 0x80000000 plus its low 28 bits. Bus 2, device 3, function 4,
  // offset 0x10 adds 0x200000 + 0x18000 + 0x4000 + 0x10 = 0x21C010, which gives 0x8021C010.
  const ResolveCase cases[] = {
      {"the LPC bridge's record", Pcie(0, 2, kLpcWord), 0x800F8000},
      {"bits 28-31 of the word dropped", Pcie(0, 2, 0xF0000000u | kLpcWord), 0x800F8000},
      {"bus 2 device 3 function 4 offset 0x10, block kind", Pcie(1, 5, (2u << 20) | (3u << 15) | (4u << 12) | 0x10),
       0x8021C010},
      {"the last byte of the window", Pcie(0, 0, 0x0FFFFFFF), 0x8FFFFFFF},
      {"a processor unit register: no resolution", Csr(2), 0},
      {"kind 3, past the table", wild_kind, 0},
      {"kind 0xFF", top_kind, 0},
  };
  for (const ResolveCase &c : cases) {
    EXPECT_EQ(GetRegisterAddress(&c.record), c.want) << c.name;
  }
  // SetUp() cleared the log, so this covers the whole table: working out an address makes no bus
  // access, and an out-of-range kind gives 0 without raising an assertion.
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(KovaLibTest, ACallersMapIsUsedAndTheSharedOneIsLeftEmpty) {
  // A one-segment map: "MCFG", Length 32, SegMax 1, segment 0 valid, base 0xE0000000.
  EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
  // `at` is the highest acceptable address going in and the allocated one coming out. The map has
  // to lie below 4 GB because its address is narrowed to 32 bits for MmcfgTableAddr.
  ASSERT_EQ(Dxe().Mem().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  const std::vector<uint8_t> map = test::SegmentMapBytes(32, 1, 0x0001, {0xE0000000}, 32);
  std::memcpy(reinterpret_cast<void *>(at), map.data(), map.size());

  KOVA_ADDRESS a = Pcie(0, 2, kLpcWord);
  a.MmcfgTableAddr = static_cast<uint32_t>(at);
  // 0xE0000000 from the caller's map plus 0xF8000 for device 31; the platform's own window would
  // have given 0x800F8000.
  EXPECT_EQ(GetRegisterAddress(&a), 0xE00F8000u);
  // The platform's own map is still unfilled.
  auto shared = P().Pcd().Bytes(test::kSegmentMapTokenSpace, test::kSegmentMapToken);
  ASSERT_TRUE(shared.has_value());
  // A filled map would start with its signature and length, so eight zero bytes show that this
  // lookup did not fill the shared one.
  EXPECT_EQ(std::vector<uint8_t>(shared->begin(), shared->begin() + 8), std::vector<uint8_t>(8, 0));
}

// ---- Single registers ----------------------------------------------------------

struct SingleCase {
  const char *name;
  uint32_t width;
  uint32_t bytes;  // what the bus sees
};

// Codes 0-3 are 8 to 64 bits; a larger code on a single register is 64-bit.
TEST_F(KovaLibTest, SingleRegisterWidthsAndCodesAboveThree) {
  const SingleCase cases[] = {
      {"8-bit", 0, 1}, {"16-bit", 1, 2}, {"32-bit", 2, 4}, {"64-bit", 3, 8}, {"FIFO code 5", 5, 8}, {"code 15", 15, 8},
  };
  for (const SingleCase &c : cases) {
    // Set again for each case, because the write in the previous round changed the register.
    Device().SetQword(kLpc, 0x1122334455667788);
    Device().ClearLog();
    KOVA_ADDRESS a = Pcie(0, c.width, kLpcWord);
    // One byte longer than the widest element, so that even a 64-bit read has a guard byte behind
    // it.
    uint8_t buffer[9];
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(KovaRegisterRead(&a, buffer), EFI_SUCCESS) << c.name;
    std::vector<uint8_t> want = Bytes(0x1122334455667788, c.bytes);
    want.resize(9, 0xEE);  // the bytes past the element stay
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 9), want) << c.name;

    const uint64_t value = 0xA1B2C3D4E5F60718;
    EXPECT_EQ(KovaRegisterWrite(&a, &value), EFI_SUCCESS) << c.name;
    // The 8-byte case is separate because shifting a 64-bit value by 64 is undefined. For 2 bytes
    // the mask is 0xFFFF, so the bus should see 0x7788 read and 0x0718 written.
    const uint64_t element = c.bytes == 8 ? ~0ull : (1ull << (8 * c.bytes)) - 1;
    EXPECT_EQ(Log(), (std::vector<Access>{Access::Read(kLpc, c.bytes, 0x1122334455667788 & element),
                                          Access::Write(kLpc, c.bytes, value & element)}))
        << c.name;
  }
}

TEST_F(KovaLibTest, KindsOutsideTheTableAndProcessorUnitsReachNothing) {
  KOVA_ADDRESS wild = Pcie(0, 2, kLpcWord, 0, true);
  // Pcie() left the kind at 0, so the OR makes it exactly 7. The S3 flag is set so that a write
  // recorded despite the refusal would show up in Entries().
  wild.Attribute |= 0x07;  // kind 7
  uint32_t buffer = 0xCAFEF00D;
  const uint32_t mask = 0xFF;
  EXPECT_EQ(KovaRegisterRead(&wild, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(KovaRegisterWrite(&wild, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(KovaRegisterModify(&wild, &mask, &mask), EFI_INVALID_PARAMETER);

  // Kind 2 is a known kind without access, so its status differs from that of an unknown kind:
  // EFI_UNSUPPORTED rather than EFI_INVALID_PARAMETER.
  KOVA_ADDRESS csr = Csr(2, true);
  EXPECT_EQ(KovaRegisterRead(&csr, &buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(KovaRegisterWrite(&csr, &buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(KovaRegisterModify(&csr, &mask, &mask), EFI_UNSUPPORTED);

  EXPECT_EQ(buffer, 0xCAFEF00Du);
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(Entries().empty());
}

// ---- Modify ----------------------------------------------------------------------

struct ModifyCase {
  const char *name;
  uint32_t kind;
  uint32_t width;
  uint32_t bytes;
  // Must fit in `bytes`, as the expected read compares it unmasked; the same goes for `want`.
  uint64_t held;
  // A null mask skips its step; with both null the value read is written back unchanged.
  const uint64_t *and_mask;
  const uint64_t *or_mask;
  uint64_t want;
};

TEST_F(KovaLibTest, ModifyReadsAppliesTheMasksAndWritesBack) {
  static const uint64_t kOne = 0x01, kLowWordAnd = 0x00FFFFFF, kOr5A = 0x5A, kHighAnd = 0xFFFFFFFF00000000;
  // The masks are 64-bit constants of which only the element's low bytes count. In the 16-bit case
  // 0x1234 & 0xFFFF stays 0x1234, and OR 0x5A makes it 0x127E. That record is of block kind with
  // Count 0, yet one element is still modified.
  const ModifyCase cases[] = {
      {"8-bit, OR only", 0, 0, 1, 0x80, nullptr, &kOne, 0x81},
      {"8-bit, no masks: the value read", 0, 0, 1, 0x80, nullptr, nullptr, 0x80},
      {"32-bit, both masks", 0, 2, 4, 0xFFFF0000, &kLowWordAnd, &kOr5A, 0x00FF005A},
      {"32-bit, AND only", 0, 2, 4, 0xFFFF00FF, &kLowWordAnd, nullptr, 0x00FF00FF},
      {"block kind, 16-bit", 1, 1, 2, 0x1234, &kLowWordAnd, &kOr5A, 0x127E},
      {"code 9 taken as 64-bit", 0, 9, 8, 0x1122334455667788, &kHighAnd, &kOne, 0x1122334400000001},
  };
  for (const ModifyCase &c : cases) {
    Device().SetQword(kLpc, c.held);
    Device().ClearLog();
    KOVA_ADDRESS a = Pcie(c.kind, c.width, kLpcWord);
    EXPECT_EQ(KovaRegisterModify(&a, c.and_mask, c.or_mask), EFI_SUCCESS) << c.name;
    // Exactly one read and one write, even when the masks change nothing.
    EXPECT_EQ(Log(), (std::vector<Access>{Access::Read(kLpc, c.bytes, c.held), Access::Write(kLpc, c.bytes, c.want)}))
        << c.name;
  }
}

TEST_F(KovaLibTest, ApplyMasksLeavesTheBytesPastTheElement) {
  // The first byte goes 0xF0 & 0x3C = 0x30, then | 0x01 = 0x31. Bytes 4 to 7 have AND 0 and OR
  // 0xFF, so a step past the length of 4 would turn them into 0xFF.
  uint8_t value[8] = {0xF0, 0x0F, 0xAA, 0x55, 1, 2, 3, 4};
  const uint8_t and_mask[8] = {0x3C, 0xFF, 0x00, 0xFF, 0, 0, 0, 0};
  const uint8_t or_mask[8] = {0x01, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  KovaApplyMasks(value, and_mask, or_mask, 4);
  EXPECT_EQ(std::vector<uint8_t>(value, value + 8), (std::vector<uint8_t>{0x31, 0x8F, 0x00, 0x55, 1, 2, 3, 4}));
}

// ---- Block checks --------------------------------------------------------------------

struct CheckCase {
  const char *name;
  uint32_t width;
  uint64_t address;
  uint64_t count;
  int buffer;  // 0 none, 1 aligned, 2 one byte past aligned
  EFI_STATUS want;
};

TEST_F(KovaLibTest, BlockAccessChecks) {
  constexpr uint64_t kTop8 = 0xFFFFFFFFFFFFFFF8;
  // A missing buffer or a code of 12 and above gives EFI_INVALID_PARAMETER even where the address
  // is also misaligned, so those checks win. A range may end exactly at 2^64 but not beyond. For
  // 32-bit elements a count of 2^62 spans 2^64 bytes, a product that wraps to 0 in 64 bits, so a
  // plain multiplication cannot tell it from an empty range.
  const CheckCase cases[] = {
      {"no buffer, no elements", 0, 0x1000, 0, 0, EFI_INVALID_PARAMETER},
      {"no buffer, odd address too", 1, 0x1001, 5, 0, EFI_INVALID_PARAMETER},
      {"code 12", 12, 0x1000, 1, 1, EFI_INVALID_PARAMETER},
      {"code 15, odd address too", 15, 0x1001, 1, 1, EFI_INVALID_PARAMETER},
      {"16-bit at an odd address", 1, 0x1001, 1, 1, EFI_UNSUPPORTED},
      {"16-bit FIFO at an odd address", 5, 0x1001, 1, 1, EFI_UNSUPPORTED},
      {"32-bit fill at 2 mod 4", 10, 0x1002, 1, 1, EFI_UNSUPPORTED},
      {"16-bit into an odd buffer", 1, 0x1000, 1, 2, EFI_UNSUPPORTED},
      {"8-bit into an odd buffer", 0, 0x1001, 1, 2, EFI_SUCCESS},
      {"no elements", 3, 0x1000, 0, 1, EFI_SUCCESS},
      {"64-bit, last 8 bytes below 2^64, one element", 3, kTop8, 1, 1, EFI_SUCCESS},
      {"64-bit, last 8 bytes below 2^64, two elements", 3, kTop8, 2, 1, EFI_UNSUPPORTED},
      {"64-bit, two elements ending at 2^64", 3, kTop8 - 8, 2, 1, EFI_SUCCESS},
      {"8-bit, the top byte", 0, 0xFFFFFFFFFFFFFFFF, 1, 1, EFI_SUCCESS},
      {"8-bit, past the top byte", 0, 0xFFFFFFFFFFFFFFFF, 2, 1, EFI_UNSUPPORTED},
      {"64-bit fill past the top", 11, kTop8, 2, 1, EFI_UNSUPPORTED},
      {"64-bit FIFO: one register whatever the count", 7, kTop8, 65535, 1, EFI_SUCCESS},
      {"32-bit, all of the address space", 2, 0, 1ull << 62, 1, EFI_SUCCESS},
      {"32-bit, one element more than the address space", 2, 0, (1ull << 62) + 1, 1, EFI_UNSUPPORTED},
      {"8-bit, 2^64 - 1 elements from 1", 0, 1, ~0ull, 1, EFI_SUCCESS},
      {"8-bit, 2^64 - 1 elements from 2", 0, 2, ~0ull, 1, EFI_UNSUPPORTED},
  };
  // Aligned to 8, so storage + 1 is odd for certain. It holds just 16 bytes while counts reach
  // 2^64 - 1, so the check can go by the pointer's value but must not touch the data.
  alignas(8) uint8_t storage[16] = {};
  for (const CheckCase &c : cases) {
    const void *buffer = c.buffer == 0 ? nullptr : c.buffer == 1 ? storage : storage + 1;
    EXPECT_EQ(KovaCheckBlockAccess(c.width, c.address, c.count, buffer), c.want) << c.name;
  }
}

// ---- Blocks through the handlers -------------------------------------------------------

TEST_F(KovaLibTest, BlockReadsFifoPlainAndEmpty) {
  Device().SetQword(kLpc, 0x8877665544332211);
  Device().SetQword(kLpc + 8, 0xFFEEDDCCBBAA9988);
  Device().ClearLog();
  alignas(8) uint8_t buffer[16];

  std::memset(buffer, 0xEE, sizeof(buffer));
  // Code 4 is an 8-bit FIFO: the register address stays put while the buffer advances, so the low
  // byte 0x11 arrives three times and the fourth buffer byte keeps 0xEE.
  KOVA_ADDRESS fifo8 = Pcie(1, 4, kLpcWord, 3);
  EXPECT_EQ(KovaRegisterRead(&fifo8, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0x11, 0x11, 0x11, 0xEE}));
  EXPECT_EQ(Log(), (std::vector<Access>{Access::Read(kLpc, 1, 0x11), Access::Read(kLpc, 1, 0x11),
                                        Access::Read(kLpc, 1, 0x11)}));

  Device().ClearLog();
  // Code 3 steps both register and buffer by 8; two elements fill the 16-byte buffer exactly.
  KOVA_ADDRESS plain64 = Pcie(1, 3, kLpcWord, 2);
  EXPECT_EQ(KovaRegisterRead(&plain64, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                  0xEE, 0xFF}));
  EXPECT_EQ(Log(), (std::vector<Access>{Access::Read(kLpc, 8, 0x8877665544332211),
                                        Access::Read(kLpc + 8, 8, 0xFFEEDDCCBBAA9988)}));

  Device().ClearLog();
  std::memset(buffer, 0xEE, sizeof(buffer));
  // A count of 0 succeeds without an access, but a null buffer is refused whatever the count.
  KOVA_ADDRESS empty = Pcie(1, 2, kLpcWord, 0);
  EXPECT_EQ(KovaRegisterRead(&empty, buffer), EFI_SUCCESS);
  EXPECT_EQ(KovaRegisterRead(&empty, nullptr), EFI_INVALID_PARAMETER);
  KOVA_ADDRESS many_no_buffer = Pcie(1, 2, kLpcWord, 100);
  EXPECT_EQ(KovaRegisterRead(&many_no_buffer, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_TRUE(Log().empty());
}

TEST_F(KovaLibTest, BlockWritesFillFifoAndPlain) {
  const uint16_t fill = 0xBEEF;
  // Code 9 is a 16-bit fill: the address advances by 2 while the source stays on one value. `fill`
  // is a single uint16_t, so a handler that advanced the source would read past it.
  KOVA_ADDRESS fill16 = Pcie(1, 9, kLpcWord, 4);
  EXPECT_EQ(KovaRegisterWrite(&fill16, &fill), EFI_SUCCESS);
  EXPECT_EQ(Log(), (std::vector<Access>{Access::Write(kLpc, 2, 0xBEEF), Access::Write(kLpc + 2, 2, 0xBEEF),
                                        Access::Write(kLpc + 4, 2, 0xBEEF), Access::Write(kLpc + 6, 2, 0xBEEF)}));

  Device().ClearLog();
  const uint32_t values[3] = {0x11111111, 0x22222222, 0x33333333};
  // The same three values go through both modes, at offsets 0x40 and 0x80, to set them apart: the
  // FIFO repeats one address, the plain block steps by 4.
  KOVA_ADDRESS fifo32 = Pcie(1, 6, kLpcWord + 0x40, 3);
  EXPECT_EQ(KovaRegisterWrite(&fifo32, values), EFI_SUCCESS);
  KOVA_ADDRESS plain32 = Pcie(1, 2, kLpcWord + 0x80, 3);
  EXPECT_EQ(KovaRegisterWrite(&plain32, values), EFI_SUCCESS);
  EXPECT_EQ(Log(), (std::vector<Access>{
                       Access::Write(kLpc + 0x40, 4, 0x11111111), Access::Write(kLpc + 0x40, 4, 0x22222222),
                       Access::Write(kLpc + 0x40, 4, 0x33333333), Access::Write(kLpc + 0x80, 4, 0x11111111),
                       Access::Write(kLpc + 0x84, 4, 0x22222222), Access::Write(kLpc + 0x88, 4, 0x33333333)}));
}

TEST_F(KovaLibTest, RefusedBlocksTouchNothing) {
  alignas(8) uint8_t buffer[16] = {};
  // One cause of refusal per record: an unknown width code, an odd register address for 16-bit
  // elements and, through buffer + 1 below, an odd buffer.
  KOVA_ADDRESS code13 = Pcie(1, 13, kLpcWord, 1);
  KOVA_ADDRESS odd16 = Pcie(1, 1, kLpcWord + 1, 2);
  KOVA_ADDRESS odd_buffer = Pcie(1, 1, kLpcWord, 2);
  EXPECT_EQ(KovaRegisterWrite(&code13, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(KovaRegisterRead(&odd16, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(KovaRegisterWrite(&odd_buffer, buffer + 1), EFI_UNSUPPORTED);

  // A caller's map whose segment 0 window ends at 2^64: two 64-bit elements
  // from its last 8 bytes would wrap round to address 0.
  EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
  ASSERT_EQ(Dxe().Mem().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  uint8_t map[32] = {'M', 'C', 'F', 'G', 32, 0, 0, 0, 1, 1, 0x01, 0x00};
  uint64_t base = 0xFFFFFFFFF0000000;
  // Segment 0's base address lies at offset 16 of the map.
  std::memcpy(map + 16, &base, 8);
  std::memcpy(reinterpret_cast<void *>(at), map, sizeof(map));
  KOVA_ADDRESS wrap = Pcie(1, 3, 0x0FFFFFF8, 2, true);
  wrap.MmcfgTableAddr = static_cast<uint32_t>(at);
  // The address itself resolves, 0xFFFFFFFFF0000000 + 0x0FFFFFF8, so the refusal that follows
  // comes from the block check: 16 bytes from there would end 8 past 2^64.
  EXPECT_EQ(GetRegisterAddress(&wrap), 0xFFFFFFFFFFFFFFF8u);
  EXPECT_EQ(KovaRegisterWrite(&wrap, buffer), EFI_UNSUPPORTED);

  EXPECT_TRUE(Log().empty());
  // The last record carries the S3 flag, so a refused block must not leave entries for a resume to
  // replay.
  EXPECT_TRUE(Entries().empty());
}

// ---- S3 recording ---------------------------------------------------------------------

TEST_F(KovaLibTest, S3FlaggedWritesRecordOneEntryPerElement) {
  const uint32_t dword = 0x12345678;
  KOVA_ADDRESS plain = Pcie(0, 2, kLpcWord + 0x10);
  EXPECT_EQ(KovaRegisterWrite(&plain, &dword), EFI_SUCCESS);
  EXPECT_TRUE(Entries().empty()) << "no S3 bit, no entry";

  std::vector<uint8_t> want;
  // Appends to `want` in the order of the writes, since the entries are compared as one byte
  // string at the end; each expect() has to follow its own write.
  auto expect = [&](uint32_t width, uint64_t address, uint64_t value) {
    auto e = MemWriteEntry(width, address, value);
    want.insert(want.end(), e.begin(), e.end());
  };

  KOVA_ADDRESS s3 = Pcie(0, 2, kLpcWord + 0x10, 0, true);
  EXPECT_EQ(KovaRegisterWrite(&s3, &dword), EFI_SUCCESS);
  expect(2, kLpc + 0x10, 0x12345678);

  // Code 7 on a single register: written and recorded as 64-bit.
  const uint64_t qword = 0x0102030405060708;
  KOVA_ADDRESS wide = Pcie(0, 7, kLpcWord + 0x18, 0, true);
  EXPECT_EQ(KovaRegisterWrite(&wide, &qword), EFI_SUCCESS);
  expect(3, kLpc + 0x18, 0x0102030405060708);

  // A 16-bit fill of three: three entries, one per address.
  const uint16_t fill = 0xBEEF;
  KOVA_ADDRESS fill16 = Pcie(1, 9, kLpcWord + 0x20, 3, true);
  EXPECT_EQ(KovaRegisterWrite(&fill16, &fill), EFI_SUCCESS);
  expect(1, kLpc + 0x20, 0xBEEF);
  expect(1, kLpc + 0x22, 0xBEEF);
  expect(1, kLpc + 0x24, 0xBEEF);

  // An 8-bit FIFO of two: two entries at the one register.
  const uint8_t bytes[2] = {0xA5, 0x5A};
  KOVA_ADDRESS fifo8 = Pcie(1, 4, kLpcWord + 0x30, 2, true);
  EXPECT_EQ(KovaRegisterWrite(&fifo8, bytes), EFI_SUCCESS);
  expect(0, kLpc + 0x30, 0xA5);
  expect(0, kLpc + 0x30, 0x5A);

  // A modify records the value it wrote back.
  Device().SetByte(kLpc + 0x3C, 0x80);
  const uint8_t bit0 = 0x01;
  KOVA_ADDRESS modify = Pcie(0, 0, kLpcWord + 0x3C, 0, true);
  EXPECT_EQ(KovaRegisterModify(&modify, nullptr, &bit0), EFI_SUCCESS);
  expect(0, kLpc + 0x3C, 0x81);

  // A processor unit write reaches nothing and records nothing.
  KOVA_ADDRESS csr = Csr(2, true);
  EXPECT_EQ(KovaRegisterWrite(&csr, &dword), EFI_UNSUPPORTED);

  EXPECT_EQ(Entries(), want);
  // UsedLength includes the 13-byte header. Entry sizes are 19 plus the element: 23 for 32-bit, 27
  // for 64-bit, three of 21 for the fill, two of 20 for the FIFO and 20 for the modify, 186 in
  // total. A new write above needs its size added here.
  EXPECT_EQ(Control().UsedLength, kHeaderEntryLength + 23 + 27 + 3 * 21 + 2 * 20 + 20);
}

// The boot script cannot take the entry (the pages for its table are
// refused, once): the write is still made and answered EFI_SUCCESS, and the
// script lacks that entry. A block goes on with its next element, whose
// recording gets the pages.
TEST_F(KovaLibTest, AFailedRecordingLeavesTheRegisterWrittenAndTheEntryOut) {
  const uint32_t dword = 0x12345678;
  const uint16_t words[2] = {0x1111, 0x2222};
  const uint8_t bit0 = 0x01;
  enum Op { kWriteOp, kModifyOp };
  struct Case {
    const char *name;
    Op op;
    KOVA_ADDRESS record;
    const void *data;
    std::vector<Access> accesses;
    std::vector<uint8_t> entries;
  } cases[] = {
      {"32-bit write",
       kWriteOp,
       Pcie(0, 2, kLpcWord + 0x10, 0, true),
       &dword,
       {Access::Write(kLpc + 0x10, 4, 0x12345678)},
       {}},
      {"8-bit modify",
       kModifyOp,
       Pcie(0, 0, kLpcWord + 0x3C, 0, true),
       &bit0,
       {Access::Read(kLpc + 0x3C, 1, 0x80), Access::Write(kLpc + 0x3C, 1, 0x81)},
       {}},
      {"16-bit block of two",
       kWriteOp,
       Pcie(1, 1, kLpcWord + 0x20, 2, true),
       words,
       {Access::Write(kLpc + 0x20, 2, 0x1111), Access::Write(kLpc + 0x22, 2, 0x2222)},
       MemWriteEntry(1, kLpc + 0x22, 0x2222)},
  };
  for (const Case &c : cases) {
    StartPlatform({});
    RunConstructors();
    Device().SetByte(kLpc + 0x3C, 0x80);
    Device().ClearLog();
    Dxe().Faults().FailNthCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    const EFI_STATUS status =
        c.op == kWriteOp ? KovaRegisterWrite(&c.record, c.data) : KovaRegisterModify(&c.record, nullptr, c.data);
    EXPECT_EQ(status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(Log(), c.accesses) << c.name;
    EXPECT_EQ(Entries(), c.entries) << c.name;
  }
}

}  // namespace
