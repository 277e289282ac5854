// The dead-loop module locator: naming an image after its debug database
// (GetModuleName) and finding the image below a caller address to report it
// (ReportCallerModule).
#include <cstdio>
#include <cstring>

#include "Guid/Guids.h"
#include "Library/DebugSupportLib/DeadLoopInternal.h"
#include "ModuleIdentity.h"
#include "Tests/Library/DebugSupportLib/TestImages.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using test::DebugEntryPlan;
using test::HostArena;
using test::ImagePlan;
using test::TestImage;

// Exercises the naming and the search on small images built in host memory. GetModuleName is
// called directly on a sentinel-filled buffer, so a case sees both the status and exactly which
// bytes were written, even after a failure. ReportCallerModule returns nothing to check, so its
// tests place an image in a HostArena, pass an address above it and read the outcome from the
// single debug message: its format, its argument slots and the console line. Both fixtures run the
// constructors first, because reporting goes through the debug output they set up.
constexpr size_t kBufferSize = 256;
constexpr char kSentinel = '\x7F';  // marks buffer bytes the name must leave alone

// The other ImagePlan settings stay at their defaults, so cases built this way differ in the path
// alone.
TestImage ImageWithPath(const std::string &path) {
  ImagePlan plan;
  plan.entries = {{.path = path}};
  return test::BuildImage(plan);
}

// ---------------------------------------------------------------- GetModuleName

class GetModuleNameTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();
  }
  void TearDown() override {
    // Failures have to come back as a status alone: an assertion raised by any case of this
    // fixture, bad arguments included, fails the test here.
    EXPECT_EQ(Assertions(), std::vector<test::Assertion>{});
    FirmwareTest::TearDown();
  }

  // Runs GetModuleName on `image` into a buffer of `size` sentinel bytes and
  // checks the status and that the buffer starts with `written` and keeps
  // its sentinels behind it.
  static void Expect(const TestImage &image, size_t size, EFI_STATUS status, const std::string &written) {
    // The allocation is exactly `size` bytes long, so a write past the stated size leaves the
    // vector instead of landing in slack space.
    std::vector<char> buffer(size, kSentinel);
    EXPECT_EQ(GetModuleName(reinterpret_cast<UINTN>(image.bytes.data()), buffer.data(), size), status);
    // Stops before the comparison below would read beyond the buffer when a case expects more
    // bytes than it provides.
    ASSERT_LE(written.size(), size);
    EXPECT_EQ(std::string(buffer.data(), written.size()), written);
    for (size_t i = written.size(); i < size; ++i) {
      ASSERT_EQ(buffer[i], kSentinel) << "byte " << i << " written";
    }
  }
};

