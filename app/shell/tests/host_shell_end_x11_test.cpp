// The host's end while a keyring call never comes back (its daemon went away in the middle of
// it): the call holds a queue of the session (its identity code's reader) or of the shell (its
// secrets queue). The shell's end, the session's queues among it, waits only until the program's
// end's time limit, names what is still busy, and leaves it running; the program then ends with
// the status it was about to return, through the reporting stop, and not with one the shell
// chose. Each case runs in a process of its own (the end is the process's).

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include "app/shell/crash_reporting_setup.h"
#include "app/shell/host_shell.h"
#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/run_loop_qt.h"
#include "platform/worker_queue_exit.h"
#include "testing/wait_until.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/signalling/fake_presence.h"

namespace kv::shell::testing {
namespace {

// A keyring whose calls, once it has gone, never return and pay no heed to a cancel.
class GoneKeyring : public platform::FakeSecretStore {
 public:
  void go() { gone_ = true; }
  // Calls held since it went.
  int held() const { return held_; }
  platform::SecretStatus add(const platform::SecretQuery& query, const Bytes& value) override {
    hangWhenGone();
    return FakeSecretStore::add(query, value);
  }
  platform::SecretStatus replace(const platform::SecretQuery& query, const Bytes& value) override {
    hangWhenGone();
    return FakeSecretStore::replace(query, value);
  }
  platform::SecretStatus copy(const platform::SecretQuery& query, Bytes& value) override {
    hangWhenGone();
    return FakeSecretStore::copy(query, value);
  }
  platform::SecretStatus remove(const platform::SecretQuery& query) override {
    hangWhenGone();
    return FakeSecretStore::remove(query);
  }

 private:
  void hangWhenGone() {
    if (!gone_) return;
    ++held_;
    std::promise<void>().get_future().wait();
  }
  std::atomic<bool> gone_{false};
  std::atomic<int> held_{0};
};

// The status the program was about to return.
constexpr int kProgramStatus = 7;
constexpr double kEndSeconds = 1;

struct HeldQueue {
  const char* name;
  bool identity_read;  // the session's reader of the identity code, else the shell's secrets queue
  const char* logged;  // what the log says of it
};

void PrintTo(const HeldQueue& row, std::ostream* out) { *out << row.name; }

[[noreturn]] void endWithAKeyringGone(const HeldQueue& row) {
  ::alarm(60);  // a wait without a bound ends here, and the case fails
  const auto xvfb = test_support::XvfbServer::start({640, 480, {}});
  platform::RunLoopQt loop;
  platform::FakeDefaults defaults;
  signalling::FakePresence presence;
  auto* keyring = new GoneKeyring;  // its calls never return: it lives for the process
  HostShell::Options options;
  options.display_name = xvfb->displayName();
  options.service_config.service_url = "https://127.0.0.1:9/";
  options.service_config.identity_toolkit_url = "https://127.0.0.1:9/";
  options.service_config.secure_token_url = "https://127.0.0.1:9/";
  options.local_address = "127.0.0.1";
  options.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
  options.secrets = keyring;
  options.defaults = &defaults;
  options.presence = &presence;
  options.url_handover_socket.clear();
  std::string error;
  auto shell = HostShell::open(loop, options, [](const std::string&) {}, error);
  if (!shell) {
    std::fprintf(stderr, "the shell does not open: %s\n", error.c_str());
    std::_Exit(2);
  }
  test_support::spinUntil([] { return false; }, 0.5);  // the start's own reads done
  keyring->go();
  if (row.identity_read) {
    shell->host().identityCode([](const std::optional<std::string>&) {});
  } else {
    shell->handleCommand("sign-out");  // the saved session's deletion, on the secrets queue
  }
  if (!test_support::spinUntil([&] { return keyring->held() > 0; })) {
    std::fprintf(stderr, "no keyring call is held\n");
    std::_Exit(2);
  }
  platform::beginProcessExit(kEndSeconds);
  shell.reset();
  stopCrashReporting(kProgramStatus);
  std::_Exit(kProgramStatus == 0 ? 1 : 0);  // the reporting stop did not end the process
}

class HostShellEnd : public ::testing::TestWithParam<HeldQueue> {};

INSTANTIATE_TEST_SUITE_P(
    Held, HostShellEnd,
    ::testing::Values(HeldQueue{"SessionQueue", true, "kestrelvane\\.identity-code: 0 waiting, a task running on "
                                                      "thread [0-9]+ for [0-9]+ ms is still busy at the end's time limit"},
                      HeldQueue{"ShellQueue", false, "work queues still busy at the end's time limit; the program ends "
                                                     "without them; secrets: [0-9]+ waiting, a task running"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(HostShellEnd, AKeyringCallThatNeverReturnsHoldsTheEndOnlyToItsLimitAndTheProgramKeepsItsStatus) {
  if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endWithAKeyringGone(GetParam()), ::testing::ExitedWithCode(kProgramStatus), GetParam().logged);
}

}  // namespace
}  // namespace kv::shell::testing
