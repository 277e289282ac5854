// The in-memory variable store, called the way firmware calls it: through
// the runtime services table of a DxeServices with the store attached.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "DxeFixture.h"
#include "Emulator/Dxe/MemoryVariableStore.h"

namespace emu::test {
namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Fills buffers before a call. It does not occur in the test value, so a byte that still holds it
// was not written.
constexpr UINT8 kPoison = 0xEE;

class VariableStoreTest : public DxeTest {
 protected:
  VariableStoreTest() { dxe_.AttachVariableStore(&store_); }
  // Runs before store_ is destroyed, while dxe_ in the base class lives on; without it dxe_ would
  // be left pointing at a dead store.
  ~VariableStoreTest() override { dxe_.AttachVariableStore(nullptr); }

  // Walks the whole store through GetNextVariableName.
  std::vector<std::pair<std::u16string, EFI_GUID>> Enumerate() {
    std::vector<std::pair<std::u16string, EFI_GUID>> found;
    // An empty name asks for the first variable. After that, name and guid carry each answer into
    // the next call as the position to go on from.
    CHAR16 name[64] = {};
    EFI_GUID guid{};
    for (;;) {
      // Set anew each round, because the call replaces it with the size of the name it returned.
      UINTN size = sizeof(name);
      EFI_STATUS status = rt_->GetNextVariableName(&size, name, &guid);
      // The normal end of the walk, and also the first answer from an empty store.
      if (status == EFI_NOT_FOUND) {
        return found;
      }
      EXPECT_EQ(status, EFI_SUCCESS);
      // Stops a walk that fails or never ends: if the store kept returning names, the loop would
      // give up with 17 entries.
      if (status != EFI_SUCCESS || found.size() > 16) {
        return found;
      }
      // The size is in bytes and includes the terminator: "Boot" gives (4 + 1) * 2 = 10.
      EXPECT_EQ(size, (std::u16string(name).size() + 1) * sizeof(CHAR16));
      found.emplace_back(name, guid);
    }
  }

  MemoryVariableStore store_;
  EFI_RUNTIME_SERVICES *rt_ = st_->RuntimeServices;
};

TEST_F(VariableStoreTest, GetVariableStatusesSizesAndCopies) {
  const std::vector<uint8_t> value = {1, 2, 3, 4, 5, 6};
  store_.Set(u"Config", kGuidA, kNvBsRt, value);
  struct Case {
    const char *what;
    const CHAR16 *name;
    const EFI_GUID *guid;
    bool pass_size;
    UINTN size_in;
    bool pass_data;
    EFI_STATUS expected;
    UINTN size_out;
    bool copied;
  } cases[] = {
      {"null name", nullptr, &kGuidA, true, 16, true, EFI_INVALID_PARAMETER, 16, false},
      {"null GUID", u"Config", nullptr, true, 16, true, EFI_INVALID_PARAMETER, 16, false},
      {"null DataSize", u"Config", &kGuidA, false, 0, true, EFI_INVALID_PARAMETER, 0, false},
      {"null Data, big enough size", u"Config", &kGuidA, true, 6, false, EFI_INVALID_PARAMETER, 6, false},
      {"unknown name", u"Other", &kGuidA, true, 16, true, EFI_NOT_FOUND, 16, false},
      {"name under another GUID", u"Config", &kGuidB, true, 16, true, EFI_NOT_FOUND, 16, false},
      {"name differing in case", u"config", &kGuidA, true, 16, true, EFI_NOT_FOUND, 16, false},
      {"size probe", u"Config", &kGuidA, true, 0, false, EFI_BUFFER_TOO_SMALL, 6, false},
      {"one byte short", u"Config", &kGuidA, true, 5, true, EFI_BUFFER_TOO_SMALL, 6, false},
      {"exact size", u"Config", &kGuidA, true, 6, true, EFI_SUCCESS, 6, true},
      {"bigger buffer", u"Config", &kGuidA, true, 22, true, EFI_SUCCESS, 6, true},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> buffer(32, kPoison);
    UINTN size = c.size_in;
    UINT32 attributes = 0;
    EFI_STATUS status = rt_->GetVariable(c.name, c.guid, &attributes, c.pass_size ? &size : nullptr,
                                         c.pass_data ? buffer.data() : nullptr);
    EXPECT_EQ(status, c.expected) << c.what;
    EXPECT_EQ(size, c.size_out) << c.what;
    std::vector<uint8_t> head(buffer.begin(), buffer.begin() + value.size());
    EXPECT_EQ(head, c.copied ? value : std::vector<uint8_t>(value.size(), kPoison)) << c.what;
    EXPECT_EQ(buffer[value.size()], kPoison) << c.what << ": wrote past the data";
    bool known = c.expected == EFI_SUCCESS || c.expected == EFI_BUFFER_TOO_SMALL;
    EXPECT_EQ(attributes, known ? kNvBsRt : 0u) << c.what;
  }
  // Attributes are optional.
  UINT8 buffer[8];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(rt_->GetVariable(u"Config", &kGuidA, nullptr, &size, buffer), EFI_SUCCESS);
}

TEST_F(VariableStoreTest, SetVariableCreatesReplacesAndDeletes) {
  UINT8 first[] = {0xAA, 0xBB, 0xCC};
  UINT8 second[] = {0x11};
  ASSERT_EQ(rt_->SetVariable(u"Level", &kGuidA, kBs, sizeof(first), first), EFI_SUCCESS);
  ASSERT_EQ(rt_->SetVariable(u"Level", &kGuidA, kBs, sizeof(second), second), EFI_SUCCESS);
  const StoredVariable *v = store_.Find(u"Level", kGuidA);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, std::vector<uint8_t>{0x11}) << "replaced, not appended";
  EXPECT_EQ(v->attributes, kBs);
  // The second write reused the entry and did not add another of the same name.
  EXPECT_EQ(store_.All().size(), 1u);

