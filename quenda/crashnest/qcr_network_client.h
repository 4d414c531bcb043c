#pragma once

// The crash reporter's small HTTP stack (only the settings download uses it):
//
// - QCRLMWNetworkClient runs each request with libcurl on the client's own worker thread,
//   classifies the completion and retries with exponential back-off. Its completions run on
//   that worker. A transport failure is a URL-loading error (kQCRURLLoadingErrorDomain) whose
//   code comes from one table of curl's errors (QCRURLErrorCodeFromCurlCode), so the rule of
//   which transport errors are retried (QCRNetworkResponseHandler::retryableURLError) reads
//   the codes it names and nothing else.
// - QCRNetworkResponseHandler classifies responses and builds the "QCRNetworkError" errors.
// - QCRURLBuilder builds URL text from components and query parameters.
// - QCRLMWAsyncOperation and QCRNetworkOperation: an operation that finishes when its work
//   says so, and the crash reporter's request defaults (headers, timeout, data-collection
//   token gate).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenda/core/qnd_error.h"
#include "quenda/core/url_session.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

class QCRDataCollectionToken;

inline constexpr const char* kQCRNetworkErrorDomain = "QCRNetworkError";
inline constexpr long kQCRNetworkErrorRetry = -1;
inline constexpr long kQCRNetworkErrorTaskCreation = -3;
inline constexpr long kQCRNetworkErrorInvalidResponse = -4;
inline constexpr long kQCRNetworkErrorFailure = -5;
inline constexpr long kQCRNetworkErrorRetryLimit = -6;
// An operation refused because its data-collection token was not valid.
inline constexpr long kQCRNetworkErrorInvalidToken = -7;

// Transport failures, with the URL-loading codes below.
inline constexpr const char* kQCRURLLoadingErrorDomain = "com.crashnest.URLLoading";
inline constexpr const char* kQCRFailingURLKey = "failing_url";
// A cancelled request's user info may carry why a background task was cancelled.
inline constexpr const char* kQCRBackgroundTaskCancelledReasonKey = "background_task_cancelled_reason";

// The URL-loading code for a curl result code (0: none, as there is no failure).
long QCRURLErrorCodeFromCurlCode(long curl_code);
// A URL-loading error for an error of the reporting core's URL session (other errors unchanged).
QNDError QCRURLLoadingErrorFromSessionError(const QNDError& error);

// A request with the cache policy and timeout that go with it.
struct QCRURLRequest {
  QNDHTTPRequest http;
  double timeout_seconds = 60;
  // Every request of this stack ignores locally cached data; nothing is cached anyway.
  bool ignores_local_cache = true;
};

enum class QCRNetworkClientResponseType { kSuccess = 0, kInvalid = 1, kFailure = 2, kRetry = 3, kBackOff = 4 };

class QCRNetworkResponseHandler {
 public:
  using Block = std::function<void(bool retry, std::optional<QNDError> error)>;
  static void handleCompletedResponse(const QNDHTTPResponse* response, const QCRURLRequest& request,
                                      const std::optional<QNDError>& error, const Block& block);
  static QCRNetworkClientResponseType clientResponseType(long status_code);
  static bool contentTypeForResponse(const QNDHTTPResponse& response, const QCRURLRequest& request);
  static bool retryableURLError(const QNDError& error);
  // The cancel reason of a cancelled (-999) URL-loading error, else -1.
  static long cancelReasonFromURLError(const QNDError& error);
  static QNDError errorForResponse(const QNDHTTPResponse& response, QCRNetworkClientResponseType type, long status);
  static QNDError errorForCode(long code, nlohmann::json user_info);
  // The value of a response header, any case; nothing when missing.
  static std::optional<std::string> headerForResponse(const QNDHTTPResponse& response, const std::string& key);
  // "Retry-After" as a number; 2.0 when missing, not a number or negative.
  static double retryValueForResponse(const QNDHTTPResponse* response);
  static std::string requestIdForResponse(const QNDHTTPResponse& response);
};

