/*
 * Sends HTTP requests through libcurl on a serial worker queue, sorts each result into success,
 * retry, back-off or failure, and retries with exponential, jittered delays up to a limit. Session
 * errors are first mapped from curl codes into the URL-loading error domain;
 * QCRNetworkResponseHandler then judges each result, and its block decides whether run finishes or
 * schedules another attempt. Data tasks pass the body to their completion, while download tasks
 * first store it in an unlinked temporary file. QCRURLBuilder builds and percent-escapes URLs and
 * checks them with libcurl's parser. The operation classes keep cancelled, executing and finished
 * state under a lock, and the compound operation starts its children on a queue and finishes once
 * every child has reported.
 */
#include "quenda/crashnest/qcr_network_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <strings.h>
#include <utility>

#include "quenda/crashnest/qcr_application.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_data_collection_arbiter.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

// Turns a libcurl result code into the negative URL-loading code that retryableURLError and
// cancelReasonFromURLError test. Several curl codes share one result; for example, a proxy or host
// that cannot be resolved both give -1003, and any code not listed gives -1.
long QCRURLErrorCodeFromCurlCode(long curl_code) {
  switch (curl_code) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return -1002;  // unsupported URL
    case CURLE_URL_MALFORMAT: return -1000;         // bad URL
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return -1003;  // cannot find host
    case CURLE_COULDNT_CONNECT: return -1004;       // cannot connect to host
    case CURLE_WEIRD_SERVER_REPLY: return -1011;    // bad server response
    case CURLE_OPERATION_TIMEDOUT: return -1001;    // timed out
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return -1005;            // connection lost
    case CURLE_ABORTED_BY_CALLBACK: return -999;    // cancelled
    case CURLE_TOO_MANY_REDIRECTS: return -1007;    // too many redirects
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR: return -1013;            // authentication required
    case CURLE_BAD_CONTENT_ENCODING: return -1015;  // cannot decode content data
    case CURLE_FILESIZE_EXCEEDED: return -1103;     // data length exceeds maximum
    case CURLE_REMOTE_FILE_NOT_FOUND: return -1100; // file does not exist
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: return -1200;   // secure connection failed
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return -1202;  // server certificate untrusted
    case CURLE_SSL_CERTPROBLEM: return -1205;           // client certificate rejected
    default: return -1;                                 // unknown
  }
}

// Errors from any domain other than the session's URL domain are returned unchanged. A mapped
// error keeps the curl error's user_info and holds the original error as its underlying error.
QNDError QCRURLLoadingErrorFromSessionError(const QNDError& error) {
  if (error.domain != kQNDURLErrorDomain) return error;
  QNDError mapped(kQCRURLLoadingErrorDomain, QCRURLErrorCodeFromCurlCode(error.code), error.user_info);
  mapped.underlying = std::make_shared<const QNDError>(error);
  return mapped;
}

// --- Responses --------------------------------------------------------------------------------

QCRNetworkClientResponseType QCRNetworkResponseHandler::clientResponseType(long status) {
  // 304 counts as success. 408 and every 5xx status are retried, 420 and 429 back off, and the
  // listed 4xx statuses fail for good. Any other status, such as a 302 redirect, is invalid. For
  // example, 503 gives kRetry and 302 gives kInvalid.
  switch (status) {
    case 200: case 201: case 202: case 204: case 304:
      return QCRNetworkClientResponseType::kSuccess;
    case 408:
      return QCRNetworkClientResponseType::kRetry;
    case 420: case 429:
      return QCRNetworkClientResponseType::kBackOff;
    case 400: case 401: case 403: case 404: case 406: case 410: case 411: case 413: case 419: case 422: case 431:
      return QCRNetworkClientResponseType::kFailure;
    default:
      return status >= 500 && status <= 599 ? QCRNetworkClientResponseType::kRetry
                                            : QCRNetworkClientResponseType::kInvalid;
  }
}