TEST_F(GetModuleNameTest, NamesTheLastPathElementUpToItsFirstDot) {
  const std::string x245(245, 'x'), x246(246, 'x'), x250(250, 'x');
  using namespace std::string_literals;
  struct Case {
    std::string path;
    size_t size;
    EFI_STATUS status;
    std::string written;  // with its terminator when the name is complete
  } cases[] = {
      {"c:\\build\\X64\\LegacyInterrupt\\DEBUG\\LegacyInterrupt.pdb", kBufferSize, EFI_SUCCESS,
       "LegacyInterrupt.efi\0"s},
      {"/build/LegacyInterrupt/OUTPUT/LegacyInterrupt.pdb", kBufferSize, EFI_SUCCESS, "LegacyInterrupt.efi\0"s},
      {"c:\\build\\x64\\Foo.pdb", kBufferSize, EFI_SUCCESS, "Foo.efi\0"s},
      {"Foo.pdb", kBufferSize, EFI_SUCCESS, "Foo.efi\0"s},
      {"a.b.pdb", kBufferSize, EFI_SUCCESS, "a.efi\0"s},
      {"abc", kBufferSize, EFI_SUCCESS, "abc.efi\0"s},
      {"out.d/abc", kBufferSize, EFI_SUCCESS, "abc.efi\0"s},
      {"c:\\mixed/dir\\Foo.pdb", kBufferSize, EFI_SUCCESS, "Foo.efi\0"s},
      {"/mixed\\dir/Foo.pdb", kBufferSize, EFI_SUCCESS, "Foo.efi\0"s},
      {"dir/", kBufferSize, EFI_SUCCESS, ".efi\0"s},
      // Positions below 256 - 10 = 246 are copied.
      {x245, kBufferSize, EFI_SUCCESS, x245 + ".efi\0"s},
      {x246, kBufferSize, EFI_NOT_FOUND, x246},
      {x250, kBufferSize, EFI_NOT_FOUND, x246},
      {"d/" + x245 + ".pdb", kBufferSize, EFI_SUCCESS, x245 + ".efi\0"s},
      {"d/" + x246 + ".pdb", kBufferSize, EFI_NOT_FOUND, x246},
      // A separator at path position 245 is seen, one at 246 is not.
      {"x." + std::string(243, 'y') + "/Name.pdb", kBufferSize, EFI_SUCCESS, "Name.efi\0"s},
      {"x." + std::string(244, 'y') + "/Name.pdb", kBufferSize, EFI_SUCCESS, "x.efi\0"s},
      {"dir/x." + std::string(240, 'y') + "/Name.pdb", kBufferSize, EFI_SUCCESS, "x.efi\0"s},
      {"dir\\x." + std::string(240, 'y') + "\\Name.pdb", kBufferSize, EFI_SUCCESS, "x.efi\0"s},
      // A small buffer moves both limits: 16 - 10 = 6.
      {"Fooba.pdb", 16, EFI_SUCCESS, "Fooba.efi\0"s},
      {"Foobar.pdb", 16, EFI_NOT_FOUND, "Foobar"},
      {"a/b.c/F.pdb", 16, EFI_SUCCESS, "F.efi\0"s},
      {"a/b.cd/F.pdb", 16, EFI_SUCCESS, "b.efi\0"s},
      {".pdb", 11, EFI_SUCCESS, ".efi\0"s},
      {"a.pdb", 11, EFI_NOT_FOUND, "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "path \"" << c.path << "\" buffer " << c.size);
    Expect(ImageWithPath(c.path), c.size, c.status, c.written);
  }
}

// The last path ends the image without a terminator: the copy must stop at
// its limit and read nothing behind the image (the sanitizer watches).
TEST_F(GetModuleNameTest, UnterminatedPathStopsAtTheLimit) {
  ImagePlan plan;
  plan.entries = {{.path = std::string(kBufferSize - 10, 'z')}};
  plan.terminate_last_path = false;
  const TestImage image = test::BuildImage(plan);
  // Makes sure the path's last character is the image's last byte, so that reading even position
  // 246 of the path would leave the vector.
  ASSERT_EQ(image.path_offsets[0] + kBufferSize - 10, image.bytes.size());
  Expect(image, kBufferSize, EFI_NOT_FOUND, std::string(kBufferSize - 10, 'z'));
}

TEST_F(GetModuleNameTest, BadArgumentsAndImagesWithoutAPath) {
  const TestImage named = ImageWithPath("Foo.pdb");
  ImagePlan no_debug;
  no_debug.debug_directory = false;
  const TestImage unnamed = test::BuildImage(no_debug);
  // A non-null base with readable memory but no image signature, which must end in EFI_NOT_FOUND
  // rather than EFI_INVALID_PARAMETER.
  std::vector<uint8_t> zeros(0x1000, 0);
  struct Case {
    const char *what;
    UINTN base;
    bool with_buffer;
    size_t size;
    EFI_STATUS status;
  } cases[] = {
      {"null base", 0, true, kBufferSize, EFI_INVALID_PARAMETER},
      {"null buffer", reinterpret_cast<UINTN>(named.bytes.data()), false, kBufferSize, EFI_INVALID_PARAMETER},
      {"size 0", reinterpret_cast<UINTN>(named.bytes.data()), true, 0, EFI_INVALID_PARAMETER},
      {"no debug directory", reinterpret_cast<UINTN>(unnamed.bytes.data()), true, kBufferSize, EFI_NOT_FOUND},
      {"no image", reinterpret_cast<UINTN>(zeros.data()), true, kBufferSize, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer has its full size even where 0 is passed, so a stray write shows up as a lost
    // sentinel.
    std::vector<char> buffer(kBufferSize, kSentinel);
    EXPECT_EQ(GetModuleName(c.base, c.with_buffer ? buffer.data() : nullptr, c.size), c.status);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(kBufferSize, kSentinel));
  }
}

