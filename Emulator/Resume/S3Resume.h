// The platform's S3 sleep and resume, as far as the boot script goes.
//
// Suspend: the chipset loses its register state. Only what the boot script
// brings back matters here, so every register a memory write of the table
// (as the data lock box keeps it) names is cleared in the device model,
// unlogged, inside the PCH windows (PCR and PCI Express configuration).
//
// Resume, in the order the resume path takes:
//   1. every lock box marked restore-in-place is written back to the address
//      it was saved from (LockBoxHandler::RestoreAllInPlace): the table, its
//      address and the SMM control record, so that whatever code outside SMM
//      wrote over the table after the lock is gone again;
//   2. the table's address is read from the header lock box (8 bytes), its
//      size from the data lock box (the table's whole pages);
//   3. the table is read from memory at that address (never faulting) and
//      checked and replayed through the device model (BootScriptExecutor.h).
// A table that cannot be found or read, or that is malformed, is refused with
// a one-line reason and nothing is replayed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Emulator/Resume/BootScriptExecutor.h"
#include "Emulator/Smm/LockBoxHandler.h"

namespace emu {

struct S3Suspend {
  size_t registers_cleared = 0;  // single register writes' places set to 0
};

// Clears the registers the saved table writes; nothing when there is no
// data lock box or its table is malformed.
S3Suspend SuspendToS3(LockBoxHandler &lock_boxes, DeviceModel &device);

struct S3ResumeReport {
  std::vector<InPlaceRestore> restored;  // step 1, in the order saved
  uint64_t table_address = 0;            // from the header lock box
  uint64_t table_size = 0;               // the data lock box's length
  std::vector<uint8_t> table;            // the bytes read at the address after step 1
  BootScriptReplay replay;
  // One line, when step 2 or 3 could not find or read the table, or it was
  // refused; nothing was replayed then. Empty when replayed.
  std::string error;
  explicit operator bool() const { return error.empty(); }
};

S3ResumeReport ResumeFromS3(LockBoxHandler &lock_boxes, DeviceModel &device);

}  // namespace emu
