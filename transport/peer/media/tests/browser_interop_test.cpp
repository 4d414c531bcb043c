// The host's media session against a standard browser stack: Debian's Chromium, headless, as
// the receiving peer. Guards against SDP or RTP the real viewer's stack would refuse.
//
// Chromium never gathers loopback candidates, so browser_netns.sh runs this inside a private
// network namespace with a veth pair and a default route (nothing leaves the namespace); both
// ends use only those addresses. The page is driven through the DevTools protocol on 127.0.0.1.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/manual_run_loop.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/media/sdp_text.h"
#include "transport/peer/media/tests/media_pair.h"

namespace kv::peer {
namespace {

// Runs Qt's loop (for the DevTools socket) and the manual loop (for media reports) together.
bool spinUntil(platform::ManualRunLoop& loop, const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    loop.runPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Browser {
 public:
  ~Browser() {
    socket_.close();
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(5000)) process_.kill();
      process_.waitForFinished(2000);
    }
  }

  bool start(platform::ManualRunLoop& loop) {
    if (!profile_.isValid()) return false;
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start("chromium", {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--user-data-dir=" + profile_.path(), "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=0", "--disable-features=WebRtcHideLocalIpsWithMdns",
                                "--force-webrtc-ip-handling-policy=default",
                                "--autoplay-policy=no-user-gesture-required", "about:blank"});
    if (!process_.waitForStarted(10000)) return false;
    QString port;
    QString seen;
    const QRegularExpression listening("DevTools listening on ws://127\\.0\\.0\\.1:(\\d+)/");
    if (!spinUntil(loop, [&] {
          seen += QString::fromUtf8(process_.readAllStandardError());
          const auto match = listening.match(seen);
          if (match.hasMatch()) port = match.captured(1);
          return !port.isEmpty() || process_.state() == QProcess::NotRunning;
        }, 30) || port.isEmpty()) {
      ADD_FAILURE() << "chromium did not open DevTools: " << seen.toStdString();
      return false;
    }
    // The first page target.
    QNetworkAccessManager network;
    QString page_url;
    if (!spinUntil(loop, [&] {
          QNetworkReply* reply = network.get(QNetworkRequest(QUrl("http://127.0.0.1:" + port + "/json/list")));
          QEventLoop wait;
          QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
          QTimer::singleShot(2000, &wait, &QEventLoop::quit);
          wait.exec();
          for (const auto& target : QJsonDocument::fromJson(reply->readAll()).array()) {
            if (target.toObject().value("type").toString() == "page") {
              page_url = target.toObject().value("webSocketDebuggerUrl").toString();
            }
          }
          reply->deleteLater();
          return !page_url.isEmpty();
        }, 20)) {
      ADD_FAILURE() << "no page target";
      return false;
    }
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
      const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
      if (message.contains("id")) replies_[message.value("id").toInt()] = message;
    });
    socket_.open(QUrl(page_url));
    return spinUntil(loop, [&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 20);
  }

  // Evaluates JavaScript in the page (promises awaited); the value, or nothing on an exception.
  std::optional<QJsonValue> evaluate(platform::ManualRunLoop& loop, const QString& expression, double seconds = 20) {
    const int id = next_id_++;
    QJsonObject params{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
    socket_.sendTextMessage(
        QString::fromUtf8(QJsonDocument(QJsonObject{{"id", id}, {"method", "Runtime.evaluate"}, {"params", params}})
                              .toJson(QJsonDocument::Compact)));
    if (!spinUntil(loop, [&] { return replies_.count(id) != 0; }, seconds)) return std::nullopt;
    const QJsonObject reply = replies_[id];
    replies_.erase(id);
    const QJsonObject result = reply.value("result").toObject();
    if (result.contains("exceptionDetails")) {
      ADD_FAILURE() << "page exception: "
                    << QJsonDocument(result.value("exceptionDetails").toObject()).toJson().toStdString();
      return std::nullopt;
    }
    return result.value("result").toObject().value("value");
  }

 private:
  QTemporaryDir profile_;
  QProcess process_;
  QWebSocket socket_;
  std::map<int, QJsonObject> replies_;
  int next_id_ = 1;
};

QString jsString(const std::string& text) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{QString::fromStdString(text)}).toJson(QJsonDocument::Compact))
      .mid(1)
      .chopped(1);
}

const char* kPageScript = R"js(
window.kv = { candidates: [], messages: [], frames: 0 };
window.kv.pc = new RTCPeerConnection();
kv.pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) kv.candidates.push(e.candidate.toJSON()); };
kv.pc.ondatachannel = (e) => {
  kv.channel = e.channel;
  kv.channel.onmessage = (m) => { kv.messages.push(m.data); kv.channel.send('echo:' + m.data); };
};
kv.pc.ontrack = (e) => {
  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
  document.body.appendChild(video);
  kv.video = video;
  video.play().catch(() => {});
};
kv.answer = async (sdp) => {
  await kv.pc.setRemoteDescription({type: 'offer', sdp});
  const answer = await kv.pc.createAnswer();
  await kv.pc.setLocalDescription(answer);
  return answer.sdp;
};
kv.framesDecoded = async () => {
  let decoded = 0;
  (await kv.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded || 0; });
  return decoded;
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

constexpr const char* kHostAddress = "10.213.0.2";