class QCRLMWNetworkClient {
 public:
  using DataCompletion = std::function<void(std::optional<Bytes> body, std::optional<QNDHTTPResponse> response,
                                            std::optional<QNDError> error)>;
  // The download's file has no name in the temporary folder (nothing of it can be left there);
  // the path the completion gets reads it while the completion runs, and not after.
  using DownloadCompletion = std::function<void(std::optional<std::string> file_path,
                                                std::optional<QNDHTTPResponse> response, std::optional<QNDError> error)>;
  // Runs `work` after `seconds`; tests run it at once and keep the delay.
  using Scheduler = std::function<void(double seconds, std::function<void()> work)>;

  struct Configuration {
    // The certificate authorities to trust (empty: the system's).
    std::string ca_file;
    // Where downloads are written; empty: the system's temporary directory.
    std::string temporary_directory;
    // Empty: the client's worker after the delay.
    Scheduler scheduler;
    // Empty: QCRLMWNetworkClient::randomDoubleWithMin over the jitter's range.
    std::function<double()> jitter;
  };

  QCRLMWNetworkClient() : QCRLMWNetworkClient(Configuration{}) {}
  explicit QCRLMWNetworkClient(Configuration configuration);
  // Waits for an attempt under way, which finishes (a retry it wants is refused with the
  // task-creation error); retries waiting for their time are dropped.
  ~QCRLMWNetworkClient();
  QCRLMWNetworkClient(const QCRLMWNetworkClient&) = delete;
  QCRLMWNetworkClient& operator=(const QCRLMWNetworkClient&) = delete;

  // Retry limit 10; a limit of n allows n + 1 attempts.
  void startDataTaskWithRequest(const QCRURLRequest& request, DataCompletion completion);
  void startDataTaskWithRequest(const QCRURLRequest& request, int retry_limit, DataCompletion completion);
  void startDataTaskWithRequest(const QCRURLRequest& request, int retry_limit, int tries, DataCompletion completion);
  void startDownloadTaskWithRequest(const QCRURLRequest& request, DownloadCompletion completion);
  void startDownloadTaskWithRequest(const QCRURLRequest& request, int retry_limit, DownloadCompletion completion);
  void startDownloadTaskWithRequest(const QCRURLRequest& request, int retry_limit, int tries,
                                    DownloadCompletion completion);

  // Later requests and retries are refused (task-creation error); one under way finishes.
  void invalidateAndCancel();

  // max(2, Retry-After) raised to the retry count (1 for count 0), times the jitter.
  double computeDelayForResponse(const QNDHTTPResponse* response, int retry_count);
  double generateRandomJitter();
  static double randomDoubleWithMin(double min, double max);

 private:
  struct Outcome {
    std::optional<QNDHTTPResponse> response;
    std::optional<QNDError> error;
  };
  using Attempt = std::function<void(Outcome)>;
  void run(const QCRURLRequest& request, int retry_limit, int tries, bool download,
           std::function<void(Outcome, bool retried_out)> finish);
  // Posts to the worker after `seconds`; false, posting nothing, once invalidated. The check and
  // the post are one step, so nothing reaches the worker while the destructor takes it down.
  bool postToWorker(double seconds, std::function<void()> task);

  Configuration configuration_;
  std::atomic<bool> invalidated_{false};
  std::mutex post_mutex_;
  // Declared last: its thread stops first, before the state the requests use goes.
  std::unique_ptr<platform::SerialQueue> worker_;
};

// Builds URL text: components appended as given or escaped, then query parameters.
class QCRURLBuilder {
 public:
  static QCRURLBuilder URLWithBase(const std::string& base);
  // An empty component is refused (logged).
  void appendComponent(const std::string& component);
  void escapeAndAppendComponent(const std::string& component);
  // Percent-encodes every byte outside the URL-query allowed set (letters, digits and
  // "!$&'()*+,-./:;=?@_~").
  static std::string escapeString(const std::string& text);
  // Nothing for no value; "?" before the first parameter, "&" before the others.
  void appendValue(const std::optional<std::string>& value, const std::string& param);
  void appendValue(long value, const std::string& param) { appendValue(std::to_string(value), param); }
  // The text when it is a valid URL.
  std::optional<std::string> URL() const;
  const std::string& URLString() const { return url_string_; }

 private:
  std::string url_string_;
  unsigned query_params_ = 0;
};

