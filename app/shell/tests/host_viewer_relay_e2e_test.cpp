// Host and viewer through the stand-in's relay room: the viewer is told the local network
// cannot reach the host, so pairing and the sealed signals go through the relay.

#include "app/shell/tests/host_viewer_e2e.h"
#include "testing/standin_fixture.h"

namespace kv::shell::testing {
namespace {

TEST_F(HostViewerEndToEnd, ViewerPairsThroughTheRelaySeesTheScreenAndControlsIt) {
  const auto& standin = test_support::StandinFixture::shared();
  std::string stun;
  for (const char* name : {"reflect_a", "reflect_b"}) {
    stun += (stun.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(standin.stun.at(name));
  }
  startHost(standin.signaling_base_url, standin.ca_file);
  startViewer({"--relay"}, {{"KV_SIGNALING_BASE_URL", standin.signaling_base_url},
                            {"KV_SERVICE_CA_FILE", standin.ca_file},
                            {"KV_STUN_SERVERS", stun}});
  runSession("Connected securely over the internet");
  EXPECT_TRUE(viewerPrinted("status: Connecting through Kestrelvane relay"));
  EXPECT_FALSE(viewerPrinted("status: Connecting over local network"));
}

}  // namespace
}  // namespace kv::shell::testing
