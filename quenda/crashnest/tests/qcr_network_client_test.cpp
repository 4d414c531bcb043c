// The network client's rules without a network: classification, content types, retryable
// transport errors, delays, URL building and the operations' life. One test takes a loopback
// port that never answers; the download test answers on one.

#include "quenda/crashnest/qcr_network_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "quenda/crashnest/qcr_data_collection_arbiter.h"
#include "testing/temp_dir.h"

namespace kv::quenda {
namespace {

using Type = QCRNetworkClientResponseType;

// Builds a response with only the status and headers set; every other field keeps its default.
QNDHTTPResponse responseWith(long status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  QNDHTTPResponse response;
  response.status_code = status;
  response.headers = std::move(headers);
  return response;
}

TEST(QCRNetworkResponseHandlerTest, StatusCodesAreClassedByTheTable) {
  // The table's edges: 304 counts as success, 203 and 302 are invalid, 408 and 500–599 are
  // retried, and 420 and 429 back off. 499 is invalid, unlike the other listed 4xx codes, which
  // fail.
  const std::pair<long, Type> cases[] = {
      {200, Type::kSuccess}, {201, Type::kSuccess}, {202, Type::kSuccess}, {204, Type::kSuccess},
      {304, Type::kSuccess}, {408, Type::kRetry},   {420, Type::kBackOff}, {429, Type::kBackOff},
      {400, Type::kFailure}, {401, Type::kFailure}, {403, Type::kFailure}, {404, Type::kFailure},
      {406, Type::kFailure}, {410, Type::kFailure}, {411, Type::kFailure}, {413, Type::kFailure},
      {419, Type::kFailure}, {422, Type::kFailure}, {431, Type::kFailure}, {500, Type::kRetry},
      {503, Type::kRetry},   {599, Type::kRetry},   {0, Type::kInvalid},   {203, Type::kInvalid},
      {302, Type::kInvalid}, {405, Type::kInvalid}, {600, Type::kInvalid}, {499, Type::kInvalid},
  };
  for (const auto& [status, type] : cases) {
    EXPECT_EQ(QCRNetworkResponseHandler::clientResponseType(status), type) << status;
  }
}

TEST(QCRNetworkResponseHandlerTest, ContentTypesMatchTheAcceptAndCharsetHeaders) {
  QCRURLRequest request;
  request.http.setHeader("Accept", "application/json");
  request.http.setHeader("Accept-Charset", "utf-8");
  struct Case {
    std::optional<std::string> content_type;
    bool matches;
  };
  // The media type is expected to compare without regard to case. The charset parameter matches
  // only in the "; charset=" form with its space, a different charset fails, and a missing
  // Content-Type fails.
  for (const Case& c : {Case{"application/json", true}, Case{"Application/JSON; charset=UTF-8", true},
                        Case{"application/json;charset=UTF-8", false}, Case{"application/json; charset=latin1", false},
                        Case{"text/html", false}, Case{std::nullopt, false}}) {
    QNDHTTPResponse response = responseWith(200);
    if (c.content_type) response.headers.emplace_back("content-type", *c.content_type);
    EXPECT_EQ(QCRNetworkResponseHandler::contentTypeForResponse(response, request), c.matches)
        << c.content_type.value_or("(none)");
  }
  // When the request sets no Accept header, any response is expected to match, even one without a
  // Content-Type.
  EXPECT_TRUE(QCRNetworkResponseHandler::contentTypeForResponse(responseWith(200), QCRURLRequest{}));
}

TEST(QCRNetworkResponseHandlerTest, CompletedResponsesGiveRetryFlagsAndErrors) {
  QCRURLRequest request;
  request.http.setHeader("Accept", "application/json");
  struct Case {
    QNDHTTPResponse response;
    bool retry;
    std::optional<long> code;
  };
  // Expected error codes: -4 for a content-type mismatch or an invalid status, -5 for a failure
  // status, and -1 with retry set for both retry and back-off statuses.
  const Case cases[] = {
      {responseWith(200, {{"Content-Type", "application/json"}}), false, std::nullopt},
      {responseWith(200, {{"Content-Type", "text/html"}, {"X-Request-Id", "r-1"}}), false, -4},
      {responseWith(404), false, -5},
      {responseWith(503), true, -1},
      {responseWith(429, {{"Retry-After", "30"}}), true, -1},
      {responseWith(302), false, -4},
  };
  for (const Case& c : cases) {
    bool called = false;
    // The completion is expected to run before handleCompletedResponse returns, since `called` is
    // checked right after the call.
    QCRNetworkResponseHandler::handleCompletedResponse(&c.response, request, std::nullopt,
                                                       [&](bool retry, std::optional<QNDError> error) {
                                                         called = true;
                                                         EXPECT_EQ(retry, c.retry) << c.response.status_code;
                                                         // An ASSERT inside the lambda returns only from the
                                                         // lambda, so the `!error` return that follows guards
                                                         // the dereferences.
                                                         ASSERT_EQ(error.has_value(), c.code.has_value());
                                                         if (!error) return;
                                                         EXPECT_EQ(error->domain, "QCRNetworkError");
                                                         EXPECT_EQ(error->code, *c.code);
                                                         EXPECT_EQ(error->user_info.at("status_code"),
                                                                   c.response.status_code);
                                                       });
    EXPECT_TRUE(called);
  }
  const QNDHTTPResponse html = responseWith(200, {{"Content-Type", "text/html"}, {"X-Request-Id", "r-1"}});
  const QNDError error = QCRNetworkResponseHandler::errorForResponse(html, Type::kInvalid, 200);
  // user_info holds the response type as an integer (kInvalid gives 1), the status, the
  // X-Request-Id header and the content type.
  EXPECT_EQ(error.user_info, (nlohmann::json{{"type", 1}, {"status_code", 200}, {"request_id", "r-1"},
                                             {"content_type", "text/html"}}));
  // A missing X-Request-Id header is expected to give an empty string rather than a missing key.
  EXPECT_EQ(QCRNetworkResponseHandler::errorForResponse(responseWith(404), Type::kFailure, 404).user_info.at("request_id"),
            "");
}

TEST(QCRNetworkResponseHandlerTest, OnlyURLLoadingErrorsOutsideTheListAreRetried) {
  // URL-loading codes in this list are never retried; the codes in the next loop are.
  for (const long code : {-1022L, -1013L, -1012L, -1010L, -1007L, -1002L, -1000L, -995L, -1200L, -1201L, -1202L,
                          -1203L, -1204L, -1205L, -1206L, -1100L, -1101L, -1103L}) {
    EXPECT_FALSE(QCRNetworkResponseHandler::retryableURLError(QNDError(kQCRURLLoadingErrorDomain, code))) << code;
  }
  for (const long code : {-1009L, -1001L, -1004L, -1005L, -1003L, -1L, -999L, -1207L}) {
    EXPECT_TRUE(QCRNetworkResponseHandler::retryableURLError(QNDError(kQCRURLLoadingErrorDomain, code))) << code;
  }
  // The same code in another domain is not retried, so the domain is part of the rule.
  EXPECT_FALSE(QCRNetworkResponseHandler::retryableURLError(QNDError("other", -1009)));

  // curl's failures reach the rule through the table: TLS and bad URLs are not retried,
  // lost or refused connections and time-outs are.
  const std::pair<long, bool> curl_cases[] = {
      {CURLE_SSL_CONNECT_ERROR, false},  {CURLE_PEER_FAILED_VERIFICATION, false}, {CURLE_URL_MALFORMAT, false},
      {CURLE_UNSUPPORTED_PROTOCOL, false}, {CURLE_TOO_MANY_REDIRECTS, false},     {CURLE_COULDNT_CONNECT, true},
      {CURLE_OPERATION_TIMEDOUT, true},  {CURLE_RECV_ERROR, true},                {CURLE_COULDNT_RESOLVE_HOST, true},
  };
  for (const auto& [curl_code, retried] : curl_cases) {
    // Each curl code is wrapped in kQNDURLErrorDomain and translated into the URL-loading domain
    // before the retry rule is asked.
    const QNDError mapped = QCRURLLoadingErrorFromSessionError(QNDError(kQNDURLErrorDomain, curl_code));
    EXPECT_EQ(mapped.domain, kQCRURLLoadingErrorDomain);
    EXPECT_EQ(QCRNetworkResponseHandler::retryableURLError(mapped), retried) << curl_code;
  }
  // Worked mappings: a curl timeout becomes -1001, and an SSL connect failure becomes -1200.
  EXPECT_EQ(QCRURLErrorCodeFromCurlCode(CURLE_OPERATION_TIMEDOUT), -1001);
  EXPECT_EQ(QCRURLErrorCodeFromCurlCode(CURLE_SSL_CONNECT_ERROR), -1200);

  // The cancel reason is read from the user-info key; an error without the key gives -1.
  QNDError cancelled(kQCRURLLoadingErrorDomain, -999, {{kQCRBackgroundTaskCancelledReasonKey, 2}});
  EXPECT_EQ(QCRNetworkResponseHandler::cancelReasonFromURLError(cancelled), 2);
  EXPECT_EQ(QCRNetworkResponseHandler::cancelReasonFromURLError(QNDError(kQCRURLLoadingErrorDomain, -1001)), -1);
}

TEST(QCRNetworkClientTest, DelaysGrowWithTheRetryCountFromAtLeastTwoSeconds) {
  QCRLMWNetworkClient::Configuration configuration;
  // A fixed jitter of 1.0 makes the delays exact, so they can be compared with ==.
  configuration.jitter = [] { return 1.0; };
  QCRLMWNetworkClient client(configuration);
  const QNDHTTPResponse after_1 = responseWith(429, {{"Retry-After", "1"}});
  const QNDHTTPResponse after_30 = responseWith(429, {{"Retry-After", "30"}});
  const QNDHTTPResponse negative = responseWith(429, {{"Retry-After", "-5"}});
  // Worked delays: no response or Retry-After 1 gives the 2 s floor. Retry-After 30 gives 30 at
  // retry count 0 and 900 at count 2. A negative value falls back to the 2 s base, giving 8 at
  // count 3.
  EXPECT_EQ(client.computeDelayForResponse(nullptr, 0), 2.0);
  EXPECT_EQ(client.computeDelayForResponse(&after_1, 0), 2.0);
  EXPECT_EQ(client.computeDelayForResponse(&after_30, 0), 30.0);
  EXPECT_EQ(client.computeDelayForResponse(&after_30, 2), 900.0);
  EXPECT_EQ(client.computeDelayForResponse(&negative, 3), 8.0);
  EXPECT_EQ(QCRNetworkResponseHandler::retryValueForResponse(&after_30), 30.0);
  // retryValueForResponse is expected to replace a negative Retry-After with 2.
  EXPECT_EQ(QCRNetworkResponseHandler::retryValueForResponse(&negative), 2.0);

  QCRLMWNetworkClient random;
  // The bounds are float 0.9 and 1.1 widened to double, so a jitter computed in float at either
  // end still passes.
  for (int i = 0; i < 200; ++i) {
    const double jitter = random.generateRandomJitter();
    EXPECT_GE(jitter, 0.8999999761581421);
    EXPECT_LE(jitter, 1.100000023841858);
  }
}

TEST(QCRNetworkClientTest, AnInvalidatedClientRefusesNewTasks) {
  QCRLMWNetworkClient client;
  // Once invalidated, starting a task is expected to call the completion before returning, with
  // the task-creation error and no body.
  client.invalidateAndCancel();
  QCRURLRequest request;
  request.http.url = "https://127.0.0.1:1/";
  std::optional<QNDError> seen;
  bool had_body = true;
  client.startDataTaskWithRequest(request, [&](std::optional<Bytes> body, std::optional<QNDHTTPResponse>,
                                               std::optional<QNDError> error) {
    had_body = body.has_value();
    seen = error;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, kQCRNetworkErrorTaskCreation);
  EXPECT_FALSE(had_body);
}

// The client goes while an attempt is under way that will want a retry (its last owner let go,
// as the settings download's does at the end of a short launch). Its queue waits for that
// attempt, which must not schedule the retry on a queue that is going away: it finishes with the
// task-creation error instead.
TEST(QCRNetworkClientTest, DestroyedDuringAnAttemptTheRetryIsRefusedWithTheTaskCreationError) {
  // A loopback port that takes connections (the kernel completes them) but never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Port 0 lets the kernel pick a free loopback port, which getsockname reads back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a backlog the kernel completes the client's connection without accept, so the request is
  // sent but never answered.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  std::atomic<int> calls{0};
  std::optional<QNDError> seen;
  auto client = std::make_unique<QCRLMWNetworkClient>();
  QCRURLRequest request;
  request.http.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/settings";
  // Times out (a retryable error) well after the client has begun to go, even on a loaded machine.
  request.timeout_seconds = 1;
  client->startDataTaskWithRequest(request, 1, [&](std::optional<Bytes>, std::optional<QNDHTTPResponse>,
                                                   std::optional<QNDError> error) {
    seen = error;
    ++calls;
  });
  // The attempt is under way once its connection waits to be taken.
  pollfd pending{listener, POLLIN, 0};
  // Waits up to 10 s for the listener to report a pending connection, which shows that the client
  // has connected.
  ASSERT_EQ(::poll(&pending, 1, 10000), 1);
  client.reset();  // returns once the attempt is over

  // Exactly one completion is expected, so the retry never ran.
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, kQCRNetworkErrorTaskCreation);
  ::close(listener);
}

// A loopback HTTP server that answers each connection with `answer` until it is destroyed.
class OneAnswerServer {
 public:
  // Binds loopback port 0 and records the port the kernel chose; the socket calls' results are not
  // checked.
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Accept loop: reads until the header terminator, end of file or an error, writes the fixed
    // answer in a single write call and closes the connection. The request body is ignored.
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts the listener down, which ends the thread.
        if (connection < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::read(connection, buffer, sizeof buffer);
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        (void)!::write(connection, answer_.data(), answer_.size());
        ::close(connection);
      }
    });
  }
  // Shutting down the listening socket wakes the blocked accept so that join can return. close
  // comes after join, so the thread never uses a closed descriptor.
  ~OneAnswerServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/settings"; }

 private:
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Collects the file names of a directory's entries, so a failed check can print what was left
// behind.
std::vector<std::string> namesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  return names;
}

