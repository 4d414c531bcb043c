// Two GStreamer media sessions connecting on loopback: SDP, ICE, DTLS, the control data
// channel, H.264 video with a pixel probe, the payload type an answer chooses, bitrate caps and
// frame pacing, statistics, ICE restart, and teardown.

#include <gtest/gtest.h>

#include <dirent.h>
#include <gst/gst.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "transport/peer/statistics_summary.h"
#include "transport/peer/media/gst_session_core.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/media/sdp_text.h"
#include "transport/peer/media/tests/media_pair.h"

namespace kv::peer {
namespace {

using media_testing::MediaPair;
using media_testing::runUntil;

class MediaSessionGstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  }

  // Creates and negotiates `pair`; its host then sends 320x180 at `rate` frames a second.
  static bool negotiateAt(MediaPair& pair, int rate) {
    if (!pair.create() || !pair.negotiate()) return false;
    pair.host.gst().adaptOutputFormat(320, 180, rate);
    return true;
  }
};

std::vector<std::string> sdpLines(const std::string& sdp, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

TEST_F(MediaSessionGstTest, OfferListsExactlyTheTwoH264FormatsInOrder) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.negotiate());
  const std::string offer = pair.host.last_local->sdp;
  // The two H.264 formats come first, each followed in the list by nothing but its
  // retransmission format (as a WebRTC stack offers them).
  EXPECT_EQ(sdpLines(offer, "m=video"), std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99"});
  EXPECT_EQ(sdpLines(offer, "a=rtpmap:"), (std::vector<std::string>{"a=rtpmap:96 H264/90000", "a=rtpmap:97 H264/90000",
                                                                    "a=rtpmap:98 rtx/90000", "a=rtpmap:99 rtx/90000"}));
  EXPECT_EQ(sdpLines(offer, "a=fmtp:98"), std::vector<std::string>{"a=fmtp:98 apt=96"});
  EXPECT_EQ(sdpLines(offer, "a=fmtp:99"), std::vector<std::string>{"a=fmtp:99 apt=97"});
  std::vector<std::string> fmtp = sdpLines(offer, "a=fmtp:96");
  const auto second = sdpLines(offer, "a=fmtp:97");
  fmtp.insert(fmtp.end(), second.begin(), second.end());
  ASSERT_EQ(fmtp.size(), 2u);
  EXPECT_NE(fmtp[0].find("profile-level-id=640c34"), std::string::npos) << fmtp[0];
  EXPECT_NE(fmtp[1].find("profile-level-id=42e034"), std::string::npos) << fmtp[1];
  for (const auto& line : fmtp) {
    EXPECT_NE(line.find("packetization-mode=1"), std::string::npos) << line;
    EXPECT_NE(line.find("level-asymmetry-allowed=1"), std::string::npos) << line;
  }
  EXPECT_EQ(sdpLines(offer, "a=sendonly").size(), 1u);
  // The receiver is asked to show frames without a playout delay, and to report when each
  // packet arrived (the viewer's answer takes that extension on the same identifier).
  EXPECT_EQ(sdpLines(offer, "a=extmap:"),
            (std::vector<std::string>{
                "a=extmap:2 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                "a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"}));
  EXPECT_EQ(sdpLines(pair.viewer.last_local->sdp, "a=extmap:"),
            std::vector<std::string>{
                "a=extmap:2 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"});
  EXPECT_EQ(sdpLines(offer, "a=rtcp-fb:96 transport-cc").size(), 1u);
  EXPECT_EQ(sdpLines(offer, "m=application").size(), 1u);
  EXPECT_TRUE(hasSha256Fingerprint(offer));
  EXPECT_TRUE(hasSha256Fingerprint(pair.viewer.last_local->sdp));
  EXPECT_TRUE(pair.host.session->localDescription().has_value());
  EXPECT_EQ(pair.host.session->signalingState(), SignallingState::stable);
}

TEST_F(MediaSessionGstTest, ConnectsAndCarriesTheControlChannelBothWays) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.openChannels());
  EXPECT_EQ(pair.viewer.channel->label(), "kestrelvane-control-v1");
  EXPECT_TRUE(pair.viewer.channel->isOrdered());
  for (const auto& candidate : pair.host.local_candidates) {
    EXPECT_NE(candidate.sdp.find("127.0.0.1"), std::string::npos) << candidate.sdp;
    EXPECT_EQ(candidate.sdp_mid, std::optional<std::string>("video0")) << candidate.sdp;
  }

  const std::string large(32'758, 'x');
  const std::string json_large = "\"" + large + "\"";
  ASSERT_TRUE(pair.host.channel->sendText("{\"kind\":\"ready\"}"));
  ASSERT_TRUE(pair.viewer.channel->sendText("{\"kind\":\"profile\"}"));
  ASSERT_TRUE(pair.viewer.channel->sendText(json_large));
  ASSERT_TRUE(runUntil(pair.loop, [&] { return !pair.viewer.messages.empty() && pair.host.messages.size() == 2; }));
  EXPECT_EQ(pair.viewer.messages.front(), "{\"kind\":\"ready\"}");
  EXPECT_EQ(pair.host.messages[0], "{\"kind\":\"profile\"}");
  EXPECT_EQ(pair.host.messages[1], json_large);
  EXPECT_FALSE(pair.host.channel->sendText(std::string("a\0b", 3)));
}

TEST_F(MediaSessionGstTest, BufferedAmountReflectsQueuedSends) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.openChannels());
  const std::string message(32'768, 'y');
  ASSERT_TRUE(pair.host.channel->sendText(message));
  // The send is counted until the network has taken it, then drains.
  EXPECT_LE(pair.host.channel->bufferedAmount(), 32'768u);
  ASSERT_TRUE(runUntil(pair.loop, [&] { return pair.host.channel->bufferedAmount() == 0 && !pair.viewer.messages.empty(); }));
  EXPECT_EQ(pair.viewer.messages.back().size(), 32'768u);
}

TEST_F(MediaSessionGstTest, PushedFramesArriveDecodedWithTheirSizeAndContent) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 10; }, 640, 360));
  const auto frame = frames->latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->buffer->width(), 640);
  EXPECT_EQ(frame->buffer->height(), 360);
  // Background 200; the index block is one of the pattern levels (16 + 8k), within coding loss.
  EXPECT_NEAR(media_testing::lumaAt(*frame->buffer, 320, 200), 200, 6);
  const int block = media_testing::lumaAt(*frame->buffer, 32, 32);
  EXPECT_LT(block, 16 + 8 * 26 + 6);
  EXPECT_NEAR((block - 16) % 8 < 4 ? (block - 16) % 8 : 8 - (block - 16) % 8, 0, 3);
  EXPECT_EQ(pair.host.gst().sendingPayloadType(), std::optional<int>(96));
}

