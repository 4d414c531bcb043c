// The host's media session against a standard browser stack: Debian's Chromium, headless, as
// the receiving peer. Guards against SDP or RTP the real viewer's stack would refuse.
//
// Chromium never gathers loopback candidates, so browser_netns.sh runs this inside a private
// network namespace, with the browser in a second one behind a veth pair and a default route
// (nothing leaves the namespaces); both ends use only the pair's addresses, so the media
// crosses a real link. The page is driven through the DevTools protocol over the same link.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/manual_run_loop.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/media/sdp_text.h"
#include "transport/peer/media/tests/chromium_page.h"
#include "transport/peer/media/tests/media_pair.h"

namespace kv::peer {
namespace {

using media_testing::jsString;

bool spinUntil(platform::ManualRunLoop& loop, const std::function<bool()>& done, double seconds) {
  return media_testing::spinBoth(loop, done, seconds);
}

constexpr const char* kHostAddress = "10.213.0.2";

// The page, failing the test on any DevTools or page error.
class Browser {
 public:
  bool start(platform::ManualRunLoop& loop) {
    if (page_.start(loop, qEnvironmentVariable("KV_BROWSER_NETNS"))) return true;
    ADD_FAILURE() << "chromium: " << page_.error();
    return false;
  }
  std::optional<QJsonValue> evaluate(platform::ManualRunLoop& loop, const QString& expression, double seconds = 20,
                                     const std::function<void()>& meanwhile = {}) {
    auto value = page_.evaluate(loop, expression, seconds, meanwhile);
    if (!value) ADD_FAILURE() << "chromium: " << page_.error();
    return value;
  }

 private:
  media_testing::ChromiumPage page_;
};

// Follows the answering page (kAnsweringPageScript).
const char* const kPageScript = R"js(
Object.assign(kv, { messages: [], iceStates: [], channelStates: [] });
kv.pc.oniceconnectionstatechange = () => kv.iceStates.push(kv.pc.iceConnectionState);
kv.pc.ondatachannel = (e) => {
  kv.channel = e.channel;
  kv.channel.onmessage = (m) => { kv.messages.push(m.data); kv.channel.send('echo:' + m.data); };
  kv.channel.onclose = () => { kv.channelStates.push('closed'); kv.channelClosedAt = performance.now(); };
};
kv.inbound = async () => {
  let found = {};
  (await kv.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') found = s; });
  return found;
};
kv.framesDecoded = async () => (await kv.inbound()).framesDecoded || 0;
// What the receiver saw: decoded frames, losses and the repairs it asked for, its ICE state.
kv.receiverStats = async () => {
  const s = await kv.inbound();
  return { framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
           bytesReceived: s.bytesReceived || 0, packetsReceived: s.packetsReceived || 0,
           packetsLost: s.packetsLost || 0, nackCount: s.nackCount || 0, pliCount: s.pliCount || 0,
           retransmitted: s.retransmittedPacketsReceived || 0, framesDropped: s.framesDropped || 0,
           ice: kv.pc.iceConnectionState, iceStates: kv.iceStates.join(',') };
};
kv.pixel = (x, y) => {
  const v = kv.video;
  if (!v || !v.videoWidth) return null;
  const canvas = document.createElement('canvas');
  canvas.width = v.videoWidth;
  canvas.height = v.videoHeight;
  const context = canvas.getContext('2d');
  context.drawImage(v, 0, 0);
  const d = context.getImageData(x, y, 1, 1).data;
  return [v.videoWidth, v.videoHeight, d[0], d[1], d[2]];
};
'ready';
)js";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The host's media session connected to the browser's peer connection, with the control channel
// open: the offer goes to the page, its answer and candidates come back.
class HostToBrowser {
 public:
  platform::ManualRunLoop loop;
  Browser browser;
  GstMediaEngine engine{GstMediaOptions{{kHostAddress}, true}};
  std::shared_ptr<MediaSession> host;
  std::shared_ptr<MediaDataChannel> channel;
  std::vector<IceCandidate> host_candidates;
  std::vector<IceConnectionState> ice_states;
  std::vector<std::string> host_messages;
  std::optional<SessionDescription> offer;
  std::string answer_sdp;

  ~HostToBrowser() {
    if (host) host->close();
  }

