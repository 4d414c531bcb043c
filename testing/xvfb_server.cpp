#include "testing/xvfb_server.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kv::test_support {
namespace {

std::string findXvfb() {
  for (const char* candidate : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("Xvfb is not installed (apt-get install xvfb)");
}

void killAndReap(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(const Options& options) {
  const std::string program = findXvfb();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int read_end = fds[0];
  const int write_end = fds[1];

  // The child keeps only the write end, at a fixed number, for -displayfd.
  constexpr int kChildFd = 3;
  std::vector<std::string> arguments = {program,
                                        "-displayfd",
                                        std::to_string(kChildFd),
                                        "-noreset",
                                        "-nolisten",
                                        "tcp",
                                        "-screen",
                                        "0",
                                        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"};
  arguments.insert(arguments.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(read_end);
    close(write_end);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (write_end == kChildFd) {
      fcntl(kChildFd, F_SETFD, 0);
    } else {
      dup2(write_end, kChildFd);  // dup2 clears close-on-exec on the copy
    }
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(write_end);

  // The server writes its display number once it listens.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{read_end, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[32];
    const ssize_t n = read(read_end, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(read_end);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    killAndReap(pid);
    throw std::runtime_error("Xvfb did not start");
  }

  auto server = std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
  // The number is written when the server listens; make sure a client really gets in.
  Display* probe = XOpenDisplay(server->display_name_.c_str());
  if (!probe) throw std::runtime_error("Xvfb does not accept connections on " + server->display_name_);
  XCloseDisplay(probe);
  return server;
}

XvfbServer::~XvfbServer() { killAndReap(pid_); }

bool returnsWhileServerStopped(const XvfbServer& server, const std::function<void()>& call, double seconds) {
  std::mutex mutex;
  std::condition_variable returned_signal;
  bool returned = false;
  bool in_time = true;
  kill(server.pid(), SIGSTOP);
  // Lets the server go on after the time given, so a call that waits for it still returns.
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    if (!returned_signal.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return returned; })) {
      in_time = false;
    }
    kill(server.pid(), SIGCONT);
  });
  call();
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  returned_signal.notify_all();
  watch.join();
  return in_time;
}

}  // namespace kv::test_support
