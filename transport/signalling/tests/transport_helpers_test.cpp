#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include "transport/signalling/lan_frame_reader.h"
#include "transport/signalling/local_ipv4_address.h"
#include "transport/signalling/relay_control.h"
#include "transport/signalling/relay_signaling_connection.h"
#include "transport/signalling/service_endpoints.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(RelayRoomIdentifierTest, IdentifierIsTheHexDigestOfLabelAndKey) {
  const Bytes key = counting(32);
  EXPECT_EQ(relayRoomIdentifier(key), "c4a03fddd094622d2c077aefe07742dca019400d8124c18d7f53df8d2eaaa98d");
  const std::string id = relayRoomIdentifier(key);
  EXPECT_EQ(relayRoomUrl("wss://signal.kestrelvane.app", id, "host"),
            "wss://signal.kestrelvane.app/v1/rooms/" + id + "?role=host");
  EXPECT_EQ(relayRoomUrl("wss://127.0.0.1:4443/", id, "client"), "wss://127.0.0.1:4443/v1/rooms/" + id + "?role=client");
  // Both ends holding the token meet in the same room; another token is another room.
  Bytes other = key;
  other[31] ^= 1;
  EXPECT_NE(relayRoomIdentifier(other), id);
}

TEST(RelayRoomIdentifierTest, TheDefaultServiceIsTheProductsOwn) {
  EXPECT_EQ(std::string(kDefaultSignalingBaseUrl).size(), 28u);
  EXPECT_EQ(std::string_view(kDefaultSignalingBaseUrl).substr(0, 6), "wss://");
}

struct JoinedRow {
  const char* name;
  const char* text;
  std::optional<std::vector<IceServer>> servers;
};

class RelayJoinedTest : public testing::TestWithParam<JoinedRow> {};

TEST_P(RelayJoinedTest, Reads) { EXPECT_EQ(readJoined(GetParam().text), GetParam().servers); }

INSTANTIATE_TEST_SUITE_P(
    Table, RelayJoinedTest,
    testing::Values(
        JoinedRow{"NoServers", R"({"kind":"joined"})", std::vector<IceServer>{}},
        JoinedRow{"NullServers", R"({"kind":"joined","ice_servers":null})", std::vector<IceServer>{}},
        JoinedRow{"FirstFourOnly",
                  R"({"kind":"joined","ice_servers":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"u","credential":"c"},)"
                  R"({"urls":["http:c"]},{"urls":["turns:d","ftp:e"]},{"urls":["stun:fifth"]}]})",
                  std::vector<IceServer>{{{"stun:a"}}, {{"turn:b"}, "u", "c"}, {{"turns:d"}}}},
        JoinedRow{"UpperCaseSchemeIsDropped", R"({"kind":"joined","ice_servers":[{"urls":["STUN:a","Turn:b"]}]})",
                  std::vector<IceServer>{}},
        JoinedRow{"UnknownKeysIgnored", R"({"kind":"joined","room":"x","ice_servers":[{"urls":["stun:a"],"x":1}]})",
                  std::vector<IceServer>{{{"stun:a"}}}},
        JoinedRow{"OtherKind", R"({"kind":"left"})", std::nullopt},
        JoinedRow{"NoKind", R"({"ice_servers":[]})", std::nullopt},
        JoinedRow{"ServerWithoutUrls", R"({"kind":"joined","ice_servers":[{"username":"u"}]})", std::nullopt},
        JoinedRow{"WrongType", R"({"kind":"joined","ice_servers":[{"urls":"stun:a"}]})", std::nullopt},
        JoinedRow{"NotJson", "joined", std::nullopt}),
    [](const testing::TestParamInfo<JoinedRow>& row) { return row.param.name; });

TEST(LanFrameReaderTest, SplitsFramesFedInAnyPieces) {
  Bytes stream = makeLanFrame(Bytes{'a'});
  const Bytes second = makeLanFrame(counting(300));
  stream.insert(stream.end(), second.begin(), second.end());
  EXPECT_EQ(makeLanFrame(Bytes{'a'}), (Bytes{0, 0, 0, 1, 'a'}));
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{5}, stream.size()}) {
    LanFrameReader reader;
    std::vector<Bytes> frames;
    for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
      reader.feed(std::span(stream).subspan(offset, std::min(piece, stream.size() - offset)));
      Bytes payload;
      while (reader.next(payload) == LanFrameReader::Result::frame) frames.push_back(payload);
    }
    EXPECT_EQ(frames, (std::vector<Bytes>{Bytes{'a'}, counting(300)})) << piece;
    EXPECT_FALSE(reader.isMidFrame());
  }
}

TEST(LanFrameReaderTest, ABadHeaderMakesTheStreamUnusable) {
  LanFrameReader reader;
  reader.feed(Bytes{0, 4, 0, 1});  // 262,145
  Bytes payload;
  EXPECT_EQ(reader.next(payload), LanFrameReader::Result::invalid);
  reader.feed(makeLanFrame(Bytes{1}));
  EXPECT_EQ(reader.next(payload), LanFrameReader::Result::invalid);
}

