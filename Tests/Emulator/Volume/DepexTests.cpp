// Dependency expressions: the form refused before anything runs, the value
// against what is installed, and the protocols that would let a held-back
// driver start.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Volume/Depex.h"

namespace {

// Protocols by their first byte: 0xA1 is installed, the others are not.
constexpr EFI_GUID kInstalled = {0xA1A1A1A1, 0xA1A1, 0xA1A1, {1, 2, 3, 4, 5, 6, 7, 8}};

// The protocols an expression's text names.
const struct {
  const char *name;
  EFI_GUID guid;
} kNamed[] = {
    {"installed", kInstalled},
    {"missing", {0xB2B2B2B2, 0xB2B2, 0xB2B2, {1, 2, 3, 4, 5, 6, 7, 8}}},
    {"other", {0xC3C3C3C3, 0xC3C3, 0xC3C3, {1, 2, 3, 4, 5, 6, 7, 8}}},
    {"third", {0xD4D4D4D4, 0xD4D4, 0xD4D4, {1, 2, 3, 4, 5, 6, 7, 8}}},
};

// Comparing Data1 is enough because the GUIDs in kNamed all differ there. A new entry needs a
// Data1 of its own, or NameOf would return the name of the earlier one.
bool Present(const EFI_GUID &guid) { return guid.Data1 == kInstalled.Data1; }

std::string NameOf(const EFI_GUID &guid) {
  for (const auto &named : kNamed) {
    if (named.guid.Data1 == guid.Data1) return named.name;
  }
  // A GUID outside the table is returned as text, so an unexpected protocol shows up readably in
  // the failed comparison.
  return emu::FormatGuid(guid);
}

std::vector<uint8_t> Assemble(const std::string &text) {
  auto resolve = [](std::string_view name) -> std::optional<EFI_GUID> {
    for (const auto &named : kNamed) {
      if (name == named.name) return named.guid;
    }
    return std::nullopt;
  };
  auto bytes = emu::AssembleDepex(text, resolve);
  EXPECT_TRUE(bytes) << bytes.error;
  return bytes.answer.value_or(std::vector<uint8_t>{});
}

struct ValueCase {
  const char *name;
  const char *text;
  // The expected value when kInstalled is the only protocol present.
  bool holds;
};

class DepexValue : public testing::TestWithParam<ValueCase> {};

TEST_P(DepexValue, EvaluatesAgainstTheInstalledProtocols) {
  emu::DepexParse parsed = emu::ParseDepex(Assemble(GetParam().text));
  // Must stop the test on failure, because the next line dereferences the parsed expression.
  ASSERT_TRUE(parsed) << parsed.error;
  EXPECT_EQ(emu::EvaluateDepex(*parsed.depex, Present), GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, DepexValue,
    testing::Values(ValueCase{"PushInstalled", "PUSH installed END", true},
                    ValueCase{"PushMissing", "PUSH missing END", false},
                    ValueCase{"AndNeedsBoth", "PUSH installed PUSH missing AND END", false},
                    ValueCase{"OrNeedsOne", "PUSH missing PUSH installed OR END", true},
                    ValueCase{"NotOfMissing", "PUSH missing NOT END", true}, ValueCase{"True", "TRUE END", true},
                    ValueCase{"False", "FALSE END", false},
                    // (T OR F) AND NOT F: operand order on the stack matters for nothing here but depth.
                    ValueCase{"Nested", "PUSH installed PUSH missing OR PUSH missing NOT AND END", true}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
  const char *name;
  // Raw opcodes rather than text, so that a case controls every byte, including truncated GUIDs
  // and bytes after END.
  std::vector<uint8_t> bytes;
  // The message without its common prefix. Byte positions count from 0 at the start of the
  // expression: in 06 0A 08 the unknown opcode is at byte 1.
  const char *reason;
};

class DepexRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(DepexRefusal, RefusesWithOneLine) {
  emu::DepexParse parsed = emu::ParseDepex(GetParam().bytes);
  EXPECT_FALSE(parsed);
  // The whole message is compared, so a change of wording in the parser has to be made in the
  // cases too.
  EXPECT_EQ(parsed.error, std::string("dependency expression: ") + GetParam().reason);
}

// Opcodes: BEFORE 00, AFTER 01, PUSH 02, AND 03, OR 04, NOT 05, TRUE 06,
// FALSE 07, END 08, SOR 09.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DepexRefusal,
    testing::Values(RefusalCase{"Empty", {}, "empty"}, RefusalCase{"NoEnd", {0x06}, "no END"},
                    RefusalCase{"UnknownOpcode", {0x06, 0x0A, 0x08}, "unknown opcode 0xa at byte 1"},
                    RefusalCase{"PushCutShort", {0x02, 1, 2, 3}, "PUSH at byte 0 has 3 of its 16 GUID bytes"},
                    RefusalCase{"AndOnOneValue", {0x06, 0x03, 0x08}, "AND at byte 1 needs two values, the stack has 1"},
                    RefusalCase{"NotOnEmpty", {0x05, 0x08}, "NOT at byte 0 on an empty stack"},
                    RefusalCase{
                        "TwoValuesAtEnd", {0x06, 0x06, 0x08}, "END at byte 2 leaves 2 values on the stack, not 1"},
                    RefusalCase{"EmptyAtEnd", {0x08}, "END at byte 0 leaves 0 values on the stack, not 1"},
                    RefusalCase{"BytesAfterEnd", {0x06, 0x08, 0x00}, "1 bytes after END at byte 1"},
                    RefusalCase{"SorNotFirst", {0x06, 0x09, 0x08}, "SOR at byte 1 is not the first opcode"},
                    RefusalCase{"BeforeNotFirst", {0x06, 0x00, 0x08}, "BEFORE at byte 1 is not the first opcode"},
                    RefusalCase{"BeforeCutShort", {0x00, 1, 2}, "BEFORE has 2 of its 16 GUID bytes"},
                    RefusalCase{"AfterWithMore",
                                {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x06, 0x08},
                                "AFTER must be followed by END alone"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Depex, SorAndOrderingFormsParseApart) {
  emu::DepexParse sor = emu::ParseDepex(Assemble("SOR PUSH installed END"));
  ASSERT_TRUE(sor) << sor.error;
  // SOR only sets this flag; the rest of the expression is still parsed and evaluated like any
  // other.
  EXPECT_TRUE(sor.depex->schedule_on_request);
  EXPECT_TRUE(emu::EvaluateDepex(*sor.depex, Present));

  emu::DepexParse before = emu::ParseDepex(Assemble("BEFORE missing END"));
  ASSERT_TRUE(before) << before.error;
  EXPECT_EQ(before.depex->kind, emu::DepexKind::kBefore);
  // The first three fields print as numbers and the last eight bytes in stored order, so 1, 2
  // gives 0102 and 3 to 8 gives 030405060708.
  EXPECT_EQ(emu::FormatGuid(before.depex->target), "B2B2B2B2-B2B2-B2B2-0102-030405060708");
  EXPECT_EQ(emu::DescribeDepex(*before.depex), "BEFORE B2B2B2B2-B2B2-B2B2-0102-030405060708 END");
}

struct WaitCase {
  const char *name;
  const char *text;
  std::vector<std::string> awaited;  // by assembler name
  // True when all the awaited protocols are needed at once. False with several names means that
  // any one of them is enough; false with no names means there is nothing to wait for, either
  // because the expression already holds or because no installation would make it hold.
  bool together;
};

class DepexWait : public testing::TestWithParam<WaitCase> {};

// In "NoMoreThanSufficeTogether" no single protocol satisfies (missing OR other) AND third. All
// three would, but "missing" can be dropped since "other" already covers the OR, while dropping
// "other" or "third" as well makes it false. The expected answer is therefore a set with nothing
// to spare.
TEST_P(DepexWait, NamesWhatWouldLetTheDriverStart) {
  emu::DepexParse parsed = emu::ParseDepex(Assemble(GetParam().text));
  ASSERT_TRUE(parsed) << parsed.error;
  const emu::DepexWait wait = emu::AwaitedProtocols(*parsed.depex, Present);
  std::vector<std::string> awaited;
  for (const EFI_GUID &guid : wait.protocols) {
    awaited.push_back(NameOf(guid));
  }
  // The comparison depends on order: the cases list the names in the order in which the expression
  // pushes them.
  EXPECT_EQ(awaited, GetParam().awaited);
  EXPECT_EQ(wait.together, GetParam().together);
}

// Only "installed" is there; "missing", "other" and "third" are not.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexWait,
    testing::Values(
        WaitCase{"TheOneMissing", "PUSH installed PUSH missing AND END", {"missing"}, false},
        WaitCase{"EachAloneOfAnOr", "PUSH missing PUSH other OR END", {"missing", "other"}, false},
        // Installing "missing" would keep the NOT false: only "other" helps.
        WaitCase{"NotTheNegatedOne", "PUSH missing NOT PUSH other AND END", {"other"}, false},
        // (missing AND other) OR third: third alone does it; the other two only together.
        WaitCase{"OnlyThoseThatSufficeAlone", "PUSH missing PUSH other AND PUSH third OR END", {"third"}, false},
        WaitCase{"BothOfAnAnd", "PUSH missing PUSH other AND END", {"missing", "other"}, true},
        // (missing OR other) AND third: one of the first two and third suffice together.
        WaitCase{
            "NoMoreThanSufficeTogether", "PUSH missing PUSH other OR PUSH third AND END", {"other", "third"}, true},
        WaitCase{"PushedTwiceNamedOnce", "PUSH missing PUSH missing AND END", {"missing"}, false},
        // NOT of an installed protocol: nothing to install helps.
        WaitCase{"BlockedByAnInstalledOne", "PUSH installed NOT PUSH missing AND END", {}, false},
        WaitCase{"BlockedByFalse", "PUSH missing FALSE AND END", {}, false},
        WaitCase{"HoldsAlready", "PUSH installed END", {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Depex, AssemblerRefusesUnknownWordsAndGuids) {
  const std::pair<const char *, const char *> refused[] = {
      {"PUSH", "PUSH needs a GUID"},
      {"PUSH gNoSuchGuid END", "'gNoSuchGuid' is neither a GUID nor a known GUID name"},
      {"PUSHX", "unknown depex opcode 'PUSHX'"},
  };
  for (const auto &[text, reason] : refused) {
    const auto bytes = emu::AssembleDepex(text, nullptr);
    EXPECT_FALSE(bytes) << text;
    EXPECT_EQ(bytes.error, reason);
  }
  // PUSH 13A3F0F6-264A-3EF0-F2E0-DEC512342F34 END, byte for byte.
  auto bytes = emu::AssembleDepex("PUSH 13A3F0F6-264A-3EF0-F2E0-DEC512342F34 END", nullptr);
  ASSERT_TRUE(bytes) << bytes.error;
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x02, 0xF6, 0xF0, 0xA3, 0x13, 0x4A, 0x26, 0xF0, 0x3E, 0xF2, 0xE0, 0xDE, 0xC5,
                                          0x12, 0x34, 0x2F, 0x34, 0x08}));
}

}  // namespace
