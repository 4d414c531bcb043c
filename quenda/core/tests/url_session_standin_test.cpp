// The exchanges' certificate authorities against the loopback stand-in's HTTPS server: however
// many exchanges a process makes, on however many threads, its CA file is read once.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/core/url_session.h"
#include "testing/standin_fixture.h"
#include "testing/temp_dir.h"

namespace kv::quenda {
namespace {

// How many times a file has been opened, by any process, since this object was made. Its closes
// are watched too: the kernel merges an event into the unread one before it when the two are
// alike, so that only opens that overlap (one open while another is) may count as one.
class FileOpenings {
 public:
  explicit FileOpenings(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileOpenings() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileOpenings(const FileOpenings&) = delete;
  FileOpenings& operator=(const FileOpenings&) = delete;

  bool watching() const { return fd_ >= 0; }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return count_;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  int count_ = 0;
};

TEST(QNDURLSessionAuthorities, ACAFileIsReadOnceForAllTheExchangesOfTheProcess) {
  constexpr int kExchanges = 6;
  const auto& standin = test_support::StandinFixture::shared();
  // A copy of the stand-in's authority that nothing else reads, and that no exchange of this
  // process has used before.
  test_support::TempDir folder;
  const std::filesystem::path ca_file = folder.path() / "authorities.pem";
  std::filesystem::copy_file(standin.ca_file, ca_file);
  FileOpenings openings(ca_file);
  ASSERT_TRUE(openings.watching());

  QNDHTTPRequest request;
  request.url = standin.https_base_url + "/no-such-page";
  QNDURLSessionConfiguration configuration;
  configuration.ca_file = ca_file.string();
  configuration.timeout_seconds = 20;

  // One after another on this thread, and side by side on a session's threads.
  std::vector<Result<QNDHTTPResponse>> outcomes;
  for (int i = 0; i < kExchanges; ++i) outcomes.push_back(QNDURLSession::perform(request, configuration));
  {
    QNDURLSession session(configuration);
    std::vector<std::promise<Result<QNDHTTPResponse>>> answers(kExchanges);
    for (auto& answer : answers) {
      session.dataTask(request, [&answer](Result<QNDHTTPResponse> outcome) { answer.set_value(std::move(outcome)); });
    }
    for (auto& answer : answers) outcomes.push_back(answer.get_future().get());
  }
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.ok()) << outcome.error().domain << " " << outcome.error().code << " "
                              << outcome.error().user_info.dump();
    EXPECT_EQ(outcome.value().status_code, 404);
  }
  EXPECT_EQ(openings.count(), 1) << "reads of the CA file for " << outcomes.size() << " exchanges";

  // An exchange trusting only that file refuses a server it does not vouch for: the system's
  // authorities do not vouch for the stand-in either.
  QNDURLSessionConfiguration system = configuration;
  system.ca_file.clear();
  const auto untrusted = QNDURLSession::perform(request, system);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().domain, kQNDURLErrorDomain);
}

}  // namespace
}  // namespace kv::quenda
