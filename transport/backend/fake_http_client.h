#pragma once

// An HttpClient for unit tests: it keeps every request and answers only when the test says so.

#include <cstddef>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "transport/backend/http_client.h"

namespace kv::backend {

class FakeHttpClient : public HttpClient {
 public:
  struct Pending {
    HttpRequest request;
    Completion completion;
  };

  void send(HttpRequest request, Completion completion) override {
    sent_.push_back(request);
    pending_.push_back(Pending{std::move(request), std::move(completion)});
  }

  // Every request so far, answered or not.
  const std::vector<HttpRequest>& sent() const { return sent_; }
  std::size_t pendingCount() const { return pending_.size(); }
  const HttpRequest& pendingRequest(std::size_t index = 0) const { return pending_.at(index).request; }

  // Answers the oldest pending request; false when none is pending.
  bool respond(int status, const std::string& body = {}) {
    return finish(nullptr, HttpResponse{status, Bytes(body.begin(), body.end())});
  }
  // Fails the oldest pending request as a request without any answer.
  bool fail(const std::string& why = "no connection") {
    return finish(std::make_exception_ptr(NetworkError(why)), HttpResponse{});
  }

 private:
  bool finish(std::exception_ptr error, HttpResponse response) {
    if (pending_.empty()) return false;
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    if (next.completion) next.completion(error, std::move(response));
    return true;
  }

  std::vector<HttpRequest> sent_;
  std::deque<Pending> pending_;
};

}  // namespace kv::backend