TEST_F(MediaSessionGstTest, TheLastFramePushedIsShownWithoutWaitingForAnother) {
  // A still screen sends its last change and then nothing: that frame must not wait in the
  // encoder for a successor.
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 5; }, 320, 180));
  pair.host.session->pushFrame(media_testing::patternFrame(320, 180, 25), 60'000'000'000);
  const auto last_shown = [&] {
    const auto frame = frames->latest();
    return frame && std::abs(media_testing::lumaAt(*frame->buffer, 32, 32) - (16 + 8 * 25)) <= 4;
  };
  EXPECT_TRUE(runUntil(pair.loop, last_shown, 10));
}

// The frames the viewer decoded so far, from its statistics.
double framesDecoded(MediaPair& pair) {
  auto summary = std::make_shared<std::optional<std::map<std::string, double>>>();
  pair.viewer.session->readStatistics(
      [&loop = pair.loop, summary](StatisticsReport r) { loop.post([summary, r] { *summary = summarizeStatistics(r); }); });
  runUntil(pair.loop, [&] { return summary->has_value(); });
  if (!summary->has_value() || (*summary)->count("inbound_frames") == 0) return 0;
  return (*summary)->at("inbound_frames");
}

// Waits until the viewer decoded `count` frames, for at most `seconds`.
bool decodes(MediaPair& pair, double count, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (framesDecoded(pair) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    runUntil(pair.loop, [] { return false; }, 0.05);
  }
  return true;
}

// A small still screen's first picture fits one RTP packet; it is shown although nothing comes
// after it.
TEST_F(MediaSessionGstTest, AStillScreensFirstPictureInOnePacketIsShown) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  pair.host.session->pushFrame(media_testing::patternFrame(320, 180, 4), 0);
  EXPECT_TRUE(decodes(pair, 1));
}

