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
constexpr UINT8 kPoison = 0xEE;

class VariableStoreTest : public DxeTest {
 protected:
  VariableStoreTest() { Dxe.AttachVariableStore(&Store); }
  ~VariableStoreTest() override { Dxe.AttachVariableStore(nullptr); }

  // Walks the whole store through GetNextVariableName.
  std::vector<std::pair<std::u16string, EFI_GUID>> Enumerate() {
    std::vector<std::pair<std::u16string, EFI_GUID>> Found;
    CHAR16 Name[64] = {};
    EFI_GUID Guid{};
    for (;;) {
      UINTN Size = sizeof(Name);
      EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name, &Guid);
      if (Status == EFI_NOT_FOUND) {
        return Found;
      }
      EXPECT_EQ(Status, EFI_SUCCESS);
      if (Status != EFI_SUCCESS || Found.size() > 16) {
        return Found;
      }
      EXPECT_EQ(Size, (std::u16string(Name).size() + 1) * sizeof(CHAR16));
      Found.emplace_back(Name, Guid);
    }
  }

  MemoryVariableStore   Store;
  EFI_RUNTIME_SERVICES *Rt = St->RuntimeServices;
};

TEST_F(VariableStoreTest, GetVariableStatusesSizesAndCopies) {
  const std::vector<uint8_t> Value = {1, 2, 3, 4, 5, 6};
  Store.Set(u"Config", kGuidA, kNvBsRt, Value);
  struct Case {
    const char     *What;
    const CHAR16   *Name;
    const EFI_GUID *Guid;
    bool            PassSize;
    UINTN           SizeIn;
    bool            PassData;
    EFI_STATUS      Expected;
    UINTN           SizeOut;
    bool            Copied;
  } Cases[] = {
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
  for (const Case &C : Cases) {
    std::vector<uint8_t> Buffer(32, kPoison);
    UINTN Size = C.SizeIn;
    UINT32 Attributes = 0;
    EFI_STATUS Status = Rt->GetVariable(C.Name, C.Guid, &Attributes, C.PassSize ? &Size : nullptr,
                                        C.PassData ? Buffer.data() : nullptr);
    EXPECT_EQ(Status, C.Expected) << C.What;
    EXPECT_EQ(Size, C.SizeOut) << C.What;
    std::vector<uint8_t> Head(Buffer.begin(), Buffer.begin() + Value.size());
    EXPECT_EQ(Head, C.Copied ? Value : std::vector<uint8_t>(Value.size(), kPoison)) << C.What;
    EXPECT_EQ(Buffer[Value.size()], kPoison) << C.What << ": wrote past the data";
    bool Known = C.Expected == EFI_SUCCESS || C.Expected == EFI_BUFFER_TOO_SMALL;
    EXPECT_EQ(Attributes, Known ? kNvBsRt : 0u) << C.What;
  }
  // Attributes are optional.
  UINT8 Buffer[8];
  UINTN Size = sizeof(Buffer);
  EXPECT_EQ(Rt->GetVariable(u"Config", &kGuidA, nullptr, &Size, Buffer), EFI_SUCCESS);
}

TEST_F(VariableStoreTest, SetVariableCreatesReplacesAndDeletes) {
  UINT8 First[] = {0xAA, 0xBB, 0xCC};
  UINT8 Second[] = {0x11};
  ASSERT_EQ(Rt->SetVariable(u"Level", &kGuidA, kBs, sizeof(First), First), EFI_SUCCESS);
  ASSERT_EQ(Rt->SetVariable(u"Level", &kGuidA, kBs, sizeof(Second), Second), EFI_SUCCESS);
  const StoredVariable *V = Store.Find(u"Level", kGuidA);
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->Data, std::vector<uint8_t>{0x11}) << "replaced, not appended";
  EXPECT_EQ(V->Attributes, kBs);
  EXPECT_EQ(Store.All().size(), 1u);

  // A variable keeps its attributes; the rewrite leaves it as it was.
  EXPECT_EQ(Rt->SetVariable(u"Level", &kGuidA, kNvBsRt, sizeof(First), First), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.Find(u"Level", kGuidA)->Data, std::vector<uint8_t>{0x11});

  // Both ways of deleting; a second delete finds nothing.
  ASSERT_EQ(Rt->SetVariable(u"Level", &kGuidA, kBs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Store.Find(u"Level", kGuidA), nullptr);
  ASSERT_EQ(Rt->SetVariable(u"Level", &kGuidA, kBs, sizeof(First), First), EFI_SUCCESS);
  EXPECT_EQ(Rt->SetVariable(u"Level", &kGuidA, 0, sizeof(First), First), EFI_SUCCESS);
  EXPECT_EQ(Store.Find(u"Level", kGuidA), nullptr);
  EXPECT_EQ(Rt->SetVariable(u"Level", &kGuidA, kBs, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(VariableStoreTest, SetVariableRefusesBadArgumentsAndChangesNothing) {
  UINT8 Data[] = {1};
  struct Case {
    const char     *What;
    const CHAR16   *Name;
    const EFI_GUID *Guid;
    UINT32          Attributes;
    UINTN           Size;
    VOID           *Data;
    EFI_STATUS      Expected;
  } Cases[] = {
      {"null name", nullptr, &kGuidA, kBs, 1, Data, EFI_INVALID_PARAMETER},
      {"null GUID", u"X", nullptr, kBs, 1, Data, EFI_INVALID_PARAMETER},
      {"empty name", u"", &kGuidA, kBs, 1, Data, EFI_INVALID_PARAMETER},
      {"size without data", u"X", &kGuidA, kBs, 1, nullptr, EFI_INVALID_PARAMETER},
      {"delete of an absent one", u"X", &kGuidA, kBs, 0, nullptr, EFI_NOT_FOUND},
      {"larger than a variable may be", u"X", &kGuidA, kBs, 32 * 1024, Data,
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Rt->SetVariable(C.Name, C.Guid, C.Attributes, C.Size, C.Data), C.Expected) << C.What;
    EXPECT_TRUE(Store.All().empty()) << C.What;
  }
}

TEST_F(VariableStoreTest, NotReadyModeAnswersNotAvailableYetEverywhere) {
  Store.Set(u"Config", kGuidA, kNvBsRt, {7});
  Store.SetNotAvailableYet(true);
  UINT8 Buffer[8] = {};
  UINTN Size = sizeof(Buffer);
  UINT32 Attributes = 0;
  EXPECT_EQ(Rt->GetVariable(u"Config", &kGuidA, &Attributes, &Size, Buffer), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Size, sizeof(Buffer));
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Attributes, 0u);
  CHAR16 Name[16] = {};
  EFI_GUID Guid{};
  Size = sizeof(Name);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_NOT_AVAILABLE_YET);
  UINT8 Other = 9;
  EXPECT_EQ(Rt->SetVariable(u"Config", &kGuidA, kNvBsRt, 1, &Other), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Rt->SetVariable(u"Config", &kGuidA, kNvBsRt, 0, nullptr), EFI_NOT_AVAILABLE_YET);
  UINT64 Max = 0, Remaining = 0, MaxVariable = 0;
  EXPECT_EQ(Rt->QueryVariableInfo(kBs, &Max, &Remaining, &MaxVariable), EFI_NOT_AVAILABLE_YET);
  // Even bad arguments: the service cannot look at them yet.
  EXPECT_EQ(Rt->GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);

  // Once the store is up, the variable is there, untouched.
  Store.SetNotAvailableYet(false);
  Size = sizeof(Buffer);
  EXPECT_EQ(Rt->GetVariable(u"Config", &kGuidA, nullptr, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 1u);
  EXPECT_EQ(Buffer[0], 7);
}

TEST_F(VariableStoreTest, EnumerationVisitsEveryVariableOnceInCreationOrder) {
  EXPECT_TRUE(Enumerate().empty());
  Store.Set(u"Boot", kGuidA, kNvBsRt, {1});
  Store.Set(u"Config", kGuidA, kNvBsRt, {2});
  Store.Set(u"Config", kGuidB, kBs, {3});  // same name, other vendor: a different variable
  Store.Set(u"Z", kGuidC, kBs, {4});
  const std::vector<std::pair<std::u16string, EFI_GUID>> All = {
      {u"Boot", kGuidA}, {u"Config", kGuidA}, {u"Config", kGuidB}, {u"Z", kGuidC}};
  auto Found = Enumerate();
  ASSERT_EQ(Found.size(), All.size());
  for (size_t I = 0; I < All.size(); I++) {
    EXPECT_EQ(Found[I].first, All[I].first) << I;
    EXPECT_TRUE(CompareGuid(Found[I].second, All[I].second)) << I;
  }

  // A variable deleted mid-walk, ahead of the walker, is simply not visited.
  CHAR16 Name[16] = {};
  EFI_GUID Guid{};
  UINTN Size = sizeof(Name);
  ASSERT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  ASSERT_EQ(std::u16string(Name), u"Boot");
  ASSERT_EQ(Rt->SetVariable(u"Config", &kGuidA, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  Size = sizeof(Name);
  ASSERT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"Config");
  EXPECT_TRUE(CompareGuid(Guid, kGuidB));
}

TEST_F(VariableStoreTest, EnumerationBufferSizeAndBadPreviousNames) {
  Store.Set(u"DebugMessageConfig", kGuidA, kNvBsRt, {1});
  Store.Set(u"B", kGuidB, kNvBsRt, {2});
  const UINTN Needed = sizeof(u"DebugMessageConfig");  // 19 CHAR16 with the terminator

  // Too small: the size needed, the buffer left alone.
  CHAR16 Name[32] = {};
  EFI_GUID Guid = kGuidC;
  UINTN Size = Needed - sizeof(CHAR16);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Needed);
  EXPECT_EQ(Name[0], u'\0');
  EXPECT_TRUE(CompareGuid(Guid, kGuidC));
  // Exactly that size.
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"DebugMessageConfig");
  EXPECT_TRUE(CompareGuid(Guid, kGuidA));

  struct Case {
    const char     *What;
    std::u16string  Previous;
    EFI_GUID        Guid;
    UINTN           Size;  // bytes the caller claims
  } Cases[] = {
      {"unknown previous name", u"Nope", kGuidA, sizeof(Name)},
      {"known name, wrong GUID", u"B", kGuidA, sizeof(Name)},
      {"no terminator within the size", u"B", kGuidB, sizeof(CHAR16)},
      {"zero size", u"", kGuidA, 0},
  };
  for (const Case &C : Cases) {
    CHAR16 Buffer[32] = {};
    std::memcpy(Buffer, C.Previous.c_str(), (C.Previous.size() + 1) * sizeof(CHAR16));
    EFI_GUID G = C.Guid;
    UINTN S = C.Size;
    EXPECT_EQ(Rt->GetNextVariableName(&S, Buffer, &G), EFI_INVALID_PARAMETER) << C.What;
  }
  UINTN S = sizeof(Name);
  EXPECT_EQ(Rt->GetNextVariableName(nullptr, Name, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetNextVariableName(&S, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetNextVariableName(&S, Name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, QueryVariableInfoTracksSpaceAndFullStoreRefusesMore) {
  UINT64 Max = 0, Remaining = 0, MaxVariable = 0;
  ASSERT_EQ(Rt->QueryVariableInfo(kNvBsRt, &Max, &Remaining, &MaxVariable), EFI_SUCCESS);
  // A 64 KiB region holding variables of up to 32 KiB each.
  EXPECT_EQ(Max, 64u * 1024);
  EXPECT_EQ(Remaining, Max);
  EXPECT_EQ(MaxVariable, 32u * 1024);

  std::vector<uint8_t> Big(MaxVariable - 64, 0x5A);
  ASSERT_EQ(Rt->SetVariable(u"A", &kGuidA, kBs, Big.size(), Big.data()), EFI_SUCCESS);
  ASSERT_EQ(Rt->QueryVariableInfo(kBs, &Max, &Remaining, &MaxVariable), EFI_SUCCESS);
  EXPECT_EQ(Remaining, Max - Big.size() - sizeof(u"A"));
  ASSERT_EQ(Rt->SetVariable(u"B", &kGuidA, kBs, Big.size(), Big.data()), EFI_SUCCESS);
  EXPECT_EQ(Rt->SetVariable(u"C", &kGuidA, kBs, Big.size(), Big.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Store.Find(u"C", kGuidA), nullptr);
  // Replacing one in place only needs the difference.
  EXPECT_EQ(Rt->SetVariable(u"B", &kGuidA, kBs, Big.size(), Big.data()), EFI_SUCCESS);

  EXPECT_EQ(Rt->QueryVariableInfo(0, &Max, &Remaining, &MaxVariable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->QueryVariableInfo(kBs, nullptr, &Remaining, &MaxVariable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->QueryVariableInfo(kBs, &Max, nullptr, &MaxVariable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->QueryVariableInfo(kBs, &Max, &Remaining, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu::test