// An operation that finishes when its work calls finishWithError (or markDone). Cancelled
// before it starts, it goes straight to finished.
class QCRLMWAsyncOperation : public std::enable_shared_from_this<QCRLMWAsyncOperation> {
 public:
  explicit QCRLMWAsyncOperation(std::string class_name);
  virtual ~QCRLMWAsyncOperation() = default;

  void start();
  virtual void main() {}
  virtual void cancel();
  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;
  bool isAsynchronous() const { return true; }
  // Calls the async completion with `error` when set, then marks the operation done.
  void finishWithError(std::optional<QNDError> error);
  void setAsyncCompletion(std::function<void(std::optional<QNDError>)> completion);
  std::function<void(std::optional<QNDError>)> asyncCompletion() const;
  // Runs after the operation finished (as an operation queue's completion block would).
  void setCompletionBlock(std::function<void()> block);
  std::function<void()> completionBlock() const;
  void setName(std::string name);
  // "(null)" until named.
  std::string name() const;
  // Waits until finished; false after `seconds`.
  bool waitUntilFinished(double seconds) const;
  const std::string& lockName() const { return lock_name_; }

 protected:
  void markStarted();
  void markDone();
  bool checkForCancellation();

 private:
  std::string lock_name_;
  mutable std::recursive_mutex lock_;
  mutable std::condition_variable_any finished_condition_;
  bool executing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::function<void(std::optional<QNDError>)> async_completion_;
  std::function<void()> completion_block_;
  std::optional<std::string> name_;
};

// The crash reporter's request defaults and its data-collection gate.
class QCRNetworkOperation : public QCRLMWAsyncOperation {
 public:
  QCRNetworkOperation(std::string class_name, std::string velloran_app_id, std::shared_ptr<QCRDataCollectionToken> token);

  // Starts only with a valid token; otherwise logs, and finishes at once with the error
  // kQCRNetworkErrorInvalidToken so that nobody waits on an operation that will never run.
  void startWithToken(const std::shared_ptr<QCRDataCollectionToken>& token);
  // Timeout 10 seconds.
  virtual QCRURLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const;
  QCRURLRequest mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url, double timeout) const;
  // SDK bundle id "/" SDK version.
  static std::string userAgentString();
  // The user's locale (LC_ALL, LC_MESSAGES or LANG without encoding and modifier; "en_US_POSIX"
  // for the C locale or none).
  static std::string localeIdentifier();

  const std::string& velloranAppID() const { return velloran_app_id_; }
  const std::shared_ptr<QCRDataCollectionToken>& token() const { return token_; }

 private:
  std::string velloran_app_id_;
  std::shared_ptr<QCRDataCollectionToken> token_;
};

// Runs a set of operations side by side and finishes once all of them have: without an error
// when none failed, else with the compound error (code -3) holding their errors under
// kQCRCompoundOperationUnderlyingErrorsKey. Cancelled, it finishes with code -2 and
// "<name> cancelled". The operations' own callbacks still run, one at a time.
inline constexpr const char* kQCRCompoundOperationErrorDomain = "com.velloran.quenda.crashnest.QCRCompoundOperation.error";
inline constexpr const char* kQCRCompoundOperationUnderlyingErrorsKey =
    "com.velloran.quenda.crashnest.QCRCompoundOperation.error.user-info-key.underlying-errors";

class QCRCompoundOperation : public QCRLMWAsyncOperation {
 public:
  QCRCompoundOperation();
  void setOperations(std::vector<std::shared_ptr<QCRLMWAsyncOperation>> operations);
  void main() override;
  void cancel() override;

 private:
  void updateCompletionCountsWithError(const std::optional<QNDError>& error);
  void attemptCompoundCompletion();

  std::vector<std::shared_ptr<QCRLMWAsyncOperation>> operations_;
  std::unique_ptr<platform::ConcurrentQueue> compound_queue_;
  // Serialises the operations' callbacks and the counting.
  std::recursive_mutex counting_;
  unsigned completed_operations_ = 0;
  std::vector<QNDError> errors_;
  bool queued_ = false;
};

inline constexpr const char* kQCRDeveloperToken = "5be0c37a914d82f6a0e7d1c94b3f2a68e5d7c013";

}  // namespace kv::quenda
