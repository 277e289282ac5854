// The system table's console: UTF-16 in, lines of UTF-8 out; strings the
// image points at read without trusting them; the mode services.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DxeFixture.h"

namespace emu::test {
namespace {

class TextConsoleTest : public DxeTest {
 protected:
  // The base fixture is constructed before this member, so st_ is already valid here.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_ = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(st_->ConOut);

  // Takes the string by value because OutputString wants a non-const pointer; data() is also
  // terminated, which the service needs to find the end.
  EFI_STATUS Write(std::u16string text) { return con_->OutputString(con_, text.data()); }
};

TEST_F(TextConsoleTest, TheSystemTableNamesOneConsoleForConOutAndStdErr) {
  ASSERT_NE(con_, nullptr);
  EXPECT_EQ(con_, dxe_.Console().Protocol());
  EXPECT_EQ(st_->StdErr, st_->ConOut);
  // MaxMode is a count, so mode 0 is the only valid one.
  EXPECT_EQ(con_->Mode->MaxMode, 1);
  EXPECT_EQ(con_->Mode->Attribute, 0x07);
}

TEST_F(TextConsoleTest, WritesBecomeUtf8Lines) {
  // The writes of a row form one stream, so "b", "c\r" and "\n" give the single line "bc". The
  // surrogate pair becomes one four-byte UTF-8 sequence, each unpaired half becomes U+FFFD (EF BF
  // BD), and an escape character turns into the four visible characters \x1B.
  const struct {
    const char *name;
    std::vector<std::u16string> writes;
    std::vector<std::string> lines;  // TakeAll: the unfinished last line too
  } cases[] = {
      {"crlf ends a line, across calls", {u"PirqProbe: a\r\n", u"b", u"c\r", u"\n"}, {"PirqProbe: a", "bc"}},
      {"a bare line feed ends one too", {u"x\ny\r\n\r\n"}, {"x", "y", ""}},
      {"an unfinished line is kept", {u"last"}, {"last"}},
      {"BMP and a surrogate pair", {u"\u00E9\u20AC\U0001F600\r\n"}, {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {"unpaired surrogates", {std::u16string{0xD800, u'x', 0xDC00}}, {"\xEF\xBF\xBDx\xEF\xBF\xBD"}},
      {"control characters spelled out, tab kept", {u"a\tb\x1B[0m\x7F\r\n"}, {"a\tb\\x1B[0m\\x7F"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::u16string &text : c.writes) {
      EXPECT_EQ(Write(text), EFI_SUCCESS);
    }
    EXPECT_EQ(dxe_.Console().TakeAll(), c.lines);
    // The first TakeAll must empty the console, unfinished line included, or text would leak into
    // the next row.
    EXPECT_TRUE(dxe_.Console().TakeAll().empty());
  }
}

TEST_F(TextConsoleTest, TakeLinesLeavesTheUnfinishedLineAndTextKeepsEverything) {
  EXPECT_EQ(Write(u"one\r\ntw"), EFI_SUCCESS);
  // The "tw" stays behind and is joined by the "o" of the next write, so the line later comes out
  // as "two".
  EXPECT_EQ(dxe_.Console().TakeLines(), std::vector<std::string>{"one"});
  EXPECT_EQ(Write(u"o\r\n"), EFI_SUCCESS);
  EXPECT_EQ(dxe_.Console().TakeLines(), std::vector<std::string>{"two"});
  // Taking lines does not shorten this record; each CRLF appears in it as a single line feed.
  EXPECT_EQ(dxe_.Console().Text(), "one\ntwo\n");
}

// A string that runs into unmapped memory, one that never ends, one at an
// address nothing is mapped at: what could be read, then a one-line note.
TEST_F(TextConsoleTest, StringsThatCannotBeReadWholeEndInANote) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(munmap(static_cast<char *>(pages) + page, page), 0);
  char16_t *tail = reinterpret_cast<char16_t *>(static_cast<char *>(pages) + page) - 3;
  tail[0] = u'a';
  tail[1] = u'b';
  tail[2] = u'c';  // no terminator before the unmapped page
  char expected[128];
  std::snprintf(expected, sizeof(expected), "abc[OutputString: the string at 0x%llX cannot be read after 3 code units]",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(tail)));
  EXPECT_EQ(con_->OutputString(con_, tail), EFI_DEVICE_ERROR);
  EXPECT_EQ(dxe_.Console().TakeAll(), std::vector<std::string>{expected});
  ASSERT_EQ(munmap(pages, page), 0);

  EXPECT_EQ(con_->OutputString(con_, reinterpret_cast<CHAR16 *>(uintptr_t{0x10})), EFI_DEVICE_ERROR);
  EXPECT_EQ(dxe_.Console().TakeAll(),
            std::vector<std::string>{"[OutputString: the string at 0x10 cannot be read after 0 code units]"});

  std::u16string endless(70000, u'x');
  EXPECT_EQ(con_->OutputString(con_, endless.data()), EFI_SUCCESS);
  const std::vector<std::string> lines = dxe_.Console().TakeAll();
  ASSERT_EQ(lines.size(), 1u);
  std::snprintf(expected, sizeof(expected), "[OutputString: the string at 0x%llX is cut after 65536 code units]",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(endless.data())));
  // Compared as a whole, reported in brief: the line is 64 Ki characters long.
  EXPECT_TRUE(lines[0] == std::string(65536, 'x') + expected)
      << lines[0].size() << " bytes, ending " << lines[0].substr(lines[0].size() - 80);
}

TEST_F(TextConsoleTest, ServicesRefuseAForeignThisAndANullString) {
  // An exact copy at another address: its contents are all valid, so only a check of the pointer
  // itself can refuse it.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL foreign = *con_;
  CHAR16 text[] = u"x";
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(con_->OutputString(&foreign, text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(con_->OutputString(nullptr, text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(con_->OutputString(con_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(con_->TestString(con_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(con_->QueryMode(&foreign, 0, &columns, &rows), EFI_INVALID_PARAMETER);
  EXPECT_EQ(con_->SetAttribute(&foreign, 0x07), EFI_INVALID_PARAMETER);
  // A refused call prints nothing, not even a note.
  EXPECT_TRUE(dxe_.Console().TakeAll().empty());
}

TEST_F(TextConsoleTest, OneModeOfEightyByTwentyFiveAndItsSettings) {
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(con_->QueryMode(con_, 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(con_->QueryMode(con_, 1, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(con_->SetMode(con_, 0), EFI_SUCCESS);
  EXPECT_EQ(con_->SetMode(con_, 1), EFI_UNSUPPORTED);

  EXPECT_EQ(con_->SetAttribute(con_, 0x1F), EFI_SUCCESS);  // white on blue
  EXPECT_EQ(con_->Mode->Attribute, 0x1F);
  EXPECT_EQ(con_->SetAttribute(con_, 0x80), EFI_UNSUPPORTED);
  // The refused attribute leaves the earlier one in place.
  EXPECT_EQ(con_->Mode->Attribute, 0x1F);

  // Positions count from zero, so 79 and 24 are the last column and row of the 80 by 25 mode; 80
  // and 25 are the first values outside it.
  EXPECT_EQ(con_->SetCursorPosition(con_, 79, 24), EFI_SUCCESS);
  EXPECT_EQ(con_->Mode->CursorColumn, 79);
  EXPECT_EQ(con_->Mode->CursorRow, 24);
  EXPECT_EQ(con_->SetCursorPosition(con_, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(con_->SetCursorPosition(con_, 0, 25), EFI_UNSUPPORTED);
  EXPECT_EQ(con_->ClearScreen(con_), EFI_SUCCESS);
  // The cursor was at 79, 24, so clearing the screen has to move it home.
  EXPECT_EQ(con_->Mode->CursorColumn, 0);
  EXPECT_EQ(con_->Mode->CursorRow, 0);
  EXPECT_EQ(con_->EnableCursor(con_, FALSE), EFI_SUCCESS);
  EXPECT_EQ(con_->Mode->CursorVisible, FALSE);
  EXPECT_EQ(con_->Reset(con_, FALSE), EFI_SUCCESS);
  // Reset brings back the initial attribute, replacing the 0x1F set above.
  EXPECT_EQ(con_->Mode->Attribute, 0x07);
}

}  // namespace
}  // namespace emu::test