  // Starts the browser and the host session; `configure` runs on the session before the offer.
  void connect(const std::function<void(MediaSession&)>& configure = {}) {
    ASSERT_TRUE(browser.start(loop));
    ASSERT_EQ(browser.evaluate(loop, QString(media_testing::kAnsweringPageScript) + kPageScript), std::optional<QJsonValue>(QJsonValue("ready")));
    host = engine.createSession(MediaConfiguration{true, {}, false});
    ASSERT_TRUE(host);
    MediaSessionObserver observer;
    observer.on_ice_candidate = [this](IceCandidate candidate) {
      loop.post([this, candidate] { host_candidates.push_back(candidate); });
    };
    observer.on_ice_connection_state = [this](IceConnectionState state) {
      loop.post([this, state] { ice_states.push_back(state); });
    };
    host->setObserver(observer);
    host->addScreenTrack();
    if (configure) configure(*host);
    channel = host->createDataChannel("kestrelvane-control-v1");
    ASSERT_TRUE(channel);
    channel->setHandlers(
        {{}, [this](Bytes message) { loop.post([this, text = textOf(message)] { host_messages.push_back(text); }); }});

    host->createOffer([this](std::optional<SessionDescription> d, std::optional<std::string>) {
      loop.post([this, d] { offer = d; });
    });
    ASSERT_TRUE(spinUntil(loop, [&] { return offer.has_value(); }, 20));
    bool offer_set = false;
    host->setLocalDescription(*offer, [&](std::optional<std::string> e) { loop.post([&, e] { offer_set = !e; }); });
    ASSERT_TRUE(spinUntil(loop, [&] { return offer_set; }, 20));
    const auto answer = browser.evaluate(loop, "kv.answer(" + jsString(offer->sdp) + ")");
    ASSERT_TRUE(answer && answer->isString());
    answer_sdp = answer->toString().toStdString();
    bool answer_set = false;
    host->setRemoteDescription(SessionDescription{SessionDescriptionType::answer, answer_sdp},
                               [&](std::optional<std::string> e) { loop.post([&, e] { answer_set = !e; }); });
    ASSERT_TRUE(spinUntil(loop, [&] { return answer_set; }, 20));
    const bool open = spinUntil(loop, [&] {
      exchangeCandidates();
      return channel->readyState() == DataChannelState::open;
    }, 30);
    ASSERT_TRUE(open) << "ICE states seen: " << ice_states.size();
  }

  // Candidates both ways.
  void exchangeCandidates() {
    for (; sent_candidates_ < host_candidates.size(); ++sent_candidates_) {
      const auto& c = host_candidates[sent_candidates_];
      browser.evaluate(loop, QString("kv.pc.addIceCandidate({candidate: %1, sdpMid: %2, sdpMLineIndex: %3}).then(() => 1)")
                                 .arg(jsString(c.sdp), c.sdp_mid ? jsString(*c.sdp_mid) : QString("null"))
                                 .arg(c.sdp_mline_index));
    }
    const auto candidates = browser.evaluate(loop, "kv.candidates");
    if (candidates && candidates->isArray()) {
      const QJsonArray list = candidates->toArray();
      for (; taken_candidates_ < static_cast<std::size_t>(list.size()); ++taken_candidates_) {
        const QJsonObject c = list[static_cast<int>(taken_candidates_)].toObject();
        IceCandidate candidate;
        candidate.sdp = c.value("candidate").toString().toStdString();
        if (c.value("sdpMid").isString()) candidate.sdp_mid = c.value("sdpMid").toString().toStdString();
        candidate.sdp_mline_index = c.value("sdpMLineIndex").toInt();
        host->addIceCandidate(candidate);
      }
    }
  }

  // `meanwhile`: see ChromiumPage::evaluate.
  QJsonObject receiverStats(const std::function<void()>& meanwhile = {}) {
    const auto stats = browser.evaluate(loop, "kv.receiverStats()", 20, meanwhile);
    return stats && stats->isObject() ? stats->toObject() : QJsonObject{};
  }

  bool hostIceFailed() const {
    return std::any_of(ice_states.begin(), ice_states.end(), [](IceConnectionState state) {
      return state == IceConnectionState::failed || state == IceConnectionState::disconnected;
    });
  }