// Header names are compared without regard to case, so "content-type" matches "Content-Type". The
// first matching header wins.
std::optional<std::string> QCRNetworkResponseHandler::headerForResponse(const QNDHTTPResponse& response,
                                                                        const std::string& key) {
  for (const auto& [name, value] : response.headers) {
    if (strcasecmp(name.c_str(), key.c_str()) == 0) return value;
  }
  return std::nullopt;
}

// When the request has no Accept header, every response passes, including one with no
// Content-Type. Otherwise the media type before "; charset=" must equal Accept, ignoring case. The
// charset is compared only when the request sends Accept-Charset and the response names a charset.
// For example, "application/json; charset=UTF-8" passes for Accept "application/json" with
// Accept-Charset "utf-8".
bool QCRNetworkResponseHandler::contentTypeForResponse(const QNDHTTPResponse& response, const QCRURLRequest& request) {
  const std::string* accept = request.http.header("Accept");
  if (accept == nullptr) return true;
  const auto content_type = headerForResponse(response, "Content-Type");
  if (!content_type) return false;
  static constexpr std::string_view kCharset = "; charset=";
  const std::size_t split = content_type->find(kCharset);
  const std::string type = content_type->substr(0, split);
  if (strcasecmp(type.c_str(), accept->c_str()) != 0) return false;
  const std::string* accept_charset = request.http.header("Accept-Charset");
  if (accept_charset != nullptr && split != std::string::npos) {
    const std::string charset = content_type->substr(split + kCharset.size());
    return strcasecmp(charset.c_str(), accept_charset->c_str()) == 0;
  }
  return true;
}

// Errors outside the URL-loading domain are never retried. Within that domain, only the listed
// codes are final: bad or unsupported URLs, authentication, redirect loops, certificate and TLS
// failures, and missing or oversized files. Timeouts, lost connections and unknown errors are
// retried, and so is cancellation (-999), which is not listed.
bool QCRNetworkResponseHandler::retryableURLError(const QNDError& error) {
  if (error.domain != kQCRURLLoadingErrorDomain) return false;
  switch (error.code) {
    case -1022: case -1013: case -1012: case -1010: case -1007: case -1002: case -1000: case -995:
    case -1200: case -1201: case -1202: case -1203: case -1204: case -1205: case -1206:
    case -1100: case -1101: case -1103:
      return false;
    default:
      return true;
  }
}

// Returns -1 unless the error is a URL-loading cancellation whose user_info holds an integer
// reason.
long QCRNetworkResponseHandler::cancelReasonFromURLError(const QNDError& error) {
  if (error.domain != kQCRURLLoadingErrorDomain || error.code != -999) return -1;
  const auto reason = error.user_info.find(kQCRBackgroundTaskCancelledReasonKey);
  if (reason == error.user_info.end() || !reason->is_number_integer()) return -1;
  return reason->get<long>();
}

QNDError QCRNetworkResponseHandler::errorForCode(long code, nlohmann::json user_info) {
  return QNDError(kQCRNetworkErrorDomain, code, std::move(user_info));
}

// Retry and back-off responses share one error code; only the type stored in user_info tells them
// apart. A missing request id or content type is stored as an empty string.
QNDError QCRNetworkResponseHandler::errorForResponse(const QNDHTTPResponse& response, QCRNetworkClientResponseType type,
                                                     long status) {
  long code = kQCRNetworkErrorInvalidResponse;
  if (type == QCRNetworkClientResponseType::kFailure) code = kQCRNetworkErrorFailure;
  if (type == QCRNetworkClientResponseType::kRetry || type == QCRNetworkClientResponseType::kBackOff) {
    code = kQCRNetworkErrorRetry;
  }
  return errorForCode(code, {{"type", static_cast<int>(type)},
                             {"status_code", status},
                             {"request_id", requestIdForResponse(response)},
                             {"content_type", headerForResponse(response, "Content-Type").value_or("")}});
}

