#pragma once

// WebSocketFactory over Qt WebSockets. Lives on the main thread, which must run a Qt event
// loop; the upgrade time-out is a timer of the given run loop.

#include <memory>
#include <string>

#include "platform/run_loop.h"
#include "transport/backend/web_socket.h"

namespace kv::backend {

class WebSocketFactoryQt : public WebSocketFactory {
 public:
  // `ca_file`: extra certificate authorities (PEM) to trust besides the system's; "" for none.
  WebSocketFactoryQt(platform::RunLoop& loop, const std::string& ca_file = {});
  ~WebSocketFactoryQt() override;

  std::shared_ptr<WebSocketConnection> open(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            double timeout_seconds) override;

  // The HTTP status named in a refused upgrade's error text ("... http status code: 410 ..."),
  // 0 when it names none. Qt reports a refused upgrade only in that text.
  static int refusedUpgradeStatus(const std::string& error_text);

 private:
  platform::RunLoop& loop_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
};

}  // namespace kv::backend
