// The module's state resets, for the host build's tests.
//
// An image starts with its module variables as the loader put them; the host
// build keeps them across tests in one process. Each library that keeps
// state resets it beside that state (<Library>ResetForTest, declared for the
// host build alone in Porting/ModuleStateReset.h); this table is the one
// place that lists them, next to the constructor order in AutoGen.cpp. A library that gains state adds its
// reset here, and the test fixture finds it through ResetModuleStateForTest.
// Host build only: the image has no use for any of it.
#include "Porting/ModuleStateReset.h"

namespace {
typedef VOID (*MODULE_STATE_RESET)();

const MODULE_STATE_RESET mModuleStateResets[] = {
    UefiRuntimeServicesTableLibResetForTest,
    UefiBootServicesTableLibResetForTest,
    HobLibResetForTest,
    DebugLevelResetForTest,
    ReportStatusCodeLibResetForTest,
    LegacyInterruptResetForTest,
    DxePcdLibResetForTest,
    S3BootScriptLibResetForTest,
    PchInfoLibResetForTest,
};
}  // namespace

VOID ResetModuleStateForTest() {
  for (MODULE_STATE_RESET Reset : mModuleStateResets) {
    Reset();
  }
}
