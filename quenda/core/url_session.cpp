#include "quenda/core/url_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

namespace kv::quenda {
namespace {

// Answers larger than this are cut off: no answer of the services we call comes near it.
constexpr std::size_t kMaxResponseBytes = 8u << 20;

constexpr const char* kCancelledText = "the request was cancelled: the program is ending";
static_assert(kQNDURLErrorCancelled == CURLE_ABORTED_BY_CALLBACK);

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectBody(char* data, size_t size, size_t count, void* context) {
  auto* body = static_cast<Bytes*>(context);
  const size_t length = size * count;
  if (body->size() + length > kMaxResponseBytes) return 0;  // aborts the transfer
  body->insert(body->end(), data, data + length);
  return length;
}

size_t collectHeader(char* data, size_t size, size_t count, void* context) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(context);
  const size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after a redirect or 100 Continue) starts
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return length;
  std::string value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  headers->emplace_back(line.substr(0, colon), value);
  return length;
}

// The exchanges in flight, each by its multi handle, which cancelAll() wakes from its wait.
// Never destroyed: an exchange may still end while the process's static objects go.
struct Exchanges {
  std::mutex mutex;
  bool cancelled = false;
  std::set<CURLM*> running;
};
Exchanges& exchanges() {
  static auto* instance = new Exchanges;
  return *instance;
}

QNDError transportError(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
  QNDError error = QNDError(kQNDURLErrorDomain, static_cast<long>(code));
  error.user_info[kQNDLocalizedDescriptionKey] = text;
  return error;
}

}  // namespace

void QNDHTTPRequest::setHeader(const std::string& name, const std::string& value) {
  for (auto& [existing, current] : headers) {
    if (sameName(existing, name)) {
      current = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

const std::string* QNDHTTPRequest::header(const std::string& name) const {
  for (const auto& [existing, value] : headers)
    if (sameName(existing, name)) return &value;
  return nullptr;
}

QNDURLSession::QNDURLSession(QNDURLSessionConfiguration configuration)
    : configuration_(std::move(configuration)), queue_("com.quenda.URLSession", 2) {
  initializeCurlOnce();
}

QNDURLSession::~QNDURLSession() = default;

void QNDURLSession::dataTask(QNDHTTPRequest request, std::function<void(Result<QNDHTTPResponse>)> completion) {
  queue_.post([request = std::move(request), completion = std::move(completion), configuration = configuration_] {
    Result<QNDHTTPResponse> outcome = perform(request, configuration);
    if (completion) completion(std::move(outcome));
  });
}

Result<QNDHTTPResponse> QNDURLSession::perform(const QNDHTTPRequest& request,
                                               const QNDURLSessionConfiguration& configuration) {
  initializeCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return transportError(CURLE_FAILED_INIT, nullptr);

  struct curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for our small bodies.
  header_list = curl_slist_append(header_list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_owner(header_list, curl_slist_free_all);

  QNDHTTPResponse response;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "DELETE") {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  if (!configuration.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, configuration.ca_file.c_str());
  const double timeout = std::isfinite(configuration.timeout_seconds) && configuration.timeout_seconds > 0
                             ? std::min(configuration.timeout_seconds, 3600.0)
                             : 60.0;
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));

  // The transfer runs in a multi handle of its own, whose wait cancelAll() can cut short.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return transportError(CURLE_FAILED_INIT, nullptr);
  Exchanges& all = exchanges();
  {
    std::lock_guard lock(all.mutex);
    if (all.cancelled) return transportError(CURLE_ABORTED_BY_CALLBACK, kCancelledText);
    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return transportError(CURLE_FAILED_INIT, nullptr);
    all.running.insert(multi.get());
  }
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(multi.get(), &left);
      code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    std::lock_guard lock(all.mutex);
    if (all.cancelled) {
      code = CURLE_ABORTED_BY_CALLBACK;
      std::snprintf(error_text, sizeof error_text, "%s", kCancelledText);
      break;
    }
  }
  {
    // Out of cancelAll()'s reach before the handle goes.
    std::lock_guard lock(all.mutex);
    all.running.erase(multi.get());
  }
  curl_multi_remove_handle(multi.get(), handle);
  if (code != CURLE_OK) return transportError(code, error_text);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status_code);
  char* effective = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective ? effective : request.url;
  return response;
}

void QNDURLSession::cancelAll() {
  Exchanges& all = exchanges();
  std::lock_guard lock(all.mutex);
  all.cancelled = true;
  for (CURLM* multi : all.running) curl_multi_wakeup(multi);
}

}  // namespace kv::quenda
