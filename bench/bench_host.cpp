#include "bench_host.h"

#include <QCoreApplication>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "app/shell/tests/host_process.h"
#include "testing/wait_until.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/signalling_network_qt.h"

namespace kv::bench {

using test_support::spinUntil;

bool setUpViewerProcess(benchmark::State& state, const char* program_name) {
  static int argc = 1;
  static std::string name = program_name;
  static char* argv[] = {name.data(), nullptr};
  static QCoreApplication app(argc, argv);
  if (!peer::GstMediaEngine::isAvailable()) {
    state.SkipWithError("GStreamer WebRTC elements are not installed");
    return false;
  }
  return true;
}

BenchHost::BenchHost(const std::string& display_name) {
  process_.setProcessEnvironment(shell::testing::hostProcessEnvironment(display_name, work_.path()));
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The host ends with the benchmark however that ends (exit() from a broken X connection passes
  // no destructor; the host keeps hosting when its input ends).
  process_.setChildProcessModifier([parent = ::getpid()] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
  });
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
    output_ += process_.readAllStandardOutput().toStdString();
    for (std::size_t end; (end = output_.find('\n')) != std::string::npos;) {
      const std::string line = output_.substr(0, end);
      output_.erase(0, end + 1);
      if (line.rfind("invitation: ", 0) == 0) invitation = line.substr(12);
      if (line.rfind("pairing request: ", 0) == 0) asked = true;
      if (line.rfind("status: ", 0) == 0) last_status = line.substr(8);
    }
  });
}

bool BenchHost::start() {
  process_.start(QString(KV_HOST_BINARY), {"--headless"});
  return process_.waitForStarted(10'000) && spinUntil([&] { return invitation.has_value(); }, 20);
}

bool BenchHost::invite() {
  process_.write("invite\n");
  return spinUntil([&] { return invitation.has_value(); }, 20);
}

void BenchHost::stop() {
  if (process_.state() != QProcess::NotRunning) {
    process_.terminate();
    process_.waitForFinished(10'000);
  }
}

BenchViewer::BenchViewer(platform::RunLoopQt& loop, platform::FakeSecretStore& secrets) {
  peer::PeerServices services;
  services.run_loop = &loop;
  services.secret_store = &secrets;
  peer::QtSignallingNetwork::Options network;
  network.relay = {"wss://127.0.0.1:9", std::nullopt};
  services.network = std::make_shared<peer::QtSignallingNetwork>(network);
  services.media = std::make_shared<peer::GstMediaEngine>(peer::GstMediaOptions{{"127.0.0.1"}, true});
  services.local_ipv4_address = [] { return std::string("127.0.0.1"); };
  services.device_name = [] { return std::string("Bench viewer"); };
  services.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
  peer = peer::WebRTCPeer::create(false, services);
  link = std::make_shared<viewer::PeerViewerLink>(peer);
  session = viewer::ViewerSession::create(loop, link, {}, [](const std::string&) {});
}

}  // namespace kv::bench
