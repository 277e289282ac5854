// Replays files through a fuzz target's entry, outside libFuzzer: the seeds
// and the kept findings of Fuzz/regressions/<target>/ in the ordinary host
// build, as a CTest.
//
//   replay_<target> DIR...
//
// Every regular file of each directory is one input, in name order. A
// finding aborts inside the target, as under the fuzzer; otherwise the
// program prints how many inputs it ran and exits 0. A directory that does
// not exist counts as empty.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  size_t inputs = 0;
  for (int i = 1; i < argc; i++) {
    std::error_code error;
    if (!std::filesystem::is_directory(argv[i], error)) {
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(argv[i])) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto &file : files) {
      std::ifstream in(file, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A fresh heap copy of exactly the input's size, as libFuzzer hands it.
      std::vector<uint8_t> copy(bytes);
      LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
      inputs++;
    }
  }
  std::printf("%zu inputs replayed\n", inputs);
  return 0;
}
