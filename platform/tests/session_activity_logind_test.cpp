// The login session watch against a stand-in login manager on a private bus (a dbus-daemon and
// testing/standin_logind.py, started here): the session's Lock signal and its Active property
// turning false are reported; a session the manager does not know is never watched.

#include <gtest/gtest.h>

#include <QProcess>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/encoding.h"
#include "platform/session_activity_logind.h"
#include "testing/wait_until.h"

namespace kv::platform {
namespace {

using test_support::spinUntil;

class SessionActivityLogindTest : public ::testing::Test {
 protected:
  // One private bus for the whole suite: Qt connects to the system bus once per process.
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("kv-logind-" + Uuid::random().text());
    std::filesystem::create_directories(folder_);
    const std::string address = "unix:path=" + (folder_ / "bus").string();
    bus_ = new QProcess;
    bus_->start("dbus-daemon", {"--session", "--nofork", "--print-address", QString::fromStdString("--address=" + address)});
    ASSERT_TRUE(bus_->waitForReadyRead(10'000));
    logind_ = new QProcess;
    logind_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    logind_->start(KV_SYSTEM_PYTHON3, {KV_STANDIN_LOGIND, QString::fromStdString(address), "c7"});
    ASSERT_TRUE(logind_->waitForReadyRead(10'000));
    ASSERT_EQ(logind_->readLine().trimmed(), "ready");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() {
    for (QProcess* process : {logind_, bus_}) {
      if (!process) continue;
      process->kill();
      process->waitForFinished(5000);
      delete process;
    }
    logind_ = bus_ = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Has the stand-in send a signal and waits until it says it did.
  static void send(const char* command) {
    logind_->write(QByteArray(command) + "\n");
    const QByteArray done = QByteArray("sent ") + command;
    ASSERT_TRUE(spinUntil([&] {
      while (logind_->canReadLine()) {
        if (logind_->readLine().trimmed() == done) return true;
      }
      return false;
    }, 10));
  }

  static inline std::filesystem::path folder_;
  static inline QProcess* bus_ = nullptr;
  static inline QProcess* logind_ = nullptr;
};

TEST_F(SessionActivityLogindTest, ALockAndTheSessionTurningInactiveAreEachReported) {
  ::setenv("XDG_SESSION_ID", "c7", 1);
  SessionActivityLogind activity;
  int reports = 0;
  activity.start([&] { ++reports; });
  ASSERT_NO_FATAL_FAILURE(send("lock"));
  ASSERT_TRUE(spinUntil([&] { return reports == 1; }, 10));
  ASSERT_NO_FATAL_FAILURE(send("deactivate"));
  ASSERT_TRUE(spinUntil([&] { return reports == 2; }, 10));

  activity.stop();
  ASSERT_NO_FATAL_FAILURE(send("lock"));
  test_support::spinBriefly();
  EXPECT_EQ(reports, 2);
}

TEST_F(SessionActivityLogindTest, ASessionTheManagerDoesNotKnowIsNotWatched) {
  ::setenv("XDG_SESSION_ID", "c99", 1);
  SessionActivityLogind activity;
  int reports = 0;
  activity.start([&] { ++reports; });
  ASSERT_NO_FATAL_FAILURE(send("lock"));
  test_support::spinBriefly();
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace kv::platform
