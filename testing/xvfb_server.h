#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::test_support {

// A display name no test server ever takes (each takes the lowest free number), for tests of
// what happens when nothing listens: a just-stopped server's name can be taken by a parallel
// test meanwhile.
inline constexpr const char* kDisplayWithoutServer = ":64999";

// A private X server for one test suite: Xvfb on a display number the server picks itself
// (-displayfd, so parallel tests never collide), started with -noreset so that settings made
// by short-lived clients survive, and killed when the object goes. The server also dies with
// the test process should that crash.
class XvfbServer {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    std::vector<std::string> extra_arguments;
  };

  // Starts the server and waits until it accepts connections. Throws std::runtime_error when
  // Xvfb is missing or does not come up.
  static std::unique_ptr<XvfbServer> start(const Options& options);
  static std::unique_ptr<XvfbServer> start() { return start(Options{}); }

  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", for XOpenDisplay and for the code under test.
  const std::string& displayName() const { return display_name_; }
  pid_t pid() const { return pid_; }

 private:
  XvfbServer(pid_t pid, std::string display_name) : pid_(pid), display_name_(std::move(display_name)) {}

  pid_t pid_;
  std::string display_name_;
};

// Runs `call` while `server` is held still (SIGSTOP) and answers whether it returned meanwhile:
// a call that waits for the server never does. The server goes on once the call returned, or
// after `seconds` when it has not by then (so a call that waits still returns).
bool returnsWhileServerStopped(const XvfbServer& server, const std::function<void()>& call, double seconds = 10);

}  // namespace kv::test_support