// The fallback of 2.0 applies when there is no response, no Retry-After header, or a value that is
// not a finite, non-negative number. strtod reads only a leading number, so "120" gives 120, and a
// value with no leading digits falls back to 2.0.
double QCRNetworkResponseHandler::retryValueForResponse(const QNDHTTPResponse* response) {
  if (response == nullptr) return 2.0;
  const auto header = headerForResponse(*response, "Retry-After");
  if (!header) return 2.0;
  char* end = nullptr;
  const double value = std::strtod(header->c_str(), &end);
  if (end == header->c_str() || !std::isfinite(value) || value < 0) return 2.0;
  return value;
}

std::string QCRNetworkResponseHandler::requestIdForResponse(const QNDHTTPResponse& response) {
  return headerForResponse(response, "X-Request-Id").value_or("");
}

void QCRNetworkResponseHandler::handleCompletedResponse(const QNDHTTPResponse* response, const QCRURLRequest& request,
                                                        const std::optional<QNDError>& error, const Block& block) {
  // A transport error skips the status check; the block receives the error itself, together with
  // whether it may be retried.
  if (error) {
    block(retryableURLError(*error), error);
    return;
  }
  // A missing response is judged as an empty one, so it still gets a type and an error.
  const QNDHTTPResponse empty;
  const QNDHTTPResponse& answer = response != nullptr ? *response : empty;
  QCRNetworkClientResponseType type = clientResponseType(answer.status_code);
  if (type == QCRNetworkClientResponseType::kSuccess) {
    // A success status whose content type does not match the request becomes invalid, and it is
    // reported without a retry.
    if (contentTypeForResponse(answer, request)) {
      block(false, std::nullopt);
      return;
    }
    type = QCRNetworkClientResponseType::kInvalid;
  }
  const bool retry = type == QCRNetworkClientResponseType::kRetry || type == QCRNetworkClientResponseType::kBackOff;
  block(retry, errorForResponse(answer, type, answer.status_code));
}

// --- Client -----------------------------------------------------------------------------------

QCRLMWNetworkClient::QCRLMWNetworkClient(Configuration configuration)
    : configuration_(std::move(configuration)),
      worker_(std::make_unique<platform::SerialQueue>("com.velloran.quenda.crashnest.network-client")) {}

// The worker goes with the members, first (declared last): its destructor waits for an attempt
// under way, whose retry postToWorker refuses from here on.
QCRLMWNetworkClient::~QCRLMWNetworkClient() { invalidateAndCancel(); }

// Only sets the flag, under the same mutex postToWorker holds. From then on, postToWorker refuses
// new posts, and attempts already queued finish with a task-creation error when they run.
void QCRLMWNetworkClient::invalidateAndCancel() {
  std::lock_guard lock(post_mutex_);
  invalidated_ = true;
}

// drand48 lies in [0, 1), so the result lies in [min, max).
double QCRLMWNetworkClient::randomDoubleWithMin(double min, double max) { return min + (max - min) * drand48(); }

