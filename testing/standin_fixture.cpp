#include "testing/standin_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "platform/json_text.h"

namespace kv::test_support {
namespace {

struct ProcessStat {
  std::string name;
  pid_t parent = 0;
  unsigned long long start_time = 0;  // clock ticks after boot
};

// Fields 2, 4 and 22 of /proc/PID/stat; nullopt when there is no such process.
std::optional<ProcessStat> readProcessStat(pid_t pid) {
  const std::string text = platform::readWholeFile("/proc/" + std::to_string(pid) + "/stat").bytes;
  // The name is in parentheses and may hold anything, parentheses too.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::vector<std::string> fields;  // from field 3 on
  for (std::size_t at = close + 2; at < text.size();) {
    const auto end = text.find(' ', at);
    fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  if (fields.size() < 20) return std::nullopt;
  stat.parent = static_cast<pid_t>(std::stol(fields[1]));
  stat.start_time = std::stoull(fields[19]);
  return stat;
}

// This ctest run's stand-in folder below `runs`: named after the nearest ctest among this
// process's ancestors, as tools/standin/standin.py --runs-dir names it.
std::string runFolder(const std::string& runs) {
  for (pid_t pid = ::getppid(); pid > 0;) {
    const auto stat = readProcessStat(pid);
    if (!stat) break;
    if (stat->name == "ctest") return runs + "/run-" + std::to_string(pid) + "-" + std::to_string(stat->start_time);
    pid = stat->parent;
  }
  throw std::runtime_error("no stand-in: run this test through ctest (fixture \"standin\")");
}

std::string stateFolder() {
  if (const char* runs = std::getenv("KV_STANDIN_RUNS_DIR"); runs && *runs) return runFolder(runs);
  if (const char* dir = std::getenv("KV_STANDIN_STATE_DIR"); dir && *dir) return dir;
  throw std::runtime_error("no stand-in: run this test through ctest (fixture \"standin\")");
}

StandinFixture readFixture() {
  const std::string dir = stateFolder();
  const platform::FileContents file = platform::readWholeFile(dir + "/standin.json");
  const auto state = platform::parseJsonText(file.bytes);
  if (file.error || !state || !state->is_object()) {
    throw std::runtime_error("the stand-in's state in " + dir + " cannot be read");
  }
  StandinFixture fixture;
  fixture.signaling_base_url = state->at("signaling_base_url").get<std::string>();
  fixture.https_base_url = state->at("https_base_url").get<std::string>();
  fixture.ca_file = state->at("ca_file").get<std::string>();
  for (const auto& [name, port] : state->at("stun").items()) fixture.stun[name] = port.get<std::uint16_t>();
  fixture.pid = state->at("pid").get<pid_t>();
  return fixture;
}

// Ends a child of this process: SIGTERM, then SIGKILL after `seconds`.
void endChild(pid_t pid, int seconds) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGTERM);
  pollfd ended{pidfd, POLLIN, 0};
  if (pidfd < 0 || ::poll(&ended, 1, seconds * 1000) != 1) ::kill(pid, SIGKILL);
  if (pidfd >= 0) ::close(pidfd);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::optional<unsigned long long> processStartTime(pid_t pid) {
  const auto stat = readProcessStat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

const StandinFixture& StandinFixture::shared() {
  static const StandinFixture fixture = readFixture();
  return fixture;
}

std::string StandinFixture::newTenant(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->name()) : std::string("test");
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return prefix + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         platform::Uuid::random().text().substr(0, 8);
}

PrivateStandin::PrivateStandin(const std::string& python, const std::string& script) {
  const std::string folder = folder_.path().string();
  const std::string log = folder + "/standin.log";
  std::vector<std::string> arguments = {python, script, "--state-dir", folder};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output >= 0) {
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(folder_.path() / "standin.json")) {
    const bool ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (ended || std::chrono::steady_clock::now() > deadline) {
      if (!ended) endChild(pid_, 0);
      throw std::runtime_error("the stand-in did not start: " + platform::readWholeFile(log).bytes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::setenv("KV_STANDIN_STATE_DIR", folder.c_str(), 1);
}

PrivateStandin::~PrivateStandin() { endChild(pid_, 10); }

}  // namespace kv::test_support
