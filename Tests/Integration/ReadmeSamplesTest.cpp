// The sample sessions of README.md and of every docs/*.md, run as a reader
// would type them, against the real image and runner of this build. The
// docs files are found when the test runs, so a new one is covered as soon
// as it is written.
//
// Every fenced block of these files that holds lines starting with "$ " is
// a session: each such line is a command, and the lines under it, up to the
// next command or the end of the block, are what it prints. A line "..."
// stands for any number of lines. Values that differ from run to run are
// masked on both sides before the comparison: host addresses (ten or more
// hex digits), the load base in the dead-loop report, call durations, and
// the TSC frequency measured on the real clock. Everything else, image
// offsets and instruction bytes included, must be exactly as the file
// shows it. Their tables of image sizes must give the built files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Support/ImageFile.h"

namespace {

// README.md, then docs/*.md in name order, as paths relative to the source
// tree (for the messages) and absolute (to read).
struct Document {
  std::string name;
  std::string path;
};

std::vector<Document> Documents() {
  const std::filesystem::path root(LI_SOURCE_DIR);
  std::vector<Document> documents{{"README.md", (root / "README.md").string()}};
  std::vector<std::string> docs;
  std::error_code error;  // no docs/ folder: the test below reports it
  for (const auto &entry : std::filesystem::directory_iterator(root / "docs", error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") {
      docs.push_back(entry.path().filename().string());
    }
  }
  std::sort(docs.begin(), docs.end());
  for (const std::string &name : docs) {
    documents.push_back({"docs/" + name, (root / "docs" / name).string()});
  }
  return documents;
}

struct Sample {
  int line;  // of the command in its file
  std::string command;
  std::vector<std::string> expected;
};

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

std::vector<Sample> ReadSamples(const std::string &path) {
  std::ifstream in(path);
  std::vector<Sample> samples;
  std::string text;
  bool in_block = false;
  bool in_session = false;  // a command of this block has been seen
  for (int number = 1; std::getline(in, text); number++) {
    if (text.rfind("```", 0) == 0) {
      in_block = !in_block;
      in_session = false;
      continue;
    }
    if (!in_block) {
      continue;
    }
    if (text.rfind("$ ", 0) == 0) {
      std::string command = text.substr(2);
      const size_t comment = command.find(" #");
      if (comment != std::string::npos) {
        command.resize(comment);
      }
      samples.push_back({number, TrimRight(command), {}});
      in_session = true;
    } else if (in_session) {
      samples.back().expected.push_back(TrimRight(text));
    }
    // A block without "$ " lines (a build recipe) is not a session.
  }
  return samples;
}

// The command as this build runs it: scripts/run is the runner on the
// shipped image, and build/ is this build's directory.
std::string Localise(const std::string &command) {
  const std::string build = std::string(LI_BUILD_DIR) + "/";
  std::string out = command;
  if (out.rfind("scripts/run", 0) == 0) {
    out = build + "Emulator/Runner/efi-run " + build + "LegacyInterrupt.efi" + out.substr(11);
  }
  out = std::regex_replace(out, std::regex(R"((^|\s)build/)"), "$1" + build);
  return out;
}

std::vector<std::string> RunCommand(const std::string &command) {
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  (void)pclose(pipe);  // the exit status is the runner tests' business
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string text; std::getline(stream, text);) {
    lines.push_back(TrimRight(text));
  }
  return lines;
}

std::string Mask(const std::string &text, bool real_clock) {
  std::string out = std::regex_replace(text, std::regex(R"(0x[0-9A-Fa-f]{10,})"), "<address>");
  out = std::regex_replace(out, std::regex(R"(after [0-9.]+ ms)"), "after <t> ms");
  out = std::regex_replace(out, std::regex(R"(, in [0-9.]+ s$)"), ", in <t> s");
  out = std::regex_replace(out, std::regex(R"(Caller address: 0x[0-9A-Fa-f]+)"), "Caller address: <address>");
  out = std::regex_replace(out, std::regex(R"((Module\[[^\]]*\], )0x[0-9A-Fa-f]+:)"), "$1<base>:");
  if (real_clock) {
    out = std::regex_replace(out, std::regex(R"(TSC frequency: [0-9]+ Hz)"), "TSC frequency: <hz> Hz");
  }
  return out;
}

