// Anonymous memory at a fixed physical address of the emulated platform.
//
// The real image reaches the PCH private configuration space (0xFD000000,
// 16 MiB) and the PCI Express configuration window (0x80000000, 256 MiB) with
// plain loads and stores at those addresses. The runner maps a FixedWindow
// at each: with no access rights when it traces the image's accesses (each
// one faults and is emulated, Traps.h), or read-write when it only needs
// them to land in memory it can inspect and seed. The range must be free: a window never replaces an existing mapping
// (it would corrupt whatever lives there); a refusal says what is in the way.
// Binaries that create windows must not use AddressSanitizer, whose
// shadow memory covers these addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Emulator/Common/Refusable.h"

namespace emu {

enum class WindowAccess { ReadWrite, None };

// The first line of /proc/self/maps that overlaps [start, end), or nullopt
// when that range is free: knowing it is the heap or a shared library tells
// the fix when a window cannot be placed.
std::optional<std::string> MappingInTheWay(uintptr_t start, uintptr_t end);

class FixedWindow {
 public:
  // The window of `size` bytes at `physical`, or a one-line reason: `physical`
  // and `size` must be page aligned and `size` non-zero, and the range free.
  static Refusable<FixedWindow> Map(uintptr_t physical, size_t size, WindowAccess access = WindowAccess::ReadWrite);
  FixedWindow() = default;  // holds no range
  ~FixedWindow();
  FixedWindow(FixedWindow &&other) noexcept;
  FixedWindow &operator=(FixedWindow &&other) noexcept;
  FixedWindow(const FixedWindow &) = delete;
  FixedWindow &operator=(const FixedWindow &) = delete;

  bool Mapped() const { return mapped_; }  // false only when empty or moved from
  uintptr_t Address() const { return address_; }
  size_t Size() const { return size_; }
  // Readable and writable only with WindowAccess::ReadWrite.
  uint8_t *Data() const { return reinterpret_cast<uint8_t *>(address_); }

 private:
  FixedWindow(uintptr_t address, size_t size) : address_(address), size_(size), mapped_(true) {}
  void Release();

  uintptr_t address_ = 0;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace emu
