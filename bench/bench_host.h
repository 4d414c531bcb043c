// What the benchmarks that run the host program share: the host (kestrelvane --headless, its own
// process) on a given X display with every service call kept on loopback, and a viewer in this
// process that pairs with it.
#pragma once

#include <benchmark/benchmark.h>

#include <QProcess>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/fake_secret_store.h"
#include "platform/run_loop_qt.h"
#include "tools/viewer/viewer_link_peer.h"
#include "tools/viewer/viewer_session.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::bench {

// Creates this process's QCoreApplication once. False (and the benchmark skipped) where the
// GStreamer WebRTC elements are missing.
bool setUpViewerProcess(benchmark::State& state, const char* program_name);

// The host program in a fresh work folder; terminated and its folder removed by stop() or on
// destruction. Reads the host's lines as they come.
class BenchHost {
 public:
  explicit BenchHost(const std::string& display_name);
  ~BenchHost();
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  // Starts the host and waits for its first invitation.
  bool start();
  // Asks for a new invitation and waits for it.
  bool invite();
  // Approves the pairing request.
  void approve();
  void stop();
  qint64 pid() const { return process_.processId(); }

  std::optional<std::string> invitation;  // the last invitation offered and not yet taken
  bool asked = false;                     // a pairing request came
  std::string last_status;                // the host's last "status: " line

 private:
  std::filesystem::path work_;
  QProcess process_;
  std::string output_;
};

// A viewer peer in this process, every service on loopback. Members end in reverse order:
// session, link, peer.
struct BenchViewer {
  BenchViewer(platform::RunLoopQt& loop, platform::FakeSecretStore& secrets);

  std::shared_ptr<peer::WebRTCPeer> peer;
  std::shared_ptr<viewer::PeerViewerLink> link;
  std::shared_ptr<viewer::ViewerSession> session;
};

}  // namespace kv::bench
