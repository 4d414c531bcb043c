// An invitation shown on the signed-out screen and left there past its expiry while sign-in steps
// change the screen, on a private X server against the stand-in: a viewer that holds its token
// and does not check the expiry itself reaches no pairing request, whatever the screen shows.

#include <QDateTime>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/tests/window_test_support.h"
#include "core/pairing_invitation.h"
#include "platform/date.h"
#include "platform/encoding.h"
#include "transport/peer/signalling_network_qt.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/pairing_handshake.h"
#include "transport/signalling/wire_message.h"

namespace kv::shell {
namespace {

// A viewer that does what a scanned code tells it, with no check of its own on the expiry: it
// connects to the address on the local network and, when told, answers the host's hello with
// the token.
struct ScanningViewer {
  peer::QtSignallingNetwork network{{.listen_address = "127.0.0.1"}};
  std::shared_ptr<signalling::SignalingTransport> transport;
  std::optional<signalling::PairingHandshake> handshake;
  Bytes host_key;
  std::optional<signalling::SignedHello> host_hello;
  bool received_hello = false;
  bool failed = false;

  explicit ScanningViewer(const core::PairingInvitation& invitation) {
    handshake.emplace(signalling::Ed25519PrivateKey::generate(), *core::invitationTokenBytes(invitation.token), "Late Viewer");
    peer::PendingTransport pending = network.connectLocal(invitation.host, invitation.port);
    transport = pending.transport;
    host_key = *platform::base64Decode(invitation.host_public_key);
    transport->on_message = [this](const Bytes& frame) {
      if (received_hello) return;
      host_hello = signalling::decodeWireMessage(std::string(frame.begin(), frame.end())).hello;
      received_hello = host_hello.has_value();
    };
    transport->on_failure = [this] { failed = true; };
    pending.start();
  }
  // Answers the host's hello with the token, as a viewer that trusts the code would.
  void answer() {
    const auto reply = handshake->answerHostHello(*host_hello, host_key);
    const std::string text = signalling::encodeWireMessage(signalling::WireMessage{"clientHello", reply, std::nullopt});
    try {
      transport->send(Bytes(text.begin(), text.end()));
    } catch (const std::exception&) {
      failed = true;  // the host has closed the connection already
    }
  }
  ~ScanningViewer() { transport->close(); }
};

class InvitationExpiryWindowTest : public WindowTest {
 protected:
  void TearDown() override {
    if (viewer_.state() != QProcess::NotRunning) {
      viewer_.kill();
      viewer_.waitForFinished(5000);
    }
    WindowTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  // The kestrelvane-viewer program paired from the window's invitation, allowed and streaming.
  void liveSession() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KV_MEDIA_LOCAL_ADDRESSES", "127.0.0.1");
    environment.insert("KV_SIGNALING_BASE_URL", "wss://127.0.0.1:9");  // the local network only
    environment.insert("KV_STUN_SERVERS", "127.0.0.1:9");
    viewer_.setProcessEnvironment(environment);
    viewer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    viewer_.start(QString(KV_VIEWER_BINARY), {"--data-dir", QString::fromStdString((work_ / "viewer").string()), "--name",
                                              "Live Viewer", "--timeout", "300",
                                              QString::fromStdString(*host().invitation_url.get())});
    ASSERT_TRUE(viewer_.waitForStarted(10'000));
    ASSERT_TRUE(spin([&] { return host().pending_peer.get().has_value(); }, 30));
    host().approvePendingRequest();
    ASSERT_TRUE(spin([&] { return host().is_streaming.get(); }, 30)) << host().state.get();
  }

  // Runs the loop until the wall clock reaches `when`.
  static void waitUntil(Date when) {
    spin([&] { return Date::fromUnix(QDateTime::currentMSecsSinceEpoch() / 1000.0) >= when; },
         when.since_reference - Date::fromUnix(QDateTime::currentMSecsSinceEpoch() / 1000.0).since_reference + 5);
  }

  std::filesystem::path work_ =
      std::filesystem::temp_directory_path() / ("kv-invitation-expiry-" + platform::Uuid::random().text());
  QProcess viewer_;
};

// The invitation is made over a live session, an Apple sign-in is started and an e-mail sign-in
// completes while it is shown; a viewer that reads it and reaches the host before its expiry but
// answers the host's hello only after it, and one that comes later still, both get nowhere.
TEST_F(InvitationExpiryWindowTest, AnExpiredInvitationRaisesNoPairingRequestAfterSignInSteps) {
  std::filesystem::create_directories(work_);
  // The "browser" of the Apple sign-in page: a script that notes the page it is asked to open.
  const std::filesystem::path opener = work_ / "opener", opened = work_ / "opened";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  setenv("KV_URL_OPENER", opener.c_str(), 1);
  open(standInOptions());
  unsetenv("KV_URL_OPENER");
  click("createInvitationButton");
  ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value(); })) << host().error_message->value_or("");
  ASSERT_NO_FATAL_FAILURE(liveSession());

  click("createInvitationButton");  // over the live session
  ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value() && !host().is_streaming.get(); }));
  ASSERT_TRUE(spin([&] { return shown("qrImage") != nullptr; }, 10));
  const auto invitation = core::PairingInvitation::fromURL(*host().invitation_url.get());
  click("appleButton");
  ASSERT_TRUE(spin([&] { return std::filesystem::exists(opened); }, 10));
  ASSERT_NO_FATAL_FAILURE(signIn("late@example.com"));

  // Reached before the expiry: the host hello comes, the answer waits for the expiry.
  waitUntil(invitation.expires_at.adding(-8));
  ScanningViewer early(invitation);
  ASSERT_TRUE(spin([&] { return early.received_hello || early.failed; }, 5));
  ASSERT_TRUE(early.received_hello);
  waitUntil(invitation.expires_at.adding(1));
  early.answer();
  spin([&] { return early.failed || host().pending_peer.get().has_value(); }, 5);
  EXPECT_FALSE(host().pending_peer.get().has_value());
  EXPECT_TRUE(early.failed);
  EXPECT_EQ(shown("requestCard"), nullptr);
  EXPECT_EQ(shown("qrImage"), nullptr);  // the expired code is gone from the screen

  ScanningViewer late(invitation);
  spin([&] { return late.failed || host().pending_peer.get().has_value(); }, 5);
  EXPECT_TRUE(late.failed);
  EXPECT_FALSE(late.received_hello);
  EXPECT_FALSE(host().pending_peer.get().has_value());
  EXPECT_EQ(shown("requestCard"), nullptr);
  saveArtifact(grab(), "expired_invitation_after_sign_in.png");
}

}  // namespace
}  // namespace kv::shell

int main(int argc, char** argv) { return kv::shell::runWindowTests(argc, argv, 1280, 900); }
