// The browser-backed web sign-in page: the opener program is started with the URL, a callback
// URL of the waiting scheme ends the session, anything else is dropped.

#include <signal.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/manual_run_loop.h"
#include "platform/termination_signals.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "platform/web_auth_session_linux.h"

namespace kv::platform {
namespace {

struct Ended {
  std::optional<std::string> url;
  WebAuthSessionError error;
};

class WebAuthenticatorLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opener = dir.path() / "opener";
    // Written aside and renamed, so the file the test waits for appears with its whole text.
    const std::string opened = (dir.path() / "opened").string();
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened << ".part\" && mv \"" << opened
                          << ".part\" \"" << opened << "\"\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  std::string opened() {
    QDeadlineTimer deadline(10'000);
    while (!std::filesystem::exists(dir.path() / "opened") && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::stringstream text;
    text << std::ifstream(dir.path() / "opened").rdbuf();
    return text.str();
  }

  WebAuthenticator::Completion recordInto(std::optional<Ended>& ended) {
    return [&ended](std::optional<std::string> url, WebAuthSessionError error) { ended = Ended{std::move(url), error}; };
  }

  test_support::TempDir dir;
  std::filesystem::path opener;
  ManualRunLoop loop;
};

TEST_F(WebAuthenticatorLinuxTest, OpensTheUrlAndEndsWithTheCallbackOfItsScheme) {
  WebAuthenticatorLinux sessions(loop, opener.string());
  std::optional<Ended> ended;
  const std::string url = "https://127.0.0.1:1/auth/authorize?client_id=a&state=b c";
  auto session = sessions.start(url, "kestrelvane-signin", recordInto(ended));
  ASSERT_TRUE(session);
  EXPECT_EQ(opened(), url);

  EXPECT_FALSE(sessions.deliver("com.example.other:/oauth2redirect?code=1"));
  loop.runPending();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(sessions.deliver("Kestrelvane-Signin://apple?id_token=t"));
  EXPECT_FALSE(ended) << "the completion runs from the loop, not inside deliver()";
  loop.runPending();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->url, "Kestrelvane-Signin://apple?id_token=t");
  EXPECT_FALSE(sessions.deliver("kestrelvane-signin://apple?again")) << "nothing waits any more";
}

TEST_F(WebAuthenticatorLinuxTest, ANewSessionEndsTheWaitingOneAsCancelled) {
  WebAuthenticatorLinux sessions(loop, opener.string());
  std::optional<Ended> first, second;
  auto one = sessions.start("https://a.test/", "kestrelvane-signin", recordInto(first));
  auto two = sessions.start("https://b.test/", "com.example.app", recordInto(second));
  loop.runPending();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->url);
  EXPECT_EQ(first->error, WebAuthSessionError::cancelled_login);
  EXPECT_FALSE(sessions.deliver("kestrelvane-signin://late"));
  EXPECT_TRUE(sessions.deliver("com.example.app:/oauth2redirect?code=c"));
  loop.runPending();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->url, "com.example.app:/oauth2redirect?code=c");
}

TEST_F(WebAuthenticatorLinuxTest, AnAbandonedSessionTakesNothing) {
  WebAuthenticatorLinux sessions(loop, opener.string());
  std::optional<Ended> ended;
  auto session = sessions.start("https://a.test/", "kestrelvane-signin", recordInto(ended));
  session.reset();
  EXPECT_FALSE(sessions.deliver("kestrelvane-signin://apple"));
  loop.runPending();
  EXPECT_FALSE(ended);
}

TEST_F(WebAuthenticatorLinuxTest, AnOpenerThatCannotStartRefusesTheSession) {
  WebAuthenticatorLinux sessions(loop, (dir.path() / "no-such-program").string());
  std::optional<Ended> ended;
  EXPECT_FALSE(sessions.start("https://a.test/", "kestrelvane-signin", recordInto(ended)));
  loop.runPending();
  EXPECT_FALSE(ended);
}