// Nothing of a download is ever named in the temporary folder, not even while its completion
// runs: a completion that fails, throws or is cut short by a kill leaves nothing behind. The
// completion still reads the downloaded bytes through the path it is given.
TEST(QCRNetworkClientTest, ADownloadLeavesNothingInTheTemporaryFolderOnAnyPath) {
  // Rows cover a body, an empty body and a 404 reported as an error. In each row the completion is
  // still expected to get a readable file.
  const struct {
    const char* name;
    const char* status;
    bool error;
    std::string body;
  } rows[] = {{"settings", "200 OK", false, "{\"settings\":1}"}, {"empty", "200 OK", false, ""},
              {"refused", "404 Not Found", true, "{}"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir temporary;
    // Content-Length and Connection: close tell the client exactly where the body ends.
    OneAnswerServer server(std::string("HTTP/1.1 ") + row.status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(row.body.size()) + "\r\nConnection: close\r\n\r\n" + row.body);
    QCRLMWNetworkClient::Configuration configuration;
    // The client is pointed at a fresh directory so that any leftover entry can be seen.
    configuration.temporary_directory = temporary.path().string();
    QCRLMWNetworkClient client(configuration);
    QCRURLRequest request;
    request.http.url = server.url();
    request.http.setHeader("Accept", "application/json");
    std::promise<void> done;
    client.startDownloadTaskWithRequest(request, 0, [&](std::optional<std::string> file, std::optional<QNDHTTPResponse>,
                                                        std::optional<QNDError> error) {
      EXPECT_EQ(error.has_value(), row.error) << (error ? error->localizedDescription() : "");
      // Checked from inside the completion, so even a download still being handed over must have
      // no name in the folder.
      EXPECT_TRUE(namesIn(temporary.path()).empty()) << ::testing::PrintToString(namesIn(temporary.path()));
      if (file) {
        std::ifstream in(*file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str(), row.body);
      } else {
        ADD_FAILURE() << "no file for an answer with a body";
      }
      done.set_value();
    });
    // Fails after 20 s instead of hanging if the completion never runs.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    client.invalidateAndCancel();
    // Checked again after invalidation, so cancelling does not leave anything behind either.
    EXPECT_TRUE(namesIn(temporary.path()).empty());
  }
}

TEST(QCRURLBuilderTest, ComponentsEscapesAndQueryParameters) {
  QCRURLBuilder builder = QCRURLBuilder::URLWithBase("https://example.test");
  builder.appendComponent("/path");
  // An empty component is expected to add nothing, and the nullopt value is expected to be left
  // out of the query.
  builder.appendComponent("");
  builder.appendValue(45L, "first");
  builder.appendValue(std::string("2.1"), "second");
  builder.appendValue(std::nullopt, "third");
  EXPECT_EQ(builder.URLString(), "https://example.test/path?first=45&second=2.1");
  EXPECT_EQ(builder.URL(), builder.URLString());
  // Expected escaping: space, #, % and non-ASCII (as UTF-8 bytes) are encoded, while /, &, = and ?
  // are kept.
  EXPECT_EQ(QCRURLBuilder::escapeString("a b/ü#%&=?"), "a%20b/%C3%BC%23%25&=?");
  QCRURLBuilder escaped = QCRURLBuilder::URLWithBase("https://h");
  escaped.escapeAndAppendComponent("/a id");
  EXPECT_EQ(escaped.URLString(), "https://h/a%20id");
  // URL() is expected to be falsy for a base that does not parse.
  EXPECT_FALSE(QCRURLBuilder::URLWithBase("not a url").URL());
}

// main only counts runs and never finishes the operation, so tests must finish or cancel it. The
// "1:app" id reappears in the default headers.
class RecordingOperation : public QCRNetworkOperation {
 public:
  RecordingOperation() : QCRNetworkOperation("RecordingOperation", "1:app", QCRDataCollectionToken::validToken()) {}
  void main() override { ++runs; }
  int runs = 0;
};

TEST(QCRNetworkOperationTest, AnInvalidTokenFinishesTheOperationWithAnErrorInsteadOfLeavingItPending) {
  auto operation = std::make_shared<RecordingOperation>();
  std::optional<QNDError> reported;
  bool completion_ran = false;
  operation->setAsyncCompletion([&](std::optional<QNDError> error) { reported = error; });
  operation->setCompletionBlock([&] { completion_ran = true; });
  // With a null token, main is expected not to run, and the operation finishes with the
  // invalid-token error. Both completions are expected to have run when start returns.
  operation->startWithToken(nullptr);
  EXPECT_EQ(operation->runs, 0);
  EXPECT_TRUE(operation->isFinished());
  EXPECT_TRUE(operation->waitUntilFinished(0));
  EXPECT_TRUE(completion_ran);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->domain, "QCRNetworkError");
  EXPECT_EQ(reported->code, kQCRNetworkErrorInvalidToken);
  // The lock name is expected to be the fixed prefix, then the operation's name, then "-lock".
  EXPECT_EQ(operation->lockName(), "com.velloran.quenda.crashnest.RecordingOperation-lock");
}