double QCRLMWNetworkClient::generateRandomJitter() {
  // A configured jitter function replaces the default random factor of about 0.9 to 1.1.
  if (configuration_.jitter) return configuration_.jitter();
  return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

// The base is the larger of 2 and Retry-After, and the exponent is the retry count, with 0 treated
// as 1. For example, without Retry-After, tries 0 gives about 2 s and tries 3 about 8 s; with
// Retry-After 5, tries 2 gives about 25 s, each times the jitter.
double QCRLMWNetworkClient::computeDelayForResponse(const QNDHTTPResponse* response, int retry_count) {
  const double base = std::max(2.0, QCRNetworkResponseHandler::retryValueForResponse(response));
  const int exponent = retry_count == 0 ? 1 : retry_count;
  return std::pow(base, exponent) * generateRandomJitter();
}

// The flag check and the post happen under one lock, so no task can be queued after
// invalidateAndCancel has returned.
bool QCRLMWNetworkClient::postToWorker(double seconds, std::function<void()> task) {
  std::lock_guard lock(post_mutex_);
  if (invalidated_) return false;
  worker_->post_after(seconds, std::move(task));
  return true;
}

void QCRLMWNetworkClient::run(const QCRURLRequest& request, int retry_limit, int tries, bool download,
                              std::function<void(Outcome, bool)> finish) {
  (void)download;
  // Each attempt runs on the serial worker, so only one request is performed at a time. The lambda
  // captures this, so it depends on the client outliving the queue.
  const bool posted = postToWorker(0, [this, request, retry_limit, tries, download, finish] {
    if (invalidated_) {
      finish({std::nullopt, QCRNetworkResponseHandler::errorForCode(kQCRNetworkErrorTaskCreation, nullptr)}, true);
      return;
    }
    QNDURLSessionConfiguration session;
    session.ca_file = configuration_.ca_file;
    session.timeout_seconds = request.timeout_seconds;
    Outcome outcome;
    // perform runs the request to completion on the worker thread before the handler judges it.
    auto result = QNDURLSession::perform(request.http, session);
    if (result.ok()) {
      outcome.response = std::move(result).value();
    } else {
      outcome.error = QCRURLLoadingErrorFromSessionError(result.error());
    }
    // This points into outcome, so it stays valid only while outcome's response has not been
    // moved. The callback below reads it before any move.
    const QNDHTTPResponse* response = outcome.response ? &*outcome.response : nullptr;
    QCRNetworkResponseHandler::handleCompletedResponse(
        response, request, outcome.error, [&](bool retry, std::optional<QNDError> error) {
          if (!retry) {
            // A final result, success or not, passes the response along with the handler's error,
            // so a 404 still arrives with its response. The flag false marks it as coming from the
            // server exchange.
            finish({std::move(outcome.response), std::move(error)}, false);
          } else if (tries < retry_limit) {
            const double delay = computeDelayForResponse(response, tries);
            auto again = [this, request, retry_limit, tries, download, finish] {
              run(request, retry_limit, tries + 1, download, finish);
            };
            // A configured scheduler takes over the delayed retry; otherwise the retry is posted
            // to the worker after the delay.
            if (configuration_.scheduler) {
              configuration_.scheduler(delay, std::move(again));
            } else if (!postToWorker(delay, std::move(again))) {
              finish({std::nullopt, QCRNetworkResponseHandler::errorForCode(kQCRNetworkErrorTaskCreation, nullptr)},
                     true);
            }
          } else {
            // Past the limit, the response is dropped and the error records the limit and the
            // failing URL.
            finish({std::nullopt, QCRNetworkResponseHandler::errorForCode(
                                      kQCRNetworkErrorRetryLimit,
                                      {{"retryLimit", retry_limit}, {kQCRFailingURLKey, request.http.url}})},
                   true);
          }
        });
  });
  // If the client is already invalidated, the attempt is never queued, and finish runs at once on
  // the caller's thread.
  if (!posted) {
    finish({std::nullopt, QCRNetworkResponseHandler::errorForCode(kQCRNetworkErrorTaskCreation, nullptr)}, true);
  }
}

// The defaults are 10 retries, starting from tries 0.
void QCRLMWNetworkClient::startDataTaskWithRequest(const QCRURLRequest& request, DataCompletion completion) {
  startDataTaskWithRequest(request, 10, std::move(completion));
}

void QCRLMWNetworkClient::startDataTaskWithRequest(const QCRURLRequest& request, int retry_limit,
                                                   DataCompletion completion) {
  startDataTaskWithRequest(request, retry_limit, 0, std::move(completion));
}

void QCRLMWNetworkClient::startDataTaskWithRequest(const QCRURLRequest& request, int retry_limit, int tries,
                                                   DataCompletion completion) {
  // The body is copied out of the response when there is one; the completion gets an empty body
  // only when there is no response.
  run(request, retry_limit, tries, false, [completion = std::move(completion)](Outcome outcome, bool) {
    std::optional<Bytes> body;
    if (outcome.response) body = outcome.response->body;
    completion(std::move(body), std::move(outcome.response), std::move(outcome.error));
  });
}

// Same defaults as the data task: 10 retries, starting from tries 0.
void QCRLMWNetworkClient::startDownloadTaskWithRequest(const QCRURLRequest& request, DownloadCompletion completion) {
  startDownloadTaskWithRequest(request, 10, std::move(completion));
}

void QCRLMWNetworkClient::startDownloadTaskWithRequest(const QCRURLRequest& request, int retry_limit,
                                                       DownloadCompletion completion) {
  startDownloadTaskWithRequest(request, retry_limit, 0, std::move(completion));
}

namespace {

// A download's bytes in a file without a name: it is unlinked as soon as it is made, so nothing
// of it stays in the temporary folder, whatever becomes of the completion that reads it (a
// failure, an exception, a kill). The completion reads it through its descriptor's path, which
// is valid until the download is destroyed.
class UnnamedDownload {
 public:
  // Nothing when the file cannot be made or written.
  static std::optional<UnnamedDownload> write(const std::string& directory, const Bytes& body) {
    // mkostemp replaces the trailing XXXXXX in place, so pattern holds the real name that unlink
    // needs next.
    std::string pattern = directory + "/CrashnestDownload-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::unlink(pattern.c_str());
    // From here, every early return destroys download, which closes the descriptor.
    UnnamedDownload download(fd);
    // The loop resumes after partial writes and retries after EINTR. A write that returns 0 counts
    // as a failure, so the loop cannot spin forever. An empty body still yields an empty file.
    for (std::size_t done = 0; done < body.size();) {
      const ssize_t wrote = ::write(fd, body.data() + done, body.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return std::nullopt;
      done += static_cast<std::size_t>(wrote);
    }
    return download;
  }
  // Moving leaves -1 in the source, so only one object ever closes the descriptor.
  UnnamedDownload(UnnamedDownload&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UnnamedDownload& operator=(UnnamedDownload&&) = delete;
  ~UnnamedDownload() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The path names the open descriptor through procfs, so it exists only while this object keeps
  // the descriptor open.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  explicit UnnamedDownload(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

void QCRLMWNetworkClient::startDownloadTaskWithRequest(const QCRURLRequest& request, int retry_limit, int tries,
                                                       DownloadCompletion completion) {
  // The directory is chosen when the task starts, with the system's temporary directory used when
  // none is configured.
  const std::string directory = configuration_.temporary_directory.empty()
                                    ? std::filesystem::temp_directory_path().string()
                                    : configuration_.temporary_directory;
  // The download lives only for this callback, so the file vanishes once the completion returns; a
  // completion that needs the data later must copy it.
  run(request, retry_limit, tries, true, [completion = std::move(completion), directory](Outcome outcome, bool) {
    const std::optional<UnnamedDownload> download =
        outcome.response ? UnnamedDownload::write(directory, outcome.response->body) : std::nullopt;
    // Any response whose body cannot be stored loses its path, and its error is replaced by the
    // URL-loading code -3000, even if the response already carried an error.
    if (outcome.response && !download) {
      QCRErrorLog("Unable to store the download of {}", outcome.response->url);
      outcome.error = QNDError(kQCRURLLoadingErrorDomain, -3000);  // cannot create file
    }
    completion(download ? std::optional<std::string>(download->path()) : std::nullopt, std::move(outcome.response),
               std::move(outcome.error));
  });
}

// --- URL building -----------------------------------------------------------------------------

QCRURLBuilder QCRURLBuilder::URLWithBase(const std::string& base) {
  QCRURLBuilder builder;
  builder.url_string_ = base;
  return builder;
}

// An empty component is logged and ignored, so the URL stays as it was.
void QCRURLBuilder::appendComponent(const std::string& component) {
  if (component.empty()) {
    QCRErrorLog("URLBuilder parameter component must not be empty");
    return;
  }
  url_string_ += component;
}

void QCRURLBuilder::escapeAndAppendComponent(const std::string& component) { appendComponent(escapeString(component)); }

// Keeps ASCII letters and digits plus the listed punctuation. Every other byte is written as %XX
// in uppercase hex. For example, "a b" becomes "a%20b", and the UTF-8 bytes of "é" become
// "%C3%A9".
std::string QCRURLBuilder::escapeString(const std::string& text) {
  static constexpr std::string_view kAllowed = "!$&'()*+,-./:;=?@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The byte < 0x80 test keeps locale-dependent isalnum from accepting high bytes, so bytes of
    // multibyte characters are always escaped.
    if ((byte < 0x80 && std::isalnum(byte)) || kAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// An absent value adds nothing and is not counted, so the next value still opens with "?" if none
// came before. For example, values "1", none and "x y" for a, b and c give "?a=1&c=x%20y". The
// parameter name itself is not escaped.
void QCRURLBuilder::appendValue(const std::optional<std::string>& value, const std::string& param) {
  if (!value) return;
  url_string_ += query_params_ == 0 ? "?" : "&";
  url_string_ += param;
  url_string_ += "=";
  url_string_ += escapeString(*value);
  ++query_params_;
}

// libcurl only checks that the string parses. The string returned is url_string_ as built, not a
// normalized form. Nothing is returned when the handle cannot be made or the parse fails.
std::optional<std::string> QCRURLBuilder::URL() const {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  const bool valid = curl_url_set(url, CURLUPART_URL, url_string_.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(url);
  if (!valid) return std::nullopt;
  return url_string_;
}

// --- Operations -------------------------------------------------------------------------------

QCRLMWAsyncOperation::QCRLMWAsyncOperation(std::string class_name)
    : lock_name_("com.velloran.quenda.crashnest." + class_name + "-lock") {}

// A cancelled operation is marked done without main ever running. Otherwise main must finish the
// operation itself, through finishWithError or markDone.
void QCRLMWAsyncOperation::start() {
  if (checkForCancellation()) return;
  markStarted();
  main();
}

bool QCRLMWAsyncOperation::checkForCancellation() {
  if (!isCancelled()) return false;
  markDone();
  return true;
}

void QCRLMWAsyncOperation::cancel() {
  std::lock_guard lock(lock_);
  cancelled_ = true;
}

bool QCRLMWAsyncOperation::isCancelled() const {
  std::lock_guard lock(lock_);
  return cancelled_;
}

bool QCRLMWAsyncOperation::isExecuting() const {
  std::lock_guard lock(lock_);
  return executing_;
}

bool QCRLMWAsyncOperation::isFinished() const {
  std::lock_guard lock(lock_);
  return finished_;
}

void QCRLMWAsyncOperation::markStarted() {
  std::lock_guard lock(lock_);
  executing_ = true;
}

// Marking done a second time does nothing. The completion block is moved out, so it runs once, and
// it runs outside the lock so it may call back into this operation.
void QCRLMWAsyncOperation::markDone() {
  std::function<void()> block;
  {
    std::lock_guard lock(lock_);
    if (finished_) return;
    executing_ = false;
    finished_ = true;
    block = std::move(completion_block_);
  }
  // Wakes every waitUntilFinished caller.
  finished_condition_.notify_all();
  if (block) block();
}

// The async completion is copied under the lock but called outside it, and before markDone. The
// compound operation relies on this order to count an outcome before its operation's completion
// block asks for completion.
void QCRLMWAsyncOperation::finishWithError(std::optional<QNDError> error) {
  std::function<void(std::optional<QNDError>)> completion;
  {
    std::lock_guard lock(lock_);
    completion = async_completion_;
  }
  if (completion) completion(error);
  markDone();
}

void QCRLMWAsyncOperation::setAsyncCompletion(std::function<void(std::optional<QNDError>)> completion) {
  std::lock_guard lock(lock_);
  async_completion_ = std::move(completion);
}

void QCRLMWAsyncOperation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard lock(lock_);
  completion_block_ = std::move(block);
}

std::function<void(std::optional<QNDError>)> QCRLMWAsyncOperation::asyncCompletion() const {
  std::lock_guard lock(lock_);
  return async_completion_;
}

std::function<void()> QCRLMWAsyncOperation::completionBlock() const {
  std::lock_guard lock(lock_);
  return completion_block_;
}

void QCRLMWAsyncOperation::setName(std::string name) {
  std::lock_guard lock(lock_);
  name_ = std::move(name);
}

std::string QCRLMWAsyncOperation::name() const {
  std::lock_guard lock(lock_);
  // An unnamed operation reports "(null)".
  return name_.value_or("(null)");
}

// Returns whether the operation finished within the time. The predicate guards against spurious
// wakeups and reads finished_ under lock_.
bool QCRLMWAsyncOperation::waitUntilFinished(double seconds) const {
  std::unique_lock lock(lock_);
  return finished_condition_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished_; });
}

QCRCompoundOperation::QCRCompoundOperation()
    : QCRLMWAsyncOperation("QCRCompoundOperation"),
      compound_queue_(std::make_unique<platform::ConcurrentQueue>("com.velloran.quenda.crashnest.QCRCompoundOperation", 4)) {}

void QCRCompoundOperation::setOperations(std::vector<std::shared_ptr<QCRLMWAsyncOperation>> operations) {
  operations_ = std::move(operations);
}

// shared_from_this requires this operation to be owned by a shared_ptr. The weak pointer keeps the
// wrapped callbacks from keeping the compound alive.
void QCRCompoundOperation::main() {
  const std::weak_ptr<QCRCompoundOperation> weak =
      std::static_pointer_cast<QCRCompoundOperation>(shared_from_this());
  {
    std::lock_guard lock(counting_);
    queued_ = true;
  }
  // Each child's own completion and completion block are wrapped, not replaced. They still run,
  // even when the compound is gone.
  for (const auto& operation : operations_) {
    auto own_completion = operation->asyncCompletion();
    operation->setAsyncCompletion([weak, own_completion](std::optional<QNDError> error) {
      const auto compound = weak.lock();
      if (!compound) {
        if (own_completion) own_completion(error);
        return;
      }
      std::lock_guard lock(compound->counting_);
      if (own_completion) own_completion(error);
      compound->updateCompletionCountsWithError(error);
    });
    auto own_block = operation->completionBlock();
    operation->setCompletionBlock([weak, own_block] {
      const auto compound = weak.lock();
      if (!compound) {
        if (own_block) own_block();
        return;
      }
      std::lock_guard lock(compound->counting_);
      if (own_block) own_block();
      compound->attemptCompoundCompletion();
    });
    compound_queue_->post([operation] { operation->start(); });
  }
  // With no children, the counts already match at zero, so the compound succeeds at once.
  if (operations_.empty()) attemptCompoundCompletion();
}

// Each error is stored in the order it arrives; successes are only counted.
void QCRCompoundOperation::updateCompletionCountsWithError(const std::optional<QNDError>& error) {
  std::lock_guard lock(counting_);
  if (error) {
    errors_.push_back(*error);
  } else {
    ++completed_operations_;
  }
}

void QCRCompoundOperation::attemptCompoundCompletion() {
  std::lock_guard lock(counting_);
  // Every operation that is marked done asks, and several may find the count complete (each
  // outcome is counted before its operation is marked done): the first to finish it wins.
  if (isFinished()) return;
  // A cancelled compound fails with -2 and a description built from its name, for example "(null)
  // cancelled" when unnamed. It finishes without waiting for the children's counts.
  if (isCancelled()) {
    finishWithError(QNDError(kQCRCompoundOperationErrorDomain, -2,
                             {{kQNDLocalizedDescriptionKey, name() + " cancelled"}}));
    setAsyncCompletion(nullptr);
    return;
  }
  // It waits until every child has reported, as a success or an error.
  if (completed_operations_ + errors_.size() != operations_.size()) return;
  if (errors_.empty()) {
    finishWithError(std::nullopt);
    return;
  }
  // For example, with three children where one fails, 2 + 1 equals 3, and the compound fails with
  // -3, listing that one error's domain, code and user_info.
  nlohmann::json underlying = nlohmann::json::array();
  for (const QNDError& error : errors_) {
    underlying.push_back({{"domain", error.domain}, {"code", error.code}, {"user_info", error.user_info}});
  }
  finishWithError(QNDError(kQCRCompoundOperationErrorDomain, -3, {{kQCRCompoundOperationUnderlyingErrorsKey, underlying}}));
}

void QCRCompoundOperation::cancel() {
  bool queued = false;
  {
    std::lock_guard lock(counting_);
    queued = queued_;
  }
  // After main, the unfinished children are cancelled, the compound is flagged, and
  // attemptCompoundCompletion ends it at once with the cancellation error.
  if (queued) {
    for (const auto& operation : operations_) {
      if (!operation->isFinished()) operation->cancel();
    }
    QCRLMWAsyncOperation::cancel();
    attemptCompoundCompletion();
    return;
  }
  // Never started: the operations still run (cancelled, so they finish at once) and their own
  // callbacks are called.
  for (const auto& operation : operations_) {
    operation->cancel();
    compound_queue_->post([operation] { operation->start(); });
  }
  QCRLMWAsyncOperation::cancel();
}

QCRNetworkOperation::QCRNetworkOperation(std::string class_name, std::string velloran_app_id,
                                         std::shared_ptr<QCRDataCollectionToken> token)
    : QCRLMWAsyncOperation(std::move(class_name)), velloran_app_id_(std::move(velloran_app_id)), token_(std::move(token)) {}

// An invalid token ends the operation with an error before start, so main never runs and the
// completion block still fires through markDone.
void QCRNetworkOperation::startWithToken(const std::shared_ptr<QCRDataCollectionToken>& token) {
  if (!QCRTokenIsValid(token)) {
    QCRErrorLog("Skipping network operation with invalid data collection token");
    finishWithError(QCRNetworkResponseHandler::errorForCode(kQCRNetworkErrorInvalidToken, nlohmann::json::object()));
    return;
  }
  start();
}

// Uses a 10-second timeout.
QCRURLRequest QCRNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const {
  return mutableRequestWithDefaultHTTPHeadersForURL(url, 10);
}

QCRURLRequest QCRNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url,
                                                                              double timeout) const {
  QCRURLRequest request;
  request.http.url = url;
  request.timeout_seconds = timeout;
  const std::string locale = localeIdentifier();
  request.http.setHeader("User-Agent", userAgentString());
  // No Accept header is set here, so contentTypeForResponse checks a response's type only when the
  // caller adds one. The charset is checked against utf-8 whenever the response names a charset.
  request.http.setHeader("Accept-Charset", "utf-8");
  request.http.setHeader("Accept-Language", locale);
  request.http.setHeader("Content-Language", locale);
  request.http.setHeader("X-Crashnest-Developer-Token", kQCRDeveloperToken);
  request.http.setHeader("X-Crashnest-API-Client-Id", QCRApplicationGetSDKBundleID());
  request.http.setHeader("X-Crashnest-API-Client-Display-Version", QCRSDKVersion());
  request.http.setHeader("X-Crashnest-Velloran-App-Id", velloran_app_id_);
  return request;
}

std::string QCRNetworkOperation::userAgentString() { return QCRApplicationGetSDKBundleID() + "/" + QCRSDKVersion(); }

// The first non-empty variable among LC_ALL, LC_MESSAGES and LANG decides, with any codeset or
// modifier cut off: "de_DE.UTF-8" gives "de_DE". "C", "POSIX" or "C.UTF-8" give "en_US_POSIX"
// without looking at later variables.
std::string QCRNetworkOperation::localeIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en_US_POSIX";
    return locale;
  }
  return "en_US_POSIX";
}

}  // namespace kv::quenda
