// System call names from libseccomp; see SystemCallNames.h.
#include "Emulator/Loader/SystemCallNames.h"

#include <seccomp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Emulator/Common/Text.h"

namespace emu {

namespace {

// Both tables stay below 512 entries on x86; numbers above are reported
// without a name.
constexpr int64_t kTableSize = 512;

struct NameTables {
  char *x86_64[kTableSize] = {};
  char *i386[kTableSize] = {};
};

NameTables tables;
std::atomic<bool> prepared{false};

}  // namespace

void PrepareSystemCallNames() {
  if (prepared.load(std::memory_order_acquire)) {
    return;
  }
  for (int64_t nr = 0; nr < kTableSize; nr++) {
    // Kept for the process: the handler reads them to its end.
    tables.x86_64[nr] = seccomp_syscall_resolve_num_arch(SCMP_ARCH_X86_64, static_cast<int>(nr));
    tables.i386[nr] = seccomp_syscall_resolve_num_arch(SCMP_ARCH_X86, static_cast<int>(nr));
  }
  prepared.store(true, std::memory_order_release);
}

const char *SystemCallName(int64_t number, uint32_t arch) {
  if (!prepared.load(std::memory_order_acquire) || number < 0 || number >= kTableSize) {
    return nullptr;
  }
  if (arch == kAuditArchX64) {
    return tables.x86_64[number];
  }
  if (arch == kAuditArchI386) {
    return tables.i386[number];
  }
  return nullptr;
}

std::string DescribeSystemCall(int64_t number, uint32_t arch) {
  PrepareSystemCallNames();
  const char *name = SystemCallName(number, arch);
  const std::string named = " (" + std::string(name != nullptr ? name : "unknown") + ")";
  if (arch == kAuditArchX64) {
    return "system call " + std::to_string(number) + named;
  }
  if (arch == kAuditArchI386) {
    return "32-bit system call " + std::to_string(number) + named;
  }
  return "system call " + std::to_string(number) + " of call table " + Hex(arch);
}

}  // namespace emu