TEST(QCRNetworkOperationTest, AValidTokenRunsTheWorkAndCancellingFirstFinishesWithoutIt) {
  auto operation = std::make_shared<RecordingOperation>();
  // With a valid token, main runs inside start, and the operation stays executing until
  // finishWithError is called.
  operation->startWithToken(QCRDataCollectionToken::validToken());
  EXPECT_EQ(operation->runs, 1);
  EXPECT_TRUE(operation->isExecuting());
  EXPECT_FALSE(operation->isFinished());
  operation->finishWithError(std::nullopt);
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(operation->isExecuting());

  auto cancelled = std::make_shared<RecordingOperation>();
  // Cancelling before start is expected to make start finish the operation without running main.
  cancelled->cancel();
  cancelled->start();
  EXPECT_EQ(cancelled->runs, 0);
  EXPECT_TRUE(cancelled->isFinished());
}

TEST(QCRNetworkOperationTest, TheDefaultRequestCarriesItsEightHeadersInOrder) {
  ::setenv("LANG", "de_CH.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  RecordingOperation operation;
  const QCRURLRequest request = operation.mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL("https://h/x");
  // Expected defaults: a 10 s timeout, the local cache ignored, and eight headers in exactly this
  // order.
  EXPECT_EQ(request.timeout_seconds, 10);
  EXPECT_TRUE(request.ignores_local_cache);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"User-Agent", "com.velloran.quenda.crashnest.mac/13.1.1"},
      {"Accept-Charset", "utf-8"},
      {"Accept-Language", "de_CH"},
      {"Content-Language", "de_CH"},
      {"X-Crashnest-Developer-Token", "5be0c37a914d82f6a0e7d1c94b3f2a68e5d7c013"},
      {"X-Crashnest-API-Client-Id", "com.velloran.quenda.crashnest.mac"},
      {"X-Crashnest-API-Client-Display-Version", "13.1.1"},
      {"X-Crashnest-Velloran-App-Id", "1:app"},
  };
  EXPECT_EQ(request.http.headers, expected);
  ::setenv("LANG", "C", 1);
  // The C locale is expected to map to en_US_POSIX.
  EXPECT_EQ(QCRNetworkOperation::localeIdentifier(), "en_US_POSIX");
}

}  // namespace
}  // namespace kv::quenda

