// The register access trace, built in: the line of each record kind and
// operation under each control byte, the lines the table's handlers print
// for their accesses, the calls that print nothing, the cut of a long piece,
// and the serial port's handshake, also with a transmitter that never
// empties.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Emulator/Device/Uart16550.h"
#include "Library/KovaLib.h"
#include "Library/KovaTraceLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

// 0: one PCI Express register, 1: a block of them, 2: a processor unit register.
KOVA_ADDRESS Pcie(uint8_t bus, uint8_t dev, uint8_t func, uint16_t offset, uint16_t seg, uint32_t width) {
  // Zeroing the whole record first leaves the fields not set here, such as the count, at 0.
  KOVA_ADDRESS a{};
  // Bus starts at bit 20, device at bit 15 and function at bit 12. The offset is ORed in unmasked,
  // so it must stay below 0x1000 or it would change the function bits. Device 31 alone gives
  // 0xF8000.
  a.Pcie.Address = (uint32_t{bus} << 20) | (uint32_t{dev} << 15) | (uint32_t{func} << 12) | offset;
  a.Pcie.Seg = seg;
  // The kind sits in the low byte and the width code from bit 8 up, so a single 32-bit register
  // (kind 0, code 2) gives 0x200.
  a.Attribute = 0 | (width << 8);
  return a;
}
// The register is fixed at device 31, offset 0x60, which the tests expect at 0x800F8060. The width
// code also picks the block mode: the cases below use 5 for a 16-bit FIFO and 10 for a 32-bit
// fill.
KOVA_ADDRESS Block(uint32_t width, uint16_t count) {
  KOVA_ADDRESS a = Pcie(0, 31, 0, 0x60, 0, width);
  a.Pcie.Count = count;
  // Replaces the attribute that Pcie() set, because that one carries kind 0.
  a.Attribute = 1 | (width << 8);
  return a;
}
// The offset is stored as given, including bits above the low 12. The tests pass 0xF123 and expect
// the trace to show 123.
KOVA_ADDRESS Csr(uint8_t socket, uint8_t box_type, uint8_t box_inst, uint8_t func_blk, uint16_t offset,
                 uint32_t width) {
  KOVA_ADDRESS a{};
  a.Csr.Socket = socket;
  a.Csr.BoxType = box_type;
  a.Csr.BoxInst = box_inst;
  a.Csr.FuncBlk = func_blk;
  a.Csr.Offset = offset;
  a.Attribute = 2 | (width << 8);
  return a;
}

// Operation codes as KovaTrace takes them. The first free value, 4, serves below as the unknown
// operation.
constexpr uint8_t kRead = 0, kWrite = 1, kModify = 2, kGetAddr = 3;

