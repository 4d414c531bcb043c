// Relay rooms against the loopback stand-in, over TLS with the certificate it made at start.

#include "transport/signalling/relay_signaling_connection.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "platform/random.h"
#include "testing/standin_fixture.h"
#include "testing/wait_until.h"
#include "transport/signalling/tests/test_bytes.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

using nlohmann::json;
using test_support::spinBriefly;
using test_support::spinUntil;

// Deterministic payload: byte i is seed + 13·i modulo 256, so seed 7 gives 7, 20, 33, …; different
// sizes and seeds make messages distinguishable when compared in order.
Bytes patterned(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

using signalling::testing::Recorder;

std::string base64(const Bytes& bytes) { return platform::base64Encode(bytes); }

class RelayRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = *platform::secureRandomBytes(32);
    room_ = relayRoomIdentifier(key_);
  }

  RelaySignalingConnection::Endpoint endpoint() const { return {standin_.signaling_base_url, standin_.ca_file}; }

  std::shared_ptr<RelaySignalingConnection> open(const std::string& role, Recorder& recorder) {
    // The recorder is attached before start so no event from the connection is missed.
    auto connection = RelaySignalingConnection::create(key_, role, endpoint());
    recorder.attach(*connection);
    connection->start();
    return connection;
  }

  // Both ends in the room, joined.
  void meet() {
    host_ = open("host", host_events_);
    client_ = open("client", client_events_);
    // A fatal assertion inside this void helper only returns from it; a caller that must stop
    // wraps it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(spinUntil([&] { return host_events_.ready() && client_events_.ready(); }));
  }

  // Sets what the room sends (see tools/standin/standin.py). True when the stand-in took it.
  bool scriptRoom(const std::string& room_identifier, const json& script) const {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString::fromStdString(standin_.https_base_url + "/standin/rooms/" + room_identifier)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(standin_.ca_file)));
    request.setSslConfiguration(tls);
    QNetworkReply* reply = network.put(request, QByteArray::fromStdString(script.dump()));
    // A local event loop blocks until the PUT finishes, so the script is in place before any end
    // opens; callers script the room before opening either end.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok;
  }

  test_support::StandinFixture standin_ = test_support::StandinFixture::shared();
  Bytes key_;
  std::string room_;
  std::shared_ptr<RelaySignalingConnection> host_, client_;
  Recorder host_events_, client_events_;
};