 private:
  std::size_t sent_candidates_ = 0;
  std::size_t taken_candidates_ = 0;
};

// Drops packets on the browser's side of the link with nftables: `percent` of the UDP packets
// that reach the browser (100 drops every packet both ways: a silent cut); 0 lifts the fault.
// `netns` names the namespace, empty for the test's own.
bool setLinkFault(int percent, const QString& netns = qEnvironmentVariable("KV_BROWSER_NETNS")) {
  const auto nft = [&netns](const QStringList& arguments) {
    return netns.isEmpty() ? QProcess::execute("nft", arguments)
                           : QProcess::execute("ip", QStringList{"netns", "exec", netns, "nft"} + arguments);
  };
  // Adding the table first makes the deletion quiet when there is none yet (one batch).
  nft({"add", "table", "inet", "kvfault", ";", "delete", "table", "inet", "kvfault"});
  if (percent <= 0) return true;
  QStringList script{"add table inet kvfault",
                     "add chain inet kvfault in { type filter hook input priority 0 ; }",
                     "add chain inet kvfault out { type filter hook output priority 0 ; }"};
  if (percent >= 100) {
    // UDP and TCP alike: ICE would otherwise carry on over a TCP pair.
    script << "add rule inet kvfault in meta nfproto ipv4 drop" << "add rule inet kvfault out meta nfproto ipv4 drop";
  } else {
    script << QString("add rule inet kvfault in ip protocol udp numgen random mod 100 < %1 drop").arg(percent);
  }
  for (const auto& line : script) {
    if (nft(line.split(' ')) != 0) return false;
  }
  return true;
}

// Every test here runs only inside the namespaces browser_netns.sh makes, with GStreamer's WebRTC
// elements installed.
template <class Base>
class BrowserLinkTest : public Base {
 protected:
  void SetUp() override {
    if (std::getenv("KV_BROWSER_NETNS") == nullptr) GTEST_SKIP() << "run through browser_netns.sh";
    if (!GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  }
};

using BrowserInteropTest = BrowserLinkTest<::testing::Test>;

class SilentPathTest : public BrowserLinkTest<::testing::Test> {
 protected:
  // Our own two ends connected, their channels open, and `pictures` pictures decoded.
  static void streamPictures(media_testing::MediaPair& pair, std::size_t pictures) {
    ASSERT_TRUE(pair.create());
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.openChannels());
    auto frames = pair.collectFrames();
    ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= pictures; }));
  }
};

TEST_F(BrowserInteropTest, ChromiumReceivesVideoAndTalksOnTheControlChannel) {
  HostToBrowser link;
  ASSERT_NO_FATAL_FAILURE(link.connect());
  auto& loop = link.loop;
  auto& browser = link.browser;
  auto& host = link.host;
  auto& channel = link.channel;
  auto& ice_states = link.ice_states;
  auto& host_messages = link.host_messages;
  // The browser takes the Constrained Baseline format only.
  EXPECT_EQ(firstVideoPayloadType(link.answer_sdp), std::optional<int>(97)) << link.answer_sdp;
  for (const auto& c : link.host_candidates) EXPECT_NE(c.sdp.find(kHostAddress), std::string::npos) << c.sdp;

  // The control channel, both ways.
  ASSERT_TRUE(channel->sendText("{\"kind\":\"ready\"}"));
  ASSERT_TRUE(spinUntil(loop, [&] { return !host_messages.empty(); }, 20));
  EXPECT_EQ(host_messages.front(), "echo:{\"kind\":\"ready\"}");
  EXPECT_EQ(browser.evaluate(loop, "kv.messages[0]"), std::optional<QJsonValue>(QJsonValue("{\"kind\":\"ready\"}")));

  // Video: the browser decodes frames, and a decoded pixel matches what was sent.
  const auto testing_frame = [] { return media_testing::patternFrame(640, 360, 10); };
  const auto start = std::chrono::steady_clock::now();
  int decoded = 0;
  const bool decoding = spinUntil(loop, [&] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    host->pushFrame(testing_frame(), ns);
    const auto frames = browser.evaluate(loop, "kv.framesDecoded()");
    decoded = frames ? frames->toInt() : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return decoded >= 20;
  }, 40);
  ASSERT_TRUE(decoding) << "frames decoded: " << decoded;
  EXPECT_EQ(dynamic_cast<GstMediaSession&>(*host).sendingPayloadType(), std::optional<int>(97));

  const auto background = browser.evaluate(loop, "kv.pixel(320, 200)");
  const auto block = browser.evaluate(loop, "kv.pixel(32, 32)");
  ASSERT_TRUE(background && background->isArray());
  ASSERT_TRUE(block && block->isArray());
  EXPECT_EQ(background->toArray()[0].toInt(), 640);
  EXPECT_EQ(background->toArray()[1].toInt(), 360);
  // Luma 200 and 96 with neutral chroma: grey levels (Y - 16) * 255 / 219.
  for (int channel_index = 2; channel_index < 5; ++channel_index) {
    EXPECT_NEAR(background->toArray()[channel_index].toInt(), 214, 12);
    EXPECT_NEAR(block->toArray()[channel_index].toInt(), 93, 12);
  }

  // ICE restart against the browser: the next offer carries new credentials, the browser
  // restarts too, and video and the channel go on over the restarted connection.
  host->restartIce();
  std::optional<SessionDescription> reoffer;
  host->createOffer([&](std::optional<SessionDescription> d, std::optional<std::string>) { loop.post([&, d] { reoffer = d; }); });
  ASSERT_TRUE(spinUntil(loop, [&] { return reoffer.has_value(); }, 20));
  EXPECT_NE(iceCredentials(reoffer->sdp), iceCredentials(link.offer->sdp));
  bool reoffer_set = false;
  host->setLocalDescription(*reoffer, [&](std::optional<std::string> e) { loop.post([&, e] { reoffer_set = !e; }); });
  ASSERT_TRUE(spinUntil(loop, [&] { return reoffer_set; }, 20));
  const auto reanswer = browser.evaluate(loop, "kv.answer(" + jsString(reoffer->sdp) + ")");
  ASSERT_TRUE(reanswer && reanswer->isString());
  EXPECT_NE(iceCredentials(reanswer->toString().toStdString()), iceCredentials(link.answer_sdp));
  bool reanswer_set = false;
  ice_states.clear();
  host->setRemoteDescription(SessionDescription{SessionDescriptionType::answer, reanswer->toString().toStdString()},
                             [&](std::optional<std::string> e) { loop.post([&, e] { reanswer_set = !e; }); });
  ASSERT_TRUE(spinUntil(loop, [&] { return reanswer_set; }, 20));
  const int decoded_before = decoded;
  const bool restarted = spinUntil(loop, [&] {
    link.exchangeCandidates();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    host->pushFrame(testing_frame(), ns);
    const auto frames = browser.evaluate(loop, "kv.framesDecoded()");
    decoded = frames ? frames->toInt() : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    const bool ice_back = !ice_states.empty() && (ice_states.back() == IceConnectionState::connected ||
                                                  ice_states.back() == IceConnectionState::completed);
    return ice_back && decoded >= decoded_before + 20;
  }, 40);
  ASSERT_TRUE(restarted) << "frames decoded " << decoded << " (" << decoded_before << " before the restart), ICE states "
                         << ice_states.size();
  ASSERT_TRUE(channel->sendText("after restart"));
  ASSERT_TRUE(spinUntil(loop, [&] { return host_messages.size() >= 2; }, 20));
  EXPECT_EQ(host_messages.back(), "echo:after restart");
  host->close();
}