TEST_F(WebAuthenticatorLinuxTest, AnOpenerThatFailsEndsItsSessionAsNotOpenedAndLogsWhy) {
  // As xdg-open ends when it finds no browser.
  const auto failing = dir.path() / "failing-opener";
  std::ofstream(failing) << "#!/bin/sh\necho 'no method available for opening' >&2\nexit 3\n";
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  test_support::LogCapture log;
  WebAuthenticatorLinux sessions(loop, failing.string());
  std::optional<Ended> ended;
  auto session = sessions.start("https://a.test/", "kestrelvane-signin", recordInto(ended));
  ASSERT_TRUE(session);
  QDeadlineTimer deadline(10'000);
  while (!ended && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    loop.runPending();
  }
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->url);
  EXPECT_EQ(ended->error, WebAuthSessionError::could_not_open);
  EXPECT_TRUE(log.contains("did not open the sign-in page: it ended with status 3")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(sessions.deliver("kestrelvane-signin://late")) << "nothing waits any more";
}

TEST_F(WebAuthenticatorLinuxTest, AFailingOpenerOfAReplacedSessionLeavesTheNewOneWaiting) {
  // The first page's opener fails late, after a second page has replaced it; the second opens.
  const auto opener_of = dir.path() / "opener-of";
  std::ofstream(opener_of) << "#!/bin/sh\ncase \"$1\" in *a.test*) sleep 0.3; exit 1;; esac\nexit 0\n";
  std::filesystem::permissions(opener_of, std::filesystem::perms::owner_all);
  WebAuthenticatorLinux sessions(loop, opener_of.string());
  std::optional<Ended> first, second;
  auto one = sessions.start("https://a.test/", "kestrelvane-signin", recordInto(first));
  auto two = sessions.start("https://b.test/", "kestrelvane-signin", recordInto(second));
  QDeadlineTimer deadline(1'500);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    loop.runPending();
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error, WebAuthSessionError::cancelled_login);
  EXPECT_FALSE(second) << "the first page's failure is not the second's";
  EXPECT_TRUE(sessions.deliver("kestrelvane-signin://apple?id_token=t"));
  loop.runPending();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->url, "kestrelvane-signin://apple?id_token=t");
}

// The program holds the termination signals back from its start; the browser the opener starts
// must not inherit that, or it could never be ended by them.
TEST_F(WebAuthenticatorLinuxTest, TheOpenerDoesNotInheritTheHeldTerminationSignals) {
  // Not a shell script: the shell lets every signal through as it starts, whatever it inherited.
  const auto reporting = dir.path() / "mask-opener";
  const std::string mask = (dir.path() / "mask").string();
  std::ofstream(reporting) << "#!/usr/bin/python3\nimport os\nwith open('" << mask << ".part', 'w') as out:\n"
                           << "    out.write([l for l in open('/proc/self/status') if l.startswith('SigBlk:')][0])\n"
                           << "os.rename('" << mask << ".part', '" << mask << "')\n";
  std::filesystem::permissions(reporting, std::filesystem::perms::owner_all);
  holdTerminationSignals();  // as the program's main does; this thread starts the opener
  WebAuthenticatorLinux sessions(loop, reporting.string());
  std::optional<Ended> ended;
  auto session = sessions.start("https://a.test/", "kestrelvane-signin", recordInto(ended));
  releaseTerminationSignals();
  ASSERT_TRUE(session);
  QDeadlineTimer deadline(10'000);
  while (!std::filesystem::exists(mask) && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  std::string line;
  std::getline(std::ifstream(mask), line);
  ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << line;
  const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EQ((blocked >> (number - 1)) & 1, 0u) << "signal " << number << " is held in " << line;
  }
}

TEST(UrlScheme, ReadsTheLowerCasedSchemeOrNothing) {
  EXPECT_EQ(urlScheme("Kestrelvane-Signin://x"), "kestrelvane-signin");
  EXPECT_EQ(urlScheme("com.googleusercontent.apps.1-a:/oauth2redirect"), "com.googleusercontent.apps.1-a");
  EXPECT_EQ(urlScheme("no scheme"), "");
  EXPECT_EQ(urlScheme("1abc:x"), "");
  EXPECT_EQ(urlScheme(""), "");
}

}  // namespace
}  // namespace kv::platform