// ----------------------------------------------------------- ReportCallerModule

constexpr uint32_t kLocatorLevel = 0x88000000;
// Slot 0 carries a pointer, to an ASCII name for %a and to a GUID for %g in the next format. The
// image base and the caller's offset from it follow in slots 1 and 2.
constexpr char kNamedFormat[] = "Module[%a], 0x%x:0x%x\n";
constexpr char kGuidFormat[] = "Module[%g], 0x%x:0x%x\n";
constexpr char kNotFoundFormat[] = "Cannot find Module base address...\n";
constexpr char kModuleGuidText[] = "6B1F6A52-3C0E-4D8B-9E2A-71C4D5A0B8E3";

class ReportCallerModuleTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();
    // Drops whatever the constructors reported, so that OnlyMessage counts the locator's output
    // alone.
    StatusCode().Clear();
  }

  // The one message the locator sent.
  test::DebugMessage OnlyMessage() {
    auto messages = DebugMessages();
    // An ASSERT macro cannot be used in a function that returns a value, so the check lets
    // execution continue and the next line avoids indexing an empty list.
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? test::DebugMessage{} : messages[0];
  }

  void ExpectNamed(uintptr_t base, uint32_t offset, const std::string &name) {
    const test::DebugMessage m = OnlyMessage();
    EXPECT_EQ(m.format, kNamedFormat);
    // %x prints 32 bits, so a 64-bit host address is compared by its low half: 0x7F0012345110
    // counts as 0x12345110.
    EXPECT_EQ(static_cast<uint32_t>(m.slots[1]), static_cast<uint32_t>(base));
    EXPECT_EQ(static_cast<uint32_t>(m.slots[2]), offset);
    EXPECT_EQ(Console(), Line(name, base, offset));
  }

  void ExpectGuid(uintptr_t base, uint32_t offset) {
    const test::DebugMessage m = OnlyMessage();
    EXPECT_EQ(m.format, kGuidFormat);
    // The slot must hold the address of this module's own GUID. The fallback therefore names the
    // module that contains the locator, whatever image the search found.
    EXPECT_EQ(m.slots[0], reinterpret_cast<uintptr_t>(&gModuleFileGuid));
    EXPECT_TRUE(CompareGuid(gModuleFileGuid, gLegacyInterruptFileGuid));
    EXPECT_EQ(static_cast<uint32_t>(m.slots[1]), static_cast<uint32_t>(base));
    EXPECT_EQ(static_cast<uint32_t>(m.slots[2]), offset);
    EXPECT_EQ(Console(), Line(kModuleGuidText, base, offset));
  }

  void ExpectNotFound() {
    const test::DebugMessage m = OnlyMessage();
    EXPECT_EQ(m.level, kLocatorLevel);
    EXPECT_EQ(m.format, kNotFoundFormat);
    EXPECT_EQ(Console(), kNotFoundFormat);
  }

  // Host version of both message formats: %s takes the place of %a and %g, and the base is cut to
  // 32 bits as in the message.
  static std::string Line(const std::string &name, uintptr_t base, uint32_t offset) {
    char text[400];
    std::snprintf(text, sizeof(text), "Module[%s], 0x%x:0x%x\n", name.c_str(), static_cast<uint32_t>(base), offset);
    return text;
  }
};

TEST_F(ReportCallerModuleTest, NamesTheImageBelowTheCaller) {
  constexpr size_t kImageAt = 0x110;  // on a 16-byte boundary, not on a page
  // Rounding to 16 bytes affects only where the search starts; the reported offset keeps the low
  // bits. For 0x1000B the walk starts at base + 0x10000 and still reports 0x1000B. Offsets 0, 5
  // and 15 round to the base itself, so the first position examined is already the image.
  struct Case {
    uint32_t caller_offset;
  } cases[] = {{0x10000}, {0x1000B}, {0x1FFF}, {0}, {5}, {15}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "caller at base + 0x" << std::hex << c.caller_offset);
    // Each pass must begin without records, since the check below expects exactly one message.
    StatusCode().Clear();
    HostArena arena(0x20000);
    arena.Put(kImageAt, ImageWithPath("c:\\build\\X64\\LegacyInterrupt.pdb"));
    // "MZ" off the 16-byte grid between image and caller is not an image.
    arena.At(kImageAt + 0x808)[0] = 'M';
    arena.At(kImageAt + 0x808)[1] = 'Z';
    ReportCallerModule(arena.Address(kImageAt + c.caller_offset));
    ExpectNamed(arena.Address(kImageAt), c.caller_offset, "LegacyInterrupt.efi");
  }
}

