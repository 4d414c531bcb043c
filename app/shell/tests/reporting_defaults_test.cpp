// The reporting stack's user defaults against the program's: the stack writes its own store from
// its worker queues while the program uses its store on the main thread. Run under
// ThreadSanitizer too, where sharing one store again shows as a data race.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/crash_reporter_crashnest.h"
#include "platform/defaults.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/vul_user_defaults.h"
#include "testing/temp_dir.h"

namespace kv::shell {
namespace {

TEST(ReportingDefaultsTest, TheReportingStackWritesItsOwnStoreWhileTheProgramUsesItsOwn) {
  test_support::TempDir config;
  // Before the first use of either store: both live in this folder.
  ::setenv("KESTRELVANE_CONFIG_DIR", config.path().c_str(), 1);
  CrashnestCrashReporter reporter(config.path() / "resources");
  quenda::QNDSetHostInfo(reporter.hostInfo());
  platform::Defaults& program = platform::standardDefaults();
  ASSERT_NE(&program, &CrashnestCrashReporter::reportingDefaults());

  // The program's observers are main-thread code (the crash-reporting set-up is one).
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> heard_off_main{0};
  const int token = program.addObserver([&](const std::string&) {
    if (std::this_thread::get_id() != main_thread) heard_off_main.fetch_add(1);
  });

  // The stack's queues write through its defaults layer, as its settings cache, installations
  // store and heartbeat storage do, each in a suite of its own and in the shared standard part.
  constexpr int kQueues = 4;
  constexpr int kWrites = 40;
  std::vector<std::thread> queues;
  for (int q = 0; q < kQueues; ++q) {
    queues.emplace_back([q] {
      quenda::VULUserDefaults suite("com.quenda.test.queue" + std::to_string(q));
      for (int i = 0; i < kWrites; ++i) {
        suite.setInteger(i, "count");
        (void)suite.integerForKey("count");
        quenda::VULUserDefaults::standardUserDefaults().setObject("shared", platform::DefaultsValue(std::int64_t{i}));
      }
    });
  }
  // Meanwhile the program on its main thread.
  for (int i = 0; i < kWrites; ++i) {
    program.set("kestrelvane.test_value", std::int64_t{i});
    (void)program.value("kestrelvane.share_connection_stats");
  }
  for (std::thread& queue : queues) queue.join();
  program.removeObserver(token);

  EXPECT_EQ(heard_off_main.load(), 0);
  EXPECT_FALSE(program.value("shared"));
  EXPECT_TRUE(CrashnestCrashReporter::reportingDefaults().value("shared"));
  EXPECT_EQ(quenda::VULUserDefaults("com.quenda.test.queue0").integerForKey("count"), kWrites - 1);
  EXPECT_TRUE(std::filesystem::exists(config.path() / "reporting-defaults.json"));
  ::unsetenv("KESTRELVANE_CONFIG_DIR");
}

}  // namespace
}  // namespace kv::shell
