#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "quenda/core/result.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

inline constexpr const char* kQNDURLErrorDomain = "com.quenda.URLSession";
// The code of an exchange ended by cancelAll() (curl's "aborted by callback").
inline constexpr long kQNDURLErrorCancelled = 42;

struct QNDHTTPRequest {
  std::string url;
  std::string method = "GET";
  // In the order they are sent; a later header of the same name (any case) replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;

  void setHeader(const std::string& name, const std::string& value);
  const std::string* header(const std::string& name) const;
};

struct QNDHTTPResponse {
  std::string url;
  long status_code = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

struct QNDURLSessionConfiguration {
  // A PEM file of the certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file;
  double timeout_seconds = 60;
};

// HTTP(S) exchanges over libcurl without cookies or caches (each session keeps nothing). Requests
// run on the session's own threads; completions run there too. A transport failure (no
// connection, TLS, timeout) is an error of domain "com.quenda.URLSession" whose code is the curl
// code; any HTTP status is a response.
class QNDURLSession {
 public:
  explicit QNDURLSession(QNDURLSessionConfiguration configuration);
  ~QNDURLSession();
  QNDURLSession(const QNDURLSession&) = delete;
  QNDURLSession& operator=(const QNDURLSession&) = delete;

  void dataTask(QNDHTTPRequest request, std::function<void(Result<QNDHTTPResponse>)> completion);

  const QNDURLSessionConfiguration& configuration() const { return configuration_; }

  // Runs one exchange on the calling thread.
  static Result<QNDHTTPResponse> perform(const QNDHTTPRequest& request, const QNDURLSessionConfiguration& configuration);

  // For the process's end: every exchange in flight, of any session or perform(), ends at once
  // with the error kQNDURLErrorCancelled, and every later one fails so without being sent. A
  // request to a server that does not answer would otherwise hold its thread until its timeout.
  // Any thread; lasts for the process.
  static void cancelAll();

 private:
  QNDURLSessionConfiguration configuration_;
  platform::ConcurrentQueue queue_;
};

}  // namespace kv::quenda
