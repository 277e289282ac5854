// Whole-file reads of paths from outside; see UntrustedFile.h.
#include "Emulator/Common/UntrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emu {

namespace {

// What a path names when it is not a regular file, as a user would say it.
const char *FileKind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a file";
}

}  // namespace

UntrustedFileRead ReadUntrustedFile(const std::string &path, uint64_t max_size) {
  UntrustedFileRead result;
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
  // is then refused by its type. A regular file reads the same either way.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.error = "cannot open " + path + ": " + std::strerror(errno);
    return result;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    result.error = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    result.error = "cannot read " + path + ": not a regular file (" + FileKind(info.st_mode) + ")";
  } else if (static_cast<uint64_t>(info.st_size) > max_size) {
    result.error = "cannot read " + path + ": " + std::to_string(info.st_size) +
                   " bytes, larger than an image can be (at most " + std::to_string(max_size) + ")";
  } else {
    // Only the size fstat gave is read: a file that grows meanwhile is not
    // followed past the limit.
    result.bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < result.bytes.size()) {
      const ssize_t n = read(fd, result.bytes.data() + done, result.bytes.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        result.error =
            "cannot read " + path + ": " + (n < 0 ? std::strerror(errno) : "the file shrank while it was read");
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  (void)close(fd);  // read-only descriptor: nothing to flush
  if (!result.error.empty()) {
    result.bytes.clear();
  }
  return result;
}

}  // namespace emu