// The host ends the session (it closes the media session, as its teardown does): the browser
// learns it at once from its control channel, without waiting for its ICE time-out.
TEST_F(BrowserInteropTest, HostTeardownClosesTheBrowsersChannelAtOnce) {
  HostToBrowser link;
  ASSERT_NO_FATAL_FAILURE(link.connect());
  ASSERT_TRUE(link.channel->sendText("hello"));
  ASSERT_TRUE(spinUntil(link.loop, [&] { return !link.host_messages.empty(); }, 20));

  link.browser.evaluate(link.loop, "kv.closeStartedAt = performance.now(); 1");
  const auto start = std::chrono::steady_clock::now();
  link.host->close();
  const double close_seconds = secondsSince(start);
  std::optional<QJsonValue> closed_after;
  spinUntil(link.loop, [&] {
    closed_after = link.browser.evaluate(link.loop, "kv.channelClosedAt ? kv.channelClosedAt - kv.closeStartedAt : null");
    return closed_after && closed_after->isDouble();
  }, 10);
  const auto state = link.browser.evaluate(link.loop, "kv.pc.connectionState + ',' + kv.channel.readyState");
  std::printf("host close took %.0f ms; the browser saw its channel closed after %s ms (%s)\n", close_seconds * 1000,
              closed_after && closed_after->isDouble() ? std::to_string(closed_after->toDouble()).c_str() : "never",
              state ? state->toString().toStdString().c_str() : "?");
  ASSERT_TRUE(closed_after && closed_after->isDouble()) << "the browser never saw the channel close";
  EXPECT_LT(closed_after->toDouble(), 1000);
}

// The browser quits (closes its peer connection): the host's control channel closes within a
// second, so the host ends the session as a closed connection rather than a silent viewer.
TEST_F(BrowserInteropTest, BrowserClosingItsConnectionClosesTheHostsChannel) {
  HostToBrowser link;
  ASSERT_NO_FATAL_FAILURE(link.connect());
  ASSERT_TRUE(link.channel->sendText("hello"));
  ASSERT_TRUE(spinUntil(link.loop, [&] { return !link.host_messages.empty(); }, 20));

  link.browser.evaluate(link.loop, "kv.pc.close(); 1");
  const auto start = std::chrono::steady_clock::now();
  const bool closed =
      spinUntil(link.loop, [&] { return link.channel->readyState() == DataChannelState::closed; }, 10);
  std::printf("the host saw its channel closed after %.0f ms\n", secondsSince(start) * 1000);
  ASSERT_TRUE(closed);
  EXPECT_LT(secondsSince(start), 1.0);
}

