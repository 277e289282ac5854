/*
 * Measures the running process from three /proc descriptors and the allocator's own statistics.
 * Open acquires the descriptors and sizes the buffers; Read then goes through status, maps and the
 * descriptor directory in turn, and stops with a refusal at the first step that fails. Both text
 * files pass through the one buffer text_, with text_size_ marking how much of it is current, so
 * whatever is wanted from status has to be parsed before maps is read. The reader owns its
 * descriptors, and -1 marks one it does not hold.
 */
#include "Harness/Runner/ProcessFootprint.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace emu {

namespace {

constexpr const char *kStatusPath = "/proc/self/status";
constexpr const char *kMapsPath = "/proc/self/maps";
constexpr const char *kFdPath = "/proc/self/fd";

// Room for /proc/self/maps of a few hundred mappings; a longer file grows it.
constexpr size_t kTextRoom = 64 * 1024;
// A directory that does not fit is delivered over several getdents64 calls, so this bounds one
// call and not the number of descriptors.
constexpr size_t kEntriesRoom = 4096;

// The kernel's record of a directory entry, as getdents64 writes them.
struct LinuxDirent64 {
  // Records vary in length: d_reclen is the distance to the next one, and d_name is NUL-terminated
  // within it.
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

std::string Failed(const char *what, const char *path, int error) {
  return std::string("cannot ") + what + " " + path + ": " + std::strerror(error);
}

// "VmRSS:     1234 kB" -> 1234; false when the field is missing or has no number.
bool StatusField(std::string_view status, std::string_view field, uint64_t *value) {
  size_t at = 0;
  for (;;) {
    at = status.find(field, at);
    if (at == std::string_view::npos) {
      return false;
    }
    // The name counts only at the start of a line. In "Name:\tVmRSS:" the match at 6 follows a
    // tab, so the search resumes at 12 and goes on to the real field.
    if (at == 0 || status[at - 1] == '\n') {
      break;
    }
    at += field.size();
  }
  std::string_view rest = status.substr(at + field.size());
  // from_chars does not skip leading blanks, so they are removed first; it then stops by itself at
  // the " kB" after the digits.
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
    rest.remove_prefix(1);
  }
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), *value);
  return error == std::errc() && end != rest.data();
}

// The size of the mapping named "[heap]" in the text of /proc/self/maps;
// 0 when there is none; false when its line does not read as a mapping.
bool HeapSegmentKib(std::string_view maps, uint64_t *kib) {
  *kib = 0;
  const size_t name = maps.find(" [heap]\n");
  if (name == std::string_view::npos) {
    return true;
  }
  // When the heap is on the first line there is no line feed before it, and the line starts at 0.
  const size_t line = maps.rfind('\n', name);
  const std::string_view text = maps.substr(line == std::string_view::npos ? 0 : line + 1);
  // A line starts "5581e000-55842000 ", in hexadecimal without a prefix: the difference is
  // 0x24000, 147456 bytes, which gives 144.
  uint64_t start = 0, end = 0;
  const auto first = std::from_chars(text.data(), text.data() + text.size(), start, 16);
  if (first.ec != std::errc() || first.ptr == text.data() + text.size() || *first.ptr != '-') {
    return false;
  }
  const auto second = std::from_chars(first.ptr + 1, text.data() + text.size(), end, 16);
  if (second.ec != std::errc() || end < start) {
    return false;
  }
  *kib = (end - start) / 1024;
  return true;
}

}  // namespace

