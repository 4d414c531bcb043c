#pragma once

// The few facts the media session reads from, or changes in, session description text. The
// text may come from the other end, so every reader is total: odd lines are skipped, never
// trusted.

#include <optional>
#include <string>
#include <string_view>

namespace kv::peer {

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
};

// The payload types of the first "m=video" line, as its format list gives them; the first is
// the one an answer chose. Nothing when there is no video line or its first format is not a
// number from 0 to 127.
std::optional<int> firstVideoPayloadType(std::string_view sdp);

// The "a=ice-ufrag" and "a=ice-pwd" values of the first media section that has both (or of the
// session level). Nothing when there are none.
std::optional<IceCredentials> iceCredentials(std::string_view sdp);

// The text with every "a=ice-ufrag:" and "a=ice-pwd:" value replaced; all other lines, and the
// line endings, are kept as they are.
std::string replaceIceCredentials(std::string_view sdp, const IceCredentials& credentials);

// The "a=mid:" value of the media section with the given index (0 for the first "m=" line).
std::optional<std::string> mediaSectionMid(std::string_view sdp, int mline_index);

// The text with a retransmission format ("rtx/90000" with "apt=<pt>") added to the first video
// section for every H.264 format that has none, each on the lowest dynamic payload type (96 to
// 127) the section does not use yet; nothing else changes. A receiver then repairs a loss of
// whichever format it chose by retransmission.
std::string addRetransmissionFormats(std::string_view sdp);

// The RTP header extension by which a sender asks the receiver's jitter buffer for a playout
// delay range.
constexpr std::string_view kPlayoutDelayExtensionUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The transport-wide sequence number every packet carries, so the receiver's "transport-cc"
// feedback can report when each one arrived.
constexpr std::string_view kTransportWideCcExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The text with "a=extmap:<id> <uri>" added to the first video section, on `id` (an answer
// takes the offer's) or else the lowest one-byte identifier (1 to 14) the section does not use
// yet; unchanged when the section maps the URI already, `id` or every identifier is taken, or
// there is no video section.
std::string addHeaderExtension(std::string_view sdp, std::string_view uri, std::optional<int> id = std::nullopt);

// The identifier the first video section maps `uri` to ("a=extmap:<id>[/<direction>] <uri>"),
// when it is a one-byte one (1 to 14).
std::optional<int> headerExtensionId(std::string_view sdp, std::string_view uri);

// True when the text has the DTLS fingerprint line the session is authenticated by.
bool hasSha256Fingerprint(std::string_view sdp);

}  // namespace kv::peer
