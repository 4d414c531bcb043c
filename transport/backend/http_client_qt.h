#pragma once

// HttpClient over Qt Network. Lives on the main thread, which must run a Qt event loop.

#include <memory>
#include <string>

#include "transport/backend/http_client.h"

namespace kv::backend {

class HttpClientQt : public HttpClient {
 public:
  // `ca_file`: extra certificate authorities (PEM) to trust besides the system's; "" for none.
  explicit HttpClientQt(const std::string& ca_file = {});
  ~HttpClientQt() override;

  void send(HttpRequest request, Completion completion) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kv::backend
