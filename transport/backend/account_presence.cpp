/*
 * Keeps one presence socket at a time, tied to a connection generation. start() closes any old
 * socket and posts connect(), which asks for an ID token, opens the socket with a bearer header
 * and a device query, wires its text, binary and failure handlers, and starts pinging. Incoming
 * text marks the device online and passes decoded packets to the hooks. Every async step first
 * checks that its generation, or its weakly held socket, is still the current one, so work left
 * over from a replaced or closed connection does nothing.
 */
#include "transport/backend/account_presence.h"

#include <algorithm>
#include <map>

#include "core/url_components.h"
#include "core/wire_json.h"
#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

using signalling::TransportError;

constexpr const char* kNotConnectedText = "Not connected to Kestrelvane. Check your internet connection.";

// The device list as it is shown: one entry per id (the later one wins), ios before mac, then by
// name, then by id.
std::vector<AccountDevice> sortedDevices(const std::vector<AccountDevice>& listed) {
  // The map removes duplicate ids, with insert_or_assign keeping the later entry. The sort
  // compares kind names as text, which puts "ios" before "mac".
  std::map<std::string, AccountDevice> by_id;
  for (const auto& d : listed) by_id.insert_or_assign(d.id, d);
  std::vector<AccountDevice> out;
  out.reserve(by_id.size());
  for (auto& [id, d] : by_id) out.push_back(std::move(d));
  std::sort(out.begin(), out.end(), [](const AccountDevice& a, const AccountDevice& b) {
    const auto ka = core::caseName(a.kind);
    const auto kb = core::caseName(b.kind);
    if (ka != kb) return ka < kb;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

// An empty text is rejected before it is split as a URL.
bool isUrlText(const std::string& text) { return !text.empty() && core::UrlComponents::split(text).has_value(); }

}  // namespace

AccountPresence::AccountPresence(Context context, Hooks hooks) : context_(context), hooks_(std::move(hooks)) {}

// The socket is closed with code 1001 without calling setOnline, so destruction does not call any
// hook.
AccountPresence::~AccountPresence() {
  alive_.end();
  socket_generation_.advance();
  if (auto socket = std::exchange(socket_, nullptr)) socket->close(1001);
}

void AccountPresence::start() {
  KV_ASSERT_MAIN_THREAD();
  // Closing first advances the generation and reports offline. The connect is posted rather than
  // run inline, so the token hook is not called from inside start().
  close();
  if (!hooks_.is_signed_in()) return;
  socket_generation_.advance();
  context_.loop.post(alive_.whileAlive([this, generation = socket_generation_.current()] { connect(generation); }));
}

void AccountPresence::close() {
  KV_ASSERT_MAIN_THREAD();
  socket_generation_.advance();
  ping_task_.cancel();
  reconnect_task_.cancel();
  if (auto socket = std::exchange(socket_, nullptr)) socket->close(1001);
  setOnline(false);
}

void AccountPresence::setOnline(bool online) {
  // The hook hears only real changes, so repeated setOnline(true) calls from each message reach it
  // once.
  if (online_ == online) return;
  online_ = online;
  hooks_.online(online);
}

void AccountPresence::connect(platform::Generation::Token generation) {
  if (!socket_generation_.isCurrent(generation)) return;
  hooks_.id_token(alive_.whileAlive([this, generation](Outcome<std::string> outcome) {
    if (!outcome.ok()) {
      // The generation is checked again here because the token arrives asynchronously and the
      // connection may have been restarted meanwhile.
      if (!socket_generation_.isCurrent(generation)) return;
      const auto error = outcome.errorAs<TransportError>();
      // Only an authentication failure ends the session; any other token failure retries the
      // connection after 3 s.
      if (error && error->kind() == TransportError::Kind::authentication) {
        hooks_.end_session("Your sign-in expired. Sign in again.");
      } else {
        scheduleReconnect(generation);
      }
      return;
    }
    if (!socket_generation_.isCurrent(generation)) return;
    connected(generation, outcome.value());
  }));
}

void AccountPresence::connected(platform::Generation::Token generation, const std::string& id_token) {
  const std::string query = core::encodeQueryItems({
      core::UrlQueryItem{"device", context_.device.id},
      core::UrlQueryItem{"kind", std::string(core::caseName(context_.device.kind))},
      core::UrlQueryItem{"name", context_.device.name},
  });
  const std::string url = context_.config.socketURL("v1/account") + "?" + query;
  auto socket = context_.sockets.open(url, {{"Authorization", "Bearer " + id_token}}, kOpenTimeoutSeconds);
  // A socket that is still open is closed with code 1001 when it is replaced.
  if (auto previous = std::exchange(socket_, socket)) previous->close(1001);

  socket->on_text = alive_.whileAlive([this, generation](const std::string& text) { received(generation, text); });
  // A binary message marks the device online but does not count as a pong for verify().
  socket->on_binary = alive_.whileAlive([this, generation] {
    if (socket_generation_.isCurrent(generation)) setOnline(true);
  });
  socket->on_failure = alive_.whileAlive([this, generation](const WebSocketFailure& failure) { socketFailed(generation, failure); });

  if (context_.device.kind == AccountDevice::Kind::mac) {
    // A mac sends its last shared report at once, then measures a fresh one with a 2 s time-out.
    // The fresh report is kept and sent only if the same socket is still the current one when it
    // arrives.
    if (shared_network_) sendNetworkReport(*socket, *shared_network_);
    if (context_.network_check) {
      std::weak_ptr<WebSocketConnection> weak_socket = socket;
      context_.network_check(kNetworkCheckTimeoutSeconds,
                             alive_.whileAlive([this, generation, weak_socket](signalling::NetworkReport report) {
                               const auto measured_on = weak_socket.lock();
                               if (!socket_generation_.isCurrent(generation) || !measured_on || measured_on != socket_) return;
                               shared_network_ = report;
                               sendNetworkReport(*measured_on, report);
                             }));
    }
  }
  schedulePing(socket);
}

void AccountPresence::schedulePing(const std::shared_ptr<WebSocketConnection>& socket) {
  std::weak_ptr<WebSocketConnection> weak_socket = socket;
  // Each ping schedules the next one. The chain stops once socket_ holds a different socket or
  // none, and close() also cancels it.
  ping_task_ = context_.loop.schedule(kPingIntervalSeconds, alive_.whileAlive([this, weak_socket] {
                                        const auto pinged = weak_socket.lock();
                                        if (!pinged || pinged != socket_) return;
                                        pinged->sendText("ping");
                                        schedulePing(pinged);
                                      }));
}

void AccountPresence::received(platform::Generation::Token generation, const std::string& text) {
  if (!socket_generation_.isCurrent(generation)) return;
  setOnline(true);
  if (text == "pong") {
    // The pong time is what verify() compares against the time its own ping was sent.
    last_pong_at_ = context_.loop.now();
    return;
  }
  if (const auto packet = PresencePacket::decode(text)) handlePacket(*packet);
}

void AccountPresence::handlePacket(const PresencePacket& packet) {
  if (packet.kind == "devices") {
    // A "devices" packet without a list shows an empty list.
    hooks_.devices(sortedDevices(packet.devices.value_or(std::vector<AccountDevice>{})));
  } else if (packet.kind == "connect") {
    // Connect requests are handled only on a mac and invitations only on an ios device with a
    // non-empty URL that splits; all other cases are dropped.
    if (context_.device.kind == AccountDevice::Kind::mac && packet.from) hooks_.connect_request(*packet.from);
  } else if (packet.kind == "invitation") {
    if (context_.device.kind == AccountDevice::Kind::ios && packet.from && packet.url && isUrlText(*packet.url)) {
      hooks_.invitation(*packet.from, *packet.url);
    }
  } else if (packet.kind == "unavailable") {
    // An "unavailable" packet without a "to" shows no error.
    if (packet.to) hooks_.show_error("That device is no longer online.");
  }
}

void AccountPresence::socketFailed(platform::Generation::Token generation, const WebSocketFailure& failure) {
  if (!socket_generation_.isCurrent(generation)) return;
  // Close code 4001 or HTTP status 410 ends the session and does not schedule a reconnect.
  if (failure.close_code == 4001 || failure.http_status == 410) {
    hooks_.end_session("This account was deleted.");
    return;
  }
  // Any other failure drops the socket, reports offline, clears the device list, and retries after
  // 3 s.
  socket_.reset();
  setOnline(false);
  hooks_.devices({});
  scheduleReconnect(generation);
}

void AccountPresence::scheduleReconnect(platform::Generation::Token generation) {
  // Only one reconnect is pending at a time, and it restarts only if no newer start or close
  // happened since it was scheduled.
  reconnect_task_.cancel();
  reconnect_task_ = context_.loop.schedule(kReconnectDelaySeconds, alive_.whileAlive([this, generation] {
                                             if (socket_generation_.isCurrent(generation)) start();
                                           }));
}

void AccountPresence::verify() {
  if (!hooks_.is_signed_in()) return;
  if (socket_ && online_) {
    const Date sent_at = context_.loop.now();
    socket_->sendText("ping");
    std::weak_ptr<WebSocketConnection> weak_socket = socket_;
    // After 4 s, a pong older than the ping means the connection is restarted. A missing pong
    // counts as infinitely old; for example, with a ping at T, a pong at T+1 keeps the connection,
    // and none restarts it.
    liveness_task_ = context_.loop.schedule(kLivenessWaitSeconds, alive_.whileAlive([this, weak_socket, sent_at] {
                                              const auto checked = weak_socket.lock();
                                              if (!checked || checked != socket_) return;
                                              const Date pong = last_pong_at_.value_or(Date{-1e300});
                                              if (pong < sent_at) start();
                                            }));
    return;
  }
  // Without a socket, or while not yet online, the connection is restarted at once.
  start();
}

void AccountPresence::send(const std::vector<std::pair<std::string, std::string>>& message) {
  // Only the socket's presence is checked, not online_, so a message may be written before the
  // first answer arrives.
  if (!socket_) {
    hooks_.show_error(kNotConnectedText);
    return;
  }
  core::Json object = core::Json::object();
  // Every value is written as a JSON string.
  for (const auto& [key, value] : message) object[key] = value;
  try {
    socket_->sendText(object.dump());
  } catch (const core::Json::exception& e) {
    platform::logWarning("account", "presence message not written: {}", e.what());
    hooks_.show_error(kNotConnectedText);
  }
}

void AccountPresence::requestConnection(const AccountDevice& to) {
  KV_ASSERT_MAIN_THREAD();
  send({{"kind", "connect"}, {"to", to.id}});
}

void AccountPresence::sendInvitation(const std::string& url, const AccountDevice& to) {
  KV_ASSERT_MAIN_THREAD();
  send({{"kind", "invitation"}, {"to", to.id}, {"url", url}});
}

void AccountPresence::shareNetwork(const signalling::NetworkReport& report) {
  KV_ASSERT_MAIN_THREAD();
  // An ios-kind device never keeps or sends a network report.
  if (context_.device.kind == AccountDevice::Kind::ios) return;
  shared_network_ = report;
  // When not online, the report is only kept; connected() sends it on the next mac connection.
  if (socket_ && online_) sendNetworkReport(*socket_, report);
}

void AccountPresence::sendNetworkReport(WebSocketConnection& socket, const signalling::NetworkReport& report) {
  try {
    socket.sendText(NetworkPacket{"network", report}.toJson().dump());
  } catch (const core::Json::exception& e) {
    // A report that cannot be written is simply not shared; presence goes on.
    platform::logWarning("account", "network report not shared: {}", e.what());
  }
}

}  // namespace kv::backend
