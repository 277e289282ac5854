// Fault injection: by call count and by GUID, with no effect when it fires.
#include "DxeFixture.h"

namespace emu::test {
namespace {

using FaultInjectionTest = DxeTest;

TEST_F(FaultInjectionTest, NthCallCountsFromWhenTheRuleIsSetAndFiresOnce) {
  VOID *block = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);  // before the rule: not counted
  dxe_.Faults().FailNthCall("AllocatePool", 2, EFI_OUT_OF_RESOURCES);

  VOID *first = nullptr, *second = nullptr, *third = nullptr;
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &first), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(second, nullptr);  // the failing call did nothing
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &third), EFI_SUCCESS);
  EXPECT_EQ(dxe_.Mem().PoolBlocksHeld(), 3u);
  EXPECT_EQ(dxe_.Faults().ActiveRules(), 0u);
  EXPECT_EQ(dxe_.Log().CountOf("AllocatePool"), 4u);  // the failed call is logged too
  for (VOID *p : {block, first, third}) {
    ASSERT_EQ(bs_->FreePool(p), EFI_SUCCESS);
  }
}

TEST_F(FaultInjectionTest, GuidRuleFailsEveryCallNamingTheGuidWithNoEffect) {
  dxe_.Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", kGuidB, EFI_OUT_OF_RESOURCES);
  EFI_HANDLE handle = nullptr;
  // B is the second pair: the whole call fails and installs nothing.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &iface_a_, &kGuidB, &iface_b_, nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(dxe_.Handles().empty());
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidB, &iface_b_, nullptr), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &iface_a_, nullptr), EFI_SUCCESS);
  // Other services naming B are not affected.
  VOID *found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kGuidB, nullptr, &found), EFI_NOT_FOUND);

  dxe_.Faults().FailCallsWithGuid("LocateProtocol", kGuidA, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_DEVICE_ERROR);
  dxe_.Faults().Clear();
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
}

TEST_F(FaultInjectionTest, RuntimeAndUnsupportedServicesCanFailToo) {
  dxe_.Faults().FailCallsWithGuid("GetVariable", kGuidA, EFI_NOT_FOUND);
  UINTN size = 0;
  EXPECT_EQ(st_->RuntimeServices->GetVariable(u"Var", &kGuidA, nullptr, &size, nullptr), EFI_NOT_FOUND);
  dxe_.Faults().FailNthCall("SetTimer", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs_->SetTimer(nullptr, TimerCancel, 0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(dxe_.Log().Unsupported().empty());  // the faults answered before the services did
}

TEST_F(FaultInjectionTest, RulesThatCannotMatchAreRefused) {
  EXPECT_THROW(dxe_.Faults().FailNthCall("AllocatPool", 1, EFI_OUT_OF_RESOURCES), std::invalid_argument);
  EXPECT_THROW(dxe_.Faults().FailNthCall("RestoreTPL", 1, EFI_OUT_OF_RESOURCES), std::invalid_argument);
  EXPECT_THROW(dxe_.Faults().FailNthCall("AllocatePool", 0, EFI_OUT_OF_RESOURCES), std::invalid_argument);
  EXPECT_EQ(dxe_.Faults().ActiveRules(), 0u);
}

}  // namespace
}  // namespace emu::test
