#include "transport/signalling/lan_signaling_connection.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include <memory>
#include <vector>

#include "testing/wait_until.h"
#include "transport/signalling/tests/test_bytes.h"
#include "transport/signalling/lan_frame_reader.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

using test_support::spinBriefly;
using test_support::spinUntil;

Bytes header(std::uint32_t n) {
  return Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)};
}

Bytes patterned(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

using signalling::testing::Recorder;

// A listener on 127.0.0.1 and a raw socket on the other end, so each test can write exactly the
// bytes it wants to the connection under test.
class LanConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0)); }

  // Our connection as the host: accepted from the listener; the raw socket plays the viewer.
  std::shared_ptr<LANSignalingConnection> acceptFromRawPeer(bool start = true) {
    raw_ = std::make_unique<QTcpSocket>();
    raw_->connectToHost(QHostAddress::LocalHost, server_.serverPort());
    EXPECT_TRUE(spinUntil([&] { return server_.hasPendingConnections(); }));
    auto connection = LANSignalingConnection::adopt(server_.nextPendingConnection());
    recorder_.attach(*connection);
    if (start) {
      connection->start();
      EXPECT_TRUE(spinUntil([&] { return recorder_.ready(); }));
    }
    return connection;
  }

  void writeRaw(const Bytes& bytes) {
    raw_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    raw_->flush();
  }

  // Everything the raw peer has received, as frames.
  std::vector<Bytes> rawFrames() {
    const QByteArray all = raw_->readAll();
    raw_reader_.feed(std::span(reinterpret_cast<const std::uint8_t*>(all.constData()), static_cast<std::size_t>(all.size())));
    Bytes payload;
    while (raw_reader_.next(payload) == LanFrameReader::Result::frame) raw_frames_.push_back(payload);
    return raw_frames_;
  }

  QTcpServer server_;
  std::unique_ptr<QTcpSocket> raw_;
  Recorder recorder_;
  LanFrameReader raw_reader_;
  std::vector<Bytes> raw_frames_;
};