bool hasState(const std::vector<IceConnectionState>& states, IceConnectionState wanted) {
  return std::find(states.begin(), states.end(), wanted) != states.end();
}

// Every packet to the browser and from it dropped (a firewall cutting the link silently): the
// host reports its ICE connection disconnected within seconds, as the browser does, and
// connected again once the link is back.
TEST_F(BrowserInteropTest, ASilentLinkIsReportedAndItsReturnToo) {
  HostToBrowser link;
  ASSERT_NO_FATAL_FAILURE(link.connect());
  const media_testing::ScrollingText page(640, 360);
  int index = 0;
  const auto stream = [&](const std::function<bool()>& done, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    return spinUntil(link.loop, [&] {
      link.host->pushFrame(page.frame(index++), static_cast<std::int64_t>(secondsSince(start) * 1e9));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      return done();
    }, seconds);
  };
  // Streaming for a few seconds: the browser's reports (RTCP) come about once a second.
  const auto streaming = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream([&] {
    return secondsSince(streaming) > 3 && link.receiverStats().value("framesDecoded").toInt() > 10;
  }, 20));

  ASSERT_TRUE(setLinkFault(100));
  const auto cut = std::chrono::steady_clock::now();
  const bool noticed = stream([&] { return hasState(link.ice_states, IceConnectionState::disconnected); }, 15);
  const double noticed_after = secondsSince(cut);
  stream([&] { return link.receiverStats().value("ice").toString() == "disconnected"; }, 10);
  const QString browser_ice = link.receiverStats().value("ice").toString();
  EXPECT_EQ(link.host->iceConnectionState(), IceConnectionState::disconnected);
  ASSERT_TRUE(setLinkFault(0));
  const auto lifted = std::chrono::steady_clock::now();
  const bool back = stream([&] {
    return !link.ice_states.empty() && (link.ice_states.back() == IceConnectionState::connected ||
                                        link.ice_states.back() == IceConnectionState::completed);
  }, 15);
  std::printf("silent link: the host reported disconnected after %.1f s (the browser: %s); connected again %.1f s "
              "after the link came back\n",
              noticed_after, browser_ice.toStdString().c_str(), secondsSince(lifted));
  EXPECT_TRUE(noticed) << "the host never noticed the silent link";
  EXPECT_LT(noticed_after, 10);
  EXPECT_TRUE(back) << "the host never reported the link back";
}

// The same with the project's own ends on both sides (the viewer's media is webrtcbin too):
// both report the silent path.
TEST_F(SilentPathTest, BothEndsOfOurOwnReportASilentPath) {
  media_testing::MediaPair pair;
  // A few pictures, then a still screen (nothing more is pushed): the ends' reports keep the
  // path alive.
  ASSERT_NO_FATAL_FAILURE(streamPictures(pair, 5));
  media_testing::runUntil(pair.loop, [] { return false; }, 8);
  EXPECT_FALSE(hasState(pair.host.ice_states, IceConnectionState::disconnected));
  EXPECT_FALSE(hasState(pair.viewer.ice_states, IceConnectionState::disconnected));

  ASSERT_TRUE(setLinkFault(100, QString()));
  const auto cut = std::chrono::steady_clock::now();
  const bool noticed = media_testing::runUntil(pair.loop, [&] {
    return hasState(pair.host.ice_states, IceConnectionState::disconnected) &&
           hasState(pair.viewer.ice_states, IceConnectionState::disconnected);
  }, 15);
  const double noticed_after = secondsSince(cut);
  ASSERT_TRUE(setLinkFault(0, QString()));
  std::printf("silent path between our own ends: both reported disconnected after %.1f s\n", noticed_after);
  EXPECT_TRUE(noticed);
  EXPECT_EQ(pair.viewer.session->iceConnectionState(), IceConnectionState::disconnected);
  EXPECT_TRUE(media_testing::runUntil(pair.loop, [&] { return pair.host.iceUp() && pair.viewer.iceUp(); }, 15));
}

// The path cut as soon as the first picture is decoded, likely before the host's first report
// arrived: the viewer notices the silence all the same.
TEST_F(SilentPathTest, APathCutRightAfterTheFirstPictureIsNoticedByTheViewer) {
  media_testing::MediaPair pair;
  ASSERT_NO_FATAL_FAILURE(streamPictures(pair, 1));
  ASSERT_TRUE(setLinkFault(100, QString()));
  const auto cut = std::chrono::steady_clock::now();
  const bool noticed = media_testing::runUntil(pair.loop, [&] {
    return hasState(pair.viewer.ice_states, IceConnectionState::disconnected);
  }, 15);
  const double noticed_after = secondsSince(cut);
  ASSERT_TRUE(setLinkFault(0, QString()));
  std::printf("path cut after the first picture: the viewer reported disconnected after %.1f s\n", noticed_after);
  EXPECT_TRUE(noticed) << "the viewer never noticed the silent path";
}

