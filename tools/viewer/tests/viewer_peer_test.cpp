// The viewer's session on the real connection engine: a host WebRTCPeer and the viewer's
// PeerViewerLink in one process, paired over loopback sockets, with GStreamer media on
// loopback. The host pushes pictures; the viewer decodes them, takes the lease and sends input
// that the host receives. Timers run on the manual loop; the media on its own threads.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <memory>
#include <string>
#include <vector>

#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "tools/viewer/viewer_link_peer.h"
#include "tools/viewer/viewer_session.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/media/tests/media_pair.h"
#include "transport/peer/signalling_network_qt.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::viewer {
namespace {

class ViewerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    peer::QtSignallingNetwork::Options options;
    options.listen_address = "127.0.0.1";
    options.relay = {"wss://127.0.0.1:9", std::nullopt};  // nothing listens: no relay
    network_ = std::make_shared<peer::QtSignallingNetwork>(options);
    host_ = peer::WebRTCPeer::create(true, services(host_store_, "Host"));
    auto viewer = peer::WebRTCPeer::create(false, services(viewer_store_, "Viewer"));
    link_ = std::make_shared<PeerViewerLink>(viewer);
    session_ = ViewerSession::create(loop_, link_, {}, [this](const std::string& line) { lines_.push_back(line); });
    host_->on_state = [this](const std::string& line) { host_states_.push_back(line); };
    host_->on_input = [this](const core::InputEvent& event) { host_inputs_.push_back(event); };
  }

  void TearDown() override {
    if (host_) host_->disconnect();
    if (link_) link_->disconnect();
  }

  peer::PeerServices services(platform::FakeSecretStore& store, std::string name) {
    peer::PeerServices s;
    s.run_loop = &loop_;
    s.secret_store = &store;
    s.network = network_;
    s.media = media_;
    s.local_ipv4_address = [] { return std::string("127.0.0.1"); };
    s.device_name = [name] { return name; };
    s.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
    return s;
  }

  // Runs Qt's loop and the manual loop's posted work; timers move only when the test says.
  bool spinUntil(const std::function<bool()>& done, int limit_ms = 20'000) {
    QDeadlineTimer deadline(limit_ms);
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
      loop_.runPending();
    }
    return true;
  }

  bool printed(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

  platform::ManualRunLoop loop_;
  platform::FakeSecretStore host_store_;
  platform::FakeSecretStore viewer_store_;
  std::shared_ptr<peer::QtSignallingNetwork> network_;
  std::shared_ptr<peer::GstMediaEngine> media_ =
      std::make_shared<peer::GstMediaEngine>(peer::GstMediaOptions{{"127.0.0.1"}, true});
  std::shared_ptr<peer::WebRTCPeer> host_;
  std::shared_ptr<PeerViewerLink> link_;
  std::shared_ptr<ViewerSession> session_;
  std::vector<std::string> lines_;
  std::vector<std::string> host_states_;
  std::vector<core::InputEvent> host_inputs_;
};

TEST_F(ViewerPeerTest, PairsDecodesAndSendsInputToTheHost) {
  host_->startHosting();
  ASSERT_TRUE(spinUntil([&] { return host_->pairing_invitation().has_value(); }));
  ASSERT_TRUE(session_->start(host_->pairing_invitation()->encodedURL()));
  ASSERT_TRUE(spinUntil([&] { return !host_states_.empty() && host_states_.back() == "Approve this peer to begin"; }));
  EXPECT_TRUE(printed("status: Waiting for host approval"));
  host_->setProfile(core::StreamProfile{640, 360, 60, "H264", 8'000'000});
  host_->acceptPeer();
  ASSERT_TRUE(spinUntil([&] { return host_->is_connected() && link_->isConnected(); }));
  EXPECT_TRUE(printed("status: Connected securely on local network"));

  core::DisplayGeometry geometry;
  geometry.display_id = 1;
  geometry.logical_bounds = {0, 0, 640, 360};
  geometry.pixel_width = 640;
  geometry.pixel_height = 360;
  geometry.scale = 1;
  geometry.revision = 4;
  host_->sendGeometry(geometry);
  ASSERT_TRUE(spinUntil([&] { return session_->geometry().has_value(); }));
  EXPECT_TRUE(printed("geometry: 640x360 revision 4"));

  // Pictures pushed by the host arrive decoded, with the index coded in them.
  int index = 0;
  ASSERT_TRUE(spinUntil([&] {
    host_->pushFrame(peer::media_testing::patternFrame(640, 360, index), static_cast<std::int64_t>(index) * 16'666'667);
    ++index;
    return session_->framesDecoded() >= 5;
  }));
  EXPECT_TRUE(printed("frame: 640x360"));
  const auto& frame = *session_->latestFrame()->buffer;
  EXPECT_NEAR(peer::media_testing::lumaAt(frame, 300, 300), 200, 12);

  // The viewer took the lease by itself; its input reaches the host in order, for the session.
  ASSERT_TRUE(session_->movePointer(320, 180));
  ASSERT_TRUE(session_->typeText("hi"));
  ASSERT_TRUE(spinUntil([&] { return host_inputs_.size() >= 3; }));
  EXPECT_EQ(host_inputs_[0].kind, core::InputKind::lease);
  EXPECT_EQ(host_inputs_[1].kind, core::InputKind::pointer);
  EXPECT_DOUBLE_EQ(host_inputs_[1].position->x, 320.5 / 640);
  EXPECT_EQ(host_inputs_[1].geometry_revision, 4u);
  EXPECT_EQ(host_inputs_[2].text, "hi");
  for (const auto& event : host_inputs_) EXPECT_EQ(event.session_epoch, *host_->session_epoch());

  // Stopping the viewer ends its side and finishes the session.
  bool finished = false;
  session_->on_finished = [&](bool authenticated) { finished = authenticated; };
  session_->stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(link_->isConnected());
}

}  // namespace
}  // namespace kv::viewer
