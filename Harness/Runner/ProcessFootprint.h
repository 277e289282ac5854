// What the process holds, as the kernel and the allocator see it: resident
// and virtual size, heap in use, mappings and open file descriptors. The
// soak (Soak.h) samples it between rounds.
//
// The kernel's side comes from /proc/self/status, /proc/self/maps and the
// directory /proc/self/fd. A ProcessFootprintReader opens those three once,
// when it is made, and every reading after that only reads the descriptors
// it holds (pread64 of the two files from offset 0, lseek and getdents64 of
// the directory): once a system call filter confines the process, it can no
// longer open files, and the soak must still sample it. Descriptors() names
// the three, for the filter to admit those calls on exactly them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/Common/Refusable.h"

namespace emu {

// The process as the kernel and the allocator see it now.
struct ProcessFootprint {
  uint64_t rss_kib = 0;      // VmRSS of /proc/self/status
  uint64_t vm_size_kib = 0;  // VmSize of /proc/self/status
  uint64_t heap_bytes = 0;   // allocator blocks in use, in its arenas and mapped on their own
  uint64_t mappings = 0;     // lines of /proc/self/maps
  // The size of the allocator's heap segment ("[heap]" in /proc/self/maps,
  // 0 when it has none), part of VmSize: it reaches the most the heap ever
  // held at once, and the allocator gives little of it back.
  uint64_t heap_segment_kib = 0;
  uint64_t descriptors = 0;  // open file descriptors (/proc/self/fd, without the reader's own three)
};

class ProcessFootprintReader {
 public:
  // Opens /proc/self/status and /proc/self/maps (O_RDONLY | O_CLOEXEC) and
  // /proc/self/fd (O_RDONLY | O_CLOEXEC | O_DIRECTORY), and sets aside the
  // buffers the readings fill, so that a reading neither opens a file nor
  // allocates. On refusal: "cannot open /proc/self/maps: Permission denied".
  static Refusable<ProcessFootprintReader> Open();

  ProcessFootprintReader(ProcessFootprintReader &&other) noexcept;
  ProcessFootprintReader &operator=(ProcessFootprintReader &&other) noexcept;
  ProcessFootprintReader(const ProcessFootprintReader &) = delete;
  ProcessFootprintReader &operator=(const ProcessFootprintReader &) = delete;
  ~ProcessFootprintReader();  // closes the three

  // The footprint now. A failed system call or a file that does not read as
  // expected (a field missing, no line) is a refusal naming the file and
  // the error, never a zero passed off as a figure.
  Refusable<ProcessFootprint> Read();

  // The three descriptors, in this order: /proc/self/status, /proc/self/maps,
  // /proc/self/fd. A reading makes pread64 on the first two and lseek and
  // getdents64 on the third, and no other system call on any descriptor.
  std::vector<int> Descriptors() const;

 private:
  ProcessFootprintReader() = default;
  // The whole of one file, read with pread from offset 0 into text_
  // (which grows when a file is longer than it); false and *error on failure.
  bool ReadFile(int fd, const char *path, std::string *error);
  // Entries of /proc/self/fd but "." and ".." and the reader's own three.
  bool CountDescriptors(uint64_t *count, std::string *error);
  void Close();

  int status_fd_ = -1;
  int maps_fd_ = -1;
  int fd_dir_ = -1;
  std::vector<char> text_;  // a file's contents; text_size_ of them read
  size_t text_size_ = 0;
  std::vector<char> entries_;  // getdents64's buffer
};

// One reading with a reader of its own: opens the three and reads them once
// (its descriptors are not counted). The soak keeps one reader instead.
Refusable<ProcessFootprint> ReadProcessFootprint();

}  // namespace emu
