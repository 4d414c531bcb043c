#include "platform/termination_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace kv::platform {

namespace {

static_assert(SIGTERM == 15 && SIGINT == 2 && SIGHUP == 1);

// The write end of the pipe of the live object, read by the signal handler.
std::atomic<int> g_write_fd{-1};

void onSignal(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);  // a full pipe drops a repeat: fine
  }
  errno = saved_errno;
}

constexpr unsigned char kStop = 0;  // no signal has number 0

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : TerminationSignals::kSignals) sigaddset(&set, number);
  return set;
}

}  // namespace

void holdTerminationSignals() {
  const sigset_t set = terminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void releaseTerminationSignals() {
  const sigset_t set = terminationSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void runReleasingTerminationSignals(const std::function<void()>& start) {
  sigset_t previous;
  const bool release = g_write_fd.load() >= 0;
  if (release) {
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, &previous);
  }
  start();
  if (release) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

struct TerminationSignals::State {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous[std::size(kSignals)] = {};
  std::thread reader;
  std::shared_ptr<std::function<void(int)>> handler;
};

TerminationSignals::TerminationSignals(RunLoop& main_loop, std::function<void(int signal_number)> on_signal)
    : state_(std::make_unique<State>()) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  state_->read_fd = fds[0];
  state_->write_fd = fds[1];
  fcntl(state_->write_fd, F_SETFL, fcntl(state_->write_fd, F_GETFL) | O_NONBLOCK);
  state_->handler = std::make_shared<std::function<void(int)>>(std::move(on_signal));

  g_write_fd.store(state_->write_fd);
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &state_->previous[i]);

  // Started once the handler is in place: a signal held until now is delivered as soon as the
  // reader lets the signals through.
  const std::weak_ptr<std::function<void(int)>> weak = state_->handler;
  const int read_fd = state_->read_fd;
  state_->reader = std::thread([read_fd, weak, &main_loop] {
    releaseTerminationSignals();
    for (;;) {
      unsigned char byte = 0;
      const ssize_t count = read(read_fd, &byte, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count != 1 || byte == kStop) return;
      main_loop.post([weak, number = static_cast<int>(byte)] {
        if (auto handler = weak.lock()) (*handler)(number);
      });
    }
  });
}

TerminationSignals::~TerminationSignals() {
  if (state_->write_fd < 0) return;
  // Whatever was posted but has not run yet is dropped with the handler.
  state_->handler.reset();
  const unsigned char stop = kStop;
  // The reader keeps draining, so a pipe full of signals frees up.
  while (write(state_->write_fd, &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  // The reader goes first: in a program that holds the signals, one arriving from here on stays
  // pending (it is too late to act on it) rather than meeting the default action.
  state_->reader.join();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &state_->previous[i], nullptr);
  g_write_fd.store(-1);
  close(state_->read_fd);
  close(state_->write_fd);
}

}  // namespace kv::platform
