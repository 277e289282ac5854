// Fixture for tests of the host build of the firmware: a fresh emulated
// platform per test, firmware module state reset as if the image had just
// been loaded, and readers for what the image reported.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "Emulator/Platform/Platform.h"
#include "Emulator/StatusCode/AssertRecord.h"
#include "Emulator/StatusCode/DebugRecord.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/HobLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Porting/ModuleStateReset.h"

namespace test {

// A loaded image starts with its module variables as the loader put them;
// the host build keeps them across tests, so put them back. Each library
// resets its own; the module's start-up code knows them all.
inline void ResetFirmwareState() { ResetModuleStateForTest(); }

struct Assertion {
  std::string file;
  uint32_t line;
  std::string condition;
  bool operator==(const Assertion &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const Assertion &a) {
  return os << a.file << "(" << a.line << "): " << a.condition;
}

struct DebugMessage {
  uint32_t level;
  std::string format;
  std::array<uint64_t, 12> slots;
};

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { StartPlatform(); }
  void TearDown() override {
    platform_.reset();
    ResetFirmwareState();
  }

  // Replaces the platform (and resets the firmware state) with one built from `config`.
  void StartPlatform(const emu::PlatformConfig &config = {}) {
    platform_.reset();
    ResetFirmwareState();
    platform_ = std::make_unique<emu::Platform>(emu::LegacyInterruptBoard(config));
    image_handle_ = platform_->CreateImageHandle(nullptr, 0);
  }

  // Runs only the constructors that set up the module-wide pointers, as the
  // entry point would, without installing the driver.
  void RunConstructors() { RunLibraryConstructors(image_handle_, platform_->SystemTable()); }

  EFI_STATUS RunEntry() { return DriverImageEntry(image_handle_, platform_->SystemTable()); }

  emu::Platform &P() { return *platform_; }
  emu::DeviceModel &Device() { return platform_->Device(); }
  emu::DxeServices &Dxe() { return platform_->Dxe(); }
  emu::StatusCodeService &StatusCode() { return platform_->StatusCode(); }

  std::vector<Assertion> Assertions() const {
    std::vector<Assertion> out;
    for (const emu::StatusCodeRecord &r : platform_->StatusCode().Records()) {
      if (r.type == 0x90000002 && r.value == 0x03050007) {
        auto decoded = emu::DecodeAssertRecord(r.data);
        if (decoded) {
          out.push_back({decoded->file, decoded->line, decoded->condition});
        } else {
          out.push_back({"<malformed>", 0, ""});
        }
      }
    }
    return out;
  }

  std::vector<DebugMessage> DebugMessages() const {
    std::vector<DebugMessage> out;
    for (const emu::StatusCodeRecord &r : platform_->StatusCode().Records()) {
      if (r.type == 0x00000003) {
        auto decoded = emu::DecodeDebugRecord(r.data);
        if (decoded) {
          out.push_back({decoded->error_level, decoded->format, decoded->slots});
        }
      }
    }
    return out;
  }

  const std::string &Console() const { return platform_->StatusCode().ConsoleText(); }

  std::unique_ptr<emu::Platform> platform_;
  EFI_HANDLE image_handle_ = nullptr;
};

}  // namespace test