// A viewer that lost the picture of a still screen asks for a key frame: the host has its source
// take the picture anew and encodes that one as a key frame. The last picture encoded never goes
// again: it may be older than what the screen shows, and the viewer would keep showing it.
TEST_F(MediaSessionGstTest, TheViewersKeyFrameRequestIsAnsweredWithAPictureTakenAnew) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  auto frames = pair.collectFrames();
  auto& host = pair.host.gst();
  host.pushFrame(media_testing::patternFrame(640, 360, 9), 0);
  ASSERT_TRUE(decodes(pair, 1));
  // Whatever the viewer asked for at its start is answered, and the limiter's spacing is over.
  runUntil(pair.loop, [] { return false; }, 2 * KeyFrameRequestLimiter::kSpacingUs / 1e6);
  ASSERT_NE(pair.viewer.remote_track, nullptr);
  int asked = 0;
  pair.host.on_picture_lost = [&] {
    ++asked;
    host.pushFrame(media_testing::patternFrame(640, 360, 11), 60'000'000'000);
  };
  const auto pushed = host.framesPushed();
  const auto key_frames = host.keyFramesEncoded();
  const auto shown = frames->count();

  pair.viewer.gst().requestKeyFrame();
  EXPECT_TRUE(runUntil(pair.loop, [&] { return frames->count() > shown; }, 10));
  EXPECT_EQ(asked, 1);
  EXPECT_GE(host.keyFramesEncoded(), key_frames + 1);
  EXPECT_EQ(host.framesPushed(), pushed + 1) << "only the picture taken anew is encoded";
  const auto frame = frames->latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_NEAR(media_testing::lumaAt(*frame->buffer, 32, 32), 16 + 8 * 11, 4);
}

TEST_F(MediaSessionGstTest, FramesBeforeTheAnswerAreDropped) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  pair.host.session->pushFrame(media_testing::patternFrame(320, 180, 0), 0);
  EXPECT_EQ(pair.host.gst().framesPushed(), 0u);
  EXPECT_EQ(pair.host.gst().framesDropped(), 1u);
  ASSERT_TRUE(pair.negotiate());
  pair.host.session->pushFrame(media_testing::patternFrame(320, 180, 1), 1'000'000);
  EXPECT_EQ(pair.host.gst().framesPushed(), 1u);
}

TEST_F(MediaSessionGstTest, SendsWithThePayloadTypeTheAnswerChose) {
  // A browser answers the Constrained Baseline format only: offer the viewer only that one.
  MediaPair pair;
  pair.offer_filter = [](std::string sdp) {
    sdp = std::regex_replace(sdp, std::regex("m=video 9 UDP/TLS/RTP/SAVPF 96 97"), "m=video 9 UDP/TLS/RTP/SAVPF 97");
    sdp = std::regex_replace(sdp, std::regex("a=(rtpmap|fmtp|rtcp-fb):96 [^\\r\\n]*\\r?\\n"), "");
    return sdp;
  };
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  EXPECT_EQ(firstVideoPayloadType(pair.viewer.last_local->sdp), std::optional<int>(97));
  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 5; }, 320, 180));
  EXPECT_EQ(pair.host.gst().sendingPayloadType(), std::optional<int>(97));
}

