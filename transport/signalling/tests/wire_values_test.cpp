#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "transport/signalling/network_route.h"
#include "transport/signalling/private_address.h"
#include "transport/signalling/remote_cursor.h"
#include "transport/signalling/signal_packet.h"
#include "transport/signalling/wire_message.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct AddressRow {
  const char* address;
  bool is_private;
};

class PrivateAddressTest : public testing::TestWithParam<AddressRow> {};

TEST_P(PrivateAddressTest, Classifies) {
  EXPECT_EQ(isPrivateNetworkAddress(GetParam().address), GetParam().is_private) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(Table, PrivateAddressTest,
                         testing::Values(AddressRow{"192.168.1.20", true}, AddressRow{"172.16.0.1", true},
                                         AddressRow{"172.31.255.255", true}, AddressRow{"172.32.0.1", false},
                                         AddressRow{"172.15.0.1", false}, AddressRow{"169.254.10.1", true},
                                         AddressRow{"169.253.10.1", false}, AddressRow{"10.999.0.1", true},
                                         AddressRow{"127.0.0.1", false}, AddressRow{"100.64.0.1", false},
                                         AddressRow{"FE80::1", true}, AddressRow{"fd12::1", true},
                                         AddressRow{"FC00::1", true}, AddressRow{"2001:db8::1", false},
                                         AddressRow{"10.0.0", false}, AddressRow{"10.x.0.0.1", true},
                                         AddressRow{"10..0.0.1", true}, AddressRow{"+10.0.0.1", true},
                                         AddressRow{"-10.0.0.1", false}, AddressRow{"10.0.0.1.", true},
                                         AddressRow{"", false}, AddressRow{"+.-.10.0", false},
                                         AddressRow{"10.99999999999999999999999.0.1", true},
                                         AddressRow{"192.99999999999999999999999.0.1", false}));

TEST(NetworkRouteTest, RawValuesAreExact) {
  EXPECT_EQ(networkRouteFromRawValue("local"), NetworkRoute::local);
  EXPECT_EQ(networkRouteFromRawValue("internet"), NetworkRoute::internet);
  EXPECT_EQ(networkRouteFromRawValue("relay"), NetworkRoute::relay);
  EXPECT_EQ(networkRouteFromRawValue("Relay"), std::nullopt);
  EXPECT_EQ(networkRouteFromRawValue(""), std::nullopt);
  EXPECT_EQ(std::hash<NetworkRoute>{}(NetworkRoute::relay), std::hash<std::string_view>{}("relay"));
  std::unordered_map<NetworkRoute, double> seconds{{NetworkRoute::local, 1}, {NetworkRoute::relay, 2}};
  EXPECT_EQ(seconds[NetworkRoute::relay], 2);
}

struct CursorRow {
  const char* name;
  RemoteCursor cursor;
  bool valid;
};

RemoteCursor cursor(double width, double height, double hx, double hy, std::optional<double> x = std::nullopt,
                    std::optional<double> y = std::nullopt, std::optional<std::size_t> image_size = std::nullopt) {
  RemoteCursor c{true, std::nullopt, width, height, hx, hy, x, y};
  if (image_size) c.image = Bytes(*image_size, 0x89);
  return c;
}

class RemoteCursorValidityTest : public testing::TestWithParam<CursorRow> {};

TEST_P(RemoteCursorValidityTest, Gate) { EXPECT_EQ(GetParam().cursor.isValid(), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteCursorValidityTest,
    testing::Values(CursorRow{"Width256Height0", cursor(256, 0, 0, 0), true},
                    CursorRow{"Width256_5", cursor(256.5, 10, 0, 0), false},
                    CursorRow{"NegativeHotspot", cursor(16, 16, -1, 0), false},
                    CursorRow{"HotspotY257", cursor(16, 16, 0, 257), false},
                    CursorRow{"Image24000", cursor(16, 16, 0, 0, 0.5, 0.5, 24'000), true},
                    CursorRow{"Image24001", cursor(16, 16, 0, 0, 0.5, 0.5, 24'001), false},
                    CursorRow{"EmptyImage", cursor(16, 16, 0, 0, std::nullopt, std::nullopt, 0), true},
                    CursorRow{"X1", cursor(16, 16, 0, 0, 1.0, 0.0), true},
                    CursorRow{"X1_0001", cursor(16, 16, 0, 0, 1.0001, 0.0), false},
                    CursorRow{"XEmptyY0_5", cursor(16, 16, 0, 0, std::nullopt, 0.5), true},
                    CursorRow{"YNegative", cursor(16, 16, 0, 0, 0.5, -0.1), false},
                    CursorRow{"NaNWidth", cursor(kNaN, 16, 0, 0), false},
                    CursorRow{"NaNHotspot", cursor(16, 16, 0, kNaN), false},
                    CursorRow{"NaNX", cursor(16, 16, 0, 0, kNaN, 0.5), false},
                    CursorRow{"InfiniteHeight", cursor(16, std::numeric_limits<double>::infinity(), 0, 0), false}),
    [](const testing::TestParamInfo<CursorRow>& row) { return row.param.name; });

TEST(RemoteCursorJsonTest, RoundTripsAndRefusesNonFiniteNumbers) {
  RemoteCursor c{false, Bytes{0xff, 0xfe, 0xfd}, 24, 24, 8, 5, 0.25, std::nullopt};
  const std::string text = core::encodeWire(c);
  EXPECT_EQ(text,
            R"({"height":24,"hotspot_x":8,"hotspot_y":5,"image":"\/\/79","is_drawn_by_viewer":false,"width":24,"x":0.25})");
  EXPECT_EQ(core::decodeWire<RemoteCursor>(text), c);
  c.width = kNaN;
  EXPECT_THROW(core::encodeWire(c), core::JsonError);
  EXPECT_THROW(core::decodeWire<RemoteCursor>(R"({"is_drawn_by_viewer":true,"width":1,"height":1,"hotspot_x":0})"),
               core::JsonError);
}

TEST(SignalPacketTest, RejectedIsJustItsKind) {
  EXPECT_EQ(encodeSignalPacket(SignalPacket{"rejected"}), R"({"kind":"rejected"})");
}

TEST(SignalPacketTest, IceCandidateRoundTripsWithSortedKeys) {
  SignalPacket packet;
  packet.kind = SignalPacket::kind_ice;
  packet.epoch = platform::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  packet.candidate = "candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host";
  packet.candidate_mid = "0";
  packet.candidate_line = 0;
  const std::string text = encodeSignalPacket(packet);
  EXPECT_EQ(text,
            R"({"candidate":"candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host","candidate_line":0,)"
            R"("candidate_mid":"0","epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","kind":"ice"})");
  EXPECT_EQ(decodeSignalPacket(text), packet);
}

TEST(SignalPacketTest, AuthorizedCarriesNetworkAndFeatures) {
  SignalPacket packet{"authorized", platform::Uuid::random()};
  packet.network = NetworkReport{"wired", true, false, "stable", std::string("Mac")};
  packet.features = std::vector<std::string>{"network_v1"};
  EXPECT_EQ(decodeSignalPacket(encodeSignalPacket(packet)), packet);
}

TEST(SignalPacketTest, ReadingFailures) {
  for (const char* text : {
           "not json",
           R"({"epoch":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",                  // no kind
           R"({"kind":7})",                                                         // wrong type
           R"({"kind":"ice","epoch":"not-a-uuid"})",                                // bad UUID
           R"({"kind":"ice","candidate_line":2147483648})",                         // past Int32
           R"({"kind":"ice","candidate_line":-2147483649})",                        // below Int32
           R"({"kind":"network","network":{"interface":"wifi"}})",                  // nested field missing
           R"({"kind":"authorized","features":["network_v1",3]})",                  // wrong element type
       }) {
    EXPECT_THROW(decodeSignalPacket(text), core::JsonError) << text;
  }
  EXPECT_EQ(decodeSignalPacket(R"({"kind":"ice","candidate_line":-2147483648,"sdp":null,"later":1})").candidate_line,
            -2147483648);
  EXPECT_EQ(decodeSignalPacket(R"({"kind":"telepathy"})").kind, "telepathy");
}

TEST(WireMessageTest, SecureEnvelopeRoundTrips) {
  WireMessage message{WireMessage::kind_secure, std::nullopt, SecureEnvelope{3, Bytes{0xfb, 0xff}}};
  const std::string text = encodeWireMessage(message);
  EXPECT_EQ(text, R"({"envelope":{"sealed":"+\/8=","sequence":3},"kind":"secure"})");
  EXPECT_EQ(decodeWireMessage(text), message);
}

TEST(WireMessageTest, HelloRoundTrips) {
  HandshakeHello hello;
  hello.role = "host";
  hello.name = "Studio \"Mac\" / ünïcode";
  hello.identity = Bytes(32, 1);
  hello.ephemeral = Bytes(32, 2);
  hello.nonce = Bytes(32, 3);
  WireMessage message{WireMessage::kind_host_hello, SignedHello{hello, Bytes(64, 4), Bytes(32, 5)}, std::nullopt};
  EXPECT_EQ(decodeWireMessage(encodeWireMessage(message)), message);
}

TEST(WireMessageTest, UnknownKindIsReadAndMissingPartsAreNot) {
  EXPECT_EQ(decodeWireMessage(R"({"kind":"goodbye","extra":[1,2]})").kind, "goodbye");
  for (const char* text : {"", "[]", R"({"hello":null})", R"({"kind":"secure","envelope":{"sequence":1}})",
                           R"({"kind":"secure","envelope":{"sequence":-1,"sealed":""}})",
                           R"({"kind":"secure","envelope":{"sequence":1,"sealed":"***"}})"}) {
    EXPECT_THROW(decodeWireMessage(text), core::JsonError) << text;
  }
}

}  // namespace
}  // namespace kv::signalling
