// What the benchmarks that run the host program share: the host (kestrelvane --headless, its own
// process) on an X display, every service call on loopback, and a viewer here that pairs with it.
#pragma once

#include <benchmark/benchmark.h>

#include <QProcess>

#include <memory>
#include <optional>
#include <string>

#include "platform/fake_secret_store.h"
#include "platform/run_loop_qt.h"
#include "testing/temp_dir.h"
#include "tools/viewer/viewer_link_peer.h"
#include "tools/viewer/viewer_session.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::bench {

// Creates this process's QCoreApplication; false (the benchmark skipped) without GStreamer's WebRTC.
bool setUpViewerProcess(benchmark::State& state, const char* program_name);

// The host program in a fresh work folder: terminated by stop() or on destruction, and told to
// end (SIGTERM) should the benchmark end without either; the folder goes with the object, or
// with the benchmark's exit. Reads the host's lines as they come.
class BenchHost {
 public:
  explicit BenchHost(const std::string& display_name);
  ~BenchHost() { stop(); }

  bool start();   // starts the host and waits for its first invitation
  bool invite();  // asks for a new invitation and waits for it
  void approve() { process_.write("approve\n"); }
  void stop();
  qint64 pid() const { return process_.processId(); }

  std::optional<std::string> invitation;  // the last invitation offered and not yet taken
  bool asked = false;                     // a pairing request came
  std::string last_status;                // the host's last "status: " line

 private:
  test_support::TempDir work_;
  QProcess process_;
  std::string output_;
};

// A viewer peer in this process, every service on loopback; session, link and peer end in that order.
struct BenchViewer {
  BenchViewer(platform::RunLoopQt& loop, platform::FakeSecretStore& secrets);

  std::shared_ptr<peer::WebRTCPeer> peer;
  std::shared_ptr<viewer::PeerViewerLink> link;
  std::shared_ptr<viewer::ViewerSession> session;
};

}  // namespace kv::bench