TEST_F(MediaSessionGstTest, BitrateFollowsTheSenderCapAndTheBounds) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  auto& host = pair.host.gst();
  host.setEncodingParameters(EncodingParameters{60, 50'000'000, 500'000, 1, true});
  EXPECT_EQ(host.encoderBitrateKbps(), 50'000u);
  EXPECT_TRUE(host.setBitrateBounds(500'000, 20'000'000, 20'000'000));
  EXPECT_EQ(host.encoderBitrateKbps(), 20'000u);
  host.setEncodingParameters(EncodingParameters{60, 12'000'000, 500'000, 1, true});
  EXPECT_EQ(host.encoderBitrateKbps(), 12'000u);
  EXPECT_TRUE(host.setBitrateBounds(500'000, 25'000'000, 50'000'000));
  EXPECT_EQ(host.encoderBitrateKbps(), 12'000u);

  ASSERT_TRUE(pair.connect());
  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 5; }, 320, 180));
  std::optional<StatisticsReport> report;
  host.readStatistics([&](StatisticsReport r) { pair.loop.post([&, r] { report = r; }); });
  ASSERT_TRUE(runUntil(pair.loop, [&] { return report.has_value(); }));
  bool found = false;
  for (const auto& [id, entry] : *report) {
    if (entry.type != "outbound-rtp") continue;
    found = true;
    EXPECT_EQ(entry.values.at("targetBitrate"), StatisticsValue(12'000'000.0));
  }
  EXPECT_TRUE(found);
}

// The receiver's transport-wide feedback reaches the estimator, whose estimate stays within
// the bounds and is the statistics' available outgoing bitrate.
TEST_F(MediaSessionGstTest, TheViewersFeedbackDrivesTheEstimateShownInTheStatistics) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  auto& host = pair.host.gst();
  host.setEncodingParameters(EncodingParameters{60, 8'000'000, 500'000, 1, true});
  EXPECT_FALSE(host.bandwidthEstimate().has_value());
  EXPECT_TRUE(host.setBitrateBounds(500'000, 8'000'000, 8'000'000));
  EXPECT_EQ(host.bandwidthEstimate(), 8'000'000);
  ASSERT_TRUE(pair.connect());
  EXPECT_EQ(sdpLines(pair.host.last_local->sdp, "a=extmap:2 ").size(), 1u) << pair.host.last_local->sdp;
  EXPECT_NE(pair.viewer.last_local->sdp.find(std::string(kTransportWideCcExtensionUri)), std::string::npos)
      << pair.viewer.last_local->sdp;
  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 30 && host.transportFeedbackReports() >= 10; }, 640, 360));

  // A bounds call takes effect at once.
  EXPECT_TRUE(host.setBitrateBounds(500'000, 2'000'000, 2'000'000));
  EXPECT_EQ(host.bandwidthEstimate(), 2'000'000);
  EXPECT_EQ(host.encoderBitrateKbps(), 2'000u);
  std::optional<std::map<std::string, double>> summary;
  host.readStatistics([&](StatisticsReport r) { pair.loop.post([&, r] { summary = summarizeStatistics(r); }); });
  ASSERT_TRUE(runUntil(pair.loop, [&] { return summary.has_value(); }));
  ASSERT_EQ(summary->count("available_outgoing_bps"), 1u);
  EXPECT_GE(summary->at("available_outgoing_bps"), 500'000);
  EXPECT_LE(summary->at("available_outgoing_bps"), 2'000'000);
}

TEST_F(MediaSessionGstTest, FramesArePacedToTheLowerFrameRateAndTheLastEarlyOneIsEncodedAtItsTurn) {
  MediaPair pair;
  ASSERT_TRUE(negotiateAt(pair, 60));
  auto& host = pair.host.gst();
  // Low rates, so that a turn (a frame's wait is 3/8 s here) never comes while the frames are
  // still being pushed, however slow the machine.
  host.setEncodingParameters(EncodingParameters{2, 2'000'000, 500'000, 1, true});
  EXPECT_EQ(host.pacedFrameRate(), 2);
  const std::int64_t frame_ns = 1'000'000'000 / 4;
  for (int i = 0; i < 60; ++i) host.pushFrame(media_testing::patternFrame(320, 180, i), i * frame_ns);
  // Every other frame came before its turn and waited, until the next one came in its turn.
  EXPECT_EQ(host.framesPushed(), 30u);
  EXPECT_EQ(host.framesDropped(), 29u);
  // The last one still waits, and is encoded at its turn: a screen that goes still after a
  // change shows the change.
  ASSERT_TRUE(runUntil(pair.loop, [&] { return host.framesPushed() == 31u; }));
  EXPECT_EQ(host.framesDropped(), 29u);

  host.setEncodingParameters(EncodingParameters{4, 2'000'000, 500'000, 1, true});
  for (int i = 61; i < 121; ++i) host.pushFrame(media_testing::patternFrame(320, 180, i), i * frame_ns);
  EXPECT_EQ(host.framesPushed(), 91u);
  EXPECT_EQ(host.framesDropped(), 29u);
}

// The stream pushes its last picture again when the screen goes still: that costs no encode at
// once (a screen slower than the frame rate would cost twice its changes), but one a moment
// later, to sharpen the picture, and only while nothing new came.
TEST_F(MediaSessionGstTest, APictureAgainIsEncodedOnlyOnceTheScreenStaysStill) {
  MediaPair pair;
  ASSERT_TRUE(negotiateAt(pair, 120));
  auto& host = pair.host.gst();
  const std::int64_t interval_ns = 1'000'000'000 / 120;
  const auto a = media_testing::patternFrame(320, 180, 1);
  const auto b = media_testing::patternFrame(320, 180, 2);
  host.pushFrame(a, 0);
  host.pushFrame(a, interval_ns);  // the screen went still
  host.pushFrame(b, 2 * interval_ns);  // and changed again before the moment passed
  EXPECT_EQ(host.framesPushed(), 2u);
  EXPECT_EQ(host.framesRepeated(), 1u);
  media_testing::runUntil(pair.loop, [] { return false; }, 0.6);
  EXPECT_EQ(host.framesPushed(), 2u) << "a change cancels the sharpening encode";

  host.pushFrame(b, 3 * interval_ns);
  EXPECT_EQ(host.framesPushed(), 2u);
  EXPECT_TRUE(media_testing::runUntil(pair.loop, [&] { return host.framesPushed() == 3u; }, 2));
  media_testing::runUntil(pair.loop, [] { return false; }, 0.6);
  EXPECT_EQ(host.framesPushed(), 3u) << "one sharpening encode per still screen";
}

TEST_F(MediaSessionGstTest, StatisticsSummaryCarriesVideoCountersAndTheRoute) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 30; }, 640, 360));
  std::optional<std::map<std::string, double>> host_summary;
  std::optional<std::map<std::string, double>> viewer_summary;
  // RTCP needs a moment before the round trip is known.
  ASSERT_TRUE(runUntil(pair.loop, [&] {
    if (host_summary && host_summary->count("rtt_seconds") != 0 && viewer_summary) return true;
    pair.host.session->readStatistics([&](StatisticsReport r) {
      pair.loop.post([&, r] { host_summary = summarizeStatistics(r); });
    });
    pair.viewer.session->readStatistics([&](StatisticsReport r) {
      pair.loop.post([&, r] { viewer_summary = summarizeStatistics(r); });
    });
    pair.pushUntil([] { return false; }, 640, 360, 0.2);
    return false;
  }, 30));
  EXPECT_EQ(host_summary->at("outbound_width"), 640);
  EXPECT_EQ(host_summary->at("outbound_height"), 360);
  EXPECT_GT(host_summary->at("outbound_bytes"), 0);
  EXPECT_GT(host_summary->at("outbound_packets"), 0);
  EXPECT_GT(host_summary->at("outbound_frames"), 0);
  EXPECT_GT(host_summary->at("outbound_encode_seconds"), 0);
  EXPECT_GE(host_summary->at("rtt_seconds"), 0);
  // Loopback is not a private network address: the route counts as the internet.
  EXPECT_EQ(host_summary->at("route_kind"), 1);
  EXPECT_EQ(host_summary->at("route_relayed"), 0);
  EXPECT_EQ(host_summary->count("available_outgoing_bps"), 0u);  // no bounds were set
  EXPECT_EQ(viewer_summary->at("inbound_width"), 640);
  EXPECT_GT(viewer_summary->at("inbound_bytes"), 0);
  EXPECT_GT(viewer_summary->at("inbound_frames"), 0);
  EXPECT_EQ(viewer_summary->count("inbound_jitter_buffer_seconds"), 0u);
}

TEST_F(MediaSessionGstTest, IceRestartGivesNewCredentialsAndKeepsMediaAndChannel) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.openChannels());
  const auto first_offer = *iceCredentials(pair.host.last_local->sdp);
  const auto first_answer = *iceCredentials(pair.viewer.last_local->sdp);

  pair.host.session->restartIce();
  pair.host.ice_states.clear();
  pair.viewer.ice_states.clear();
  ASSERT_TRUE(pair.negotiate());
  const auto second_offer = *iceCredentials(pair.host.last_local->sdp);
  const auto second_answer = *iceCredentials(pair.viewer.last_local->sdp);
  EXPECT_NE(second_offer, first_offer);
  EXPECT_NE(second_answer, first_answer);
  ASSERT_TRUE(runUntil(pair.loop, [&] { return pair.host.iceUp() && pair.viewer.iceUp(); }));

  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 5; }, 320, 180));
  ASSERT_TRUE(pair.host.channel->sendText("after restart"));
  ASSERT_TRUE(runUntil(pair.loop, [&] { return !pair.viewer.messages.empty(); }));
  EXPECT_EQ(pair.viewer.messages.back(), "after restart");

  // Without restartIce the next offer keeps the credentials.
  ASSERT_TRUE(pair.negotiate());
  EXPECT_EQ(*iceCredentials(pair.host.last_local->sdp), second_offer);
}

// Live GStreamer objects of a type, counted by the leaks tracer; nothing when it is not running
// (ctest runs this suite with the tracer watching only the types counted here: asked for its
// list, the tracer of GStreamer 1.22 drops a reference to each object on it, which must not
// reach the registry's features or objects other threads still finalise).
std::optional<int> liveObjects(const char* type_name) {
  std::optional<int> count;
  const GType type = g_type_from_name(type_name);
  GList* tracers = gst_tracing_get_active_tracers();
  for (GList* item = tracers; item != nullptr; item = item->next) {
    if (g_strcmp0(G_OBJECT_TYPE_NAME(item->data), "GstLeaksTracer") != 0) continue;
    GstStructure* info = nullptr;
    g_signal_emit_by_name(item->data, "get-live-objects", &info);
    if (info == nullptr) continue;
    int found = 0;
    const GValue* list = gst_structure_get_value(info, "live-objects-list");
    for (guint i = 0; list != nullptr && type != 0 && i < gst_value_list_get_size(list); ++i) {
      const GstStructure* entry = gst_value_get_structure(gst_value_list_get_value(list, i));
      const GValue* object = entry != nullptr ? gst_structure_get_value(entry, "object") : nullptr;
      if (object != nullptr && G_VALUE_HOLDS_OBJECT(object) && g_value_get_object(object) != nullptr &&
          g_type_is_a(G_OBJECT_TYPE(g_value_get_object(object)), type)) {
        ++found;
      }
    }
    gst_structure_free(info);
    count = found;
  }
  g_list_free_full(tracers, gst_object_unref);
  return count;
}

int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

TEST_F(MediaSessionGstTest, TwentyConnectAndTeardownCyclesLeaveNoThreadsAndNoLateReports) {
  int baseline = -1;
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto pair = std::make_unique<MediaPair>();
    ASSERT_TRUE(pair->create()) << cycle;
    ASSERT_TRUE(pair->connect()) << cycle;
    ASSERT_TRUE(pair->openChannels()) << cycle;
    auto frames = pair->collectFrames();
    ASSERT_TRUE(pair->pushUntil([&] { return frames->count() >= 3; }, 320, 180)) << cycle;
    ASSERT_TRUE(pair->host.channel->sendText("ping")) << cycle;
    pair->close();
    // Nothing reaches the loop from a closed session.
    const std::size_t ran = pair->loop.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pair->loop.runPending(), 0u) << cycle << " (" << ran << " ran right after close)";
    pair.reset();
    if (cycle == 1) {
      GstMediaSession::waitForClosedSessions();
      baseline = threadCount();
    }
  }
  // The pipelines stop on the teardown's thread: all of them, before counting.
  GstMediaSession::waitForClosedSessions();
  // GStreamer's thread pools keep a few idle threads for a while; a leak would add two or more
  // per cycle (each session's ICE thread, its streaming threads).
  const auto settled = [&] { return threadCount() <= baseline + 6; };
  for (int i = 0; i < 150 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(threadCount(), baseline + 6);
  // No element of any of the twenty sessions is left. (The tracer is asked only once nothing
  // runs: it is not safe against objects finalised meanwhile on other threads.)
  GstElement* witness = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  // The tracer of GStreamer 1.22 gives up a reference to every object it lists that it never
  // took; a spare one keeps the witness alive through the count, and what is left is dropped.
  gst_object_ref(witness);
  if (const auto live = liveObjects("GstPipeline")) {
    EXPECT_EQ(*live, 1);  // the count sees a pipeline that is alive
  }
  for (int left = GST_OBJECT_REFCOUNT_VALUE(witness); left > 0; --left) gst_object_unref(witness);
  for (const char* type : {"GstPipeline", "GstWebRTCBin", "GstWebRTCDataChannel", "GstAppSrc", "GstAppSink"}) {
    if (const auto live = liveObjects(type)) {
      EXPECT_EQ(*live, 0) << type;
    }
  }
}

// The names of the process's threads that ran a pipeline's streaming task: GStreamer names such
// a thread after its pad ("queue0:src", "nicesrc0:src").
std::vector<std::string> streamingThreadNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.find(':') != std::string::npos) names.push_back(name);
  }
  return names;
}

// The threads of GLib's shared pool, named after the program ("pool-<program>"): the DTLS
// elements hand their handshake's timeouts to that pool.
std::vector<std::string> sharedPoolThreadNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with("pool-")) names.push_back(name);
  }
  return names;
}

