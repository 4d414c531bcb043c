// The end of the exchanges at the process's end: an exchange waiting on a server that never
// answers ends at once when cancelled, and later ones fail without being sent. The cancellation
// lasts for the process, so each case runs in a process of its own (a death test's child).

#include "quenda/core/url_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kv::quenda {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A loopback port that takes connections (the kernel completes them) but never answers.
struct UnansweredPort {
  int listener = -1;
  std::string url;

  UnansweredPort() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/upload";
  }
  ~UnansweredPort() {
    if (listener >= 0) ::close(listener);
  }
  // Whether a connection waits to be taken, within `ms`.
  bool connected(int ms) const {
    pollfd pending{listener, POLLIN, 0};
    return ::poll(&pending, 1, ms) == 1;
  }
};

// Ends the death test's child: 0 when every check held, else 1 with the reasons on standard
// error (which the parent shows).
[[noreturn]] void endCancellationChild(const std::string& problems) {
  if (!problems.empty()) std::fputs(problems.c_str(), stderr);
  std::fflush(nullptr);
  std::_Exit(problems.empty() ? 0 : 1);
}

std::string outcomeText(const Result<QNDHTTPResponse>& outcome) {
  if (outcome.ok()) return "a response with status " + std::to_string(outcome.value().status_code);
  return "error " + outcome.error().domain + " " + std::to_string(outcome.error().code);
}

bool endedByCancellation(const Result<QNDHTTPResponse>& outcome) {
  return !outcome.ok() && outcome.error().domain == kQNDURLErrorDomain && outcome.error().code == kQNDURLErrorCancelled;
}

// What would otherwise hold the thread for the request's whole timeout: a session's request and
// a bare exchange, each sent and waiting for an answer, end with the cancellation error as soon
// as every exchange is cancelled; the requests after it are refused without a connection.
void cancelExchangesInFlight() {
  constexpr double kTimeout = 60;
  std::string problems;
  UnansweredPort port;
  if (port.url.empty()) endCancellationChild("no loopback port\n");
  QNDHTTPRequest request;
  request.url = port.url;
  request.method = "POST";
  request.body = Bytes{'x'};
  QNDURLSessionConfiguration configuration;
  configuration.timeout_seconds = kTimeout;

  QNDURLSession session(configuration);
  std::promise<Result<QNDHTTPResponse>> by_session;
  session.dataTask(request, [&](Result<QNDHTTPResponse> outcome) { by_session.set_value(std::move(outcome)); });
  auto bare = std::async(std::launch::async, [&] { return QNDURLSession::perform(request, configuration); });
  int accepted = 0;
  for (; accepted < 2 && port.connected(10'000); ++accepted) {
    const int connection = ::accept4(port.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) break;
    // Held open, unanswered, until the child ends.
  }
  if (accepted != 2) endCancellationChild("the requests never reached the port\n");
  // Both wait for an answer now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto cancelled_at = SteadyClock::now();
  QNDURLSession::cancelAll();
  auto session_outcome = by_session.get_future();
  const auto deadline = cancelled_at + std::chrono::seconds(20);
  if (session_outcome.wait_until(deadline) != std::future_status::ready ||
      bare.wait_until(deadline) != std::future_status::ready) {
    endCancellationChild("an exchange went on after the cancellation\n");
  }
  const double took = std::chrono::duration<double>(SteadyClock::now() - cancelled_at).count();
  std::fprintf(stderr, "both exchanges ended %.3f s after the cancellation\n", took);
  const auto first = session_outcome.get();
  const auto second = bare.get();
  if (!endedByCancellation(first)) problems += "the session's request ended with " + outcomeText(first) + "\n";
  if (!endedByCancellation(second)) problems += "the bare exchange ended with " + outcomeText(second) + "\n";

  // Later requests fail at once, unsent.
  const auto later = QNDURLSession::perform(request, configuration);
  if (!endedByCancellation(later)) problems += "a later exchange ended with " + outcomeText(later) + "\n";
  std::promise<Result<QNDHTTPResponse>> later_by_session;
  session.dataTask(request, [&](Result<QNDHTTPResponse> outcome) { later_by_session.set_value(std::move(outcome)); });
  const auto later_outcome = later_by_session.get_future().get();
  if (!endedByCancellation(later_outcome)) problems += "a later request ended with " + outcomeText(later_outcome) + "\n";
  if (port.connected(0)) problems += "a request after the cancellation was sent\n";
  endCancellationChild(problems);
}

TEST(QNDURLSessionCancel, ExchangesWaitingOnASilentServerEndAtOnceAndLaterOnesAreNotSent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cancelExchangesInFlight(), ::testing::ExitedWithCode(0), "");
}