TEST_F(LanConnectionTest, TwoEndpointsExchangeFramesBothWays) {
  auto viewer = LANSignalingConnection::connectTo("127.0.0.1", server_.serverPort());
  Recorder viewer_events;
  viewer_events.attach(*viewer);
  viewer->start();
  ASSERT_TRUE(spinUntil([&] { return server_.hasPendingConnections(); }));
  auto host = LANSignalingConnection::adopt(server_.nextPendingConnection());
  Recorder host_events;
  host_events.attach(*host);
  host->start();
  ASSERT_TRUE(spinUntil([&] { return viewer_events.ready() && host_events.ready(); }));
  EXPECT_TRUE(host->ice_servers().empty());

  const std::vector<Bytes> to_viewer = {patterned(1), patterned(262'144, 3), patterned(1000, 9)};
  const std::vector<Bytes> to_host = {patterned(5, 1), patterned(70'000, 2)};
  for (const auto& m : to_viewer) host->send(m);
  for (const auto& m : to_host) viewer->send(m);
  ASSERT_TRUE(spinUntil([&] {
    return viewer_events.messages.size() == to_viewer.size() && host_events.messages.size() == to_host.size();
  }));
  EXPECT_EQ(viewer_events.messages, to_viewer);
  EXPECT_EQ(host_events.messages, to_host);
  ASSERT_TRUE(spinUntil([&] { return host->pending_bytes() == 0 && viewer->pending_bytes() == 0; }));

  viewer->close();
  ASSERT_TRUE(spinUntil([&] { return host_events.failures == 1; }));  // the other end sees the stream end
  EXPECT_EQ(viewer_events.failures, 0);
  EXPECT_EQ(host_events.events.back(), "failure");
}

TEST_F(LanConnectionTest, ReadyComesBeforeMessagesThatWereAlreadyWaiting) {
  auto connection = acceptFromRawPeer(/*start=*/false);
  Bytes frame = header(3);
  frame.insert(frame.end(), {'a', 'b', 'c'});
  writeRaw(frame);
  spinBriefly();
  connection->start();
  ASSERT_TRUE(spinUntil([&] { return recorder_.messages.size() == 1; }));
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"ready", "message"}));
}

struct HeaderRow {
  const char* name;
  std::uint32_t announced;
  bool accepted;
};

class LanHeaderTest : public LanConnectionTest, public ::testing::WithParamInterface<HeaderRow> {};

TEST_P(LanHeaderTest, LengthField) {
  auto connection = acceptFromRawPeer();
  Bytes frame = header(GetParam().announced);
  const Bytes payload = patterned(std::min<std::uint32_t>(GetParam().announced, 262'145));
  frame.insert(frame.end(), payload.begin(), payload.end());
  writeRaw(frame);
  if (GetParam().accepted) {
    ASSERT_TRUE(spinUntil([&] { return recorder_.messages.size() == 1; }));
    EXPECT_EQ(recorder_.messages.front(), payload);
    EXPECT_EQ(recorder_.failures, 0);
  } else {
    ASSERT_TRUE(spinUntil([&] { return recorder_.failures == 1; }));
    EXPECT_TRUE(connection->is_closed());
    // The connection was cut: the raw end sees it go away, and nothing more is reported.
    ASSERT_TRUE(spinUntil([&] { return raw_->state() == QAbstractSocket::UnconnectedState; }));
    spinBriefly();
    EXPECT_EQ(recorder_.failures, 1);
    EXPECT_TRUE(recorder_.messages.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LanHeaderTest,
                         ::testing::Values(HeaderRow{"Zero", 0, false}, HeaderRow{"One", 1, true},
                                         HeaderRow{"Largest", 262'144, true}, HeaderRow{"TooLarge", 262'145, false},
                                         HeaderRow{"Huge", 0xFFFFFFFF, false}),
                         [](const ::testing::TestParamInfo<HeaderRow>& row) { return row.param.name; });

TEST_F(LanConnectionTest, AFrameSplitAcrossManySegmentsArrivesWhole) {
  auto connection = acceptFromRawPeer();
  Bytes frame = header(5000);
  const Bytes payload = patterned(5000, 4);
  frame.insert(frame.end(), payload.begin(), payload.end());
  for (std::size_t offset = 0; offset < frame.size(); offset += 997) {
    writeRaw(Bytes(frame.begin() + offset, frame.begin() + std::min(frame.size(), offset + 997)));
    spinBriefly(3);
  }
  ASSERT_TRUE(spinUntil([&] { return recorder_.messages.size() == 1; }));
  EXPECT_EQ(recorder_.messages.front(), payload);
}

TEST_F(LanConnectionTest, TwoFramesInOneSegmentArriveAsTwoInOrder) {
  auto connection = acceptFromRawPeer();
  Bytes bytes = makeLanFrame(Bytes{'o', 'n', 'e'});
  const Bytes second = makeLanFrame(Bytes{'t', 'w', 'o', '!'});
  bytes.insert(bytes.end(), second.begin(), second.end());
  writeRaw(bytes);
  ASSERT_TRUE(spinUntil([&] { return recorder_.messages.size() == 2; }));
  EXPECT_EQ(recorder_.messages, (std::vector<Bytes>{Bytes{'o', 'n', 'e'}, Bytes{'t', 'w', 'o', '!'}}));
}

TEST_F(LanConnectionTest, AHandlerThatClosesStopsFurtherDelivery) {
  auto connection = acceptFromRawPeer();
  connection->on_message = [&](const Bytes& m) {
    recorder_.messages.push_back(m);
    connection->close();
  };
  Bytes bytes = makeLanFrame(Bytes{1});
  const Bytes second = makeLanFrame(Bytes{2});
  bytes.insert(bytes.end(), second.begin(), second.end());
  writeRaw(bytes);
  ASSERT_TRUE(spinUntil([&] { return raw_->state() == QAbstractSocket::UnconnectedState; }));
  spinBriefly();
  EXPECT_EQ(recorder_.messages, std::vector<Bytes>{Bytes{1}});
  EXPECT_EQ(recorder_.failures, 0);
}

TEST_F(LanConnectionTest, AHandlerMayDropTheLastReference) {
  auto connection = acceptFromRawPeer();
  connection->on_failure = [&] { connection.reset(); };
  writeRaw(header(0));
  ASSERT_TRUE(spinUntil([&] { return connection == nullptr; }));
  spinBriefly();
}

struct EndOfStreamRow {
  const char* name;
  Bytes written_before_close;
};

class LanEndOfStreamTest : public LanConnectionTest, public ::testing::WithParamInterface<EndOfStreamRow> {};

TEST_P(LanEndOfStreamTest, TheOtherEndClosingFailsTheConnectionOnce) {
  auto connection = acceptFromRawPeer();
  if (!GetParam().written_before_close.empty()) writeRaw(GetParam().written_before_close);
  raw_->disconnectFromHost();
  ASSERT_TRUE(spinUntil([&] { return recorder_.failures == 1; }));
  spinBriefly();
  EXPECT_EQ(recorder_.failures, 1);
  EXPECT_TRUE(recorder_.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, LanEndOfStreamTest,
                         ::testing::Values(EndOfStreamRow{"BetweenFrames", {}},
                                         EndOfStreamRow{"InsideHeader", Bytes{0, 0}},
                                         EndOfStreamRow{"InsidePayload", Bytes{0, 0, 0, 9, 1, 2, 3}}),
                         [](const ::testing::TestParamInfo<EndOfStreamRow>& row) { return row.param.name; });

struct BudgetRow {
  const char* name;
  std::vector<std::size_t> accepted_before;  // payload sizes sent first
  std::size_t probe;                         // the payload that is tried last
  bool probe_accepted;
};

class LanSendLimitTest : public LanConnectionTest, public ::testing::WithParamInterface<BudgetRow> {};

TEST_P(LanSendLimitTest, RefusesThePayloadThatWouldPassALimit) {
  auto connection = acceptFromRawPeer();
  // No loop turn happens between the sends, so nothing leaves the socket: the bytes in flight
  // are exactly the frames handed over.
  std::size_t expected_pending = 0;
  for (const std::size_t size : GetParam().accepted_before) {
    connection->send(patterned(size));
    expected_pending += size + 4;
  }
  ASSERT_EQ(connection->pending_bytes(), expected_pending);
  if (GetParam().probe_accepted) {
    EXPECT_NO_THROW(connection->send(patterned(GetParam().probe)));
    expected_pending += GetParam().probe + 4;
  } else {
    try {
      connection->send(patterned(GetParam().probe));
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), TransportError::Kind::congested);
      EXPECT_STREQ(error.what(), "The connection is congested. Reconnect to continue safely.");
    }
  }
  EXPECT_EQ(connection->pending_bytes(), expected_pending);
  EXPECT_FALSE(connection->is_closed());

  // Everything accepted reaches the other end, and nothing else.
  std::size_t frames = GetParam().accepted_before.size() + (GetParam().probe_accepted ? 1 : 0);
  ASSERT_TRUE(spinUntil([&] { return rawFrames().size() == frames; }));
  ASSERT_TRUE(spinUntil([&] { return connection->pending_bytes() == 0; }));
  spinBriefly();
  EXPECT_EQ(rawFrames().size(), frames);
  EXPECT_EQ(recorder_.failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LanSendLimitTest,
    ::testing::Values(BudgetRow{"Largest", {}, 262'144, true}, BudgetRow{"TooLarge", {}, 262'145, false},
                    BudgetRow{"Empty", {}, 0, false},
                    BudgetRow{"ExactlyTheBudget", {262'144, 262'144, 262'144}, 262'128, true},
                    BudgetRow{"Pending1048571", {262'144, 262'144, 262'144, 262'123}, 1, true},
                    BudgetRow{"Pending1048572", {262'144, 262'144, 262'144, 262'124}, 1, false},
                    BudgetRow{"FullBudget", {262'144, 262'144, 262'144, 262'128}, 1, false}),
    [](const ::testing::TestParamInfo<BudgetRow>& row) { return row.param.name; });

TEST_F(LanConnectionTest, CloseIsIdempotentSilentAndStillDeliversWhatWasSent) {
  auto connection = acceptFromRawPeer();
  connection->send(Bytes{'b', 'y', 'e'});
  connection->close();
  connection->close();
  EXPECT_TRUE(connection->is_closed());
  EXPECT_THROW(connection->send(Bytes{1}), TransportError);
  ASSERT_TRUE(spinUntil([&] { return raw_->state() == QAbstractSocket::UnconnectedState || !rawFrames().empty(); }));
  ASSERT_TRUE(spinUntil([&] { return rawFrames().size() == 1; }));
  EXPECT_EQ(rawFrames().front(), (Bytes{'b', 'y', 'e'}));
  raw_->disconnectFromHost();  // a failure after close() reports nothing
  spinBriefly();
  EXPECT_EQ(recorder_.failures, 0);
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"ready"});
}

TEST_F(LanConnectionTest, ConnectingToAClosedPortFailsOnce) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  auto connection = LANSignalingConnection::connectTo("127.0.0.1", port);
  Recorder events;
  events.attach(*connection);
  connection->start();
  ASSERT_TRUE(spinUntil([&] { return events.failures == 1; }));
  spinBriefly();
  EXPECT_EQ(events.events, std::vector<std::string>{"failure"});
  EXPECT_FALSE(connection->closedByFarEnd());
}

// Whether a failure was the other end closing: its end of stream is; a frame this end refuses
// is not (nor is a connection that never came up, below).
TEST_F(LanConnectionTest, AFailureSaysWhetherTheOtherEndClosed) {
  {
    SCOPED_TRACE("the other end closes");
    auto connection = acceptFromRawPeer();
    raw_->disconnectFromHost();
    ASSERT_TRUE(spinUntil([&] { return recorder_.failures == 1; }));
    EXPECT_TRUE(connection->closedByFarEnd());
  }
  {
    SCOPED_TRACE("a frame refused here");
    recorder_ = Recorder();
    auto connection = acceptFromRawPeer();
    writeRaw(header(262'145));
    ASSERT_TRUE(spinUntil([&] { return recorder_.failures == 1; }));
    EXPECT_FALSE(connection->closedByFarEnd());
  }
}

}  // namespace
}  // namespace kv::signalling
