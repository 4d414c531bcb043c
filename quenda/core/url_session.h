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

  // For the process's end: every exchange in flight, of any session or perform(), ends with the
  // error kQNDURLErrorCancelled, and every later one fails so without being sent. A request to a
  // server that does not answer would otherwise hold its thread until its timeout. An exchange
  // without a body ends at once; an upload (a request with a body) may finish within
  // `upload_grace_seconds` first, so that a body the server has already taken is not cut from
  // its answer (and sent again by the next run). Returns at once; any thread; lasts for the
  // process (a second call changes no grace).
  static void cancelAll(double upload_grace_seconds = 0);

 private:
  QNDURLSessionConfiguration configuration_;
  platform::ConcurrentQueue queue_;
};

}  // namespace kv::quenda