// A loopback HTTP server for one request: it reads the request whole (its head and the body its
// Content-Length gives), says so, and then answers 200 after `answer_after`, or never.
class OneRequestServer {
 public:
  explicit OneRequestServer(std::optional<std::chrono::milliseconds> answer_after) : port_() {
    if (port_.url.empty()) return;
    serving_ = std::thread([this, answer_after] {
      const int connection = ::accept4(port_.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      for (;;) {
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto length_at = request.find("Content-Length: ");
          const std::size_t length =
              length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
          if (request.size() >= head_end + 4 + length) break;
        }
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(connection);
          return;
        }
        request.append(buffer, static_cast<std::size_t>(got));
      }
      received_.set_value();
      if (answer_after) {
        std::this_thread::sleep_for(*answer_after);
        constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(connection, kAnswer, sizeof kAnswer - 1);
      }
      // Held open until the process ends.
    });
  }
  ~OneRequestServer() {
    if (serving_.joinable()) serving_.detach();
  }
  const std::string& url() const { return port_.url; }
  // Whether the whole request arrived within `seconds`.
  bool received(int seconds) { return received_future_.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready; }

 private:
  UnansweredPort port_;
  std::promise<void> received_;
  std::future<void> received_future_ = received_.get_future();
  std::thread serving_;
};

// An upload whose body the server has taken is not cut from its answer at the process's end: it
// has the grace that cancelAll() gives it, and ends with the server's answer when that comes
// within the grace, else with the cancellation when the grace is over. An exchange without a body
// ends at once.
void cancelWithAGraceForUploads() {
  constexpr double kGrace = 2;
  std::string problems;
  struct Row {
    const char* name;
    const char* method;
    std::optional<std::chrono::milliseconds> answer_after;
    bool answered;  // else cancelled
  };
  const Row rows[] = {
      {"an upload answered during the grace", "POST", std::chrono::milliseconds(300), true},
      {"an upload never answered", "POST", std::nullopt, false},
      {"a request without a body", "GET", std::nullopt, false},
  };
  QNDURLSessionConfiguration configuration;
  configuration.timeout_seconds = 60;
  std::vector<std::unique_ptr<OneRequestServer>> servers;
  std::vector<std::future<Result<QNDHTTPResponse>>> outcomes;
  for (const Row& row : rows) {
    servers.push_back(std::make_unique<OneRequestServer>(row.answer_after));
    if (servers.back()->url().empty()) endCancellationChild("no loopback port\n");
    QNDHTTPRequest request;
    request.url = servers.back()->url();
    request.method = row.method;
    if (request.method == "POST") request.body = Bytes(64 * 1024, 'r');
    outcomes.push_back(std::async(std::launch::async, [request, configuration] {
      return QNDURLSession::perform(request, configuration);
    }));
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!servers[i]->received(10)) endCancellationChild(std::string(rows[i].name) + ": the request never arrived whole\n");
  }

  const auto cancelled_at = SteadyClock::now();
  QNDURLSession::cancelAll(kGrace);
  std::vector<double> ended_after(outcomes.size(), -1);
  for (std::size_t ended = 0; ended < outcomes.size();) {
    if (SteadyClock::now() > cancelled_at + std::chrono::seconds(20)) endCancellationChild("an exchange went on after its grace\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (ended_after[i] >= 0 || outcomes[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
      ended_after[i] = std::chrono::duration<double>(SteadyClock::now() - cancelled_at).count();
      ++ended;
    }
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto outcome = outcomes[i].get();
    std::fprintf(stderr, "%s: %s, %.3f s after the cancellation\n", rows[i].name, outcomeText(outcome).c_str(),
                 ended_after[i]);
    const bool answered = outcome.ok() && outcome.value().status_code == 200;
    if (answered != rows[i].answered || (!answered && !endedByCancellation(outcome))) {
      problems += std::string(rows[i].name) + " ended with " + outcomeText(outcome) + "\n";
    }
  }
  endCancellationChild(problems);
}

TEST(QNDURLSessionCancel, AnUploadInFlightHasAGraceToTakeItsAnswerAndOtherExchangesEndAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cancelWithAGraceForUploads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv::quenda
