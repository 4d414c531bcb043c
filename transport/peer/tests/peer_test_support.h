#pragma once

// Two peers (or one) on the manual run loop, the in-memory signalling network and the fake
// media engine, with everything they report recorded in order.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "transport/peer/fake_media_engine.h"
#include "transport/peer/fake_signalling_network.h"
#include "transport/peer/session_state.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/network_report.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {

// Reaches into the peer for what a black-box test cannot see or arrange.
struct WebRTCPeerTestAccess {
  static SessionState& session(const WebRTCPeer& p) { return *p.session_; }
  static void handleSignal(WebRTCPeer& p, const signalling::SignalPacket& packet) { p.handleSignal(packet); }
  static void sendSignal(WebRTCPeer& p, const signalling::SignalPacket& packet) { p.sendSignal(packet); }
  static void armConnectionTimeout(WebRTCPeer& p, double seconds) { p.armConnectionTimeout(seconds); }
  static void handleWireMessage(WebRTCPeer& p, const Bytes& frame) { p.handleWireMessage(frame); }
  static const std::optional<signalling::SecureSignaling>& secureChannel(const WebRTCPeer& p) {
    return session(p).pairing.secureChannel();
  }
  static bool isSettingRemoteDescription(const WebRTCPeer& p) { return session(p).negotiation.isSettingRemoteDescription(); }
  static std::size_t pendingIceCount(const WebRTCPeer& p) { return session(p).negotiation.pendingCandidateCount(); }
  static bool isAccepted(const WebRTCPeer& p) { return session(p).isAccepted(); }
  static bool handshakeVerified(const WebRTCPeer& p) { return session(p).pairing.isVerified(); }
  static bool isRelaySignaling(const WebRTCPeer& p) { return session(p).link.isRelay(); }
  static bool hasRerouteRelay(const WebRTCPeer& p) { return session(p).reroute.relay() != nullptr; }
  static void handleIceConnectionState(WebRTCPeer& p, IceConnectionState state) { p.handleIceConnectionState(state); }
  static bool hasSignaling(const WebRTCPeer& p) { return session(p).link.transport() != nullptr; }
  static bool hasPendingRelay(const WebRTCPeer& p) { return session(p).hosting.isJoiningRelay(); }
  static bool hasListener(const WebRTCPeer& p) { return session(p).hosting.isListening(); }
  static bool hasIdentity(const WebRTCPeer& p) { return session(p).pairing.hasIdentity(); }
  static bool hasHandshake(const WebRTCPeer& p) { return session(p).pairing.hasHandshake(); }
  static bool hasLanFallback(const WebRTCPeer& p) { return session(p).lan_fallback_task.isPending(); }
  static const std::optional<Bytes>& sessionToken(const WebRTCPeer& p) { return session(p).token; }
  static const std::optional<core::PairingInvitation>& remoteInvitation(const WebRTCPeer& p) {
    return session(p).remote_invitation;
  }
  static const std::vector<signalling::IceServer>& iceServers(const WebRTCPeer& p) { return session(p).ice_servers; }
  static bool peerSupportsNetwork(const WebRTCPeer& p) { return session(p).reports.peerTakesReports(); }
  static bool didSendNetwork(const WebRTCPeer& p) { return session(p).reports.sentOwn(); }
  static bool didNotifyAuthenticated(const WebRTCPeer& p) { return session(p).did_notify_authenticated; }
  static std::shared_ptr<MediaSession> peerConnection(const WebRTCPeer& p) { return session(p).media; }
  static std::shared_ptr<MediaDataChannel> controlChannel(const WebRTCPeer& p) { return session(p).control.channel(); }
  static const std::optional<core::DisplayGeometry>& pendingGeometry(const WebRTCPeer& p) {
    return session(p).pending_geometry;
  }
  // Arranges the flags that the control channel's readiness exchange sets.
  static void markConnected(WebRTCPeer& p, bool reroute = false) {
    session(p).control.setConnected(true, reroute);
  }
  static void setViewerFeatures(WebRTCPeer& p, bool cursor, bool display) {
    session(p).control.setViewerFeatures(cursor, display);
  }
  static void setRerouting(WebRTCPeer& p, bool value) { session(p).reroute.setRerouting(value); }
  static void dropSignaling(WebRTCPeer& p) { session(p).link.drop(); }
};

// Everything one peer reported, in order.
struct PeerRecord {
  std::vector<std::string> states;
  std::vector<std::string> events;  // "state:…", "disconnect", "request:…", "authenticated", "network"
  std::vector<signalling::PairingRequest> requests;
  std::vector<platform::Uuid> authenticated;
  std::vector<signalling::NetworkDiagnosis> diagnoses;
  int disconnects = 0;

  void attach(WebRTCPeer& peer) {
    peer.on_state = [this](const std::string& line) {
      states.push_back(line);
      events.push_back("state:" + line);
    };
    peer.on_disconnect = [this] {
      ++disconnects;
      events.push_back("disconnect");
    };
    peer.on_pairing_request = [this](const signalling::PairingRequest& request) {
      requests.push_back(request);
      events.push_back("request:" + request.name);
    };
    peer.on_authenticated = [this](const platform::Uuid& epoch) {
      authenticated.push_back(epoch);
      events.push_back("authenticated");
    };
    peer.on_network = [this](const signalling::NetworkDiagnosis& diagnosis) {
      diagnoses.push_back(diagnosis);
      events.push_back("network");
    };
  }
  std::string lastState() const { return states.empty() ? std::string() : states.back(); }
};

inline signalling::NetworkReport goodReport(const std::string& device = "Mac") {
  signalling::NetworkReport report;
  report.interface = "wired";
  report.udp_reachable = true;
  report.has_public_ipv6 = false;
  report.ipv4_mapping = "stable";
  report.device = device;
  return report;
}

