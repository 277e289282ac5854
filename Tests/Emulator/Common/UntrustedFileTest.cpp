// Whole-file reads of paths a user gave: a regular file within the limit is
// read whole; anything else is refused by what it is, before it is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Emulator/Common/UntrustedFile.h"

namespace emu {
namespace {

std::string WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  return path;
}

TEST(UntrustedFile, ReadsARegularFileWithinTheLimitAndRefusesAnythingElse) {
  const std::string dir = testing::TempDir() + "untrusted-file-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::vector<uint8_t> sixteen = {'M', 'Z', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF};
  const std::string exact = WriteFile(dir + "/exact.efi", sixteen);
  const std::string empty = WriteFile(dir + "/empty.efi", {});
  std::vector<uint8_t> seventeen = sixteen;
  seventeen.push_back(0);
  const std::string over = WriteFile(dir + "/over.efi", seventeen);
  const std::string fifo = dir + "/image.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  constexpr uint64_t kLimit = 16;
  const struct {
    const char *what;
    std::string path;
    std::vector<uint8_t> bytes;  // when read
    std::string error;           // when refused
  } cases[] = {
      {"at the limit", exact, sixteen, ""},
      {"empty", empty, {}, ""},
      {"a byte over the limit",
       over,
       {},
       "cannot read " + over + ": 17 bytes, larger than an image can be (at most 16)"},
      // No writer ever opens it: a blocking open would wait for ever.
      {"FIFO", fifo, {}, "cannot read " + fifo + ": not a regular file (a FIFO)"},
      {"device", "/dev/null", {}, "cannot read /dev/null: not a regular file (a character device)"},
      {"directory", dir, {}, "cannot read " + dir + ": not a regular file (a directory)"},
      {"directory, trailing slash", dir + "/", {}, "cannot read " + dir + "/: not a regular file (a directory)"},
      {"file, trailing slash", exact + "/", {}, "cannot open " + exact + "/: Not a directory"},
      {"missing", dir + "/missing.efi", {}, "cannot open " + dir + "/missing.efi: No such file or directory"},
  };
  (void)alarm(60);  // a watchdog only: a FIFO opened for a blocking read ends the test instead of hanging it
  for (const auto &c : cases) {
    const UntrustedFileRead read = ReadUntrustedFile(c.path, kLimit);
    EXPECT_EQ(read.error, c.error) << c.what;
    EXPECT_EQ(static_cast<bool>(read), c.error.empty()) << c.what;
    EXPECT_EQ(read.bytes, c.bytes) << c.what;
  }
  (void)alarm(0);  // the cases are done: no watchdog left armed
  for (const std::string &path : {exact, empty, over, fifo}) {
    (void)unlink(path.c_str());  // the test's own files; a leftover only takes room in the temporary folder
  }
  (void)rmdir(dir.c_str());  // likewise
}

}  // namespace
}  // namespace emu
