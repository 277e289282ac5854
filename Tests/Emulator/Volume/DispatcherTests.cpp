// Dispatch order: passes over the waiting drivers in volume order, drivers
// held back until what they need is installed, BEFORE/AFTER around their
// file, and the reason each one left over gives.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Emulator/Volume/Depex.h"
#include "Emulator/Volume/Dispatcher.h"

namespace {

EFI_GUID Guid(uint32_t n) { return EFI_GUID{n, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}; }

// A driver named `name` (file GUID n) whose depex is `text`, or none when null.
emu::DispatchDriver Driver(const std::string &name, uint32_t file, const char *text) {
  emu::DispatchDriver driver{name, Guid(file), std::nullopt};
  if (text != nullptr) {
    auto bytes = emu::AssembleDepex(text, nullptr);
    EXPECT_TRUE(bytes) << bytes.error;
    emu::DepexParse parsed = emu::ParseDepex(*bytes);
    EXPECT_TRUE(parsed) << parsed.error;
    driver.depex = parsed.depex;
  }
  return driver;
}

// Each driver, when started, installs the protocol whose GUID is its file
// GUID plus 0x100.
struct Platform {
  std::set<uint32_t> installed;
  std::vector<std::string> started;
  emu::DispatchReport Run(const std::vector<emu::DispatchDriver> &drivers) {
    return emu::Dispatch(
        drivers, [&](const EFI_GUID &g) { return installed.count(g.Data1) != 0; },
        [&](size_t i) {
          started.push_back(drivers[i].name);
          installed.insert(drivers[i].file.Data1 + 0x100);
        });
  }
};

constexpr const char *kNeeds101 = "PUSH 00000101-0000-0000-0000-000000000000 END";
constexpr const char *kNeeds102 = "PUSH 00000102-0000-0000-0000-000000000000 END";
constexpr const char *kNeeds999 = "PUSH 00000999-0000-0000-0000-000000000000 END";

TEST(Dispatcher, HoldsADriverBackUntilItsProtocolAppearsAndNamesWhatTheRestWaitFor) {
  Platform platform;
  const emu::DispatchReport report = platform.Run({
      Driver("Consumer", 3, kNeeds102),  // listed first, needs the producer's protocol
      Driver("Base", 1, "TRUE END"),
      Driver("Producer", 2, kNeeds101),
      Driver("Orphan", 4, kNeeds999),
      Driver("NoDepex", 5, nullptr),
      Driver("OnRequest", 6, "SOR TRUE END"),
  });
  // Pass 1: Base; pass 2: Producer; pass 3: Consumer.
  EXPECT_EQ(platform.started, (std::vector<std::string>{"Base", "Producer", "Consumer"}));
  ASSERT_EQ(report.not_started.size(), 3u);
  EXPECT_EQ(report.not_started[0].reason, "waits for protocol 00000999-0000-0000-0000-000000000000");
  EXPECT_EQ(report.not_started[1].reason, "has no dependency expression, so waits for every architectural protocol");
  EXPECT_EQ(report.not_started[2].reason, "waits to be scheduled on request");
}

TEST(Dispatcher, OnePassSeesOnlyWhatWasInstalledWhenItBegan) {
  Platform platform;
  // Late needs what Early installs; pass 1 judged Late before Early started,
  // so AlsoEarly, ready in pass 1, starts before it.
  platform.Run({Driver("Late", 2, kNeeds101), Driver("Early", 1, "TRUE END"), Driver("AlsoEarly", 7, "TRUE END")});
  EXPECT_EQ(platform.started, (std::vector<std::string>{"Early", "AlsoEarly", "Late"}));
}

TEST(Dispatcher, BeforeAndAfterStartAroundTheirFile) {
  Platform platform;
  const emu::DispatchReport report = platform.Run({
      Driver("AfterBase", 10, "AFTER 00000001-0000-0000-0000-000000000000 END"),
      Driver("Other", 2, "TRUE END"),
      Driver("Base", 1, "TRUE END"),
      Driver("BeforeBase", 11, "BEFORE 00000001-0000-0000-0000-000000000000 END"),
      Driver("BeforeNobody", 12, "BEFORE 00000077-0000-0000-0000-000000000000 END"),
  });
  EXPECT_EQ(platform.started, (std::vector<std::string>{"Other", "BeforeBase", "Base", "AfterBase"}));
  ASSERT_EQ(report.not_started.size(), 1u);
  EXPECT_EQ(report.not_started[0].reason,
            "waits to start before file 00000077-0000-0000-0000-000000000000, which never started");
}

TEST(Dispatcher, SaysWhatWouldLetAHeldBackDriverStart) {
  const struct {
    const char *depex;
    std::string reason;
  } cases[] = {
      {"PUSH 00000998-0000-0000-0000-000000000000 PUSH 00000999-0000-0000-0000-000000000000 OR END",
       "waits for one of protocols 00000998-0000-0000-0000-000000000000, 00000999-0000-0000-0000-000000000000"},
      {"PUSH 00000998-0000-0000-0000-000000000000 PUSH 00000999-0000-0000-0000-000000000000 AND END",
       "waits for all of protocols 00000998-0000-0000-0000-000000000000, 00000999-0000-0000-0000-000000000000"},
      // 0x101 is installed: nothing the driver could wait for makes NOT of it hold.
      {"PUSH 00000101-0000-0000-0000-000000000000 NOT END", "its dependency expression is false"},
      {"PUSH 00000101-0000-0000-0000-000000000000 NOT PUSH 00000999-0000-0000-0000-000000000000 AND END",
       "its dependency expression is false"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.depex);
    Platform platform;
    platform.installed.insert(0x101);
    const emu::DispatchReport report = platform.Run({Driver("HeldBack", 1, c.depex)});
    EXPECT_TRUE(platform.started.empty());
    ASSERT_EQ(report.not_started.size(), 1u);
    EXPECT_EQ(report.not_started[0].reason, c.reason);
  }
}

}  // namespace