namespace kv::quenda {
namespace {

// Finishes on another thread, with or without an error.
class LaterOperation : public QCRLMWAsyncOperation {
 public:
  explicit LaterOperation(std::optional<QNDError> error) : QCRLMWAsyncOperation("LaterOperation"), error_(error) {}
  void main() override {
    // The thread holds `self`, so the operation outlives the test's references until
    // finishWithError has returned; `this` is used only while `self` keeps the object alive.
    auto self = shared_from_this();
    std::thread([self, this] { finishWithError(error_); }).detach();
  }

 private:
  std::optional<QNDError> error_;
};

TEST(QCRCompoundOperationTest, FinishesOnceAllHaveWithTheErrorsOfThoseThatFailed) {
  struct Case {
    std::vector<std::optional<QNDError>> outcomes;
    std::optional<long> code;
    std::size_t errors;
  };
  // Cases: all children succeed, giving no error; two of four fail, giving code -3 with two
  // underlying errors; and an empty list, which is expected to finish without error.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt, 0},
      {{std::nullopt, QNDError("d", 7), std::nullopt, QNDError("d", 8)}, -3, 2},
      {{}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto compound = std::make_shared<QCRCompoundOperation>();
    std::vector<std::shared_ptr<QCRLMWAsyncOperation>> operations;
    std::atomic<int> own_callbacks{0};
    for (const auto& outcome : c.outcomes) {
      auto operation = std::make_shared<LaterOperation>(outcome);
      // Each child's own async completion is expected to run once as well, alongside the
      // compound's bookkeeping.
      operation->setAsyncCompletion([&](std::optional<QNDError>) { ++own_callbacks; });
      operations.push_back(operation);
    }
    compound->setOperations(operations);
    std::optional<QNDError> result;
    int finishes = 0;
    compound->setAsyncCompletion([&](std::optional<QNDError> error) {
      result = error;
      ++finishes;
    });
    compound->start();
    ASSERT_TRUE(compound->waitUntilFinished(10));
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(own_callbacks, static_cast<int>(c.outcomes.size()));
    ASSERT_EQ(result.has_value(), c.code.has_value());
    if (result) {
      EXPECT_EQ(result->domain, kQCRCompoundOperationErrorDomain);
      EXPECT_EQ(result->code, *c.code);
      EXPECT_EQ(result->user_info.at(kQCRCompoundOperationUnderlyingErrorsKey).size(), c.errors);
    }
  }
}

// Finishes the way an operation on another thread may: its outcome is counted, then, once
// `release` is set, it is marked done; `done` is set after that returns.
class TwoStepOperation : public QCRLMWAsyncOperation {
 public:
  explicit TwoStepOperation(std::shared_future<void> release)
      : QCRLMWAsyncOperation("TwoStepOperation"), release_(std::move(release)) {}
  void main() override {
    // The cast lets the detached thread reach the promises, and holding `self` keeps the object
    // alive until the thread ends.
    auto self = std::static_pointer_cast<TwoStepOperation>(shared_from_this());
    std::thread([self] {
      // The outcome is reported before markDone, which opens a window where both children are
      // counted but neither is done yet.
      if (auto completion = self->asyncCompletion()) completion(std::nullopt);
      self->counted.set_value();
      self->release_.wait();
      self->markDone();
      self->done.set_value();
    }).detach();
  }
  std::promise<void> counted;
  std::promise<void> done;

