#include <gtest/gtest.h>

#include "transport/peer/media/ice_server_uris.h"

namespace kv::peer {
namespace {

using signalling::IceServer;

TEST(IceServerUrisTest, TranslatesWebRtcUrlsIntoTheAgentsUris) {
  struct Row {
    IceServer server;
    GstIceServerUris expected;
  };
  const Row rows[] = {
      {{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt}, {{"stun://127.0.0.1:3478"}, {}}},
      {{{"stun:stun.example.org:19302?transport=udp"}, std::nullopt, std::nullopt},
       {{"stun://stun.example.org:19302"}, {}}},
      {{{"turn:relay.example.org:3478?transport=udp"}, "user", "pa:ss@/"},
       {{}, {"turn://user:pa%3Ass%40%2F@relay.example.org:3478?transport=udp"}}},
      {{{"turns:relay.example.org:5349"}, "u", "p"}, {{}, {"turns://u:p@relay.example.org:5349"}}},
      // A TURN server without credentials cannot be used.
      {{{"turn:relay.example.org:3478"}, std::nullopt, std::nullopt}, {}},
      // Other schemes, and URLs that smuggle a user or a path, are dropped.
      {{{"http://example.org", "stun://x:1", "stun:a@b:1", "stun:", "STUN:x:1"}, std::nullopt, std::nullopt}, {}},
      {{{"stun:[::1]:3478", "turn:10.0.0.1:3478"}, "a", "b"}, {{"stun://[::1]:3478"}, {"turn://a:b@10.0.0.1:3478"}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(gstIceServerUris({row.server}), row.expected) << (row.server.urls.empty() ? "" : row.server.urls[0]);
  }
}

TEST(IceServerUrisTest, KeepsTheOrderAcrossServers) {
  const auto uris = gstIceServerUris({IceServer{{"stun:a:1"}, {}, {}}, IceServer{{"stun:b:2"}, {}, {}}});
  EXPECT_EQ(uris.stun, (std::vector<std::string>{"stun://a:1", "stun://b:2"}));
}

}  // namespace
}  // namespace kv::peer
