// Anonymous memory at a fixed physical address of the emulated platform.
//
// The real image reaches the PCH private configuration space (0xFD000000,
// 16 MiB) and the PCI Express configuration window (0x80000000, 256 MiB) with
// plain loads and stores at those addresses. The runner maps a FixedWindow
// at each: with no access rights when it traces the image's accesses (each
// one faults and is emulated, Traps.h), or read-write when it only needs
// them to land in memory it can inspect and seed. The range must be free: a window never replaces an existing mapping
// (it would corrupt whatever lives there); on refusal Error() says what is in
// the way. Binaries that create windows must not use AddressSanitizer, whose
// shadow memory covers these addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

enum class WindowAccess { ReadWrite, None };

// The first line of /proc/self/maps that overlaps [start, end), or nullopt
// when that range is free: knowing it is the heap or a shared library tells
// the fix when a window cannot be placed.
std::optional<std::string> MappingInTheWay(uintptr_t start, uintptr_t end);

class FixedWindow {
 public:
  // `physical` and `size` must be page aligned and `size` non-zero.
  FixedWindow(uintptr_t physical, size_t size, WindowAccess access = WindowAccess::ReadWrite);
  ~FixedWindow();
  FixedWindow(FixedWindow &&other) noexcept;
  FixedWindow &operator=(FixedWindow &&other) noexcept;
  FixedWindow(const FixedWindow &) = delete;
  FixedWindow &operator=(const FixedWindow &) = delete;

  bool Mapped() const { return mapped_; }
  const std::string &Error() const { return error_; }  // empty when mapped
  uintptr_t Address() const { return address_; }
  size_t Size() const { return size_; }
  // Readable and writable only with WindowAccess::ReadWrite.
  uint8_t *Data() const { return reinterpret_cast<uint8_t *>(address_); }

 private:
  void Release();

  uintptr_t address_ = 0;
  size_t size_ = 0;
  bool mapped_ = false;
  std::string error_;
};

}  // namespace emu
