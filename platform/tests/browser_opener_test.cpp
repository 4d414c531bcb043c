// A page opened in the browser: the opener program gets the URL; one that cannot start is said at
// once, and one that starts and then fails (no browser, a browser refusing the page) is heard
// later, with its cause.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/browser_opener.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

TEST(BrowserOpener, AnOpenerThatFailsAfterItStartedIsHeardWithItsCause) {
  struct Case {
    const char* what;
    const char* script;  // the opener's body; "" for a program that does not exist
    bool started;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"the page opens", "exit 0", true, std::nullopt},
      {"a browser that starts, then refuses the page", "sleep 0.2; echo 'the page was refused' >&2; exit 3", true,
       "it ended with status 3"},
      {"xdg-open finding no browser", "echo 'no method available for opening' >&2; exit 4", true, "it ended with status 4"},
      {"an opener killed", "kill -KILL $$", true, "it ended abnormally (Process crashed)"},
      {"no opener at all", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    const auto program = dir.path() / "opener";
    const auto received = dir.path() / "received";
    if (*c.script) {
      std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << received.string() << "'\n" << c.script << "\n";
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    BrowserOpener opener(program.string());
    std::optional<std::string> refused;
    bool refused_inside_open = false, in_open = true;
    std::string error;
    const bool started = opener.open(
        "https://a.test/terms",
        [&](const std::string& cause) {
          refused = cause;
          refused_inside_open = in_open;
        },
        error);
    in_open = false;
    EXPECT_EQ(started, c.started) << error;
    if (!c.started) {
      EXPECT_FALSE(error.empty());
    }
    // A refusal within 10 s; none within half a second otherwise.
    QDeadlineTimer deadline(c.refused ? 10'000 : 500);
    while (!refused && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(refused, c.refused);
    EXPECT_FALSE(refused_inside_open);
    if (c.started) {
      std::stringstream text;
      text << std::ifstream(received).rdbuf();
      EXPECT_EQ(text.str(), "https://a.test/terms");
    }
  }
}

}  // namespace
}  // namespace kv::platform