Refusable<ProcessFootprintReader> ProcessFootprintReader::Open() {
  // An early return below destroys this reader, which closes the descriptors opened so far and
  // skips those still -1.
  ProcessFootprintReader reader;
  // Opened now, once: a reading only reads them, so it still works once a
  // system call filter has taken the process's right to open files.
  reader.status_fd_ = open(kStatusPath, O_RDONLY | O_CLOEXEC);
  if (reader.status_fd_ < 0) {
    return Refusal{Failed("open", kStatusPath, errno)};
  }
  reader.maps_fd_ = open(kMapsPath, O_RDONLY | O_CLOEXEC);
  if (reader.maps_fd_ < 0) {
    return Refusal{Failed("open", kMapsPath, errno)};
  }
  reader.fd_dir_ = open(kFdPath, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (reader.fd_dir_ < 0) {
    return Refusal{Failed("open", kFdPath, errno)};
  }
  reader.text_.resize(kTextRoom);
  reader.entries_.resize(kEntriesRoom);
  return reader;
}

// The source is left with -1 in each descriptor, so its destructor cannot close what this reader
// now owns.
ProcessFootprintReader::ProcessFootprintReader(ProcessFootprintReader &&other) noexcept
    : status_fd_(std::exchange(other.status_fd_, -1)),
      maps_fd_(std::exchange(other.maps_fd_, -1)),
      fd_dir_(std::exchange(other.fd_dir_, -1)),
      text_(std::move(other.text_)),
      text_size_(std::exchange(other.text_size_, 0)),
      entries_(std::move(other.entries_)) {}

ProcessFootprintReader &ProcessFootprintReader::operator=(ProcessFootprintReader &&other) noexcept {
  // Without this test a self-assignment would close the descriptors and then keep -1 for all
  // three.
  if (this != &other) {
    Close();
    status_fd_ = std::exchange(other.status_fd_, -1);
    maps_fd_ = std::exchange(other.maps_fd_, -1);
    fd_dir_ = std::exchange(other.fd_dir_, -1);
    text_ = std::move(other.text_);
    text_size_ = std::exchange(other.text_size_, 0);
    entries_ = std::move(other.entries_);
  }
  return *this;
}

ProcessFootprintReader::~ProcessFootprintReader() { Close(); }

void ProcessFootprintReader::Close() {
  for (int *fd : {&status_fd_, &maps_fd_, &fd_dir_}) {
    if (*fd >= 0) {
      (void)close(*fd);  // read-only: nothing written can be lost
      *fd = -1;
    }
  }
}

std::vector<int> ProcessFootprintReader::Descriptors() const { return {status_fd_, maps_fd_, fd_dir_}; }

bool ProcessFootprintReader::ReadFile(int fd, const char *path, std::string *error) {
  // To the end: a file of /proc may answer less than was asked before its
  // end (a read of maps stops at the last whole line that fits), so only a
  // read that answers nothing ends it.
  text_size_ = 0;
  for (;;) {
    // The buffer must have room before each read: a pread of zero bytes answers 0, which would
    // pass for the end of the file. Doubling relies on Open having made the size non-zero.
    if (text_size_ == text_.size()) {
      text_.resize(text_.size() * 2);
    }
    // pread takes its offset from text_size_ and leaves the descriptor's position alone, so the
    // next reading starts at 0 without a rewind.
    const ssize_t got = pread(fd, text_.data() + text_size_, text_.size() - text_size_, static_cast<off_t>(text_size_));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      *error = Failed("read", path, errno);
      return false;
    }
    if (got == 0) {
      return true;
    }
    text_size_ += static_cast<size_t>(got);
  }
}

bool ProcessFootprintReader::CountDescriptors(uint64_t *count, std::string *error) {
  // getdents64 advances the directory's position, so without the rewind a second reading would
  // start at the end and count nothing.
  if (lseek(fd_dir_, 0, SEEK_SET) != 0) {
    *error = Failed("rewind", kFdPath, errno);
    return false;
  }
  *count = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, fd_dir_, entries_.data(), entries_.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      *error = Failed("read the directory", kFdPath, errno);
      return false;
    }
    if (got == 0) {
      return true;
    }
    for (long at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const LinuxDirent64 *>(entries_.data() + at);
      // Advances before the name is tested, so that the continue below cannot stay on the same
      // record.
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      int fd = -1;
      const auto [end, parse] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (parse != std::errc() || end != name.data() + name.size()) {
        continue;  // "." and ".."
      }
      // With 0, 1 and 2 open and the reader holding 3, 4 and 5, the count is 3.
      if (fd != status_fd_ && fd != maps_fd_ && fd != fd_dir_) {
        (*count)++;
      }
    }
  }
}

Refusable<ProcessFootprint> ProcessFootprintReader::Read() {
  ProcessFootprint footprint;
  std::string error;
  if (!ReadFile(status_fd_, kStatusPath, &error)) {
    return Refusal{error};
  }
  // This view points into text_, which the read of maps overwrites and may reallocate; both fields
  // are taken before that.
  const std::string_view status(text_.data(), text_size_);
  if (!StatusField(status, "VmRSS:", &footprint.rss_kib)) {
    return Refusal{std::string(kStatusPath) + " has no VmRSS: line"};
  }
  if (!StatusField(status, "VmSize:", &footprint.vm_size_kib)) {
    return Refusal{std::string(kStatusPath) + " has no VmSize: line"};
  }
  if (!ReadFile(maps_fd_, kMapsPath, &error)) {
    return Refusal{error};
  }
  // Bounded by text_size_, since the bytes beyond it may be left over from the longer of earlier
  // reads.
  for (size_t i = 0; i < text_size_; i++) {
    footprint.mappings += text_[i] == '\n' ? 1 : 0;
  }
  if (footprint.mappings == 0) {
    return Refusal{std::string(kMapsPath) + " lists no mapping"};
  }
  if (!HeapSegmentKib(std::string_view(text_.data(), text_size_), &footprint.heap_segment_kib)) {
    return Refusal{std::string(kMapsPath) + ": the [heap] line does not read as a mapping"};
  }
  if (!CountDescriptors(&footprint.descriptors, &error)) {
    return Refusal{error};
  }
  // uordblks covers the blocks in use inside the arenas and hblkhd those mapped separately; the
  // reader's own buffers are part of the sum.
  const struct mallinfo2 heap = mallinfo2();
  footprint.heap_bytes = heap.uordblks + heap.hblkhd;
  return footprint;
}

Refusable<ProcessFootprint> ReadProcessFootprint() {
  Refusable<ProcessFootprintReader> reader = ProcessFootprintReader::Open();
  if (!reader) {
    return Refusal{reader.error};
  }
  // The result holds plain numbers, so it outlives the local reader, whose descriptors close on
  // return.
  return reader->Read();
}

}  // namespace emu
