#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <string>

#include "transport/peer/media/gst_stats_report.h"

namespace kv::peer {
namespace {

class GstStatsReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override { reply_ = gst_structure_new_empty("application/x-webrtc-stats"); }
  void TearDown() override { gst_structure_free(reply_); }

  // Adds one entry the way webrtcbin does: a structure under its id, with an enum "type".
  void add(const char* id, GstWebRTCStatsType type, GstStructure* entry) {
    gst_structure_set(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, type, "id", G_TYPE_STRING, id, nullptr);
    gst_structure_set(reply_, id, GST_TYPE_STRUCTURE, entry, nullptr);
    gst_structure_free(entry);
  }

  GstStructure* reply_ = nullptr;
};

double number(const StatisticsEntry& entry, const char* key) { return std::get<double>(entry.values.at(key)); }
std::string text(const StatisticsEntry& entry, const char* key) { return std::get<std::string>(entry.values.at(key)); }

TEST_F(GstStatsReportTest, NamesBecomeWebRtcNamesAndNumbersBecomeDoubles) {
  GstStructure* nested = gst_structure_new_empty("nested");
  add("outbound", GST_WEBRTC_STATS_OUTBOUND_RTP,
      gst_structure_new("outbound-rtp", "kind", G_TYPE_STRING, "video", "bytes-sent", G_TYPE_UINT64,
                        static_cast<guint64>(123456), "packets-sent", G_TYPE_UINT64, static_cast<guint64>(100),
                        "ssrc", G_TYPE_UINT, 42u, "fraction-lost", G_TYPE_DOUBLE, 0.25, "gst-rtpsource-stats",
                        GST_TYPE_STRUCTURE, nested, nullptr));
  gst_structure_free(nested);
  const auto report = statsReportFromGst(reply_);
  ASSERT_EQ(report.count("outbound"), 1u);
  const auto& entry = report.at("outbound");
  EXPECT_EQ(entry.type, "outbound-rtp");
  EXPECT_EQ(text(entry, "kind"), "video");
  EXPECT_EQ(number(entry, "bytesSent"), 123456);
  EXPECT_EQ(number(entry, "packetsSent"), 100);
  EXPECT_EQ(number(entry, "ssrc"), 42);
  EXPECT_EQ(number(entry, "fractionLost"), 0.25);
  // Nested structures are not values of the report.
  EXPECT_EQ(entry.values.count("gstRtpsourceStats"), 0u);
  EXPECT_EQ(entry.values.count("type"), 0u);
}

TEST_F(GstStatsReportTest, CandidateSidesComeFromThePairThatNamesThem) {
  // 1.22.0 labels them the wrong way round.
  add("cand-l", GST_WEBRTC_STATS_REMOTE_CANDIDATE,
      gst_structure_new("remote-candidate", "candidate-type", G_TYPE_STRING, "host", "address", G_TYPE_STRING,
                        "192.168.1.2", nullptr));
  add("cand-r", GST_WEBRTC_STATS_LOCAL_CANDIDATE,
      gst_structure_new("local-candidate", "candidate-type", G_TYPE_STRING, "relay", "address", G_TYPE_STRING,
                        "203.0.113.9", nullptr));
  add("pair", GST_WEBRTC_STATS_CANDIDATE_PAIR,
      gst_structure_new("candidate-pair", "local-candidate-id", G_TYPE_STRING, "cand-l", "remote-candidate-id",
                        G_TYPE_STRING, "cand-r", nullptr));
  add("transport", GST_WEBRTC_STATS_TRANSPORT,
      gst_structure_new("transport", "selected-candidate-pair-id", G_TYPE_STRING, "pair", nullptr));
  const auto report = statsReportFromGst(reply_);
  EXPECT_EQ(report.at("cand-l").type, "local-candidate");
  EXPECT_EQ(report.at("cand-r").type, "remote-candidate");
  EXPECT_EQ(text(report.at("cand-r"), "candidateType"), "relay");
  EXPECT_EQ(text(report.at("pair"), "localCandidateId"), "cand-l");
  EXPECT_EQ(text(report.at("transport"), "selectedCandidatePairId"), "pair");
  // No round trip measured yet: none is given.
  EXPECT_EQ(report.at("pair").values.count("currentRoundTripTime"), 0u);
}

TEST_F(GstStatsReportTest, TheRtcpRoundTripIsThePairsRoundTrip) {
  add("pair", GST_WEBRTC_STATS_CANDIDATE_PAIR, gst_structure_new_empty("candidate-pair"));
  add("remote-inbound", GST_WEBRTC_STATS_REMOTE_INBOUND_RTP,
      gst_structure_new("remote-inbound-rtp", "round-trip-time", G_TYPE_DOUBLE, 0.0125, nullptr));
  const auto report = statsReportFromGst(reply_);
  EXPECT_EQ(number(report.at("pair"), "currentRoundTripTime"), 0.0125);
}

TEST_F(GstStatsReportTest, AnRtpEntryWithoutKindTakesItFromItsCodec) {
  add("codec", GST_WEBRTC_STATS_CODEC, gst_structure_new("codec", "mime-type", G_TYPE_STRING, "video/H264", nullptr));
  add("inbound", GST_WEBRTC_STATS_INBOUND_RTP,
      gst_structure_new("inbound-rtp", "codec-id", G_TYPE_STRING, "codec", nullptr));
  add("orphan", GST_WEBRTC_STATS_INBOUND_RTP, gst_structure_new_empty("inbound-rtp"));
  const auto report = statsReportFromGst(reply_);
  EXPECT_EQ(text(report.at("inbound"), "kind"), "video");
  EXPECT_EQ(report.at("orphan").values.count("kind"), 0u);
}

TEST_F(GstStatsReportTest, NoReplyGivesAnEmptyReport) {
  EXPECT_TRUE(statsReportFromGst(nullptr).empty());
  EXPECT_TRUE(statsReportFromGst(reply_).empty());
}

TEST(CamelCaseStatsNameTest, Table) {
  struct Row {
    const char* gst;
    const char* webrtc;
  };
  const Row rows[] = {{"bytes-sent", "bytesSent"},
                      {"selected-candidate-pair-id", "selectedCandidatePairId"},
                      {"round-trip-time", "roundTripTime"},
                      {"ssrc", "ssrc"},
                      {"-leading", "leading"},
                      {"", ""}};
  for (const auto& row : rows) EXPECT_EQ(camelCaseStatsName(row.gst), row.webrtc) << row.gst;
}

}  // namespace
}  // namespace kv::peer