// Whether actual[a..] is expected[e..], where "..." stands for any lines.
bool Matches(const std::vector<std::string> &expected, size_t e, const std::vector<std::string> &actual, size_t a) {
  if (e == expected.size()) {
    return a == actual.size();
  }
  if (expected[e] == "...") {
    for (size_t skip = a; skip <= actual.size(); skip++) {
      if (Matches(expected, e + 1, actual, skip)) {
        return true;
      }
    }
    return false;
  }
  return a < actual.size() && expected[e] == actual[a] && Matches(expected, e + 1, actual, a + 1);
}

std::string Join(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &text : lines) {
    out += "  " + text + "\n";
  }
  return out;
}

void CheckSessions(const Document &document, const std::vector<Sample> &samples) {
  for (const Sample &sample : samples) {
    const bool real_clock = sample.command.find("--clock virtual") == std::string::npos;
    std::vector<std::string> expected;
    for (const std::string &text : sample.expected) {
      expected.push_back(Mask(text, real_clock));
    }
    if (expected.empty()) {
      expected.push_back("...");  // a command shown without output: it must only run
    }
    std::vector<std::string> actual;
    for (const std::string &text : RunCommand(Localise(sample.command))) {
      actual.push_back(Mask(text, real_clock));
    }
    EXPECT_TRUE(Matches(expected, 0, actual, 0))
        << document.name << " line " << sample.line << ": $ " << sample.command << "\n"
        << document.name << " shows:\n"
        << Join(expected) << "this build prints:\n"
        << Join(actual);
  }
}

TEST(ReadmeSamples, EverySessionPrintsWhatTheReadmeShows) {
  const std::vector<Document> documents = Documents();
  ASSERT_GE(documents.size(), 2u) << "no docs/*.md beside " << documents[0].path;
  for (const Document &document : documents) {
    const std::vector<Sample> samples = ReadSamples(document.path);
    if (document.name == "README.md") {
      ASSERT_GE(samples.size(), 3u) << "README.md has fewer sample sessions than expected";
    }
    CheckSessions(document, samples);
  }
}

// A table row "| `build/...efi` ... | N bytes ... | M bytes |" states a built
// image's file size and its SizeOfImage.
TEST(ReadmeSamples, ImageSizeTablesGiveTheBuiltFiles) {
  const std::regex row(R"(^\| `build/([^`]+\.efi)`[^|]*\| ([0-9]+) bytes[^|]*\| ([0-9]+) bytes \|$)");
  int rows = 0;
  for (const Document &document : Documents()) {
    std::ifstream in(document.path);
    std::string text;
    for (int number = 1; std::getline(in, text); number++) {
      std::smatch m;
      if (!std::regex_match(text, m, row)) {
        continue;
      }
      rows++;
      const std::string path = std::string(LI_BUILD_DIR) + "/" + m[1].str();
#ifndef LI_IMAGE_SIGNED_PATH
      if (m[1].str().find("variants/signed/") == 0) {
        continue;  // no signing tool on this machine, so no signed image
      }
#endif
      std::ifstream file(path, std::ios::binary);
      ASSERT_TRUE(file.good()) << document.name << " line " << number << ": no " << path;
      const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
      EXPECT_EQ(std::to_string(bytes.size()), m[2].str())
          << document.name << " line " << number << ": file size of " << path;
      EXPECT_EQ(std::to_string(test::SizeOfImage(bytes)), m[3].str())
          << document.name << " line " << number << ": SizeOfImage of " << path;
    }
  }
  EXPECT_GE(rows, 3) << "the README and docs/ lost their table of image sizes";
}

}  // namespace