inline signalling::NetworkReport blockedReport(const std::string& device) {
  signalling::NetworkReport report;
  report.interface = "wifi";
  report.udp_reachable = false;
  report.has_public_ipv6 = false;
  report.ipv4_mapping = "unknown";
  report.device = device;
  return report;
}

// The control channel between the two ends' fake media sessions, for a fixture that runs both.
struct ControlLink {
  virtual ~ControlLink() = default;
  virtual void pump() = 0;
  virtual FakeMediaSession* hostMedia() const = 0;
  virtual FakeMediaSession* viewerMedia() const = 0;

  // The host's channel opens, its twin reaches the viewer, and messages cross until both are
  // quiet (the readiness exchange).
  void openControl() {
    host_channel = hostMedia()->data_channel;
    viewer_channel = std::make_shared<FakeDataChannel>(WebRTCPeer::control_channel_label);
    viewer_channel->state = DataChannelState::open;
    host_channel->moveTo(DataChannelState::open);
    viewerMedia()->observer.on_data_channel(viewer_channel);
    carryControl();
  }

  // Delivers every control message sent so far to the other end, until nothing more is sent.
  void carryControl() {
    for (bool moved = true; moved;) {
      pump();
      moved = false;
      while (host_channel && viewer_channel && host_carried < host_channel->sent.size()) {
        deliver(*viewer_channel, host_channel->sent[host_carried++]);
        moved = true;
      }
      while (host_channel && viewer_channel && viewer_carried < viewer_channel->sent.size()) {
        deliver(*host_channel, viewer_channel->sent[viewer_carried++]);
        moved = true;
      }
    }
    pump();
  }

  static void deliver(FakeDataChannel& to, const std::string& text) {
    if (const auto handler = to.handlers().on_message) handler(Bytes(text.begin(), text.end()));
  }

  std::shared_ptr<FakeDataChannel> host_channel;
  std::shared_ptr<FakeDataChannel> viewer_channel;
  std::size_t host_carried = 0;
  std::size_t viewer_carried = 0;
};

// A host and a viewer on one manual loop and one in-memory network; with `media_queue`, both
// make their media sessions there.
struct PeerBench : ControlLink {
  explicit PeerBench(platform::Executor* media_queue = nullptr) : media_queue(media_queue) {
    host = WebRTCPeer::create(true, services("host"));
    viewer = WebRTCPeer::create(false, services("viewer"));
    host_record.attach(*host);
    viewer_record.attach(*viewer);
  }
  PeerBench(const PeerBench&) = delete;
  PeerBench& operator=(const PeerBench&) = delete;

  PeerServices services(const std::string& name) {
    PeerServices s;
    s.run_loop = &loop;
    s.secret_store = name == "host" ? &host_store : &viewer_store;
    s.network = network;
    s.media = media;
    s.media_queue = media_queue;
    s.local_ipv4_address = [this] { return local_address(); };
    s.device_name = [name] { return name == "host" ? std::string("Studio Mac") : std::string("Pocket Viewer"); };
    s.network_check = [this, name](double, std::function<void(signalling::NetworkReport)> done) {
      (name == "host" ? host_checks : viewer_checks).push_back(std::move(done));
    };
    return s;
  }

  void pump() override { loop.runPending(); }

  // The host up to "Ready to pair".
  core::PairingInvitation hostReady() {
    host->startHosting();
    pump();
    EXPECT_EQ(host_record.lastState(), "Ready to pair");
    return *host->pairing_invitation();
  }

  // Both up to the host's pairing request, over the local network.
  void pairedOverLan() {
    const auto invitation = hostReady();
    viewer->connect(invitation, std::nullopt);
    pump();
    ASSERT_TRUE(WebRTCPeerTestAccess::handshakeVerified(*host));
    ASSERT_EQ(viewer_record.lastState(), "Waiting for host approval");
  }

  // Both approved, media negotiated through the fake engine.
  void approvedOverLan() {
    pairedOverLan();
    host->acceptPeer();
    pump();
    ASSERT_EQ(viewer_record.lastState(), "Approved; connecting encrypted media");
  }

  // Both approved and the control channel up on both ends.
  void controlConnected() {
    approvedOverLan();
    openControl();
  }

  FakeMediaSession* hostMedia() const override {
    return static_cast<FakeMediaSession*>(WebRTCPeerTestAccess::peerConnection(*host).get());
  }
  FakeMediaSession* viewerMedia() const override {
    return static_cast<FakeMediaSession*>(WebRTCPeerTestAccess::peerConnection(*viewer).get());
  }

  platform::Executor* media_queue;
  platform::ManualRunLoop loop;
  std::function<std::string()> local_address = [] { return std::string("127.0.0.1"); };
  platform::FakeSecretStore host_store;
  platform::FakeSecretStore viewer_store;
  std::shared_ptr<FakeSignallingNetwork> network = std::make_shared<FakeSignallingNetwork>(loop);
  std::shared_ptr<FakeMediaEngine> media = std::make_shared<FakeMediaEngine>();
  std::vector<std::function<void(signalling::NetworkReport)>> host_checks;
  std::vector<std::function<void(signalling::NetworkReport)>> viewer_checks;
  std::shared_ptr<WebRTCPeer> host;
  std::shared_ptr<WebRTCPeer> viewer;
  PeerRecord host_record;
  PeerRecord viewer_record;
};

class PeerPairTest : public testing::Test, public PeerBench {};

// The kind of TransportError `work` throws; nothing when it throws nothing or something else.
template <typename F>
std::optional<signalling::TransportError::Kind> transportErrorOf(F&& work) {
  try {
    work();
  } catch (const signalling::TransportError& error) {
    return error.kind();
  } catch (...) {
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kv::peer
