// standin.py --stop, and --daemon finding a leftover's state, signal the process the state file
// names only when it is that stand-in: an id alone, or one that another process has now (a later
// one, or any, for an id written in another PID namespace), is left alone.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "testing/standin_fixture.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kv::test_support {
namespace {

namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// standin.py with `arguments` on the folder; true when it ended with status 0.
bool runStandin(const fs::path& folder, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {KV_SYSTEM_PYTHON3, KV_STANDIN_SCRIPT, "--state-dir", folder.string()});
  const pid_t pid = spawn(arguments);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child of this test, still running (neither ended nor signalled).
bool stillRuns(pid_t child) { return ::waitpid(child, nullptr, WNOHANG) == 0; }

void endChild(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

struct StaleState {
  const char* what;
  std::string (*state)(pid_t pid, unsigned long long start_time);
};

const StaleState kStaleStates[] = {
    {"an id alone, as stand-ins wrote it before", [](pid_t pid, unsigned long long) {
       return "{\"pid\": " + std::to_string(pid) + "}";
     }},
    {"an id that another process has now", [](pid_t pid, unsigned long long start_time) {
       return "{\"pid\": " + std::to_string(pid) + ", \"start_time\": " + std::to_string(start_time - 1) + "}";
     }},
    {"a process's own id and start time, but not a stand-in", [](pid_t pid, unsigned long long start_time) {
       return "{\"pid\": " + std::to_string(pid) + ", \"start_time\": " + std::to_string(start_time) + "}";
     }},
};

TEST(StandinState, StoppingNeverSignalsAProcessThatIsNotTheStandin) {
  for (const StaleState& stale : kStaleStates) {
    SCOPED_TRACE(stale.what);
    TempDir folder;
    const pid_t unrelated = spawn({"/bin/sleep", "120"});
    ASSERT_GT(unrelated, 0);
    const auto start_time = processStartTime(unrelated);
    ASSERT_TRUE(start_time.has_value());
    std::ofstream(folder.path() / "standin.json") << stale.state(unrelated, *start_time);

    EXPECT_TRUE(runStandin(folder.path(), {"--stop"}));
    EXPECT_TRUE(stillRuns(unrelated)) << "--stop signalled " << unrelated;
    EXPECT_FALSE(fs::exists(folder.path() / "standin.json"));
    endChild(unrelated);
  }
}

// --daemon takes the state it finds for a leftover's: that process is left alone, and the new
// stand-in, the one its state names now, is the one --stop ends.
TEST(StandinState, StartingBesideAStaleStateLeavesItsProcessAloneAndStopEndsTheNewStandin) {
  for (const StaleState& stale : kStaleStates) {
    SCOPED_TRACE(stale.what);
    TempDir folder;
    const pid_t unrelated = spawn({"/bin/sleep", "120"});
    ASSERT_GT(unrelated, 0);
    const auto start_time = processStartTime(unrelated);
    ASSERT_TRUE(start_time.has_value());
    std::ofstream(folder.path() / "standin.json") << stale.state(unrelated, *start_time);

    EXPECT_TRUE(runStandin(folder.path(), {"--daemon", "--max-lifetime", "120"}));
    EXPECT_TRUE(stillRuns(unrelated)) << "--daemon signalled " << unrelated;
    const auto state = platform::parseJsonText(platform::readWholeFile(folder.path() / "standin.json").bytes);
    ASSERT_TRUE(state && state->is_object() && state->contains("pid"));
    const pid_t standin = state->at("pid").get<pid_t>();
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, standin, 0));
    EXPECT_GE(pidfd, 0) << "the new stand-in " << standin << " does not run";

    EXPECT_TRUE(runStandin(folder.path(), {"--stop"}));
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1) << "--stop left the stand-in " << standin << " running";
    if (pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);  // ends it whatever happened above
      ::close(pidfd);
    }
    EXPECT_TRUE(stillRuns(unrelated));
    endChild(unrelated);
  }
}

}  // namespace
}  // namespace kv::test_support
