// A program's own stand-in (PrivateStandin, as a benchmark starts one) ends with the program
// however that ends: through exit() when its X connection breaks (Xlib's handler of a broken
// connection exits, as Qt's does), or killed past every exit handler.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testing/standin_fixture.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_server.h"

namespace kv::test_support {
namespace {

namespace fs = std::filesystem;

class PrivateStandinEnding : public ::testing::Test {
 protected:
  // What a program leaves becomes this process's own when the program (its child) ends, so that
  // the test can tell when the stand-in ends, and end it itself should it not.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  // Runs `program` in a child process of its own (it ends there, one way or another); its
  // status.
  static int run(const std::function<void()>& program) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      program();
      std::_Exit(99);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }

  // In the program: starts its stand-in and notes which it is.
  void startStandin() {
    static PrivateStandin* standin = new PrivateStandin(KV_SYSTEM_PYTHON3, KV_STANDIN_SCRIPT);
    std::ofstream(note_.path() / "standin") << standin->pid() << "\n" << standin->folder().string() << "\n";
  }

  // Once the program has ended: the stand-in it noted has ended too, in `seconds`. Ended here
  // when it has not.
  bool standinEnds(int seconds) {
    std::ifstream in(note_.path() / "standin");
    pid_t pid = 0;
    std::string folder;
    in >> pid >> folder;
    standin_folder_ = folder;
    if (pid <= 0) {
      ADD_FAILURE() << "the program did not start its stand-in";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
      if (reaped == pid) return true;
      if (reaped < 0) {
        ADD_FAILURE() << "the stand-in " << pid << " is not this process's to wait for";
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }

  void TearDown() override {
    if (!standin_folder_.empty()) {
      std::error_code ignored;
      fs::remove_all(standin_folder_, ignored);
    }
  }

  TempDir note_;
  fs::path standin_folder_;
};

TEST_F(PrivateStandinEnding, EndsWithAProgramThatExitsThroughABrokenXConnection) {
  auto server = XvfbServer::start();
  const int status = run([&] {
    startStandin();
    Display* display = XOpenDisplay(server->displayName().c_str());
    if (!display) std::_Exit(2);
    ::kill(server->pid(), SIGKILL);
    for (XEvent event;;) XNextEvent(display, &event);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_TRUE(standinEnds(10)) << "the stand-in still ran 10 s after its program ended";
  EXPECT_FALSE(fs::exists(standin_folder_)) << standin_folder_;
}

TEST_F(PrivateStandinEnding, EndsWithAProgramThatIsKilled) {
  const int status = run([&] {
    startStandin();
    ::raise(SIGKILL);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_TRUE(standinEnds(10)) << "the stand-in still ran 10 s after its program ended";
}

}  // namespace
}  // namespace kv::test_support
