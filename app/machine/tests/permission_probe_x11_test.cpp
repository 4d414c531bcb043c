#include <gtest/gtest.h>

#include <optional>

#include "app/machine/permission_probe_x11.h"
#include "testing/log_capture.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::kDisplayWithoutServer;
using test_support::XvfbServer;

TEST(PermissionProbeX11Test, FullServerAllowsCaptureAndInput) {
  auto server = XvfbServer::start();
  PermissionProbeX11 probe(server->displayName());
  EXPECT_EQ(probe.canCaptureScreen(), true);
  EXPECT_EQ(probe.canPostInput(), true);
}

TEST(PermissionProbeX11Test, ServerWithoutXTestRefusesInputOnly) {
  XvfbServer::Options options;
  options.extra_arguments = {"-extension", "XTEST"};
  auto server = XvfbServer::start(options);
  PermissionProbeX11 probe(server->displayName());
  EXPECT_EQ(probe.canCaptureScreen(), true);
  EXPECT_EQ(probe.canPostInput(), false);
}

// A server that takes no new client says nothing about what this process may do: the probe
// asks over the connection it already holds.
TEST(PermissionProbeX11Test, AFullClientTableStillAnswers) {
  XvfbServer::Options options;
  options.extra_arguments = {"-maxclients", "64"};
  auto server = XvfbServer::start(options);
  PermissionProbeX11 probe(server->displayName());
  test_support::FullClientTable full(server->displayName());
  ASSERT_GT(full.taken(), 0u);
  for (int question = 0; question < 3; ++question) {
    EXPECT_EQ(probe.canCaptureScreen(), true);
    EXPECT_EQ(probe.canPostInput(), true);
  }
}

// The host asks about once a second on its interface thread: a server that is slow to answer
// (here one held still) must not hold that thread up. Whether XTEST is there cannot change
// while the connection lasts.
TEST(PermissionProbeX11Test, InputIsAnsweredWithoutWaitingForTheServer) {
  auto server = XvfbServer::start();
  PermissionProbeX11 probe(server->displayName());
  std::optional<bool> answer;
  EXPECT_TRUE(test_support::returnsWhileServerStopped(*server, [&] { answer = probe.canPostInput(); }));
  EXPECT_EQ(answer, true);
}

TEST(PermissionProbeX11Test, AServerThatCannotBeReachedIsUnknownAndLogged) {
  test_support::LogCapture log;
  PermissionProbeX11 probe(kDisplayWithoutServer);
  EXPECT_EQ(probe.canCaptureScreen(), std::nullopt);
  EXPECT_EQ(probe.canPostInput(), std::nullopt);
  EXPECT_TRUE(log.contains("no X server listens at " + std::string(kDisplayWithoutServer))) << log.lines().size();
}

TEST(PermissionProbeX11Test, AServerThatWentAwayRefuses) {
  auto server = XvfbServer::start();
  PermissionProbeX11 probe(server->displayName());
  ASSERT_EQ(probe.canPostInput(), true);
  test_support::LogCapture log;
  server.reset();
  EXPECT_EQ(probe.canPostInput(), false);
  EXPECT_TRUE(log.contains("the X server went away"));
}

}  // namespace
}  // namespace kv::machine