// Heavy content, sent the way the host sends a local viewer its "maximum" profile: a page of
// text scrolling 8 px a picture at 60 pictures a second for 20 s, over a clean link and over
// one that drops 5 % of what reaches the browser. The browser must go on decoding to the end,
// and neither end may lose ICE.
enum class Content { scrolling, dense };

struct HeavyCase {
  int width;
  int height;
  int loss_percent;
  Content content = Content::scrolling;
  double link_mbit = 0;  // a bottleneck on the link to the browser; 0: none
};

// Lifts the link's bottleneck when the test ends, passed or not.
struct LinkRateGuard {
  ~LinkRateGuard() { media_testing::setLinkRate(0); }
};

class BrowserHeavyContentTest : public BrowserLinkTest<::testing::TestWithParam<HeavyCase>> {};

TEST_P(BrowserHeavyContentTest, ScrollingTextKeepsStreaming) {
  const auto [width, height, loss_percent, content, link_mbit] = GetParam();
  constexpr int kRate = 60;
  constexpr std::int64_t kBps = 70'000'000;
  constexpr double kSeconds = 20;
  constexpr double kLastSeconds = 5;

  HostToBrowser link;
  // Copied: clang 14 (the sanitizer build) cannot capture structured bindings.
  ASSERT_NO_FATAL_FAILURE(link.connect([&, width = width, height = height](MediaSession& session) {
    session.adaptOutputFormat(width, height, kRate);
    session.setEncodingParameters(EncodingParameters{kRate, kBps, 500'000, 1, true});
    session.setBitrateBounds(500'000, 25'000'000, kBps);
  }));

  ASSERT_TRUE(setLinkFault(loss_percent));
  LinkRateGuard lift_bottleneck;
  ASSERT_TRUE(media_testing::setLinkRate(link_mbit));
  const media_testing::ScrollingText page(width, height);
  const test_support::DenseText dense(width);
  const auto picture = [&](int index) {
    return content == Content::dense ? media_testing::denseFrame(dense, height, index) : page.frame(index);
  };
  // The control channel keeps flowing while the video is squeezed: a message a second, which
  // the page echoes.
  int pings = 0;
  const auto start = std::chrono::steady_clock::now();
  const double process_cpu_start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double own_cpu_start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  int index = 0;
  // The screen: the next picture once it is due. It goes on while the browser's statistics are
  // awaited, which on busy cores takes most of a second.
  const auto pushDue = [&] {
    const double now = secondsSince(start);
    if (now < static_cast<double>(index) / kRate || now >= kSeconds) return;
    link.host->pushFrame(picture(index++), static_cast<std::int64_t>(now * 1e9));
  };
  int decoded_at_last_window = -1;
  int pushed_at_last_window = 0;
  double next_poll = 1;
  QJsonObject stats;
  std::string timeline;
  while (secondsSince(start) < kSeconds) {
    const double now = secondsSince(start);
    pushDue();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    link.loop.runPending();
    if (now >= next_poll) {
      next_poll += 1;
      if (link.channel->sendText("ping " + std::to_string(pings))) ++pings;
      stats = link.receiverStats(pushDue);
      timeline += " " + std::to_string(stats.value("framesDecoded").toInt());
      if (decoded_at_last_window < 0 && now >= kSeconds - kLastSeconds) {
        decoded_at_last_window = stats.value("framesDecoded").toInt();
        pushed_at_last_window = index;
      }
    }
    const double next = static_cast<double>(index) / kRate;
    const double wait = next - secondsSince(start);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
  const double wall = secondsSince(start);
  // This thread draws the pictures and drives the page; the rest of the process is the host's media.
  const double host_cpu = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start) -
                          (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - own_cpu_start);
  stats = link.receiverStats();
  const auto estimate = static_cast<GstMediaSession&>(*link.host).bandwidthEstimate();
  const int decoded = stats.value("framesDecoded").toInt();
  const int decoded_last = decoded - std::max(decoded_at_last_window, 0);
  const int pushed_last = index - pushed_at_last_window;
  std::printf(
      "%s content %dx%d, %d %% loss, link %.0f Mbit/s: pushed %d pictures in %.1f s; decoded %d (%.1f fps), %.1f fps "
      "in the last %.0f s (of %.1f pushed); estimate %.1f Mbit/s; "
      "host CPU %.0f%% of a core; received %.1f MB in %d packets, lost %d, NACKs %d, PLIs %d, retransmitted %d, "
      "key frames %d; browser ICE %s; decoded per second:%s\n",
      content == Content::dense ? "dense" : "heavy", width, height, loss_percent, link_mbit, index, wall, decoded,
      decoded / wall, decoded_last / kLastSeconds, kLastSeconds, pushed_last / kLastSeconds, estimate.value_or(0) / 1e6,
      100 * host_cpu / wall, stats.value("bytesReceived").toDouble() / 1e6, stats.value("packetsReceived").toInt(),
      stats.value("packetsLost").toInt(), stats.value("nackCount").toInt(), stats.value("pliCount").toInt(),
      stats.value("retransmitted").toInt(), stats.value("keyFramesDecoded").toInt(),
      stats.value("iceStates").toString().toStdString().c_str(), timeline.c_str());
  std::fflush(stdout);

  // The browser is judged by what it was given: on busy cores this thread, the screen here, may
  // push far fewer than 60 pictures a second.
  EXPECT_GE(decoded_last, std::min(20 * kLastSeconds, 0.75 * pushed_last))
      << "the browser stopped decoding (" << pushed_last << " pictures pushed in the last " << kLastSeconds << " s)";
  EXPECT_FALSE(link.hostIceFailed());
  // No session end: the channel is open, and the echoes came back (all but the last second's).
  EXPECT_EQ(link.channel->readyState(), DataChannelState::open);
  spinUntil(link.loop, [&] { return link.host_messages.size() >= static_cast<std::size_t>(pings); }, 3);
  EXPECT_GE(link.host_messages.size() + 1, static_cast<std::size_t>(pings)) << "the control channel fell behind";
  if (link_mbit > 0) {
    ASSERT_TRUE(estimate.has_value());
    // (probing for more crosses the link now and then by a few percent)
    EXPECT_LE(*estimate, link_mbit * 1e6 * 1.05) << "the estimate stayed above the link";
  }
  const QString browser_ice = stats.value("iceStates").toString();
  EXPECT_FALSE(browser_ice.contains("failed") || browser_ice.contains("disconnected")) << browser_ice.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Links, BrowserHeavyContentTest,
                         ::testing::Values(HeavyCase{1280, 720, 0}, HeavyCase{1920, 1080, 0}, HeavyCase{1920, 1080, 5},
                                           HeavyCase{1920, 1080, 0, Content::dense},
                                           HeavyCase{1920, 1080, 0, Content::dense, 5}),
                         [](const ::testing::TestParamInfo<HeavyCase>& param) {
                           const auto& p = param.param;
                           return std::string(p.content == Content::dense ? "dense_" : "") + std::to_string(p.width) +
                                  "x" + std::to_string(p.height) + "_loss" + std::to_string(p.loss_percent) +
                                  (p.link_mbit > 0 ? "_link" + std::to_string(static_cast<int>(p.link_mbit)) + "M" : "");
                         });

// A desktop of `page`'s size: a window showing the middle of `page` on a plain background.
platform::PixelBufferRef desktopWithWindow(const platform::PixelBufferRef& page) {
  auto frame = std::make_shared<platform::PixelBuffer>(page->width(), page->height());
  const int width = frame->width();
  const int height = frame->height();
  const auto inWindow = [&](int row, int column) {
    return row >= height / 4 && row < 3 * height / 4 && column >= width / 4 && column < 3 * width / 4;
  };
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      frame->yPlane()[static_cast<std::size_t>(row) * frame->yStride() + column] =
          inWindow(row, column) ? page->yPlane()[static_cast<std::size_t>(row) * page->yStride() + column] : 96;
    }
  }
  for (int row = 0; row < height / 2; ++row) {
    for (int column = 0; column < width; ++column) {
      frame->uvPlane()[static_cast<std::size_t>(row) * frame->uvStride() + column] =
          inWindow(2 * row, column) ? page->uvPlane()[static_cast<std::size_t>(row) * page->uvStride() + column] : 128;
    }
  }
  return frame;
}

// `desktop` with a dark 96 x 96 box over it, moved along a row by `index`: a mostly still screen
// (a document open, a box being dragged).
platform::PixelBufferRef withMovingBox(const platform::PixelBufferRef& desktop, int index) {
  auto frame = std::make_shared<platform::PixelBuffer>(desktop->width(), desktop->height());
  std::copy_n(desktop->yPlane(), static_cast<std::size_t>(desktop->yStride()) * desktop->height(), frame->yPlane());
  std::copy_n(desktop->uvPlane(), static_cast<std::size_t>(desktop->uvStride()) * desktop->height() / 2,
              frame->uvPlane());
  constexpr int kBox = 96;
  const int left = (index * 6) % (frame->width() - kBox);
  for (int row = frame->height() / 8; row < frame->height() / 8 + kBox; ++row) {
    std::fill_n(frame->yPlane() + static_cast<std::size_t>(row) * frame->yStride() + left, kBox, 40);
  }
  return frame;
}

// A mostly still screen sends far less than its estimate, so nothing shows the host that the
// link to the viewer narrowed under it. The next periodic key frame, and the pictures that
// refine what it left coarse, must still fit the narrowed link: none of them overflows its
// queue.
TEST_F(BrowserInteropTest, AStillScreensNextKeyFrameFitsALinkThatNarrowedUnderIt) {
  constexpr int kRate = 60;
  constexpr std::int64_t kBps = 70'000'000;
  HostToBrowser link;
  ASSERT_NO_FATAL_FAILURE(link.connect([&](MediaSession& session) {
    session.adaptOutputFormat(1920, 1080, kRate);
    session.setEncodingParameters(EncodingParameters{kRate, kBps, 500'000, 1, true});
    session.setBitrateBounds(500'000, 25'000'000, kBps);
  }));
  LinkRateGuard lift_bottleneck;
  ASSERT_TRUE(media_testing::setLinkRate(10));

  const platform::PixelBufferRef desktop = desktopWithWindow(media_testing::ScrollingText(1920, 1080).frame(0));
  auto& session = static_cast<GstMediaSession&>(*link.host);
  const auto start = std::chrono::steady_clock::now();
  int index = 0;
  const auto pushDue = [&] {
    const double now = secondsSince(start);
    if (now < static_cast<double>(index) / kRate) return;
    link.host->pushFrame(withMovingBox(desktop, index++), static_cast<std::int64_t>(now * 1e9));
  };
  // The screen goes on until `done`, or for `seconds` at most.
  const auto stream = [&](const std::function<bool()>& done, double seconds) {
    spinUntil(link.loop, [&] {
      pushDue();
      return done();
    }, seconds);
  };
  const auto never = [] { return false; };
  const auto keyFrameAfter = [&session](std::uint64_t count) {
    return [&session, count] { return session.keyFramesEncoded() > count; };
  };
  // The link narrows under a light stream (under 1 Mbit/s into it over a second), 5 s after a key
  // frame, its pictures refined.
  const auto lightOverASecond = [&] {
    const double sent = media_testing::linkCounters().sent_bytes;
    stream(never, 1);
    return (media_testing::linkCounters().sent_bytes - sent) * 8 < 1e6;
  };
  bool light = false;
  for (int key_frames = 0; key_frames < 3 && !light; ++key_frames) {
    stream(keyFrameAfter(session.keyFramesEncoded()), 20);
    stream(never, 5);
    light = lightOverASecond();
  }
  ASSERT_TRUE(light) << "the stream stayed heavy";
  const auto before = media_testing::linkCounters();
  const QJsonObject stats_before = link.receiverStats(pushDue);
  const int lost_before = stats_before.value("packetsLost").toInt();
  const auto key_frames_before = session.keyFramesEncoded();
  ASSERT_TRUE(media_testing::setLinkRate(2));
  // Through the next periodic key frame and the seconds after it.
  stream(keyFrameAfter(key_frames_before), 40);
  stream(never, 5);
  const auto after = media_testing::linkCounters();
  const QJsonObject stats = link.receiverStats();
  std::printf("still screen: %d pictures pushed, %d decoded; after the link narrowed: key frames %llu (PLIs %d), link "
              "dropped %.0f, receiver lost %d; estimate %.1f Mbit/s\n",
              index, stats.value("framesDecoded").toInt(),
              static_cast<unsigned long long>(session.keyFramesEncoded() - key_frames_before),
              stats.value("pliCount").toInt() - stats_before.value("pliCount").toInt(),
              after.dropped_packets - before.dropped_packets, stats.value("packetsLost").toInt() - lost_before,
              session.bandwidthEstimate().value_or(0) / 1e6);
  ASSERT_GT(session.keyFramesEncoded(), key_frames_before) << "no periodic key frame after the link narrowed";
  EXPECT_EQ(after.dropped_packets - before.dropped_packets, 0) << "the link's queue overflowed";
  EXPECT_EQ(stats.value("packetsLost").toInt() - lost_before, 0);
  EXPECT_EQ(stats.value("pliCount").toInt() - stats_before.value("pliCount").toInt(), 0)
      << "the browser asked for another key frame";
}

}  // namespace
}  // namespace kv::peer
