// Host build only: one image's set of the boot script library's module
// variables, saved and put back, so tests can run the library as separate
// DXE and SMM images in one process.
#include "Library/PiDxeS3BootScriptLib/BootScriptInternal.h"
#include "Porting/ModuleStateReset.h"

VOID S3BootScriptLibSaveInstanceForTest(S3_BOOT_SCRIPT_LIB_INSTANCE *Instance) {
  *Instance = {mS3BootScriptTablePtr,
               mS3BootScriptSmmCopyPtr,
               mEventDxeSmmReadyToLock,
               mS3BootScriptControlCreated,
               mS3BootScriptSmmCopyCreated,
               mSmst,
               mSmmExitBootServicesRegistration,
               mSmmLegacyBootRegistration,
               mSmmReadyToLockRegistration};
}

VOID S3BootScriptLibRestoreInstanceForTest(const S3_BOOT_SCRIPT_LIB_INSTANCE *Instance) {
  mS3BootScriptTablePtr = Instance->TablePtr;
  mS3BootScriptSmmCopyPtr = Instance->SmmCopyPtr;
  mEventDxeSmmReadyToLock = Instance->EventDxeSmmReadyToLock;
  mS3BootScriptControlCreated = Instance->ControlCreated;
  mS3BootScriptSmmCopyCreated = Instance->SmmCopyCreated;
  mSmst = Instance->Smst;
  mSmmExitBootServicesRegistration = Instance->SmmExitBootServicesRegistration;
  mSmmLegacyBootRegistration = Instance->SmmLegacyBootRegistration;
  mSmmReadyToLockRegistration = Instance->SmmReadyToLockRegistration;
}
