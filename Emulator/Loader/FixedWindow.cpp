// Fixed-address anonymous mappings; see FixedWindow.h.
#include "Emulator/Loader/FixedWindow.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "Emulator/Common/Text.h"

namespace emu {

// Also returns nullopt when the maps file cannot be opened, so the result serves to explain a
// failure, not to prove a range free.
std::optional<std::string> MappingInTheWay(uintptr_t start, uintptr_t end) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long lo = 0;
    unsigned long long hi = 0;
    // Both ranges are half-open: a mapping that ends at 0x80000000 does not overlap a window
    // starting there.
    if (std::sscanf(line.c_str(), "%llx-%llx", &lo, &hi) == 2 && lo < end && hi > start) {
      return line;
    }
  }
  return std::nullopt;
}

Refusable<FixedWindow> FixedWindow::Map(uintptr_t physical, size_t size, WindowAccess access) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::string range = Hex(physical) + "+" + Hex(size);
  if (size == 0 || physical % page != 0 || size % page != 0 || physical + size < physical) {
    return Refusal{"window " + range + " is not a non-empty page-aligned range"};
  }
  const int protection = access == WindowAccess::ReadWrite ? PROT_READ | PROT_WRITE : PROT_NONE;
  void *where = mmap(reinterpret_cast<void *>(physical), size, protection,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (where == MAP_FAILED) {
    const int error = errno;
    std::string why = "cannot map window " + range + ": " + std::strerror(error);
    if (error == EEXIST) {
      why += " (in the way: " + MappingInTheWay(physical, physical + size).value_or("unknown mapping") + ")";
    }
    return Refusal{std::move(why)};
  }
  if (reinterpret_cast<uintptr_t>(where) != physical) {
    // Kernels before 4.17 take the flag as a mere hint and map elsewhere.
    (void)munmap(where, size);  // our own fresh mapping: cannot fail
    return Refusal{"cannot map window " + range + ": the kernel placed it at " +
                   Hex(reinterpret_cast<uintptr_t>(where))};
  }
  return FixedWindow(physical, size);
}

FixedWindow::~FixedWindow() { Release(); }

// The member defaults leave mapped_ false, so the Release() inside the assignment does nothing
// here.
FixedWindow::FixedWindow(FixedWindow &&other) noexcept { *this = std::move(other); }

FixedWindow &FixedWindow::operator=(FixedWindow &&other) noexcept {
  if (this != &other) {
    Release();
    address_ = other.address_;
    size_ = other.size_;
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void FixedWindow::Release() {
  if (mapped_) {
    (void)munmap(reinterpret_cast<void *>(address_), size_);  // our own mapping: cannot fail
    mapped_ = false;
  }
}

}  // namespace emu
