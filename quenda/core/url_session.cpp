#include "quenda/core/url_session.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "platform/log.h"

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
  // Until when an upload in flight may go on after the cancellation.
  std::chrono::steady_clock::time_point uploads_until;
  std::set<CURLM*> running;
};
Exchanges& exchanges() {
  static auto* instance = new Exchanges;
  return *instance;
}

// The certificate authorities of the exchanges, one store per source (a configured file, or the
// system's), made once for the process and handed to the TLS context of every exchange. curl
// would otherwise read its CA bundle again for each exchange, since each has a multi handle of
// its own (curl's cache of the store lives in a multi handle). The system's store looks the
// authorities up in curl's hashed certificate folder, one file per issuer when a chain is
// verified, so it costs no bundle parse either; without such a folder it reads curl's bundle,
// once. The stores are shared by every thread (OpenSSL locks a store's lookups) and never freed:
// an exchange may still end while the process's static objects go.
class AuthorityStores {
 public:
  static AuthorityStores& shared() {
    static auto* instance = new AuthorityStores;
    return *instance;
  }

  // The store for `ca_file` (empty: the system's), made on first use; null, logged, when its
  // source cannot be read (then tried again by the next exchange).
  X509_STORE* storeFor(const std::string& ca_file) {
    std::lock_guard lock(mutex_);
    if (auto found = stores_.find(ca_file); found != stores_.end()) return found->second;
    X509_STORE* store = make(ca_file);
    if (store != nullptr) stores_.emplace(ca_file, store);
    return store;
  }

 private:
  static X509_STORE* make(const std::string& ca_file) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    std::string source = ca_file;
    bool loaded = false;
    if (!ca_file.empty()) {
      loaded = X509_STORE_load_file(store, ca_file.c_str()) == 1;
    } else {
      const auto [bundle, folder] = systemSources();
      std::error_code error;
      if (!folder.empty() && std::filesystem::is_directory(folder, error)) {
        source = folder;
        loaded = X509_STORE_load_path(store, folder.c_str()) == 1;
      } else if (!bundle.empty()) {
        source = bundle;
        loaded = X509_STORE_load_file(store, bundle.c_str()) == 1;
      }
    }
    if (!loaded) {
      platform::logWarning("quenda", "the certificate authorities of {} could not be read",
                           source.empty() ? std::string("the system") : "\"" + source + "\"");
      X509_STORE_free(store);
      return nullptr;
    }
    return store;
  }

  // curl's own defaults: its CA bundle and its hashed certificate folder (either may be none).
  static std::pair<std::string, std::string> systemSources() {
    std::pair<std::string, std::string> sources;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), curl_easy_cleanup);
    if (!probe) return sources;
    char* text = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) sources.first = text;
    text = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) sources.second = text;
    return sources;
  }

  std::mutex mutex_;
  std::map<std::string, X509_STORE*> stores_;
};

// curl's hook into each exchange's new TLS context: the shared store replaces the context's own.
CURLcode useSharedAuthorities(CURL*, void* ssl_context, void* ca_file) {
  X509_STORE* store = AuthorityStores::shared().storeFor(*static_cast<const std::string*>(ca_file));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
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
  // curl reads no authorities of its own: every TLS context gets the shared store.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, useSharedAuthorities);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &configuration.ca_file);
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
  // An upload is cut only after the grace that cancelAll() gives it.
  const bool upload = !request.body.empty();
  CURLcode code = CURLE_OK;
  int wait_ms = 1000;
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
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    std::lock_guard lock(all.mutex);
    if (!all.cancelled) continue;
    const auto now = std::chrono::steady_clock::now();
    if (upload && now < all.uploads_until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(all.uploads_until - now).count();
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
      continue;
    }
    code = CURLE_ABORTED_BY_CALLBACK;
    std::snprintf(error_text, sizeof error_text, "%s", kCancelledText);
    break;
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

void QNDURLSession::cancelAll(double upload_grace_seconds) {
  Exchanges& all = exchanges();
  std::lock_guard lock(all.mutex);
  if (!all.cancelled) {
    const double grace = std::isfinite(upload_grace_seconds) ? std::clamp(upload_grace_seconds, 0.0, 60.0) : 0.0;
    all.uploads_until = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(grace));
  }
  all.cancelled = true;
  for (CURLM* multi : all.running) curl_multi_wakeup(multi);
}

}  // namespace kv::quenda
