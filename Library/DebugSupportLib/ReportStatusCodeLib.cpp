// Status-code sender: header in front of the record, then the forwarder.
#include "Library/ReportStatusCodeLib.h"

#include "Guid/Guids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DebugSupportLib/DebugSupportLibSites.h"
#include "Library/DebugSupportLib/ReportStatusCodeLibInternal.h"
#include "Library/UefiBootServicesTableLib.h"
#include "ModuleIdentity.h"

EFI_STATUS_CODE_PROTOCOL *mStatusCodeProtocol = nullptr;

VOID ReportStatusCodeLibResetForTest() { mStatusCodeProtocol = nullptr; }

namespace {
bool ClassEnabled(EFI_STATUS_CODE_TYPE Type) {
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return (PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED) != 0;
    case EFI_ERROR_CODE:
      return (PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED) != 0;
    case EFI_DEBUG_CODE:
      return (PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED) != 0;
    default:
      return false;
  }
}
}  // namespace

EFI_STATUS InternalReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                    const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  if (!ClassEnabled(Type)) {
    return EFI_UNSUPPORTED;
  }
  // The protocol may be installed after this image starts: keep looking until
  // it is there. Records sent before then are lost, not queued.
  if (mStatusCodeProtocol == nullptr && gBS != nullptr && gBS->LocateProtocol != nullptr) {
    EFI_STATUS_CODE_PROTOCOL *Found = nullptr;
    EFI_STATUS Status = gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, (VOID **)&Found);
    if (!EFI_ERROR(Status)) {
      mStatusCodeProtocol = Found;
    }
  }
  if (mStatusCodeProtocol == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return mStatusCodeProtocol->ReportStatusCode(Type, Value, Instance, CallerId, Data);
}

EFI_STATUS ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID *CallerId, const EFI_GUID *ExtendedDataGuid, const VOID *ExtendedData,
                              UINTN ExtendedDataSize) {
  ASSERT(!((ExtendedData == nullptr) && (ExtendedDataSize != 0)), kReportStatusCodeLibSiteNoData);
  ASSERT(!((ExtendedData != nullptr) && (ExtendedDataSize == 0)), kReportStatusCodeLibSiteNoSize);

  if (gBS == nullptr || gBS->AllocatePool == nullptr || gBS->FreePool == nullptr) {
    return EFI_UNSUPPORTED;
  }

  // The pool may only be used at TPL_NOTIFY or below; learn the caller's
  // level without changing it.
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);

  EFI_STATUS_CODE_DATA *Record = nullptr;
  VOID *Pool = nullptr;
  // A size the header cannot be added to would ask the pool for a small
  // buffer and copy far past it: such data goes the way of any record too
  // large for the local buffer.
  BOOLEAN SizeWraps = ExtendedDataSize > ~(UINTN)0 - sizeof(EFI_STATUS_CODE_DATA);
  if (Tpl <= TPL_NOTIFY && !SizeWraps) {
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_STATUS_CODE_DATA) + ExtendedDataSize, &Pool);
    if (EFI_ERROR(Status)) {
      Pool = nullptr;  // fall back to the local buffer below
    }
  }

  alignas(8) UINT8 Local[STATUS_CODE_LOCAL_BUFFER_SIZE];
  if (Pool != nullptr) {
    Record = (EFI_STATUS_CODE_DATA *)Pool;
  } else {
    if (ExtendedDataSize > STATUS_CODE_LOCAL_MAX_DATA) {
      DEBUG(DEBUG_ERROR, "Status code extended data is too large to be reported!\n");
      return EFI_OUT_OF_RESOURCES;
    }
    Record = (EFI_STATUS_CODE_DATA *)Local;
  }

  Record->HeaderSize = (UINT16)sizeof(EFI_STATUS_CODE_DATA);
  Record->Size = (UINT16)ExtendedDataSize;
  CopyMem((UINT8 *)Record + offsetof(EFI_STATUS_CODE_DATA, Type),
          ExtendedDataGuid != nullptr ? ExtendedDataGuid : &gEfiStatusCodeSpecificDataGuid, sizeof(EFI_GUID));
  if (ExtendedData != nullptr) {
    CopyMem(Record + 1, ExtendedData, ExtendedDataSize);
  }

  EFI_STATUS Status =
      InternalReportStatusCode(Type, Value, Instance, CallerId != nullptr ? CallerId : &gModuleFileGuid, Record);

  if (Pool != nullptr) {
    (VOID) gBS->FreePool(Pool);  // nothing to do about a failed free of our own buffer
  }
  return Status;
}