// The shared-pool thread a session's DTLS handshake used does not outlive the session by more
// than a moment.
TEST_F(MediaSessionGstTest, TheSharedPoolThreadOfASessionEndsWithIt) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 3; }, 320, 180));
  pair.close();
  GstMediaSession::waitForClosedSessions();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!sharedPoolThreadNames().empty() && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(sharedPoolThreadNames().empty()) << "a shared-pool thread outlived the session by 2 s";
}

// A closed session's pipeline, once stopped, has no streaming thread left, not even one ending:
// a thread still ending at the process's exit would free its TLS library state while the exit
// frees that library.
TEST_F(MediaSessionGstTest, OnceClosedSessionsAreStoppedNoStreamingThreadIsLeft) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.openChannels());
  auto frames = pair.collectFrames();
  ASSERT_TRUE(pair.pushUntil([&] { return frames->count() >= 3; }, 320, 180));
  EXPECT_FALSE(streamingThreadNames().empty()) << "no streaming thread is known by its pad's name";
  pair.close();
  GstMediaSession::waitForClosedSessions();
  const auto left = streamingThreadNames();
  std::string listed;
  for (const auto& name : left) listed += " " + name;
  EXPECT_TRUE(left.empty()) << "still there:" << listed;
}

TEST_F(MediaSessionGstTest, EarlyTeardownsBeforeAndDuringNegotiation) {
  for (int variant = 0; variant < 4; ++variant) {
    MediaPair pair;
    ASSERT_TRUE(pair.create());
    if (variant >= 1) {
      pair.host.session->createOffer([](auto, auto) {});
    }
    if (variant >= 2) {
      pair.host.session->pushFrame(media_testing::patternFrame(320, 180, 0), 0);
      pair.host.session->readStatistics([](StatisticsReport) {});
    }
    if (variant >= 3) {
      ASSERT_TRUE(pair.negotiate());
    }
    pair.close();
    pair.close();
    EXPECT_EQ(pair.host.session->iceConnectionState(), IceConnectionState::closed);
    // The channel outlives its session harmlessly.
    EXPECT_EQ(pair.host.channel->readyState(), DataChannelState::closed);
    EXPECT_FALSE(pair.host.channel->sendText("late"));
    EXPECT_EQ(pair.host.channel->bufferedAmount(), 0u);
    pair.host.channel->close();
    EXPECT_FALSE(pair.host.session->localDescription().has_value());
  }
}

