// Reading a whole file whose path came from a user or a script: an image,
// an application, a firmware volume. The path may name anything: a FIFO
// (which would block a plain open until a writer comes), a device that
// never ends (/dev/zero), a directory, or a file far larger than any image.
// Each is refused with a one-line reason before a byte is read, so the read
// never blocks and never takes more memory than the limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct UntrustedFileRead {
  std::vector<uint8_t> bytes;  // the whole file when read
  std::string error;           // one line naming the path on refusal, empty when read
  explicit operator bool() const { return error.empty(); }
};

// Opens `path` without blocking and without taking it as a controlling
// terminal, then reads it whole when it is a regular file of at most
// `max_size` bytes. Refusals: "cannot open PATH: <errno text>",
// "cannot read PATH: not a regular file (a FIFO)" (a directory, a character
// device, ...), "cannot read PATH: N bytes, larger than an image can be (at most M)",
// "cannot read PATH: <errno text>" and "cannot read PATH: the file shrank
// while it was read".
UntrustedFileRead ReadUntrustedFile(const std::string &path, uint64_t max_size);

}  // namespace emu