  // A variable keeps its attributes; the rewrite leaves it as it was.
  EXPECT_EQ(rt_->SetVariable(u"Level", &kGuidA, kNvBsRt, sizeof(first), first), EFI_INVALID_PARAMETER);
  // Looks the variable up again: the refused rewrite with other attributes kept the one-byte value
  // too.
  EXPECT_EQ(store_.Find(u"Level", kGuidA)->data, std::vector<uint8_t>{0x11});

  // Both ways of deleting; a second delete finds nothing.
  ASSERT_EQ(rt_->SetVariable(u"Level", &kGuidA, kBs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(store_.Find(u"Level", kGuidA), nullptr);
  ASSERT_EQ(rt_->SetVariable(u"Level", &kGuidA, kBs, sizeof(first), first), EFI_SUCCESS);
  // Attributes of 0 delete the variable even though data is passed along; the call above deletes
  // with a size of 0.
  EXPECT_EQ(rt_->SetVariable(u"Level", &kGuidA, 0, sizeof(first), first), EFI_SUCCESS);
  EXPECT_EQ(store_.Find(u"Level", kGuidA), nullptr);
  EXPECT_EQ(rt_->SetVariable(u"Level", &kGuidA, kBs, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(VariableStoreTest, SetVariableRefusesBadArgumentsAndChangesNothing) {
  UINT8 data[] = {1};
  struct Case {
    const char *what;
    const CHAR16 *name;
    const EFI_GUID *guid;
    UINT32 attributes;
    UINTN size;
    VOID *data;
    EFI_STATUS expected;
  } cases[] = {
      {"null name", nullptr, &kGuidA, kBs, 1, data, EFI_INVALID_PARAMETER},
      {"null GUID", u"X", nullptr, kBs, 1, data, EFI_INVALID_PARAMETER},
      {"empty name", u"", &kGuidA, kBs, 1, data, EFI_INVALID_PARAMETER},
      {"size without data", u"X", &kGuidA, kBs, 1, nullptr, EFI_INVALID_PARAMETER},
      {"delete of an absent one", u"X", &kGuidA, kBs, 0, nullptr, EFI_NOT_FOUND},
      {"larger than a variable may be", u"X", &kGuidA, kBs, 32 * 1024, data, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(rt_->SetVariable(c.name, c.guid, c.attributes, c.size, c.data), c.expected) << c.what;
    EXPECT_TRUE(store_.All().empty()) << c.what;
  }
}

TEST_F(VariableStoreTest, NotReadyModeAnswersNotAvailableYetEverywhere) {
  // Stored directly and before the mode is switched on, so that there is a variable the services
  // could have returned.
  store_.Set(u"Config", kGuidA, kNvBsRt, {7});
  store_.SetNotAvailableYet(true);
  UINT8 buffer[8] = {};
  UINTN size = sizeof(buffer);
  UINT32 attributes = 0;
  EXPECT_EQ(rt_->GetVariable(u"Config", &kGuidA, &attributes, &size, buffer), EFI_NOT_AVAILABLE_YET);
  // The refused read leaves size, buffer and attributes as the caller set them.
  EXPECT_EQ(size, sizeof(buffer));
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(attributes, 0u);
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  size = sizeof(name);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_NOT_AVAILABLE_YET);
  UINT8 other = 9;
  // Neither this overwrite with 9 nor the delete after it may take effect; the read at the end
  // still has to find 7.
  EXPECT_EQ(rt_->SetVariable(u"Config", &kGuidA, kNvBsRt, 1, &other), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt_->SetVariable(u"Config", &kGuidA, kNvBsRt, 0, nullptr), EFI_NOT_AVAILABLE_YET);
  UINT64 max = 0, remaining = 0, max_variable = 0;
  EXPECT_EQ(rt_->QueryVariableInfo(kBs, &max, &remaining, &max_variable), EFI_NOT_AVAILABLE_YET);
  // Even bad arguments: the service cannot look at them yet.
  EXPECT_EQ(rt_->GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);

  // Once the store is up, the variable is there, untouched.
  store_.SetNotAvailableYet(false);
  // Has to be set back: size still holds the 32 bytes of the name array, and buffer has only 8.
  size = sizeof(buffer);
  EXPECT_EQ(rt_->GetVariable(u"Config", &kGuidA, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], 7);
}

TEST_F(VariableStoreTest, EnumerationVisitsEveryVariableOnceInCreationOrder) {
  EXPECT_TRUE(Enumerate().empty());
  store_.Set(u"Boot", kGuidA, kNvBsRt, {1});
  store_.Set(u"Config", kGuidA, kNvBsRt, {2});
  store_.Set(u"Config", kGuidB, kBs, {3});  // same name, other vendor: a different variable
  store_.Set(u"Z", kGuidC, kBs, {4});
  // The same order as the Set calls above, because the walk is compared entry by entry.
  const std::vector<std::pair<std::u16string, EFI_GUID>> all = {
      {u"Boot", kGuidA}, {u"Config", kGuidA}, {u"Config", kGuidB}, {u"Z", kGuidC}};
  auto found = Enumerate();
  ASSERT_EQ(found.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(found[i].first, all[i].first) << i;
    // The GUID is what tells the two "Config" entries apart, so their order is checked as well.
    EXPECT_TRUE(CompareGuid(found[i].second, all[i].second)) << i;
  }

  // A variable deleted mid-walk, ahead of the walker, is simply not visited.
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  ASSERT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  ASSERT_EQ(std::u16string(name), u"Boot");
  // The walker stands on "Boot", which remains in the store, so its position is still valid after
  // the next entry goes.
  ASSERT_EQ(rt_->SetVariable(u"Config", &kGuidA, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  // The last call left 10 here, the size of "Boot"; "Config" needs 14 and would come back as too
  // small.
  size = sizeof(name);
  ASSERT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Config");
  // Shows that this is the second "Config": the one under kGuidA was deleted before the walk
  // reached it.
  EXPECT_TRUE(CompareGuid(guid, kGuidB));
}

TEST_F(VariableStoreTest, EnumerationBufferSizeAndBadPreviousNames) {
  store_.Set(u"DebugMessageConfig", kGuidA, kNvBsRt, {1});
  store_.Set(u"B", kGuidB, kNvBsRt, {2});
  const UINTN needed = sizeof(u"DebugMessageConfig");  // 19 CHAR16 with the terminator

  // Too small: the size needed, the buffer left alone.
  CHAR16 name[32] = {};
  EFI_GUID guid = kGuidC;
  UINTN size = needed - sizeof(CHAR16);
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(name[0], u'\0');
  EXPECT_TRUE(CompareGuid(guid, kGuidC));
  // Exactly that size.
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"DebugMessageConfig");
  EXPECT_TRUE(CompareGuid(guid, kGuidA));

  struct Case {
    const char *what;
    std::u16string previous;
    EFI_GUID guid;
    UINTN size;  // bytes the caller claims
  } cases[] = {
      {"unknown previous name", u"Nope", kGuidA, sizeof(name)},
      {"known name, wrong GUID", u"B", kGuidA, sizeof(name)},
      {"no terminator within the size", u"B", kGuidB, sizeof(CHAR16)},
      {"zero size", u"", kGuidA, 0},
  };
  for (const Case &c : cases) {
    CHAR16 buffer[32] = {};
    std::memcpy(buffer, c.previous.c_str(), (c.previous.size() + 1) * sizeof(CHAR16));
    EFI_GUID g = c.guid;
    UINTN s = c.size;
    EXPECT_EQ(rt_->GetNextVariableName(&s, buffer, &g), EFI_INVALID_PARAMETER) << c.what;
  }
  UINTN s = sizeof(name);
  EXPECT_EQ(rt_->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetNextVariableName(&s, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetNextVariableName(&s, name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, QueryVariableInfoTracksSpaceAndFullStoreRefusesMore) {
  UINT64 max = 0, remaining = 0, max_variable = 0;
  ASSERT_EQ(rt_->QueryVariableInfo(kNvBsRt, &max, &remaining, &max_variable), EFI_SUCCESS);
  // A 64 KiB region holding variables of up to 32 KiB each.
  EXPECT_EQ(max, 64u * 1024);
  // An empty store has no overhead of its own: all of the region is free.
  EXPECT_EQ(remaining, max);
  EXPECT_EQ(max_variable, 32u * 1024);

  // Sized so that two fit and a third does not: 32768 - 64 = 32704 bytes of data each.
  std::vector<uint8_t> big(max_variable - 64, 0x5A);
  ASSERT_EQ(rt_->SetVariable(u"A", &kGuidA, kBs, big.size(), big.data()), EFI_SUCCESS);
  ASSERT_EQ(rt_->QueryVariableInfo(kBs, &max, &remaining, &max_variable), EFI_SUCCESS);
  // A variable costs its data plus its name with the terminator, here 32704 + 4, which leaves
  // 32828 of 65536 bytes.
  EXPECT_EQ(remaining, max - big.size() - sizeof(u"A"));
  ASSERT_EQ(rt_->SetVariable(u"B", &kGuidA, kBs, big.size(), big.data()), EFI_SUCCESS);
  // After "B" only 120 bytes are left, far fewer than the 32708 needed.
  EXPECT_EQ(rt_->SetVariable(u"C", &kGuidA, kBs, big.size(), big.data()), EFI_OUT_OF_RESOURCES);
  // The refused variable must not exist in part, not even as an empty entry.
  EXPECT_EQ(store_.Find(u"C", kGuidA), nullptr);
  // Replacing one in place only needs the difference.
  EXPECT_EQ(rt_->SetVariable(u"B", &kGuidA, kBs, big.size(), big.data()), EFI_SUCCESS);

  // A query has to name some attributes; 0 is refused even with all three outputs present.
  EXPECT_EQ(rt_->QueryVariableInfo(0, &max, &remaining, &max_variable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kBs, nullptr, &remaining, &max_variable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kBs, &max, nullptr, &max_variable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(kBs, &max, &remaining, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu::test
