/*
 * Turns webrtcbin's "get-stats" reply into a StatisticsReport keyed by stats id. readEntry makes
 * one entry for each field of the reply that holds a nested structure, and readField fills that
 * entry's type and camel-cased values. After every entry is read, three passes fix the report up.
 * The first sets each candidate's side from the pairs that name it. The second gives RTP entries
 * the kind of their codec. The third copies an RTCP round-trip time into the candidate pairs. The
 * passes run only after all entries are read, because each one looks other entries up by id.
 */
#define GST_USE_UNSTABLE_API
#include "transport/peer/media/gst_stats_report.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cctype>
#include <set>

namespace kv::peer {

namespace {

// An enum value not listed here gives an empty name, and readEntry then drops that entry.
const char* typeName(GstWebRTCStatsType type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC:
      return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    case GST_WEBRTC_STATS_STREAM:
      return "stream";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE:
      return "certificate";
  }
  return "";
}

// Every integer width is widened to double, so a 64-bit counter above 2^53 loses precision. A null
// string, and any type not listed here (booleans, enums, nested structures), gives nothing, so
// that field is left out of the entry.
std::optional<StatisticsValue> valueOf(const GValue* value) {
  switch (G_VALUE_TYPE(value)) {
    case G_TYPE_INT:
      return static_cast<double>(g_value_get_int(value));
    case G_TYPE_UINT:
      return static_cast<double>(g_value_get_uint(value));
    case G_TYPE_INT64:
      return static_cast<double>(g_value_get_int64(value));
    case G_TYPE_UINT64:
      return static_cast<double>(g_value_get_uint64(value));
    case G_TYPE_DOUBLE:
      return g_value_get_double(value);
    case G_TYPE_FLOAT:
      return static_cast<double>(g_value_get_float(value));
    case G_TYPE_STRING: {
      const char* text = g_value_get_string(value);
      if (text == nullptr) return std::nullopt;
      return std::string(text);
    }
    default:
      return std::nullopt;
  }
}

// gst_structure_foreach callback; returning TRUE keeps the iteration going for every field.
gboolean readField(GQuark field, const GValue* value, gpointer user_data) {
  auto* entry = static_cast<StatisticsEntry*>(user_data);
  const char* name = g_quark_to_string(field);
  // The "type" field is stored as a name, not as a value. A "type" that holds no enum leaves the
  // entry untyped, so the entry is dropped.
  if (g_strcmp0(name, "type") == 0) {
    if (G_VALUE_HOLDS_ENUM(value)) entry->type = typeName(static_cast<GstWebRTCStatsType>(g_value_get_enum(value)));
    return TRUE;
  }
  // Two GStreamer names that camel-case alike share one key, and the one read later replaces the
  // earlier.
  if (auto converted = valueOf(value)) entry->values[camelCaseStatsName(name)] = std::move(*converted);
  return TRUE;
}

gboolean readEntry(GQuark field, const GValue* value, gpointer user_data) {
  auto* report = static_cast<StatisticsReport*>(user_data);
  // Fields of the reply that are not structures are skipped and do not end the iteration.
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* inner = gst_value_get_structure(value);
  if (inner == nullptr) return TRUE;
  StatisticsEntry entry;
  gst_structure_foreach(inner, readField, &entry);
  // An entry with no known type is left out of the report.
  if (entry.type.empty()) return TRUE;
  // The key is the reply's field name, unless the entry carries a text "id" value, which takes its
  // place. A second entry with the same key replaces the first.
  std::string id = g_quark_to_string(field);
  if (const auto it = entry.values.find("id"); it != entry.values.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) id = *text;
  }
  (*report)[id] = std::move(entry);
  return TRUE;
}

// Nothing when the key is missing or holds a number.
std::optional<std::string> textValue(const StatisticsEntry& entry, const char* key) {
  const auto it = entry.values.find(key);
  if (it == entry.values.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return std::nullopt;
}

// gst_version reports the library loaded at run time, so the check is true only for 1.22.0 to
// 1.22.4, the releases whose candidate types are swapped.
bool hasSwappedCandidateTypes() {
  guint major = 0, minor = 0, micro = 0, nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  return major == 1 && minor == 22 && micro < 5;
}

}  // namespace

// A leading separator is dropped without raising the next letter, because out is still empty. For
// example "-foo_bar" gives "fooBar", and "a--b" gives "aB". A trailing separator is simply
// dropped, and an empty name gives "".
std::string camelCaseStatsName(const char* gst_name) {
  std::string out;
  bool upper_next = false;
  for (const char* p = gst_name; *p != '\0'; ++p) {
    if (*p == '-' || *p == '_') {
      upper_next = !out.empty();
      continue;
    }
    out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper_next = false;
  }
  return out;
}

StatisticsReport statsReportFromGst(const GstStructure* reply) {
  StatisticsReport report;
  // A null reply gives an empty report.
  if (reply == nullptr) return report;
  gst_structure_foreach(reply, readEntry, &report);

  // Candidate sides from the pairs that name them.
  std::set<std::string> local_ids;
  std::set<std::string> remote_ids;
  // Gathers every candidate id that some pair names as its local or remote end.
  for (const auto& [id, entry] : report) {
    if (entry.type != "candidate-pair") continue;
    if (const auto local = textValue(entry, "localCandidateId")) local_ids.insert(*local);
    if (const auto remote = textValue(entry, "remoteCandidateId")) remote_ids.insert(*remote);
  }
  const bool swapped = hasSwappedCandidateTypes();
  for (auto& [id, entry] : report) {
    if (entry.type != "local-candidate" && entry.type != "remote-candidate") continue;
    // A pair's reference outranks the candidate's own type. An id named as both ends is taken as
    // local. A candidate that no pair names is swapped only on the affected versions.
    if (local_ids.count(id) != 0) {
      entry.type = "local-candidate";
    } else if (remote_ids.count(id) != 0) {
      entry.type = "remote-candidate";
    } else if (swapped) {
      entry.type = entry.type == "local-candidate" ? "remote-candidate" : "local-candidate";
    }
  }

  // The kind of RTP entries from their codec.
  for (auto& [id, entry] : report) {
    // Only entries that lack "kind" are touched. Only a "video/" mime type sets one, so an entry
    // with another codec stays without a kind.
    if (entry.type != "outbound-rtp" && entry.type != "inbound-rtp" && entry.type != "remote-inbound-rtp") continue;
    if (entry.values.count("kind") != 0) continue;
    const auto codec_id = textValue(entry, "codecId");
    if (!codec_id) continue;
    const auto codec = report.find(*codec_id);
    if (codec == report.end()) continue;
    const auto mime = textValue(codec->second, "mimeType");
    // starts_with needs C++20; for example "video/H264" gives "video".
    if (mime && mime->starts_with("video/")) entry.values["kind"] = std::string("video");
  }

  // Round-trip time of the path, from RTCP.
  std::optional<double> rtt;
  // When several remote-inbound-rtp entries hold a numeric round-trip time, the one visited last
  // wins. A text value is ignored.
  for (const auto& [id, entry] : report) {
    if (entry.type != "remote-inbound-rtp") continue;
    const auto it = entry.values.find("roundTripTime");
    if (it == entry.values.end()) continue;
    if (const auto* number = std::get_if<double>(&it->second)) rtt = *number;
  }
  if (rtt) {
    for (auto& [id, entry] : report) {
      // A round-trip time the pair already reports is kept.
      if (entry.type == "candidate-pair" && entry.values.count("currentRoundTripTime") == 0) {
        entry.values["currentRoundTripTime"] = *rtt;
      }
    }
  }
  return report;
}

}  // namespace kv::peer
