// The S3 resume executor: which tables it refuses (before any write), and
// how it replays memory writes of every width code on the device model.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Emulator/Resume/BootScriptExecutor.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian fields, written out byte by byte as the table holds them.
void Put(Bytes &out, uint64_t value, int size) {
  // Byte i is the value shifted right by 8 * i, so 0x3100 with size 2 is appended as 00 31. Bytes
  // beyond size are dropped without notice. Size must not exceed 8: shifting a 64-bit value by 64
  // or more is undefined.
  for (int i = 0; i < size; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Header entry: opcode 0x00AA, length 13, version 1, TableLength, 4 reserved bytes.
Bytes Header(uint32_t table_length = 0, uint16_t version = 1, uint8_t length = 13) {
  // The five fields take 2 + 1 + 2 + 4 + 4 = 13 bytes whatever the arguments are, so the next
  // entry starts at offset 0x0D. Another length or version changes just what the entry claims,
  // which is how the refusal cases get a wrong header of the right size.
  Bytes out;
  Put(out, 0x00AA, 2);
  Put(out, length, 1);
  Put(out, version, 2);
  Put(out, table_length, 4);
  Put(out, 0, 4);
  return out;
}

// Memory write: opcode 0x0002, length, width, count, address, then the data.
Bytes MemWrite(uint32_t width, uint32_t count, uint64_t address, const Bytes &data, int length = -1) {
  Bytes out;
  Put(out, 0x0002, 2);
  // A negative length means the true one: the head is 2 + 1 + 4 + 4 + 8 = 19 bytes, so one data
  // byte gives 20. The field is a single byte, so more than 236 data bytes would wrap it. A length
  // passed in changes the field alone, not the bytes appended.
  Put(out, length < 0 ? 19 + data.size() : static_cast<uint64_t>(length), 1);
  Put(out, width, 4);
  Put(out, count, 4);
  Put(out, address, 8);
  // Not checked against width and count, so that a case can make them disagree.
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Terminator() { return {0xFF, 0x00, 0x03}; }

Bytes Table(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Parts are joined without padding, so an entry's offset is the sum of the sizes before it: 13
  // right after a header, 13 + 20 = 33 (0x21) after a one-byte write as well. The expected offsets
  // below rest on that.
  for (const Bytes &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

constexpr uint64_t kPirqA = 0xFDC43100;  // PCR PID 0xC4, offset 0x3100

// One row of the replay table. The name becomes the suffix of the generated test's name, so it has
// to be unique and made of letters, digits or underscores.
struct ReplayCase {
  const char *name;
  uint32_t width;
  uint32_t count;
  Bytes data;
  std::vector<Access> expected;  // the writes, in order
};

// Holds no state: the test body builds its own DeviceModel, so one row's writes cannot show in
// another's log.
class BootScriptReplayTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(BootScriptReplayTest, WritesEveryValueWhereTheWidthCodeSendsIt) {
  const ReplayCase &c = GetParam();
  DeviceModel device;
  const Bytes table = Table({Header(), MemWrite(c.width, c.count, kPirqA, c.data), Terminator()});

  const BootScriptReplay replay = ReplayBootScript(table, device);

  ASSERT_TRUE(replay) << replay.error;
  // The header and the terminator are not counted as entries.
  EXPECT_EQ(replay.entries, 1u);
  EXPECT_EQ(replay.writes, c.expected.size());
  // Sites are stripped because the expected accesses carry none; address, size, value and order
  // still have to match.
  EXPECT_EQ(WithoutSites(device.Log()), c.expected);
}

// Codes 0 to 11 form three groups of four, and within a group the value size doubles from 1 to 8
// bytes. Codes 0 to 3 step the address by that size, 4 to 7 keep to one address, 8 to 11 repeat
// the first value over stepped addresses. Code 9 is thus a 2-byte fill: 0B 0A becomes 0x0A0B at
// the base and at base + 2. A count of 0 is a valid entry that writes nothing and still counts as
// one.
INSTANTIATE_TEST_SUITE_P(
    WidthCodes, BootScriptReplayTest,
    testing::Values(
        ReplayCase{
            "Uint8",
            0,
            3,
            {0x0B, 0x0A, 0x8B},
            {Access::Write(kPirqA, 1, 0x0B), Access::Write(kPirqA + 1, 1, 0x0A), Access::Write(kPirqA + 2, 1, 0x8B)}},
        ReplayCase{"Uint16",
                   1,
                   2,
                   {0x34, 0x12, 0x78, 0x56},
                   {Access::Write(kPirqA, 2, 0x1234), Access::Write(kPirqA + 2, 2, 0x5678)}},
        ReplayCase{"Uint32", 2, 1, {0x0B, 0x00, 0x00, 0x00}, {Access::Write(kPirqA, 4, 0x0B)}},
        ReplayCase{"Uint64",
                   3,
                   2,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                   {Access::Write(kPirqA, 8, 0x0807060504030201), Access::Write(kPirqA + 8, 8, 0x100F0E0D0C0B0A09)}},
        ReplayCase{"FifoUint8",
                   4,
                   3,
                   {0x01, 0x02, 0x03},
                   {Access::Write(kPirqA, 1, 0x01), Access::Write(kPirqA, 1, 0x02), Access::Write(kPirqA, 1, 0x03)}},
        ReplayCase{"FifoUint16",
                   5,
                   2,
                   {0xCD, 0xAB, 0x01, 0x00},
                   {Access::Write(kPirqA, 2, 0xABCD), Access::Write(kPirqA, 2, 0x0001)}},
        ReplayCase{
            "FifoUint32", 6, 2, {1, 0, 0, 0, 2, 0, 0, 0}, {Access::Write(kPirqA, 4, 1), Access::Write(kPirqA, 4, 2)}},
        ReplayCase{"FifoUint64", 7, 1, {0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0}, {Access::Write(kPirqA, 8, 0xDEADBEEF)}},
        // Fill: the first value goes to every address; the others are not used.
        ReplayCase{
            "FillUint8",
            8,
            3,
            {0x80, 0x11, 0x22},
            {Access::Write(kPirqA, 1, 0x80), Access::Write(kPirqA + 1, 1, 0x80), Access::Write(kPirqA + 2, 1, 0x80)}},
        ReplayCase{"FillUint16",
                   9,
                   2,
                   {0x0B, 0x0A, 0xFF, 0xFF},
                   {Access::Write(kPirqA, 2, 0x0A0B), Access::Write(kPirqA + 2, 2, 0x0A0B)}},
        ReplayCase{"FillUint32",
                   10,
                   2,
                   {4, 3, 2, 1, 9, 9, 9, 9},
                   {Access::Write(kPirqA, 4, 0x01020304), Access::Write(kPirqA + 4, 4, 0x01020304)}},
        ReplayCase{"FillUint64",
                   11,
                   2,
                   {1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},
                   {Access::Write(kPirqA, 8, 0x8000000000000001), Access::Write(kPirqA + 8, 8, 0x8000000000000001)}},
        ReplayCase{"NoValues", 2, 0, {}, {}}),
    [](const testing::TestParamInfo<ReplayCase> &info) { return std::string(info.param.name); });

// The header takes 13 bytes and the first write 20, so the sites are 13 and 33, the byte offsets
// of the two entries in the table. Comparing the whole log also shows that the entry behind the
// terminator left no access.
TEST(BootScriptReplay, RunsEntriesInOrderUpToTheTerminatorAndNamesEachEntryAsTheSite) {
  DeviceModel device;
  // Whole pages come out of the lock box: behind the terminator lie a
  // write that was dropped and page garbage, neither of which is looked at.
  const Bytes table =
      Table({Header(40), MemWrite(0, 1, kPirqA + 3, {0x0B}), MemWrite(2, 1, 0xFDC73418, {0x78, 0x56, 0x34, 0x12}),
             Terminator(), MemWrite(0, 1, kPirqA, {0xEE}), Bytes{0xDE, 0xAD, 0x00}});

  const BootScriptReplay replay = ReplayBootScript(table, device);

  ASSERT_TRUE(replay) << replay.error;
  EXPECT_EQ(replay.entries, 2u);
  const char *site = InternSiteName("boot-script");
  EXPECT_EQ(device.Log(), (std::vector<Access>{Access::Write(kPirqA + 3, 1, 0x0B).At({site, 13}),
                                               Access::Write(0xFDC73418, 4, 0x12345678).At({site, 33})}));
  EXPECT_EQ(device.PeekByte(kPirqA + 3), 0x0B);
  // The dropped write would have left 0xEE here.
  EXPECT_EQ(device.PeekByte(kPirqA), 0x00);
}

TEST(BootScriptReplay, TheHeadersTableLengthIsNotTrusted) {
  // The lock box copy keeps the length of the first close while entries
  // placed inside SMM later grow the table behind it.
  DeviceModel device;
  // The table is 13 + 20 + 3 = 36 bytes, while the header claims 16. A replay bounded by the
  // header would stop inside the write; this one has to go on to the terminator.
  const Bytes table = Table({Header(16), MemWrite(0, 1, kPirqA, {0x05}), Terminator()});
  EXPECT_TRUE(ReplayBootScript(table, device));
  EXPECT_EQ(device.PeekByte(kPirqA), 0x05);
}

// One malformed table and the error expected for it. The reason is compared for equality, so a
// change in wording or number format has to be made here too.
struct RefusalCase {
  const char *name;
  Bytes table;
  std::string reason;
};

class BootScriptRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(BootScriptRefusalTest, IsRefusedWithItsReasonBeforeAnyWrite) {
  const RefusalCase &c = GetParam();
  DeviceModel device;

  const BootScriptReplay replay = ReplayBootScript(c.table, device);

  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error, c.reason);
  EXPECT_EQ(replay.error.find('\n'), std::string::npos);
  EXPECT_TRUE(device.Log().empty()) << "the valid entries ahead of the fault must not run either";
  EXPECT_EQ(replay.writes, 0u);
}

// Every malformed table carries a valid write first, so a replay that
// started before the check would show in the log.
const Bytes kGoodWrite = MemWrite(0, 1, kPirqA, {0x0B});

// Reasons that name 0x0021 point behind the 13-byte header and the 20-byte good write.
// OpcodeHighByte shares the terminator's low byte, so both opcode bytes have to be compared.
// UnknownWidth uses 12, the first code past FillUint64. In CountWraps, 4 x 0x40000001 is
// 0x100000004, whose low 32 bits are 4; 19 + 4 would equal the claimed 23, so the product needs
// 64-bit arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Malformed, BootScriptRefusalTest,
    testing::Values(
        RefusalCase{"Empty", {}, "0 bytes, short of the 13-byte header entry"},
        RefusalCase{"ShortHeader", Bytes{0xAA, 0x00, 0x0D, 0x01}, "4 bytes, short of the 13-byte header entry"},
        RefusalCase{"NoHeaderFirst", Table({kGoodWrite, Terminator()}),
                    "the table starts with opcode 0x0002, not the header entry 0x00AA"},
        RefusalCase{"HeaderLength", Table({Header(0, 1, 12), Bytes{0}, kGoodWrite, Terminator()}),
                    "header entry length 12, not 13"},
        RefusalCase{"HeaderVersion", Table({Header(0, 2), kGoodWrite, Terminator()}), "header entry version 2, not 1"},
        RefusalCase{"NoTerminator", Table({Header(), kGoodWrite}), "no terminator in the table's 33 bytes"},
        RefusalCase{"HeadCutOff", Table({Header(), kGoodWrite, Bytes{0xFF, 0x00}}),
                    "entry at 0x0021: 2 bytes left, short of an entry head"},
        RefusalCase{"ZeroLength", Table({Header(), kGoodWrite, Bytes{0x02, 0x00, 0x00}, Terminator()}),
                    "entry at 0x0021: length 0"},
        RefusalCase{"LengthShortOfHead", Table({Header(), kGoodWrite, Bytes{0xFF, 0x00, 0x02}, Terminator()}),
                    "entry at 0x0021: length 2, short of the 3-byte entry head"},
        RefusalCase{"RunsPastTheEnd", Table({Header(), kGoodWrite, MemWrite(2, 1, kPirqA, {1}, 23)}),
                    "entry at 0x0021: length 23 runs past the end of the table (20 bytes left)"},
        RefusalCase{"UnknownOpcode", Table({Header(), kGoodWrite, Bytes{0x01, 0x00, 0x03}, Terminator()}),
                    "entry at 0x0021: unknown opcode 0x0001"},
        RefusalCase{"OpcodeHighByte", Table({Header(), kGoodWrite, Bytes{0xFF, 0x01, 0x03}}),
                    "entry at 0x0021: unknown opcode 0x01FF"},
        RefusalCase{"SecondHeader", Table({Header(), kGoodWrite, Header(), Terminator()}),
                    "entry at 0x0021: a second header entry"},
        RefusalCase{"TerminatorLength", Table({Header(), kGoodWrite, Bytes{0xFF, 0x00, 0x04, 0x00}}),
                    "entry at 0x0021: terminator of length 4, not 3"},
        RefusalCase{"MemWriteShortOfHead", Table({Header(), kGoodWrite, Bytes{0x02, 0x00, 0x05, 0, 0}, Terminator()}),
                    "entry at 0x0021: memory write of length 5, short of its 19-byte head"},
        RefusalCase{"UnknownWidth", Table({Header(), kGoodWrite, MemWrite(12, 1, kPirqA, {1}), Terminator()}),
                    "entry at 0x0021: memory write of unknown width code 12"},
        RefusalCase{"LengthAgainstCount",
                    Table({Header(), kGoodWrite, MemWrite(2, 2, kPirqA, {1, 2, 3, 4}), Terminator()}),
                    "entry at 0x0021: memory write of length 23, but 19 + 4 x 2 = 27"},
        // A count whose product wraps 32 bits must not pass as a short entry.
        RefusalCase{"CountWraps",
                    Table({Header(), kGoodWrite, MemWrite(2, 0x40000001, kPirqA, {1, 2, 3, 4}), Terminator()}),
                    "entry at 0x0021: memory write of length 23, but 19 + 4 x 1073741825 = 4294967319"}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

TEST(BootScriptDecode, ListsEveryEntryWithItsOffset) {
  // Offsets add up as 13, 13 + 23 = 36 (0x24), 36 + 21 = 57 (0x39) and 57 + 19 = 76 (0x4C). The
  // header's 63 is printed as stored, though the table is 79 bytes long. The fill entry lists both
  // data bytes, even though a replay uses just the first, and the entry with no data ends at its
  // colon.
  const Bytes table = Table({Header(63), MemWrite(2, 1, kPirqA, {0x0B, 0x00, 0x00, 0x00}),
                             MemWrite(8, 2, 0xFDC43104, {0x80, 0x00}), MemWrite(6, 0, 0xFED00000, {}), Terminator()});
  EXPECT_EQ(DecodeBootScript(table), (std::vector<std::string>{
                                         "0x0000 header version 1, table length 63 at the last close",
                                         "0x000D mem-write width 2 (Uint32) count 1 at 0xFDC43100: 0B 00 00 00",
                                         "0x0024 mem-write width 8 (FillUint8) count 2 at 0xFDC43104: 80 00",
                                         "0x0039 mem-write width 6 (FifoUint32) count 0 at 0xFED00000:",
                                         "0x004C terminator",
                                     }));
}

// Decoding keeps the lines it has produced and ends with the reason behind a "malformed: " prefix,
// whereas a replay refuses the table as a whole. A table too short for the header entry has no
// good lines, so the reason stands alone.
TEST(BootScriptDecode, AMalformedTableListsWhatCameBeforeTheFault) {
  const Bytes table = Table({Header(), kGoodWrite, Bytes{0x07, 0x00, 0x03}});
  EXPECT_EQ(DecodeBootScript(table), (std::vector<std::string>{
                                         "0x0000 header version 1, table length 0 at the last close",
                                         "0x000D mem-write width 0 (Uint8) count 1 at 0xFDC43100: 0B",
                                         "malformed: entry at 0x0021: unknown opcode 0x0007",
                                     }));
  EXPECT_EQ(DecodeBootScript(Bytes{0x02}), (std::vector<std::string>{
                                               "malformed: 1 bytes, short of the 13-byte header entry",
                                           }));
}

}  // namespace
}  // namespace emu