TEST(LanFrameReaderTest, AHalfFrameIsMidFrame) {
  LanFrameReader reader;
  reader.feed(Bytes{0, 0});
  Bytes payload;
  EXPECT_EQ(reader.next(payload), LanFrameReader::Result::incomplete);
  EXPECT_TRUE(reader.isMidFrame());
}

InterfaceAddress up(std::string name, std::string address) { return {std::move(name), std::move(address), true, true, false}; }

struct AddressRow {
  const char* name;
  std::vector<InterfaceAddress> interfaces;
  std::string chosen;  // empty: none qualifies
};

class LocalAddressTest : public testing::TestWithParam<AddressRow> {};

TEST_P(LocalAddressTest, Chooses) { EXPECT_EQ(chooseLocalIPv4Address(GetParam().interfaces), GetParam().chosen); }

INSTANTIATE_TEST_SUITE_P(
    Table, LocalAddressTest,
    testing::Values(
        AddressRow{"MacInterfaces", {up("en1", "192.168.1.5"), up("en0", "169.254.3.4"), up("bridge100", "192.168.2.1")},
                   "192.168.1.5"},
        AddressRow{"LinkLocalEnBeatsBridge", {up("bridge100", "192.168.2.1"), up("en0", "169.254.3.4")}, "169.254.3.4"},
        AddressRow{"OnlyLoopbackAndTunnels",
                   {{"lo0", "127.0.0.1", true, true, true}, up("utun0", "10.8.0.2"), up("utun3", "10.9.0.2")},
                   ""},
        AddressRow{"LinuxEthernet", {up("docker0", "172.17.0.1"), up("eth0", "192.168.1.30")}, "192.168.1.30"},
        AddressRow{"PredictableNames", {up("wlp2s0", "192.168.1.40"), up("enp3s0", "10.0.0.5")}, "10.0.0.5"},
        AddressRow{"WiFiOnly", {up("wlan0", "192.168.1.41"), up("virbr0", "192.168.122.1")}, "192.168.1.41"},
        AddressRow{"BridgeWhenNothingElse", {up("br0", "192.168.1.2"), up("veth12ab", "10.1.0.1")}, "192.168.1.2"},
        AddressRow{"ContainerBridgesNeverQualify", {up("br-5f2a9c", "172.18.0.1")}, ""},
        AddressRow{"NameOrderBreaksTies", {up("eth1", "10.0.0.2"), up("eth0", "10.0.0.1")}, "10.0.0.1"},
        AddressRow{"EnumerationOrderWithinOneInterface", {up("eth0", "10.0.0.7"), up("eth0", "10.0.0.3")}, "10.0.0.7"},
        AddressRow{"DownOrNotIPv4Skipped",
                   {{"eth0", "192.168.1.9", true, false, false}, {"eth1", "fe80::1", false, true, false},
                    up("br0", "192.168.5.5")},
                   "192.168.5.5"},
        AddressRow{"Nothing", {}, ""}),
    [](const testing::TestParamInfo<AddressRow>& row) { return row.param.name; });

TEST(LocalAddressMachineTest, GivesAnAddressOrUnavailable) {
  try {
    const std::string address = preferredLocalIPv4Address();
    EXPECT_FALSE(address.empty());
    EXPECT_EQ(address.find(':'), std::string::npos);
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::unavailable);
    EXPECT_STREQ(error.what(), "No usable local network connection is available.");
  }
}

struct StunListRow {
  const char* name;
  const char* text;
  std::optional<std::vector<StunServer>> servers;
};

class StunServerListTest : public testing::TestWithParam<StunListRow> {};

TEST_P(StunServerListTest, Parses) { EXPECT_EQ(parseStunServerList(GetParam().text), GetParam().servers); }

INSTANTIATE_TEST_SUITE_P(
    Table, StunServerListTest,
    testing::Values(
        StunListRow{"Two", "127.0.0.1:3478, 127.0.0.1:19302",
                    std::vector<StunServer>{{"127.0.0.1", 3478}, {"127.0.0.1", 19302}}},
        StunListRow{"IPv6Literal", "[::1]:3478", std::vector<StunServer>{{"::1", 3478}}},
        StunListRow{"Name", "stun.example.net:3478", std::vector<StunServer>{{"stun.example.net", 3478}}},
        StunListRow{"NoPort", "127.0.0.1", std::nullopt}, StunListRow{"PortZero", "a:0", std::nullopt},
        StunListRow{"PortTooLarge", "a:65536", std::nullopt}, StunListRow{"BareIPv6", "::1:3478", std::nullopt},
        StunListRow{"Empty", "", std::nullopt}, StunListRow{"EmptyEntry", "a:1,,b:2", std::nullopt}),
    [](const testing::TestParamInfo<StunListRow>& row) { return row.param.name; });

}  // namespace
}  // namespace kv::signalling
