#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transport/peer/media/sdp_text.h"

namespace kv::peer {
namespace {

const std::string kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "a=ice-ufrag:aaaa\r\n"
    "a=ice-pwd:bbbbbbbbbbbbbbbbbbbbbbbb\r\n"
    "a=mid:video0\r\n"
    "a=fingerprint:sha-256 BE:17:A7\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=ice-ufrag:aaaa\r\n"
    "a=ice-pwd:bbbbbbbbbbbbbbbbbbbbbbbb\r\n"
    "a=mid:application1\r\n";

TEST(SdpTextTest, FirstVideoPayloadType) {
  struct Row {
    std::string sdp;
    std::optional<int> expected;
  };
  const Row rows[] = {
      {kOffer, 96},
      {"m=video 9 UDP/TLS/RTP/SAVPF 97\r\n", 97},
      {"m=audio 9 RTP/AVP 0\nm=video 9 RTP/AVP 127 96\n", 127},
      {"m=video 9 UDP/TLS/RTP/SAVPF 128\r\n", std::nullopt},
      {"m=video 9 UDP/TLS/RTP/SAVPF -1\r\n", std::nullopt},
      {"m=video 9 UDP/TLS/RTP/SAVPF 9x\r\n", std::nullopt},
      {"m=video 9 UDP/TLS/RTP/SAVPF\r\n", std::nullopt},
      {"m=video 9\r\n", std::nullopt},
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(firstVideoPayloadType(row.sdp), row.expected) << row.sdp;
}

TEST(SdpTextTest, IceCredentialsComeFromTheFirstSectionWithBoth) {
  EXPECT_EQ(iceCredentials(kOffer), (IceCredentials{"aaaa", "bbbbbbbbbbbbbbbbbbbbbbbb"}));
  EXPECT_EQ(iceCredentials("a=ice-ufrag:u\na=ice-pwd:p\nm=video 9 X 96\na=ice-ufrag:v\n"), (IceCredentials{"u", "p"}));
  EXPECT_EQ(iceCredentials("m=video 9 X 96\na=ice-ufrag:u\n"), std::nullopt);
  EXPECT_EQ(iceCredentials(""), std::nullopt);
}

TEST(SdpTextTest, ReplacingCredentialsKeepsEveryOtherLineAndItsEnding) {
  const std::string replaced = replaceIceCredentials(kOffer, IceCredentials{"NEWU", "NEWPASSWORDNEWPASSWORD00"});
  EXPECT_EQ(iceCredentials(replaced), (IceCredentials{"NEWU", "NEWPASSWORDNEWPASSWORD00"}));
  EXPECT_EQ(replaced.find("aaaa"), std::string::npos);
  EXPECT_EQ(replaced.size(), kOffer.size());  // same lengths here: nothing else moved
  EXPECT_NE(replaced.find("a=mid:video0\r\n"), std::string::npos);
  // Bare line feeds and a last line without an ending stay so.
  EXPECT_EQ(replaceIceCredentials("a=ice-ufrag:x\nv=0", IceCredentials{"y", "z"}), "a=ice-ufrag:y\nv=0");
}

TEST(SdpTextTest, MediaSectionMid) {
  EXPECT_EQ(mediaSectionMid(kOffer, 0), std::optional<std::string>("video0"));
  EXPECT_EQ(mediaSectionMid(kOffer, 1), std::optional<std::string>("application1"));
  EXPECT_EQ(mediaSectionMid(kOffer, 2), std::nullopt);
  EXPECT_EQ(mediaSectionMid(kOffer, -1), std::nullopt);
}

TEST(SdpTextTest, Sha256Fingerprint) {
  EXPECT_TRUE(hasSha256Fingerprint(kOffer));
  EXPECT_FALSE(hasSha256Fingerprint("a=fingerprint:sha-1 AA:BB\r\n"));
  EXPECT_FALSE(hasSha256Fingerprint("a=fingerprint:sha-256"));
}

TEST(SdpTextTest, RetransmissionFormatsAreAddedForEveryH264Format) {
  struct Row {
    std::string sdp;
    std::string expected;
  };
  const std::string rest = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
  const Row rows[] = {
      // The library offers retransmission for the first format only: the second gets its own.
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H264/90000\r\n"
       "a=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=96\r\na=mid:video0\r\n" + rest,
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H264/90000\r\n"
       "a=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=96\r\na=mid:video0\r\na=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=97\r\n" +
           rest},
      // None at all, bare line endings, a taken payload type skipped.
      {"m=video 9 RTP/AVP 97 96\na=rtpmap:97 H264/90000\na=rtpmap:96 VP8/90000\n",
       "m=video 9 RTP/AVP 97 96 98\na=rtpmap:97 H264/90000\na=rtpmap:96 VP8/90000\na=rtpmap:98 rtx/90000\n"
       "a=fmtp:98 apt=97\n"},
      // Already complete, no video, or no payload type left: unchanged.
      {"m=video 9 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n",
       "m=video 9 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"},
      {rest, rest},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(addRetransmissionFormats(row.sdp), row.expected) << row.sdp;

  std::string full = "m=video 9 RTP/AVP";
  for (int pt = 96; pt <= 127; ++pt) full += " " + std::to_string(pt);
  full += "\r\na=rtpmap:96 H264/90000\r\n";
  EXPECT_EQ(addRetransmissionFormats(full), full);
}

TEST(SdpTextTest, AddsAHeaderExtensionToTheVideoSectionOnTheLowestFreeIdentifier) {
  const std::string uri(kPlayoutDelayExtensionUri);
  struct Row {
    std::string sdp;
    std::string expected;
  };
  const Row rows[] = {
      // Right after the video line, in its line ending.
      {"v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\n", "v=0\r\nm=video 9 RTP/AVP 96\r\na=extmap:1 " + uri + "\r\na=mid:0\r\n"},
      {"m=video 9 RTP/AVP 96\na=extmap:1 urn:a\na=extmap:3/sendonly urn:b\n",
       "m=video 9 RTP/AVP 96\na=extmap:2 " + uri + "\na=extmap:1 urn:a\na=extmap:3/sendonly urn:b\n"},
      // Identifiers of another section do not count.
      {"m=audio 9 RTP/AVP 0\r\na=extmap:1 urn:a\r\nm=video 9 RTP/AVP 96\r\n",
       "m=audio 9 RTP/AVP 0\r\na=extmap:1 urn:a\r\nm=video 9 RTP/AVP 96\r\na=extmap:1 " + uri + "\r\n"},
      // Already there, or no video section: unchanged.
      {"m=video 9 RTP/AVP 96\r\na=extmap:4 " + uri + "\r\n", "m=video 9 RTP/AVP 96\r\na=extmap:4 " + uri + "\r\n"},
      {"m=audio 9 RTP/AVP 0\r\n", "m=audio 9 RTP/AVP 0\r\n"},
      {"", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(addHeaderExtension(row.sdp, uri), row.expected) << row.sdp;
    if (row.sdp.find("m=video") != std::string::npos) {
      EXPECT_TRUE(headerExtensionId(row.expected, uri)) << row.expected;
    }
  }
  // No one-byte identifier left.
  std::string full = "m=video 9 RTP/AVP 96\r\n";
  for (int id = 1; id <= 14; ++id) full += "a=extmap:" + std::to_string(id) + " urn:x" + std::to_string(id) + "\r\n";
  EXPECT_EQ(addHeaderExtension(full, uri), full);
}

TEST(SdpTextTest, AnAnswerTakesTheOffersIdentifierForAHeaderExtension) {
  const std::string uri(kTransportWideCcExtensionUri);
  const std::string video = "m=video 9 RTP/AVP 96\r\n";
  struct Row {
    std::string sdp;
    int id;
    std::string expected;
  };
  const Row rows[] = {
      {video, 3, video + "a=extmap:3 " + uri + "\r\n"},
      {video + "a=extmap:1 urn:a\r\n", 2, video + "a=extmap:2 " + uri + "\r\na=extmap:1 urn:a\r\n"},
      // Taken by another extension, or not a one-byte identifier: unchanged.
      {video + "a=extmap:3 urn:a\r\n", 3, video + "a=extmap:3 urn:a\r\n"},
      {video, 15, video},
      {video, 0, video},
  };
  for (const auto& row : rows) EXPECT_EQ(addHeaderExtension(row.sdp, uri, row.id), row.expected) << row.id;
}

TEST(SdpTextTest, HeaderExtensionIdentifierOfTheFirstVideoSection) {
  const std::string uri(kPlayoutDelayExtensionUri);
  struct Row {
    std::string sdp;
    std::optional<int> expected;
  };
  const Row rows[] = {
      {"m=video 9 RTP/AVP 96\r\na=extmap:5 " + uri + "\r\n", 5},
      {"m=video 9 RTP/AVP 96\na=extmap:2/recvonly " + uri + "\n", 2},
      {"m=video 9 RTP/AVP 96\r\na=extmap:2 urn:other\r\n", std::nullopt},
      {"m=audio 9 RTP/AVP 0\r\na=extmap:5 " + uri + "\r\nm=video 9 RTP/AVP 96\r\n", std::nullopt},
      {"m=video 9 RTP/AVP 96\r\nm=video 9 RTP/AVP 96\r\na=extmap:5 " + uri + "\r\n", std::nullopt},
      // Two-byte identifiers, or none at all, are not sent.
      {"m=video 9 RTP/AVP 96\r\na=extmap:15 " + uri + "\r\n", std::nullopt},
      {"m=video 9 RTP/AVP 96\r\na=extmap:x " + uri + "\r\n", std::nullopt},
      {"m=video 9 RTP/AVP 96\r\na=extmap:7\r\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(headerExtensionId(row.sdp, uri), row.expected) << row.sdp;
}

}  // namespace
}  // namespace kv::peer
