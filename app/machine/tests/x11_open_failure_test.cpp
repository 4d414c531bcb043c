#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/machine/cursor_source_x11.h"
#include "app/machine/display_system_x11.h"
#include "app/machine/event_poster_x11.h"
#include "app/machine/x11_connection.h"
#include "platform/manual_run_loop.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::kDisplayWithoutServer;
using test_support::XvfbServer;

// Each X11 piece that the host needs says what it lacks when it cannot open.
struct MissingExtension {
  const char* extension;
  std::function<bool(const std::string& display, std::string* failure)> open;
  const char* expected;
};

TEST(X11OpenFailure, APieceOnAServerWithoutItsExtensionNamesTheExtension) {
  platform::ManualRunLoop loop;
  const MissingExtension rows[] = {
      {"XTEST", [&](const std::string& d, std::string* f) { return EventPosterX11::open(loop, d, f) != nullptr; },
       "input injection needs the XTEST extension, which the X server lacks"},
      {"XFIXES", [](const std::string& d, std::string* f) { return CursorSourceX11::open(d, f) != nullptr; },
       "the pointer image needs the XFIXES extension, which the X server lacks"},
      {"RANDR", [](const std::string& d, std::string* f) { return DisplaySystemX11::open(d, f) != nullptr; },
       "the display list needs the RANDR extension, which the X server lacks"},
  };
  for (const auto& row : rows) {
    XvfbServer::Options options;
    options.extra_arguments = {"-extension", row.extension};
    const auto server = XvfbServer::start(options);
    std::string failure;
    EXPECT_FALSE(row.open(server->displayName(), &failure)) << row.extension;
    EXPECT_EQ(failure, row.expected);
  }
}

TEST(X11OpenFailure, OpeningOnAServerWithEveryExtensionLeavesNoFailure) {
  platform::ManualRunLoop loop;
  const auto server = XvfbServer::start();
  std::string failure;
  EXPECT_TRUE(EventPosterX11::open(loop, server->displayName(), &failure));
  EXPECT_TRUE(CursorSourceX11::open(server->displayName(), &failure));
  EXPECT_TRUE(DisplaySystemX11::open(server->displayName(), &failure));
  EXPECT_EQ(failure, "");
}

TEST(X11OpenFailure, ADisplayWithoutAServerIsToldApartFromARefusal) {
  std::string failure;
  EXPECT_FALSE(X11Connection::open(kDisplayWithoutServer, &failure));
  EXPECT_EQ(failure.rfind(std::string("no X server listens at ") + kDisplayWithoutServer + " (", 0), 0u) << failure;

  // A server whose client table is full refuses the connection.
  XvfbServer::Options options;
  options.extra_arguments = {"-maxclients", "64"};
  const auto server = XvfbServer::start(options);
  std::vector<std::unique_ptr<X11Connection>> clients;
  for (int i = 0; i < 80; ++i) {
    auto client = X11Connection::open(server->displayName(), &failure);
    if (!client) break;
    clients.push_back(std::move(client));
  }
  ASSERT_LT(clients.size(), 80u);
  EXPECT_EQ(failure.rfind("the X server at " + server->displayName() + " refused the connection", 0), 0u) << failure;
}

}  // namespace
}  // namespace kv::machine
