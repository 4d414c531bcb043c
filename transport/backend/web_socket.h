#pragma once

// The presence service's WebSocket, as the account service needs it.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv::backend {

// Why a socket stopped: the close code the server sent (0 when the connection closed without
// one) and, when the upgrade itself was refused, the HTTP status of that answer (0 otherwise).
struct WebSocketFailure {
  int close_code = 0;
  int http_status = 0;
  std::string reason;
};

// One client connection. Callbacks run on the main thread, never inside a call on the socket,
// and stop for good once the socket failed or was closed by us. Sends before the connection
// is open wait for it; sends after a failure are dropped.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  virtual void sendText(const std::string& text) = 0;
  // Closes with `code` and no reason; no callback follows.
  virtual void close(int code) = 0;

  std::function<void(const std::string&)> on_text;
  std::function<void()> on_binary;  // a data frame arrived (its content is not used)
  std::function<void(const WebSocketFailure&)> on_failure;
};

class WebSocketFactory {
 public:
  virtual ~WebSocketFactory() = default;
  // Starts connecting to `url` with the given extra request headers; gives up and fails when
  // the upgrade has not completed within `timeout_seconds`.
  virtual std::shared_ptr<WebSocketConnection> open(const std::string& url,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    double timeout_seconds) = 0;
};

}  // namespace kv::backend
