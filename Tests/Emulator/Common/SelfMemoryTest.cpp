// Copies of this process's own memory that never fault: memory the kernel
// does not map reads as nothing, wherever the copy looks first.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "Emulator/Common/SelfMemory.h"

namespace emu {
namespace {

// The caller's stack, the program's own strings, and a page that is mapped
// and then taken away: both readers give the same answer for each.
TEST(SelfMemory, BothReadersAnswerWhatIsMappedAndNothingElse) {
  const char stack_bytes[24] = "on the caller's stack";
  static const char kProgramBytes[] = "in the program's data";
  void *page = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto *bytes = static_cast<char *>(page);
  std::memcpy(bytes + 4096 - 4, "edge", 4);
  ASSERT_EQ(munmap(bytes + 4096, 4096), 0);  // the page after `edge` is gone
  const struct {
    const char *what;
    const void *address;
    size_t length;
    size_t readable;
    const char *expected;
  } cases[] = {
      {"stack", stack_bytes, sizeof(stack_bytes), sizeof(stack_bytes), "on the caller's stack"},
      {"program", kProgramBytes, sizeof(kProgramBytes), sizeof(kProgramBytes), "in the program's data"},
      {"up to an unmapped page", bytes + 4096 - 4, 8, 4, "edge"},
      {"an unmapped page", bytes + 4096, 8, 0, ""},
  };
  for (const auto &c : cases) {
    for (const bool here : {false, true}) {
      char out[32] = {};
      const uint64_t address = reinterpret_cast<uint64_t>(c.address);
      const size_t read = here ? ReadSelfMemoryHere(address, out, c.length) : ReadSelfMemory(address, out, c.length);
      EXPECT_EQ(read, c.readable) << c.what << (here ? " (here)" : "");
      EXPECT_EQ(std::string(out, read).c_str(), std::string(c.expected)) << c.what << (here ? " (here)" : "");
    }
  }
  ASSERT_EQ(munmap(bytes, 4096), 0);
}

}  // namespace
}  // namespace emu
