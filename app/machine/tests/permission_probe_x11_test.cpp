#include <gtest/gtest.h>

#include "app/machine/permission_probe_x11.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::kDisplayWithoutServer;
using test_support::XvfbServer;

TEST(PermissionProbeX11Test, FullServerAllowsCaptureAndInput) {
  auto server = XvfbServer::start();
  PermissionProbeX11 probe(server->displayName());
  EXPECT_TRUE(probe.canCaptureScreen());
  EXPECT_TRUE(probe.canPostInput());
}

TEST(PermissionProbeX11Test, ServerWithoutXTestRefusesInputOnly) {
  XvfbServer::Options options;
  options.extra_arguments = {"-extension", "XTEST"};
  auto server = XvfbServer::start(options);
  PermissionProbeX11 probe(server->displayName());
  EXPECT_TRUE(probe.canCaptureScreen());
  EXPECT_FALSE(probe.canPostInput());
}

TEST(PermissionProbeX11Test, UnreachableDisplayRefusesBoth) {
  PermissionProbeX11 probe(kDisplayWithoutServer);
  EXPECT_FALSE(probe.canCaptureScreen());
  EXPECT_FALSE(probe.canPostInput());
}

}  // namespace
}  // namespace kv::machine