// Little-endian bytes of `values`, `width` bytes each.
std::vector<uint8_t> Le(std::initializer_list<uint64_t> values, size_t width) {
  // Width must not exceed 8, since a shift by 64 bits is undefined. Le({0x5A00}, 4) gives the
  // bytes 00 5A 00 00, and higher bytes of a value that do not fit the width are dropped.
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    for (size_t i = 0; i < width; i++) {
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  return out;
}

// Both helpers look at the emulated device only. Trace() returns the text of a single call, while
// PortLog() returns all port accesses since the log was last cleared, so a test clears the log
// itself before the part it measures.
class KovaTraceTest : public test::FirmwareTest {
 protected:
  // One trace call under `control`; what reached the serial port.
  std::string Trace(uint8_t control, const KOVA_ADDRESS &address, uint64_t reg, uint8_t op, const void *data,
                    const void *or_mask = nullptr) {
    // The control byte has to be in place before the call that reads it, and the output is cleared
    // so that text from an earlier case cannot leak into this result.
    Device().SetTraceControl(control);
    Device().Uart().ClearOutput();
    KovaTrace(&address, reg, op, data, or_mask);
    return Device().Uart().Output();
  }
  std::vector<emu::Access> PortLog() {
    std::vector<emu::Access> out;
    for (const emu::Access &a : Device().Log()) {
      if (a.space == emu::AccessSpace::Port) {
        out.push_back(a);
      }
    }
    return out;
  }
};

// In the cases that print, the low three bits of the control byte are 5. Bit 7 lets reads through,
// bit 6 writes, bit 5 modifies and bit 4 address lookups, while bit 3 adds the location. So 0x85
// is reads without location, 0x1D is address lookups with location, and 0xFD is everything.
TEST_F(KovaTraceTest, LinesByControlByteAndRecordKind) {
  const KOVA_ADDRESS lpc = Pcie(0, 31, 0, 0, 0, 2);
  const uint64_t lpc_at = 0x800F8000;
  const uint32_t id = 0x9D438086;
  const uint64_t byte_value = 0xAAAAAAAAAAAAAA7Full;  // only the low byte is the register's
  const uint64_t qword = 0x123456789ABCDEF0ull;
  const uint16_t and16 = 0xFF00, or16 = 0x0012;
  // The upper halves are nonzero on purpose: only the low 32 bits are printed, so the line must
  // show 0 and 5 although both masks are larger.
  const uint64_t and64 = 0xFFFFFFFF00000000ull, or64 = 0x0000000100000005ull;
  struct Case {
    const char *name;
    uint8_t control;
    KOVA_ADDRESS address;
    // Passed on separately from the record and printed as given, cut to its low 32 bits:
    // 0x123456010 appears as 0x23456010. It need not agree with the record's own bus, device and
    // function.
    uint64_t reg;
    uint8_t op;
    // The value for a read or write, the AND mask for a modify. Null suppresses a read's line, but
    // in a modify it shows as all ones of the register's width, ff for a byte and ffffffff for 32
    // bits.
    const void *data;
    // Null shows as 0, the OR mask that changes nothing.
    const void *or_mask;
    // Compared exactly, so the blanks between fields and the one before the newline count. Empty
    // means that the call must print nothing.
    std::string expected;
  };
  // Besides the control byte, the record decides what is shown. A block element has no location
  // even under 0xFD, and unit type 25 has no name, so its field is left out. The register that
  // stays silent is matched on socket 0, unit type 19, function block 2 and the low 12 offset bits
  // 0x210, whatever the instance: changing the socket to 1 or the offset to 0x214 brings the line
  // back.
  const Case cases[] = {
      {"ReadWithLocation", 0xFD, lpc, lpc_at, kRead, &id, nullptr,
       "[KOVA TRACE] Read DWord Seg:0  Bus:0  Dev:1f  Func:0  Offset:0  (0x800f8000)  Value: 9d438086 \n"},
      {"ReadWithoutLocation", 0x85, lpc, lpc_at, kRead, &id, nullptr,
       "[KOVA TRACE] Read DWord  (0x800f8000)  Value: 9d438086 \n"},
      {"WriteNotEnabledBy0x85", 0x85, lpc, lpc_at, kWrite, &id, nullptr, ""},
      {"NoOperationBit", 0x05, lpc, lpc_at, kRead, &id, nullptr, ""},
      {"AllOnesIsOff", 0xFF, lpc, lpc_at, kRead, &id, nullptr, ""},
      {"ZeroIsOff", 0x00, lpc, lpc_at, kRead, &id, nullptr, ""},
      {"LowBitsNot5", 0xF4, lpc, lpc_at, kGetAddr, nullptr, nullptr, ""},
      {"ByteWriteZeroExtended", 0xFD, Pcie(0x12, 3, 5, 0x4C, 2, 0), 0x9123504C, kWrite, &byte_value, nullptr,
       "[KOVA TRACE] Write Byte  Seg:2  Bus:12  Dev:3  Func:5  Offset:4c  (0x9123504c)  Value: 7f \n"},
      {"QwordReadLow32BitsOfAddress", 0xC5, Pcie(0, 0, 0, 0x10, 0, 3), 0x123456010ull, kRead, &qword, nullptr,
       "[KOVA TRACE] Read QWord  (0x23456010)  Value: 123456789abcdef0 \n"},
      {"SingleRegisterCodeAbove3IsQword", 0x85, Pcie(0, 0, 0, 0x10, 0, 6), 0x80000010, kRead, &qword, nullptr,
       "[KOVA TRACE] Read QWord  (0x80000010)  Value: 123456789abcdef0 \n"},
      {"CsrModifyWithLocation", 0xFD, Csr(1, 4, 2, 3, 0xF123, 1), 0xC0003123, kModify, &and16, &or16,
       "[KOVA TRACE] Modify Word   Socket:1  BoxInst:2  Mc  FuncBlk:3  offset:123 AndMask: ff00  OrMask: 12 \n"},
      {"ModifyAbsentMasks", 0x25, Csr(1, 4, 2, 3, 0x40, 0), 0, kModify, nullptr, nullptr,
       "[KOVA TRACE] Modify Byte  AndMask: ff  OrMask: 0 \n"},
      {"ModifyAbsentMasks32", 0x25, lpc, lpc_at, kModify, nullptr, nullptr,
       "[KOVA TRACE] Modify DWord AndMask: ffffffff  OrMask: 0 \n"},
      {"Modify64BitMasksShowLow32", 0x25, Pcie(0, 0, 0, 0x10, 0, 3), 0x80000010, kModify, &and64, &or64,
       "[KOVA TRACE] Modify QWord AndMask: 0  OrMask: 5 \n"},
      {"GetAddrWithLocation", 0xFD, lpc, lpc_at, kGetAddr, nullptr, nullptr,
       "[KOVA TRACE] GetAddr DWord Seg:0  Bus:0  Dev:1f  Func:0  Offset:0 Physical Address: 0x800f8000 \n"},
      {"GetAddrWithoutLocation", 0x15, lpc, 0x1800F8000ull, kGetAddr, nullptr, nullptr,
       "[KOVA TRACE] GetAddr DWord Physical Address: 0x800f8000 \n"},
      {"GetAddrOnlyLeavesReadOut", 0x1D, lpc, lpc_at, kRead, &id, nullptr, ""},
      {"BlockFifoElementHasNoLocation", 0xFD, Block(5, 2), 0x800F8060, kRead, &or16, nullptr,
       "[KOVA TRACE] Read Word   (0x800f8060)  Value: 12 \n"},
      {"BlockFillElementWidth", 0x45, Block(10, 4), 0x800F8060, kWrite, &id, nullptr,
       "[KOVA TRACE] Write DWord  (0x800f8060)  Value: 9d438086 \n"},
      {"CsrUnknownUnitHasNoName", 0xFD, Csr(0, 25, 1, 7, 0x84, 2), 0xC0000084, kRead, &id, nullptr,
       "[KOVA TRACE] Read DWord  Socket:0  BoxInst:1  FuncBlk:7  offset:84  (0xc0000084)  Value: 9d438086 \n"},
      {"UntracedRegister", 0xFD, Csr(0, 19, 0, 2, 0x210, 2), 0xC0002210, kRead, &id, nullptr, ""},
      {"UntracedRegisterUpperOffsetBitsIgnored", 0xFD, Csr(0, 19, 3, 2, 0xF210, 2), 0xC0002210, kWrite, &id, nullptr,
       ""},
      {"SameRegisterOnSocket1", 0x85, Csr(1, 19, 0, 2, 0x210, 2), 0xC1002210, kRead, &id, nullptr,
       "[KOVA TRACE] Read DWord  (0xc1002210)  Value: 9d438086 \n"},
      {"NeighbourOfUntracedRegister", 0x85, Csr(0, 19, 0, 2, 0x214, 2), 0xC0002214, kRead, &id, nullptr,
       "[KOVA TRACE] Read DWord  (0xc0002214)  Value: 9d438086 \n"},
      {"ReadWithoutValuePrintsNothing", 0xFD, lpc, lpc_at, kRead, nullptr, nullptr, ""},
      {"UnknownOperation", 0xFD, lpc, lpc_at, 4, &id, nullptr, ""},
  };
  // Trace() sets the control byte and clears the output for each case, so the order of the table
  // does not matter.
  for (const Case &c : cases) {
    EXPECT_EQ(Trace(c.control, c.address, c.reg, c.op, c.data, c.or_mask), c.expected) << c.name;
  }
}

// The handlers of the table and GetRegisterAddress, traced under 0xFD (every
// operation, with location): what reaches the serial port, the register
// accesses made, and how often the trace was called (one control-port read
// per call). The PCI Express handlers resolve through KovaPcieGetAddr, not
// the table, so their resolutions print no GetAddr line.
TEST_F(KovaTraceTest, HandlersTraceEachAccessThroughTheTable) {
  RunConstructors();  // the segment map setting is reached through gBS
  // Segment base 0x80000000 plus device 31 shifted left by 15, which is 0xF8000.
  const uint64_t lpc_at = 0x800F8000;
  const uint64_t fifo_at = 0x800F8060;
  const KOVA_ADDRESS lpc = Pcie(0, 31, 0, 0, 0, 2);
  const KOVA_ADDRESS csr = Csr(1, 4, 2, 3, 0xF123, 2);
  const std::vector<uint8_t> none;
  const std::vector<emu::Access> nothing;
  // The written value is (0x9D438086 & 0xFFFF00FF) | 0x5A00: the AND clears the second byte to
  // give 0x9D430086, and the OR fills it to give 0x9D435A86.
  const std::vector<emu::Access> modify_accesses = {emu::Access::Read(lpc_at, 4, 0x9D438086),
                                                    emu::Access::Write(lpc_at, 4, 0x9D435A86)};
  // Three equal reads, because a FIFO block stays on one address instead of stepping by the
  // element size.
  const std::vector<emu::Access> fifo_reads(3, emu::Access::Read(fifo_at, 2, 0x1234));
  const std::vector<emu::Access> fifo_writes = {emu::Access::Write(fifo_at, 2, 0x1111),
                                                emu::Access::Write(fifo_at, 2, 0x2222),
                                                emu::Access::Write(fifo_at, 2, 0x3333)};
  // Selects the library function to call. These are not the trace's operation codes: kReadOp is 1,
  // while kRead is 0.
  enum Op : uint8_t { kGet, kReadOp, kWriteOp, kModifyOp };
  struct Case {
    const char *name;
    Op op;
    KOVA_ADDRESS address;
    std::vector<uint8_t> data;     // values written, a read's buffer as it was, or the AND mask
    std::vector<uint8_t> or_mask;  // modify only
    // Wide enough for both meanings, so one field serves the status and the address.
    uint64_t result;               // the status returned; for GetRegisterAddress, the address
    std::string lines;
    std::vector<emu::Access> accesses;
    // One call per element for a block. A modify of a PCI Express register makes three, since its
    // inner read and write are traced too.
    size_t trace_calls;
  };
  // Processor unit accesses return EFI_UNSUPPORTED and touch no register, yet they are still
  // traced. The read line therefore shows what the caller's buffer already held, cafef00d, and the
  // modify has one line where the PCI Express one has three.
  const Case cases[] = {
      {"32-bit modify: read, write, then the masks", kModifyOp, lpc, Le({0xFFFF00FF}, 4), Le({0x5A00}, 4), EFI_SUCCESS,
       "[KOVA TRACE] Read DWord Seg:0  Bus:0  Dev:1f  Func:0  Offset:0  (0x800f8000)  Value: 9d438086 \n"
       "[KOVA TRACE] Write DWord Seg:0  Bus:0  Dev:1f  Func:0  Offset:0  (0x800f8000)  Value: 9d435a86 \n"
       "[KOVA TRACE] Modify DWord Seg:0  Bus:0  Dev:1f  Func:0  Offset:0 AndMask: ffff00ff  OrMask: 5a00 \n",
       modify_accesses, 3},
      {"16-bit FIFO block read of three: one register, no location", kReadOp, Block(5, 3), Le({0, 0, 0}, 2), none,
       EFI_SUCCESS,
       "[KOVA TRACE] Read Word   (0x800f8060)  Value: 1234 \n"
       "[KOVA TRACE] Read Word   (0x800f8060)  Value: 1234 \n"
       "[KOVA TRACE] Read Word   (0x800f8060)  Value: 1234 \n",
       fifo_reads, 3},
      {"16-bit FIFO block write of three: each line its element", kWriteOp, Block(5, 3),
       Le({0x1111, 0x2222, 0x3333}, 2), none, EFI_SUCCESS,
       "[KOVA TRACE] Write Word   (0x800f8060)  Value: 1111 \n"
       "[KOVA TRACE] Write Word   (0x800f8060)  Value: 2222 \n"
       "[KOVA TRACE] Write Word   (0x800f8060)  Value: 3333 \n",
       fifo_writes, 3},
      {"processor unit read: address 0, the buffer as it was", kReadOp, csr, Le({0xCAFEF00D}, 4), none, EFI_UNSUPPORTED,
       "[KOVA TRACE] Read DWord  Socket:1  BoxInst:2  Mc  FuncBlk:3  offset:123  (0x0)  Value: cafef00d \n", nothing,
       1},
      {"processor unit write: address 0", kWriteOp, csr, Le({0x12345678}, 4), none, EFI_UNSUPPORTED,
       "[KOVA TRACE] Write DWord  Socket:1  BoxInst:2  Mc  FuncBlk:3  offset:123  (0x0)  Value: 12345678 \n", nothing,
       1},
      {"processor unit modify: only its Modify line", kModifyOp, csr, Le({0xFFFF00FF}, 4), Le({0x5A00}, 4),
       EFI_UNSUPPORTED,
       "[KOVA TRACE] Modify DWord  Socket:1  BoxInst:2  Mc  FuncBlk:3  offset:123 AndMask: ffff00ff  OrMask: 5a00 \n",
       nothing, 1},
      {"GetRegisterAddress of the LPC bridge", kGet, lpc, none, none, lpc_at,
       "[KOVA TRACE] GetAddr DWord Seg:0  Bus:0  Dev:1f  Func:0  Offset:0 Physical Address: 0x800f8000 \n", nothing, 1},
      {"GetRegisterAddress of a processor unit register", kGet, csr, none, none, 0,
       "[KOVA TRACE] GetAddr DWord  Socket:1  BoxInst:2  Mc  FuncBlk:3  offset:123 Physical Address: 0x0 \n", nothing,
       1},
  };
  for (const Case &c : cases) {
    // Both registers are set again for each case because earlier cases change them: the modify
    // leaves 0x9D435A86 and the FIFO write leaves 0x3333.
    Device().SetDword(lpc_at, 0x9D438086);
    Device().SetWord(fifo_at, 0x1234);
    Device().SetTraceControl(0xFD);
    Device().Uart().ClearOutput();
    // Cleared after the preparation, so the log starts with the access under test.
    Device().ClearLog();
    // Aligned for elements of up to 64 bits. A case may supply at most 16 bytes, as the copies
    // below do not check the size; the longest here is three words, 6 bytes.
    alignas(8) uint8_t data[16] = {};
    alignas(8) uint8_t or_mask[16] = {};
    std::copy(c.data.begin(), c.data.end(), data);
    std::copy(c.or_mask.begin(), c.or_mask.end(), or_mask);
    switch (c.op) {
      case kGet:
        EXPECT_EQ(GetRegisterAddress(&c.address), c.result) << c.name;
        break;
      case kReadOp:
        EXPECT_EQ(KovaRegisterRead(&c.address, data), c.result) << c.name;
        break;
      case kWriteOp:
        EXPECT_EQ(KovaRegisterWrite(&c.address, data), c.result) << c.name;
        break;
      case kModifyOp:
        // For a modify, the data bytes are the AND mask.
        EXPECT_EQ(KovaRegisterModify(&c.address, data, or_mask), c.result) << c.name;
        break;
    }
    EXPECT_EQ(Device().Uart().Output(), c.lines) << c.name;
    std::vector<emu::Access> memory;
    size_t control_reads = 0;
    // The call sites are stripped so that entries compare equal to the plain ones in the table.
    // Memory accesses keep their order, control-port reads are only counted, and the serial port's
    // own traffic is skipped because the text was compared above.
    for (const emu::Access &a : emu::WithoutSites(Device().Log())) {
      if (a.space == emu::AccessSpace::Memory) {
        memory.push_back(a);
      } else if (a.space == emu::AccessSpace::Port && a.address == emu::kTraceControlPort) {
        control_reads++;
      }
    }
    EXPECT_EQ(memory, c.accesses) << c.name;
    EXPECT_EQ(control_reads, c.trace_calls) << c.name;
  }
}

TEST_F(KovaTraceTest, UnitNamesAreTwentyAndPrintedWithTwoBlanks) {
  for (uint8_t box = 0; box < 20; box++) {
    // Stops the test on a null entry, since building a std::string from null is undefined.
    ASSERT_NE(mKovaBoxTypeName[box], nullptr);
    const std::string name = mKovaBoxTypeName[box];
    EXPECT_FALSE(name.empty());
    const uint32_t value = 0;
    // 0x8D enables reads with location. Socket 1 and offset 0 keep type 19 clear of the register
    // that is not traced, so all twenty types print a line.
    EXPECT_EQ(Trace(0x8D, Csr(1, box, 0, 0, 0, 2), 0, kRead, &value),
              "[KOVA TRACE] Read DWord  Socket:1  BoxInst:0  " + name + "  FuncBlk:0  offset:0  (0x0)  Value: 0 \n");
  }
}

// The control byte is read anew on every call; with it off a call is that
// one read and nothing reaches the serial port.
TEST_F(KovaTraceTest, ControlByteIsReadOnEveryCallAndOffSendsNothing) {
  const KOVA_ADDRESS lpc = Pcie(0, 31, 0, 0, 0, 2);
  const uint32_t id = 0x9D438086;
  Device().ClearLog();
  // Each byte is off for this read in its own way: 0x00 and 0xFF lack the low-bit pattern 5, 0x05
  // has the pattern but no operation bit, and 0x7D allows every operation except reads. The log is
  // not cleared in between, so the four port reads add up.
  for (uint8_t control : {0x00, 0xFF, 0x05, 0x7D}) {
    Device().SetTraceControl(control);
    KovaTrace(&lpc, 0x800F8000, kRead, &id, nullptr);
  }
  // The list holds no serial port entry at all, so a disabled call does not even poll the line
  // status.
  EXPECT_EQ(PortLog(),
            (std::vector<emu::Access>{emu::Access::PortRead(0x81, 1, 0x00), emu::Access::PortRead(0x81, 1, 0xFF),
                                      emu::Access::PortRead(0x81, 1, 0x05), emu::Access::PortRead(0x81, 1, 0x7D)}));
  EXPECT_EQ(Device().Uart().Output(), "");

  // The new byte takes effect on the very next call, with no setup step between.
  Device().SetTraceControl(0x85);
  KovaTrace(&lpc, 0x800F8000, kRead, &id, nullptr);
  EXPECT_EQ(Device().Uart().Output(), "[KOVA TRACE] Read DWord  (0x800f8000)  Value: 9d438086 \n");
}

// Calls that print nothing still read the control byte, once each, as every
// call does: the register that is never traced, through each handler and
// GetRegisterAddress; a call without a record; a Read or Write without the
// value it would show. The control byte enables every line with location.
TEST_F(KovaTraceTest, CallsThatPrintNothingStillReadTheControlByteOnce) {
  RunConstructors();  // the segment map setting is reached through gBS
  const KOVA_ADDRESS untraced = Csr(0, 19, 0, 2, 0x210, 2);
  const KOVA_ADDRESS lpc = Pcie(0, 31, 0, 0, 0, 2);
  const uint32_t value = 0x9D438086, and_mask = 0xFFFF00FF, or_mask = 0x5A00;
  uint32_t buffer = 0;
  const struct {
    const char *name;
    std::function<void()> call;
  } cases[] = {
      {"read of the untraced register", [&] { (void)KovaRegisterRead(&untraced, &buffer); }},
      {"write of the untraced register", [&] { (void)KovaRegisterWrite(&untraced, &value); }},
      {"modify of the untraced register", [&] { (void)KovaRegisterModify(&untraced, &and_mask, &or_mask); }},
      {"resolution of the untraced register", [&] { (void)GetRegisterAddress(&untraced); }},
      {"no record", [&] { KovaTrace(nullptr, 0x800F8000, kRead, &value, nullptr); }},
      {"read without its value", [&] { KovaTrace(&lpc, 0x800F8000, kRead, nullptr, nullptr); }},
      {"write without its value", [&] { KovaTrace(&lpc, 0x800F8000, kWrite, nullptr, nullptr); }},
  };
  for (const auto &c : cases) {
    Device().SetTraceControl(0xFD);
    Device().Uart().ClearOutput();
    Device().ClearLog();
    c.call();
    EXPECT_EQ(emu::WithoutSites(Device().Log()), std::vector<emu::Access>{emu::Access::PortRead(0x81, 1, 0xFD)})
        << c.name;
    EXPECT_EQ(Device().Uart().Output(), "") << c.name;
  }
}

TEST_F(KovaTraceTest, PieceLongerThanTheBufferIsCut) {
  // With a limit of 511 characters, the last 89 of these 600 are dropped. In this print library %a
  // takes an ASCII string, unlike the C library's %a.
  const std::string long_text(600, 'A');
  KovaTracePrint("%a", long_text.c_str());
  EXPECT_EQ(Device().Uart().Output(), std::string(511, 'A'));

  Device().Uart().ClearOutput();
  // 510 characters plus the bar make exactly 511, the longest piece that passes whole. The
  // temporary string lives until the call returns, so its pointer stays valid.
  KovaTracePrint("%a|", std::string(510, 'B').c_str());
  EXPECT_EQ(Device().Uart().Output(), std::string(510, 'B') + "|");
}

// Each byte waits for the transmitter holding register: the line status
// register is read until bit 5 is set, and only then the byte is written.
TEST_F(KovaTraceTest, SerialWritePollsLineStatusBeforeEveryByte) {
  // Three busy reads precede the first byte, and two more follow each byte written. The two counts
  // differ so that the log shows which wait belongs to which byte.
  Device().Uart().HoldTransmitter(3);
  Device().Uart().SetBusyReadsPerByte(2);
  Device().ClearLog();
  const UINT8 bytes[] = {'O', 'K'};
  EXPECT_EQ(KovaSerialWrite(bytes, 2), 2u);
  const emu::Access busy = emu::Access::PortRead(0x3FD, 1, 0x00);
  // 0x60 includes bit 5 (0x20), the bit that ends the wait; the busy value 0x00 has it clear.
  const emu::Access idle = emu::Access::PortRead(0x3FD, 1, 0x60);
  // The log ends with the second write: the wait comes before a byte, and nothing is polled after
  // the last one.
  EXPECT_EQ(PortLog(), (std::vector<emu::Access>{busy, busy, busy, idle, emu::Access::PortWrite(0x3F8, 1, 'O'), busy,
                                                 busy, idle, emu::Access::PortWrite(0x3F8, 1, 'K')}));
  EXPECT_EQ(Device().Uart().Output(), "OK");
  EXPECT_EQ(Device().Uart().BytesWrittenWhileBusy(), 0u);

  Device().ClearLog();
  // A null buffer with a nonzero length and a valid buffer with length 0 both return 0 before any
  // port access, so not even the line status is read.
  EXPECT_EQ(KovaSerialWrite(nullptr, 4), 0u);
  EXPECT_EQ(KovaSerialWrite(bytes, 0), 0u);
  EXPECT_TRUE(PortLog().empty());
}

// A transmitter that never reports empty: each byte gives up after 10000
// line status reads (about 10 ms of LPC reads) and is dropped, never written
// over the byte still held; the next byte waits afresh, and the call returns.
TEST_F(KovaTraceTest, StuckTransmitterCostsEachByteTheBoundedWaitAndDropsIt) {
  constexpr size_t kPollsPerByte = 10000;
  const emu::Access busy = emu::Access::PortRead(0x3FD, 1, 0x00);
  Device().Uart().SetTransmitterStuck(true);
  Device().ClearLog();
  const UINT8 bytes[] = {'O', 'K', '\n'};
  EXPECT_EQ(KovaSerialWrite(bytes, 3), 0u) << "nothing sent";
  EXPECT_EQ(PortLog(), std::vector<emu::Access>(3 * kPollsPerByte, busy));

  // A line that frees up on the last read allowed still sends its byte; one
  // read later, and the byte is gone but the next one goes out.
  Device().Uart().SetTransmitterStuck(false);
  const emu::Access idle = emu::Access::PortRead(0x3FD, 1, 0x60);
  const struct {
    uint32_t busy_reads;
    size_t sent;
    std::string output;
    std::vector<emu::Access> tail;  // after the first byte's busy reads
  } cases[] = {
      {kPollsPerByte - 1,
       2,
       "OK",
       {idle, emu::Access::PortWrite(0x3F8, 1, 'O'), idle, emu::Access::PortWrite(0x3F8, 1, 'K')}},
      {kPollsPerByte, 1, "K", {idle, emu::Access::PortWrite(0x3F8, 1, 'K')}},
  };
  for (const auto &c : cases) {
    Device().Uart().ClearOutput();
    Device().Uart().HoldTransmitter(c.busy_reads);
    Device().ClearLog();
    EXPECT_EQ(KovaSerialWrite(bytes, 2), c.sent) << c.busy_reads;
    std::vector<emu::Access> expected(c.busy_reads, busy);
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(PortLog(), expected) << c.busy_reads;
    EXPECT_EQ(Device().Uart().Output(), c.output) << c.busy_reads;
  }
  EXPECT_EQ(Device().Uart().BytesWrittenWhileBusy(), 0u);
}

// A traced access on a stuck line: the handler's access and its status are
// as without the trace, each byte of the line costs the bounded wait, and
// nothing reaches the transmit register.
TEST_F(KovaTraceTest, StuckTransmitterLeavesTheTracedAccessToGoOn) {
  RunConstructors();  // the segment map setting is reached through gBS
  const KOVA_ADDRESS lpc = Pcie(0, 31, 0, 0, 0, 2);
  const std::string line = "[KOVA TRACE] Read DWord  (0x800f8000)  Value: 9d438086 \n";
  Device().SetDword(0x800F8000, 0x9D438086);
  Device().SetTraceControl(0x85);
  Device().Uart().SetTransmitterStuck(true);
  Device().ClearLog();
  alignas(4) uint8_t value[4] = {};
  EXPECT_EQ(KovaRegisterRead(&lpc, value), EFI_SUCCESS);
  EXPECT_EQ(value[0] | value[1] << 8 | value[2] << 16 | uint32_t{value[3]} << 24, 0x9D438086u);

  std::vector<emu::Access> expected = {emu::Access::Read(0x800F8000, 4, 0x9D438086),
                                       emu::Access::PortRead(0x81, 1, 0x85)};
  expected.insert(expected.end(), line.size() * 10000, emu::Access::PortRead(0x3FD, 1, 0x00));
  EXPECT_EQ(emu::WithoutSites(Device().Log()), expected);
  EXPECT_EQ(Device().Uart().Output(), "");
}

}  // namespace