TEST_F(MediaSessionGstTest, ClosingTheChannelReachesTheOtherEnd) {
  MediaPair pair;
  ASSERT_TRUE(pair.create());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.openChannels());
  ASSERT_TRUE(pair.host.channel->sendText("one"));
  ASSERT_TRUE(runUntil(pair.loop, [&] { return !pair.viewer.messages.empty(); }));
  pair.viewer.channel->close();
  ASSERT_TRUE(runUntil(pair.loop, [&] { return pair.host.channel->readyState() == DataChannelState::closed; }));
  EXPECT_FALSE(pair.host.channel->sendText("too late"));
}

// Either end closing its whole session (its teardown) closes the other end's channel at once.
TEST_F(MediaSessionGstTest, ClosingASessionClosesTheOtherEndsChannel) {
  for (const bool host_closes : {true, false}) {
    MediaPair pair;
    ASSERT_TRUE(pair.create());
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.openChannels());
    ASSERT_TRUE(pair.host.channel->sendText("one"));
    ASSERT_TRUE(runUntil(pair.loop, [&] { return !pair.viewer.messages.empty(); }));
    media_testing::Side& closing = host_closes ? pair.host : pair.viewer;
    media_testing::Side& other = host_closes ? pair.viewer : pair.host;
    // As the peer's teardown does: its channel first, then the session.
    closing.channel->setHandlers({});
    closing.channel->close();
    closing.session->close();
    EXPECT_TRUE(runUntil(pair.loop, [&] {
      return !other.channel_states.empty() && other.channel_states.back() == DataChannelState::closed;
    }, 5)) << (host_closes ? "host" : "viewer") << " closed";
    EXPECT_EQ(other.channel->readyState(), DataChannelState::closed);
  }
}

}  // namespace
}  // namespace kv::peer
