#include "platform/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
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

}  // namespace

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

  const std::weak_ptr<std::function<void(int)>> weak = state_->handler;
  const int read_fd = state_->read_fd;
  state_->reader = std::thread([read_fd, weak, &main_loop] {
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

  g_write_fd.store(state_->write_fd);
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &state_->previous[i]);
}

TerminationSignals::~TerminationSignals() {
  if (state_->write_fd < 0) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &state_->previous[i], nullptr);
  g_write_fd.store(-1);
  // Whatever was posted but has not run yet is dropped with the handler.
  state_->handler.reset();
  const unsigned char stop = kStop;
  // The reader keeps draining, so a pipe full of signals frees up.
  while (write(state_->write_fd, &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  state_->reader.join();
  close(state_->read_fd);
  close(state_->write_fd);
}

}  // namespace kv::platform