TEST_F(RelayRoomTest, HostAndClientMeetAndExchangePayloadsBothWays) {
  host_ = open("host", host_events_);
  spinBriefly();
  // Alone in the room the host is not ready, and send refuses with TransportError rather than
  // queuing.
  EXPECT_FALSE(host_->is_ready());  // alone in the room: nothing yet
  EXPECT_THROW(host_->send(Bytes{1}), TransportError);
  client_ = open("client", client_events_);
  ASSERT_TRUE(spinUntil([&] { return host_events_.ready() && client_events_.ready(); }));
  // The URL is the signalling base, then /v1/rooms/, the room identifier and the role as a query
  // parameter.
  EXPECT_EQ(host_->url(), standin_.signaling_base_url + "/v1/rooms/" + room_ + "?role=host");

  // The stand-in's servers are its own STUN responders.
  const std::vector<IceServer> expected = {
      IceServer{{"stun:127.0.0.1:" + std::to_string(standin_.stun["reflect_a"])}},
      IceServer{{"stun:127.0.0.1:" + std::to_string(standin_.stun["reflect_b"])}}};
  EXPECT_EQ(host_->ice_servers(), expected);
  EXPECT_EQ(client_->ice_servers(), expected);

  // 262,144 bytes is the largest binary frame the fault table below shows delivered; messages must
  // arrive whole and in the order sent.
  const std::vector<Bytes> to_client = {patterned(1), patterned(262'144, 7), patterned(3000, 2)};
  const std::vector<Bytes> to_host = {patterned(20, 5), patterned(100'000, 1)};
  for (const auto& m : to_client) host_->send(m);
  for (const auto& m : to_host) client_->send(m);
  ASSERT_TRUE(spinUntil([&] {
    return client_events_.messages.size() == to_client.size() && host_events_.messages.size() == to_host.size();
  }));
  EXPECT_EQ(client_events_.messages, to_client);
  EXPECT_EQ(host_events_.messages, to_host);
  // pending_bytes falls to zero once the socket has written everything handed to it.
  ASSERT_TRUE(spinUntil([&] { return host_->pending_bytes() == 0 && client_->pending_bytes() == 0; }));

  // One end leaving ends the room for the other.
  client_->close();
  // The host sees exactly one failure when the room ends; the end that closed reports none.
  ASSERT_TRUE(spinUntil([&] { return host_events_.failures == 1; }));
  EXPECT_EQ(client_events_.failures, 0);
}

TEST_F(RelayRoomTest, JoinedKeepsTheFirstFourEntriesAndOnlyStunAndTurnUrls) {
  // Only the first four entries are read; within them only URLs starting with lower-case stun:,
  // turn: or turns: survive, and an entry left with none is dropped, even with a username. A
  // missing username or credential stays nullopt.
  const json servers = json::array({
      {{"urls", {"stun:127.0.0.1:3478", "https://example.invalid"}}},
      {{"urls", {"STUN:127.0.0.1:3478", "ftp:x"}}, {"username", "dropped"}},  // dropped, still counts
      {{"urls", {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}},
       {"username", "alice"},
       {"credential", "secret"}},
      {{"urls", {"turns:127.0.0.1:443"}}, {"credential", "only-credential"}},
      {{"urls", {"stun:127.0.0.1:9999"}}},  // the fifth: never looked at
  });
  ASSERT_TRUE(scriptRoom(room_, {{"ice_servers", servers}}));
  meet();
  const std::vector<IceServer> expected = {
      IceServer{{"stun:127.0.0.1:3478"}},
      IceServer{{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}, "alice", "secret"},
      IceServer{{"turns:127.0.0.1:443"}, std::nullopt, "only-credential"},
  };
  EXPECT_EQ(host_->ice_servers(), expected);
  EXPECT_EQ(client_->ice_servers(), expected);
}

TEST_F(RelayRoomTest, JoinedWithoutServersOpensWithAnEmptyList) {
  // joined_text replaces the whole joined message, so it has no ice_servers key; the list is empty
  // but the room still carries payloads.
  ASSERT_TRUE(scriptRoom(room_, {{"joined_text", R"({"kind":"joined"})"}}));
  meet();
  EXPECT_TRUE(host_->ice_servers().empty());
  host_->send(Bytes{42});
  ASSERT_TRUE(spinUntil([&] { return client_events_.messages.size() == 1; }));
}

// A joined message padded with an unknown key to exactly `size` bytes.
std::string joinedOfSize(std::size_t size) {
  // The unpadded text is 30 characters, so callers pass sizes of at least 30.
  std::string text = "{\"kind\":\"joined\",\"padding\":\"\"}";
  // Inserting before the last two characters puts the padding inside the padding value's quotes;
  // for 16,384 that is 16,354 x's, keeping the text valid JSON of exactly the asked length.
  text.insert(text.size() - 2, size - text.size(), 'x');
  return text;
}

// One row: a room script that makes the host end misbehave or stay valid, and what the host end
// must have reported by the end.
struct FaultRow {
  const char* name;
  json script;                 // for the room; the host is the end under test
  bool host_gets_ready;        // whether "joined" was accepted before the fault
  std::size_t host_messages;   // payloads delivered before the fault
  bool host_fails;
};

class RelayFaultTest : public RelayRoomTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(RelayFaultTest, TheHostEnd) {
  // The room is scripted before either end opens, so the frames apply from the first join.
  ASSERT_TRUE(scriptRoom(room_, GetParam().script));
  host_ = open("host", host_events_);
  client_ = open("client", client_events_);
  if (GetParam().host_fails) {
    ASSERT_TRUE(spinUntil([&] { return host_events_.failures == 1; }));
    EXPECT_TRUE(host_->is_closed());
    EXPECT_THROW(host_->send(Bytes{1}), TransportError);
  } else {
    // For rows that should not fail, wait for the expected payload count and readiness; on timeout
    // both ends' event logs are printed.
    ASSERT_TRUE(spinUntil([&] { return host_events_.messages.size() == GetParam().host_messages && host_->is_ready(); }))
        << ::testing::PrintToString(host_events_.events) << ::testing::PrintToString(client_events_.events);
  }
  // Whatever the room does next (the client end goes away too), nothing more is reported.
  client_->close();
  // A short wait whose result is ignored gives the room a moment to report the client leaving;
  // spinBriefly then drains what is due.
  spinUntil([&] { return host_events_.failures == 1; }, 3);
  spinBriefly();
  EXPECT_EQ(host_events_.ready(), GetParam().host_gets_ready);
  EXPECT_EQ(host_events_.messages.size(), GetParam().host_messages);
  // Every row ends with exactly one failure, from the fault or from the client leaving, and it is
  // the last event: nothing follows a failure.
  EXPECT_EQ(host_events_.failures, 1);
  EXPECT_EQ(host_events_.events.back(), "failure");
}

// Builds {"host": {when: frames}}, where `when` is "before_joined" or "after_joined".
json hostFrames(const char* when, json frames) { return {{"host", {{when, std::move(frames)}}}}; }

// Boundaries the rows pin down: a 16,384-byte joined text is read and 16,385 refused; a
// 262,144-byte binary frame is delivered and 262,145 refused, as is an empty one; frames of
// 327,681 bytes also fail.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayFaultTest,
    ::testing::Values(
        FaultRow{"BinaryBeforeJoined", hostFrames("before_joined", {{{"binary", base64(Bytes{1, 2, 3})}}}), false, 0,
                 true},
        FaultRow{"SecondJoined", hostFrames("after_joined", {{{"text", R"({"kind":"joined"})"}}}), true, 0, true},
        FaultRow{"TextAfterJoined", hostFrames("after_joined", {{{"text", "hello"}}}), true, 0, true},
        FaultRow{"OtherKind", {{"joined_text", R"({"kind":"left"})"}}, false, 0, true},
        FaultRow{"UnreadableText", {{"joined_text", R"({"kind":"joined","ice_servers":"none"})"}}, false, 0, true},
        FaultRow{"NotJson", {{"joined_text", "joined"}}, false, 0, true},
        FaultRow{"Text16384IsRead", {{"joined_text", joinedOfSize(16'384)}}, true, 0, false},
        FaultRow{"Text16385", {{"joined_text", joinedOfSize(16'385)}}, false, 0, true},
        FaultRow{"EmptyBinaryAfterJoined", hostFrames("after_joined", {{{"binary", ""}}}), true, 0, true},
        FaultRow{"Binary262144IsDelivered",
                 hostFrames("after_joined", {{{"binary", base64(patterned(262'144))}}}), true, 1, false},
        FaultRow{"Binary262145", hostFrames("after_joined", {{{"binary", base64(patterned(262'145))}}}), true, 0, true},
        FaultRow{"PastTheWebSocketLimit",
                 hostFrames("after_joined", {{{"binary", base64(patterned(327'681))}}}), true, 0, true}),
    [](const ::testing::TestParamInfo<FaultRow>& row) { return row.param.name; });

TEST_F(RelayRoomTest, SendRefusalsChangeNothing) {
  meet();
  // No loop turn between the sends: the socket holds every message handed over.
  host_->send(patterned(262'144));
  host_->send(patterned(262'144));
  host_->send(patterned(262'144));
  host_->send(patterned(213'568));
  ASSERT_EQ(host_->pending_bytes(), 1'000'000u);
  // 48,577 exceeds the space left, 0 is an empty payload and 262,145 is over the per-message size;
  // each is refused as congested and leaves pending_bytes unchanged.
  for (const std::size_t size : {std::size_t{48'577}, std::size_t{0}, std::size_t{262'145}}) {
    try {
      host_->send(patterned(size));
      ADD_FAILURE() << size << " accepted";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), TransportError::Kind::congested);
    }
    EXPECT_EQ(host_->pending_bytes(), 1'000'000u);
  }
  // 1,000,000 + 48,576 = 1,048,576, so a payload that fills the budget exactly is accepted.
  host_->send(patterned(48'576));  // exactly the budget
  EXPECT_EQ(host_->pending_bytes(), 1'048'576u);
  ASSERT_TRUE(spinUntil([&] { return client_events_.messages.size() == 5; }));
  ASSERT_TRUE(spinUntil([&] { return host_->pending_bytes() == 0; }));
  EXPECT_EQ(client_events_.messages.back(), patterned(48'576));

  host_->close();
  // Once closed, send throws instead of queuing.
  EXPECT_THROW(host_->send(Bytes{1}), TransportError);
}

TEST_F(RelayRoomTest, CloseIsSilentAndAHandlerThatClosesStopsDelivery) {
  ASSERT_TRUE(scriptRoom(room_, hostFrames("after_joined", {{{"binary", base64(Bytes{9})}}})));
  host_ = open("host", host_events_);
  // This replaces the handler the recorder attached, so "ready" is logged here; closing twice
  // inside the ready handler must be harmless, and the scripted binary frame after joined must
  // then never be delivered.
  host_->on_ready = [&] {
    host_events_.events.push_back("ready");
    host_->close();
    host_->close();
  };
  client_ = open("client", client_events_);
  // The client learns of the host's close only through the room ending.
  ASSERT_TRUE(spinUntil([&] { return client_events_.failures == 1; }));  // the room ended with the host
  spinBriefly();
  // Only "ready" was recorded: no payload and no failure are reported after close.
  EXPECT_EQ(host_events_.events, std::vector<std::string>{"ready"});
}

// Whether a failure was the other end closing: the service ending the room as the other member
// leaves is; a frame this end refuses is not.
TEST_F(RelayRoomTest, AFailureSaysWhetherTheOtherEndClosed) {
  // meet asserts internally; this stops the test if it failed.
  ASSERT_NO_FATAL_FAILURE(meet());
  client_->close();
  ASSERT_TRUE(spinUntil([&] { return host_events_.failures == 1; }));
  EXPECT_TRUE(host_->closedByFarEnd());

  // A new key and room give the second case a fresh room; local recorders keep its events apart
  // from the fixture's.
  key_ = *platform::secureRandomBytes(32);
  room_ = relayRoomIdentifier(key_);
  ASSERT_TRUE(scriptRoom(room_, hostFrames("after_joined", {{{"text", "hello"}}})));
  Recorder host_events, client_events;
  auto host = open("host", host_events);
  auto client = open("client", client_events);
  ASSERT_TRUE(spinUntil([&] { return host_events.failures == 1; }));
  // A text frame after joined is refused by this end, so the failure is not the far end closing.
  EXPECT_FALSE(host->closedByFarEnd());
}

TEST_F(RelayRoomTest, AnUntrustedCertificateFailsTheConnection) {
  auto connection = RelaySignalingConnection::create(key_, "host", {standin_.signaling_base_url, std::nullopt});
  Recorder events;
  events.attach(*connection);
  connection->start();
  ASSERT_TRUE(spinUntil([&] { return events.failures == 1; }));
  EXPECT_EQ(events.events, std::vector<std::string>{"failure"});
}

}  // namespace
}  // namespace kv::signalling