 private:
  std::shared_future<void> release_;
};

TEST(QCRCompoundOperationTest, OperationsThatFinishTogetherFinishItOnce) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  auto first = std::make_shared<TwoStepOperation>(released);
  auto second = std::make_shared<TwoStepOperation>(released);
  std::future<void> first_counted = first->counted.get_future();
  std::future<void> second_counted = second->counted.get_future();
  std::future<void> first_done = first->done.get_future();
  std::future<void> second_done = second->done.get_future();
  auto compound = std::make_shared<QCRCompoundOperation>();
  compound->setOperations({first, second});
  // The counter is held by a shared_ptr captured by value, so a late callback does not refer to
  // the test's stack frame.
  auto finishes = std::make_shared<std::atomic<int>>(0);
  compound->setAsyncCompletion([finishes](std::optional<QNDError>) { ++*finishes; });
  compound->start();
  // Both outcomes are counted before either operation is marked done.
  ASSERT_EQ(first_counted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(second_counted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // One release lets both threads call markDone at about the same time; the compound must still
  // finish exactly once.
  release.set_value();
  ASSERT_EQ(first_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(second_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(compound->isFinished());
  EXPECT_EQ(finishes->load(), 1);
}

TEST(QCRCompoundOperationTest, CancellingFinishesWithTheCancelledError) {
  auto compound = std::make_shared<QCRCompoundOperation>();
  compound->setName("settings");
  // Only cancelling can end the compound, because this child's main never finishes it.
  auto never = std::make_shared<RecordingOperation>();  // never finishes by itself
  compound->setOperations({never});
  std::optional<QNDError> result;
  compound->setAsyncCompletion([&](std::optional<QNDError> error) { result = error; });
  compound->start();
  compound->cancel();
  ASSERT_TRUE(compound->waitUntilFinished(10));
  ASSERT_TRUE(result);
  // The cancelled error is expected to carry code -2, and its description is the compound's name
  // followed by " cancelled".
  EXPECT_EQ(result->code, -2);
  EXPECT_EQ(result->localizedDescription(), "settings cancelled");
}

}  // namespace
}  // namespace kv::quenda
