#pragma once

// The HTTP requests of the account service, telemetry and update gate.

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace kv::backend {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  double timeout_seconds = 60;
  // Go to the network even when a cached answer exists.
  bool reload_ignoring_cache = false;

  void setHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

struct HttpResponse {
  int status = 0;  // the HTTP status; 0 when the answer was not an HTTP response
  Bytes body;
};

// The request got no answer at all: no connection, time-out, TLS failure, refused URL.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  // Exactly one of the two is meaningful: an error (a NetworkError) or the response.
  using Completion = std::function<void(std::exception_ptr error, HttpResponse response)>;

  virtual ~HttpClient() = default;

  // Starts the request. The completion runs later on the main thread, never inside send();
  // an empty completion sends and forgets. Any HTTP status is a response, not an error.
  virtual void send(HttpRequest request, Completion completion) = 0;
};

}  // namespace kv::backend
