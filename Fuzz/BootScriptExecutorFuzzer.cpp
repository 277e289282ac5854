// libFuzzer target: the S3 resume executor on raw boot script tables.
//
// Input: the table's bytes as they come out of the data lock box. Whoever
// could write the table memory before the lock decides every one of them.
// Each input is checked, replayed on a fresh device model and listed.
// Besides sanitizer findings, it aborts when the three disagree: a refused
// table that wrote anything, a replay whose writes do not match the entries
// the check accepted, a refusal of more than one line, or a listing that
// hides the refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "Emulator/Device/DeviceModel.h"
#include "Emulator/Resume/BootScriptExecutor.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "fuzz_boot_script: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> table(data, size);
  const emu::BootScriptCheck check = emu::CheckBootScript(table);

  size_t expected_writes = 0;
  size_t expected_entries = 0;
  for (const emu::BootScriptEntry &entry : check.entries) {
    if (entry.offset + entry.length > size) {
      Fail("an accepted entry runs past the input");
    }
    if (entry.opcode == 0x0002) {
      expected_writes += entry.count;
      ++expected_entries;
    }
  }

  // A fresh model each time: the replay may write anywhere in the windows,
  // and sparse storage must not pile up across inputs.
  emu::DeviceModel device;
  const emu::BootScriptReplay replay = emu::ReplayBootScript(table, device);
  if (static_cast<bool>(replay) != static_cast<bool>(check)) {
    Fail("the replay and the check disagree on the table");
  }
  if (!replay) {
    if (!device.Log().empty() || replay.writes != 0) {
      Fail("a refused table wrote registers");
    }
    if (replay.error.find('\n') != std::string::npos) {
      Fail("a refusal is not one line");
    }
  } else if (replay.writes != expected_writes || replay.entries != expected_entries ||
             device.Log().size() != expected_writes) {
    Fail("the replay's writes do not match the accepted entries");
  }

  const std::vector<std::string> lines = emu::DecodeBootScript(table);
  const bool listed_malformed = !lines.empty() && lines.back().rfind("malformed: ", 0) == 0;
  if (listed_malformed == static_cast<bool>(check) || lines.size() != check.entries.size() + (check ? 0 : 1)) {
    Fail("the listing does not match the check");
  }
  return 0;
}
