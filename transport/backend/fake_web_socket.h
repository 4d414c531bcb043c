#pragma once

// A WebSocketFactory for unit tests: every socket it opens is kept, with what was sent on it,
// and the test plays the server (messages and failures).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/backend/web_socket.h"

namespace kv::backend {

class FakeWebSocket : public WebSocketConnection {
 public:
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  double timeout_seconds = 0;
  std::vector<std::string> sent;
  int closed_with = 0;  // the code we closed with; 0 while open

  void sendText(const std::string& text) override {
    if (closed_with == 0 && !failed_) sent.push_back(text);
  }
  void close(int code) override { closed_with = code; }

  // The server's side.
  void receive(const std::string& text) {
    if (on_text && live()) on_text(text);
  }
  void fail(WebSocketFailure failure) {
    if (!live()) return;
    failed_ = true;
    if (on_failure) on_failure(failure);
  }
  bool live() const { return closed_with == 0 && !failed_; }

 private:
  bool failed_ = false;
};

class FakeWebSocketFactory : public WebSocketFactory {
 public:
  std::shared_ptr<WebSocketConnection> open(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            double timeout_seconds) override {
    auto socket = std::make_shared<FakeWebSocket>();
    socket->url = url;
    socket->headers = headers;
    socket->timeout_seconds = timeout_seconds;
    opened.push_back(socket);
    return socket;
  }

  std::vector<std::shared_ptr<FakeWebSocket>> opened;
};

}  // namespace kv::backend
