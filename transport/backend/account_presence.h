#pragma once

// AccountPresence: the presence socket of a signed-in device. Through it the account's other
// devices see this one, the service lists them, a phone asks a mac to connect and a mac sends
// its invitation to a phone; a mac also shares its network report there. The socket is pinged
// while it is open, checked on request (a pong within 4 s or it is opened again), and opened
// again 3 s after it fails; a close that says the account is gone, or a sign-in that expired,
// ends the session.
//
// The account service that owns it decides when it runs and hears through the hooks what the
// interface shows (the device list, being online, an error) and what the owner is asked.
// Hooks may be called from inside any call of this class. Work started for a connection carries
// that connection's generation and is dropped when the connection was restarted or closed
// meanwhile.
//
// One per account service, on the main loop; destroying it closes the socket and drops every
// answer still on its way.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/date.h"
#include "platform/encoding.h"
#include "platform/generation.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "transport/backend/account_device.h"
#include "transport/backend/outcome.h"
#include "transport/backend/presence_packet.h"
#include "transport/backend/service_config.h"
#include "transport/backend/web_socket.h"
#include "transport/signalling/network_report.h"

namespace kv::backend {

class AccountPresence {
 public:
  static constexpr double kOpenTimeoutSeconds = 60;
  static constexpr double kPingIntervalSeconds = 25;
  static constexpr double kReconnectDelaySeconds = 3;
  static constexpr double kLivenessWaitSeconds = 4;
  static constexpr double kNetworkCheckTimeoutSeconds = 2;

  // Runs this machine's network check with a time-out (seconds) and hands the report back on
  // the main thread.
  using NetworkChecker = std::function<void(double timeout, std::function<void(signalling::NetworkReport)> done)>;

  // What it works with. Everything referenced must outlive it.
  struct Context {
    platform::RunLoop& loop;
    WebSocketFactory& sockets;
    const ServiceConfig& config;
    NetworkChecker network_check;  // none: no report is measured after a connect
    const AccountDevice& device;   // this device
  };

  struct Hooks {
    // The ID token for the socket's "Authorization: Bearer" header.
    std::function<void(Completion<std::string>)> id_token;
    std::function<bool()> is_signed_in;
    // The session is over (the account was deleted, the sign-in expired); `text` says why.
    std::function<void(const std::string& text)> end_session;
    std::function<void(const std::string& text)> show_error;
    std::function<void(std::vector<AccountDevice>)> devices;  // sorted for showing
    std::function<void(bool)> online;                         // told on each change
    std::function<void(const AccountDevice&)> connect_request;                   // on a mac-kind device
    std::function<void(const AccountDevice&, const std::string& url)> invitation;  // on an ios-kind device
  };

  AccountPresence(Context context, Hooks hooks);
  ~AccountPresence();
  AccountPresence(const AccountPresence&) = delete;
  AccountPresence& operator=(const AccountPresence&) = delete;

  // Opens the socket (again) when signed in.
  void start();
  void close();
  // Pings an online connection and restarts it when no pong comes within 4 s; restarts a
  // connection that is not online at once.
  void verify();
  void requestConnection(const AccountDevice& to);
  void sendInvitation(const std::string& url, const AccountDevice& to);
  // Keeps this device's network report and sends it at once when presence is online.
  void shareNetwork(const signalling::NetworkReport& report);

  bool isOnline() const { return online_; }
  bool hasSocket() const { return socket_ != nullptr; }
  const std::optional<signalling::NetworkReport>& shared_network() const { return shared_network_; }
  const std::optional<Date>& last_pong_at() const { return last_pong_at_; }

 private:
  void connect(platform::Generation::Token generation);
  void connected(platform::Generation::Token generation, const std::string& id_token);
  void received(platform::Generation::Token generation, const std::string& text);
  void socketFailed(platform::Generation::Token generation, const WebSocketFailure& failure);
  void handlePacket(const PresencePacket& packet);
  void schedulePing(const std::shared_ptr<WebSocketConnection>& socket);
  void scheduleReconnect(platform::Generation::Token generation);
  void send(const std::vector<std::pair<std::string, std::string>>& message);
  void sendNetworkReport(WebSocketConnection& socket, const signalling::NetworkReport& report);
  void setOnline(bool online);

  Context context_;
  Hooks hooks_;
  bool online_ = false;
  std::shared_ptr<WebSocketConnection> socket_;
  platform::Generation socket_generation_;
  platform::ScheduledTask ping_task_;
  platform::ScheduledTask reconnect_task_;
  platform::ScheduledTask liveness_task_;
  std::optional<Date> last_pong_at_;
  std::optional<signalling::NetworkReport> shared_network_;
  platform::Liveness alive_;
};

}  // namespace kv::backend