// 131072 positions 16 bytes apart (2 MiB) are searched, the caller's rounded
// address first: the last is 0x1FFFF0 below it, and an image one step further
// is out of reach.
TEST_F(ReportCallerModuleTest, SearchReachesTwoMiBelowTheRoundedCaller) {
  // Puts the two candidate images at arena offsets 0x30 and 0x20, so the one out of reach still
  // lies in the arena and is missed purely because of the search limit.
  constexpr size_t kRounded = 0x200000 + 0x20;
  // Low bits that rounding removes. They reappear in the reported offset, which is 0x1FFFF7 for
  // the image that is found.
  constexpr uint32_t kCallerBits = 7;
  struct Case {
    std::optional<size_t> image_at;
    bool found;
  } cases[] = {{kRounded - 0x1FFFF0, true}, {kRounded - 0x200000, false}, {{}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "image at " << (c.image_at ? std::to_string(*c.image_at) : "none"));
    StatusCode().Clear();
    HostArena arena(kRounded + 0x100);
    if (c.image_at) {
      arena.Put(*c.image_at, ImageWithPath("Far.pdb"));
    }
    ReportCallerModule(arena.Address(kRounded + kCallerBits));
    if (c.found) {
      ExpectNamed(arena.Address(*c.image_at), static_cast<uint32_t>(kRounded + kCallerBits - *c.image_at), "Far.efi");
    } else {
      ExpectNotFound();
    }
  }
}

TEST_F(ReportCallerModuleTest, ImageWithoutANameIsReportedByTheModuleGuid) {
  constexpr size_t kImageAt = 0x100;
  constexpr uint32_t kCallerOffset = 0x10000;
  ImagePlan no_debug;
  no_debug.debug_directory = false;
  TestImage not_pe;
  // "MZ" alone is enough for the search to stop here. The field at 0x3C then leads to offset 0x80,
  // inside the image but filled with 0xEE, where no PE signature is found and so no name either.
  not_pe.bytes.assign(0x200, 0xEE);
  not_pe.bytes[0] = 'M';
  not_pe.bytes[1] = 'Z';
  const uint32_t garbage_at = 0x80;
  std::memcpy(&not_pe.bytes[0x3C], &garbage_at, 4);
  struct Case {
    const char *what;
    TestImage image;
  } cases[] = {
      {"no debug directory", test::BuildImage(no_debug)},
      {"MZ whose e_lfanew points at garbage", not_pe},
      {"name without a dot within the buffer", ImageWithPath("c:\\" + std::string(250, 'n'))},
  };
  // A failed name lookup does not resume the search: the base reported is still that of the image
  // found first.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StatusCode().Clear();
    HostArena arena(0x20000);
    arena.Put(kImageAt, c.image);
    ReportCallerModule(arena.Address(kImageAt + kCallerOffset));
    ExpectGuid(arena.Address(kImageAt), kCallerOffset);
  }
}

// Low addresses: the walk meets address 0 (unmapped, read as zeros) and stops
// there instead of wrapping around.
TEST_F(ReportCallerModuleTest, SearchStopsAtAddressZero) {
  // 0x1230 takes 291 steps of 16 bytes to reach zero and 0x10 takes one, while 0xF is rounded to
  // zero before the first step.
  for (UINTN address : {UINTN{0x1230}, UINTN{0x10}, UINTN{0xF}}) {
    SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << address);
    StatusCode().Clear();
    ReportCallerModule(address);
    ExpectNotFound();
  }
}

TEST_F(ReportCallerModuleTest, NoAddressNoMessage) {
  // Zero itself means there is no caller to report, unlike 0xF above, which also rounds to zero
  // but still yields the not-found message.
  ReportCallerModule(0);
  EXPECT_TRUE(StatusCode().Records().empty());
}

}  // namespace
