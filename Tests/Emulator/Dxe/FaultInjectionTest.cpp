// Fault injection: by call count and by GUID, with no effect when it fires.
#include "DxeFixture.h"

namespace emu::test {
namespace {

using FaultInjectionTest = DxeTest;

TEST_F(FaultInjectionTest, NthCallCountsFromWhenTheRuleIsSetAndFiresOnce) {
  VOID *Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);  // before the rule: not counted
  Dxe.Faults().FailNthCall("AllocatePool", 2, EFI_OUT_OF_RESOURCES);

  VOID *First = nullptr, *Second = nullptr, *Third = nullptr;
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &First), EFI_SUCCESS);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Second, nullptr);  // the failing call did nothing
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Third), EFI_SUCCESS);
  EXPECT_EQ(Dxe.Mem().PoolBlocksHeld(), 3u);
  EXPECT_EQ(Dxe.Faults().ActiveRules(), 0u);
  EXPECT_EQ(Dxe.Log().CountOf("AllocatePool"), 4u);  // the failed call is logged too
  for (VOID *P : {Block, First, Third}) {
    ASSERT_EQ(Bs->FreePool(P), EFI_SUCCESS);
  }
}

TEST_F(FaultInjectionTest, GuidRuleFailsEveryCallNamingTheGuidWithNoEffect) {
  Dxe.Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", kGuidB, EFI_OUT_OF_RESOURCES);
  EFI_HANDLE Handle = nullptr;
  // B is the second pair: the whole call fails and installs nothing.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &IfaceA, &kGuidB, &IfaceB, nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Handle, nullptr);
  EXPECT_TRUE(Dxe.Handles().empty());
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidB, &IfaceB, nullptr), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &IfaceA, nullptr), EFI_SUCCESS);
  // Other services naming B are not affected.
  VOID *Found = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&kGuidB, nullptr, &Found), EFI_NOT_FOUND);

  Dxe.Faults().FailCallsWithGuid("LocateProtocol", kGuidA, EFI_DEVICE_ERROR);
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, &Found), EFI_DEVICE_ERROR);
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, &Found), EFI_DEVICE_ERROR);
  Dxe.Faults().Clear();
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, &Found), EFI_SUCCESS);
}

TEST_F(FaultInjectionTest, RuntimeAndUnsupportedServicesCanFailToo) {
  Dxe.Faults().FailCallsWithGuid("GetVariable", kGuidA, EFI_NOT_FOUND);
  UINTN Size = 0;
  EXPECT_EQ(St->RuntimeServices->GetVariable(u"Var", &kGuidA, nullptr, &Size, nullptr), EFI_NOT_FOUND);
  Dxe.Faults().FailNthCall("SetTimer", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Bs->SetTimer(nullptr, TimerCancel, 0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Dxe.Log().Unsupported().empty());  // the faults answered before the services did
}

TEST_F(FaultInjectionTest, RulesThatCannotMatchAreRefused) {
  EXPECT_THROW(Dxe.Faults().FailNthCall("AllocatPool", 1, EFI_OUT_OF_RESOURCES), std::invalid_argument);
  EXPECT_THROW(Dxe.Faults().FailNthCall("RestoreTPL", 1, EFI_OUT_OF_RESOURCES), std::invalid_argument);
  EXPECT_THROW(Dxe.Faults().FailNthCall("AllocatePool", 0, EFI_OUT_OF_RESOURCES), std::invalid_argument);
  EXPECT_EQ(Dxe.Faults().ActiveRules(), 0u);
}

}  // namespace
}  // namespace emu::test