TEST(BrowserInteropTest, ChromiumReceivesVideoAndTalksOnTheControlChannel) {
  if (std::getenv("KV_BROWSER_NETNS") == nullptr) GTEST_SKIP() << "run through browser_netns.sh";
  if (!GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";

  platform::ManualRunLoop loop;
  Browser browser;
  ASSERT_TRUE(browser.start(loop));
  ASSERT_EQ(browser.evaluate(loop, kPageScript), std::optional<QJsonValue>(QJsonValue("ready")));

  GstMediaEngine engine(GstMediaOptions{{kHostAddress}, true});
  auto host = engine.createSession(MediaConfiguration{true, {}, false});
  ASSERT_TRUE(host);
  std::vector<IceCandidate> host_candidates;
  std::vector<IceConnectionState> ice_states;
  std::vector<std::string> host_messages;
  MediaSessionObserver observer;
  observer.on_ice_candidate = [&](IceCandidate candidate) { loop.post([&, candidate] { host_candidates.push_back(candidate); }); };
  observer.on_ice_connection_state = [&](IceConnectionState state) { loop.post([&, state] { ice_states.push_back(state); }); };
  host->setObserver(observer);
  host->addScreenTrack();
  auto channel = host->createDataChannel("kestrelvane-control-v1");
  ASSERT_TRUE(channel);
  channel->setHandlers({{}, [&](Bytes message) { loop.post([&, text = textOf(message)] { host_messages.push_back(text); }); }});

  // Offer, as the host makes it, to the browser; its answer back.
  std::optional<SessionDescription> offer;
  host->createOffer([&](std::optional<SessionDescription> d, std::optional<std::string>) { loop.post([&, d] { offer = d; }); });
  ASSERT_TRUE(spinUntil(loop, [&] { return offer.has_value(); }, 20));
  bool offer_set = false;
  host->setLocalDescription(*offer, [&](std::optional<std::string> e) { loop.post([&, e] { offer_set = !e; }); });
  ASSERT_TRUE(spinUntil(loop, [&] { return offer_set; }, 20));
  const auto answer = browser.evaluate(loop, "kv.answer(" + jsString(offer->sdp) + ")");
  ASSERT_TRUE(answer && answer->isString());
  const std::string answer_sdp = answer->toString().toStdString();
  // The browser takes the Constrained Baseline format only.
  EXPECT_EQ(firstVideoPayloadType(answer_sdp), std::optional<int>(97)) << answer_sdp;
  bool answer_set = false;
  host->setRemoteDescription(SessionDescription{SessionDescriptionType::answer, answer_sdp},
                             [&](std::optional<std::string> e) { loop.post([&, e] { answer_set = !e; }); });
  ASSERT_TRUE(spinUntil(loop, [&] { return answer_set; }, 20));

  // Candidates both ways until ICE and DTLS are up and the channel is open.
  std::size_t sent_candidates = 0;
  std::size_t taken_candidates = 0;
  const auto exchangeCandidates = [&] {
    for (; sent_candidates < host_candidates.size(); ++sent_candidates) {
      const auto& c = host_candidates[sent_candidates];
      browser.evaluate(loop, QString("kv.pc.addIceCandidate({candidate: %1, sdpMid: %2, sdpMLineIndex: %3}).then(() => 1)")
                                 .arg(jsString(c.sdp), c.sdp_mid ? jsString(*c.sdp_mid) : QString("null"))
                                 .arg(c.sdp_mline_index));
    }
    const auto candidates = browser.evaluate(loop, "kv.candidates");
    if (candidates && candidates->isArray()) {
      const QJsonArray list = candidates->toArray();
      for (; taken_candidates < static_cast<std::size_t>(list.size()); ++taken_candidates) {
        const QJsonObject c = list[static_cast<int>(taken_candidates)].toObject();
        IceCandidate candidate;
        candidate.sdp = c.value("candidate").toString().toStdString();
        if (c.value("sdpMid").isString()) candidate.sdp_mid = c.value("sdpMid").toString().toStdString();
        candidate.sdp_mline_index = c.value("sdpMLineIndex").toInt();
        host->addIceCandidate(candidate);
      }
    }
  };
  const bool open = spinUntil(loop, [&] {
    exchangeCandidates();
    return channel->readyState() == DataChannelState::open;
  }, 30);
  ASSERT_TRUE(open) << "ICE states seen: " << ice_states.size();
  for (const auto& c : host_candidates) EXPECT_NE(c.sdp.find(kHostAddress), std::string::npos) << c.sdp;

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
  EXPECT_NE(iceCredentials(reoffer->sdp), iceCredentials(offer->sdp));
  bool reoffer_set = false;
  host->setLocalDescription(*reoffer, [&](std::optional<std::string> e) { loop.post([&, e] { reoffer_set = !e; }); });
  ASSERT_TRUE(spinUntil(loop, [&] { return reoffer_set; }, 20));
  const auto reanswer = browser.evaluate(loop, "kv.answer(" + jsString(reoffer->sdp) + ")");
  ASSERT_TRUE(reanswer && reanswer->isString());
  EXPECT_NE(iceCredentials(reanswer->toString().toStdString()), iceCredentials(answer_sdp));
  bool reanswer_set = false;
  ice_states.clear();
  host->setRemoteDescription(SessionDescription{SessionDescriptionType::answer, reanswer->toString().toStdString()},
                             [&](std::optional<std::string> e) { loop.post([&, e] { reanswer_set = !e; }); });
  ASSERT_TRUE(spinUntil(loop, [&] { return reanswer_set; }, 20));
  const int decoded_before = decoded;
  const bool restarted = spinUntil(loop, [&] {
    exchangeCandidates();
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

}  // namespace
}  // namespace kv::peer
