// Hostile frames reaching a peer mid-pairing. The first byte picks the scene: a host waiting
// for the client hello (the rest is the raw frame), a viewer waiting for the host hello (raw
// frame), or an approved host and viewer (the rest is sealed by the other end, so it reaches
// the signal dispatch as plaintext). Whatever arrives, the peer must either carry on or end the
// session with a status line; it must never crash or throw out of a callback.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "transport/peer/fake_media_engine.h"
#include "transport/peer/fake_signalling_network.h"
#include "transport/peer/tests/scripted_end.h"
#include "transport/peer/webrtc_peer.h"

namespace {

using namespace kv;
using namespace kv::peer;

struct Scene {
  platform::ManualRunLoop loop;
  platform::FakeSecretStore store;
  std::shared_ptr<FakeSignallingNetwork> network = std::make_shared<FakeSignallingNetwork>(loop);
  std::shared_ptr<FakeMediaEngine> media = std::make_shared<FakeMediaEngine>();
  std::shared_ptr<WebRTCPeer> peer;

  explicit Scene(bool is_host) {
    PeerServices services;
    services.run_loop = &loop;
    services.secret_store = &store;
    services.network = network;
    services.media = media;
    services.local_ipv4_address = [] { return std::string("127.0.0.1"); };
    services.device_name = [] { return std::string("Fuzz"); };
    peer = WebRTCPeer::create(is_host, services);
    peer->on_state = [](const std::string&) {};
  }
};

void hostAwaitingHello(const Bytes& frame) {
  Scene scene(true);
  scene.peer->startHosting();
  scene.loop.runPending();
  auto viewer = ScriptedEnd::viewerOverLan(*scene.network, *scene.peer->pairing_invitation());
  viewer->start();
  scene.loop.runPending();
  if (!frame.empty()) viewer->transport->send(frame);
  scene.loop.runPending();
}

void viewerAwaitingHello(const Bytes& frame) {
  Scene scene(false);
  ScriptedEnd host;
  const auto invitation = host.invitationAsHost(scene.loop.now());
  host.openRelay(*scene.network, invitation, "host");
  host.start();
  scene.peer->connect(invitation, false);
  scene.loop.runPending();
  if (!frame.empty()) host.transport->send(frame);
  scene.loop.runPending();
}

void approvedHost(const Bytes& plaintext) {
  Scene scene(true);
  scene.peer->startHosting();
  scene.loop.runPending();
  const auto invitation = *scene.peer->pairing_invitation();
  auto viewer = ScriptedEnd::viewerOverLan(*scene.network, invitation);
  viewer->start();
  scene.loop.runPending();
  viewer->sendHello("clientHello", viewer->answerHostHello(invitation));
  scene.loop.runPending();
  scene.peer->acceptPeer();
  scene.loop.runPending();
  if (viewer->transport->is_closed() || plaintext.empty()) return;
  try {
    const auto envelope = viewer->channel->seal(plaintext);
    viewer->transport->send(ScriptedEnd::bytesOf(
        signalling::encodeWireMessage(signalling::WireMessage{"secure", std::nullopt, envelope})));
  } catch (...) {
    return;  // too large to seal: not a frame a peer could receive
  }
  scene.loop.runPending();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      hostAwaitingHello(rest);
      break;
    case 1:
      viewerAwaitingHello(rest);
      break;
    default:
      approvedHost(rest);
      break;
  }
  return 0;
}
