#include "transport/peer/statistics_summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "transport/signalling/private_address.h"

namespace kv::peer {
namespace {

using Pair = std::pair<const char*, const char*>;

constexpr std::array<Pair, 3> kCommon = {{{"frameWidth", "width"}, {"frameHeight", "height"}, {"framesPerSecond", "fps"}}};
constexpr std::array<Pair, 5> kOutbound = {{{"bytesSent", "bytes"},
                                            {"framesEncoded", "frames"},
                                            {"totalEncodeTime", "encode_seconds"},
                                            {"totalPacketSendDelay", "send_delay_seconds"},
                                            {"packetsSent", "packets"}}};
constexpr std::array<Pair, 5> kInbound = {{{"bytesReceived", "bytes"},
                                           {"framesDecoded", "frames"},
                                           {"totalDecodeTime", "decode_seconds"},
                                           {"jitterBufferDelay", "jitter_buffer_seconds"},
                                           {"jitterBufferEmittedCount", "jitter_buffer_emitted"}}};
constexpr std::array<Pair, 2> kCandidatePair = {
    {{"currentRoundTripTime", "rtt_seconds"}, {"availableOutgoingBitrate", "available_outgoing_bps"}}};

using Values = std::map<std::string, StatisticsValue>;

std::optional<std::string> text(const Values& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&found->second)) return *s;
  return std::nullopt;
}

std::optional<double> finiteNumber(const Values& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  if (const auto* d = std::get_if<double>(&found->second); d && std::isfinite(*d)) return *d;
  return std::nullopt;
}

template <std::size_t N>
void copyFinite(const Values& values, const std::array<Pair, N>& table, const std::string& prefix,
                std::map<std::string, double>& summary) {
  for (const auto& [key, name] : table) {
    if (const auto value = finiteNumber(values, key)) summary[prefix + name] = *value;
  }
}

const Values* entryValues(const StatisticsReport& report, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const auto found = report.find(*id);
  return found == report.end() ? nullptr : &found->second.values;
}

}  // namespace

std::map<std::string, double> summarizeStatistics(const StatisticsReport& report) {
  std::map<std::string, double> summary;
  for (const auto& [id, entry] : report) {
    const auto kind = text(entry.values, "kind");
    const auto media = kind ? kind : text(entry.values, "mediaType");
    if (media != "video") continue;
    if (entry.type == "outbound-rtp") {
      copyFinite(entry.values, kCommon, "outbound_", summary);
      copyFinite(entry.values, kOutbound, "outbound_", summary);
    } else if (entry.type == "inbound-rtp") {
      copyFinite(entry.values, kCommon, "inbound_", summary);
      copyFinite(entry.values, kInbound, "inbound_", summary);
    }
  }
  for (const auto& [id, entry] : report) {
    if (entry.type != "transport") continue;
    const auto pair_id = text(entry.values, "selectedCandidatePairId");
    if (!pair_id) continue;
    const auto pair = report.find(*pair_id);
    if (pair == report.end() || pair->second.type != "candidate-pair") continue;
    const Values* local = entryValues(report, text(pair->second.values, "localCandidateId"));
    const Values* remote = entryValues(report, text(pair->second.values, "remoteCandidateId"));
    std::vector<std::string> types;
    for (const Values* candidate : {local, remote}) {
      if (!candidate) continue;
      if (const auto type = text(*candidate, "candidateType")) types.push_back(*type);
    }
    if (!types.empty()) {
      summary["route_relayed"] = std::find(types.begin(), types.end(), "relay") != types.end() ? 1 : 0;
      const auto network_type = local ? text(*local, "networkType") : std::nullopt;
      std::optional<std::string> address;
      if (remote) {
        address = text(*remote, "address");
        if (!address) address = text(*remote, "ip");
      }
      switch (classifyRoute(types, network_type, address)) {
        case signalling::NetworkRoute::local:
          summary["route_kind"] = 0;
          break;
        case signalling::NetworkRoute::internet:
          summary["route_kind"] = 1;
          break;
        case signalling::NetworkRoute::relay:
          summary["route_kind"] = 2;
          break;
      }
    }
    copyFinite(pair->second.values, kCandidatePair, "", summary);
  }
  return summary;
}

signalling::NetworkRoute classifyRoute(const std::vector<std::string>& candidate_types,
                                       const std::optional<std::string>& network_type,
                                       const std::optional<std::string>& remote_address) {
  if (std::find(candidate_types.begin(), candidate_types.end(), "relay") != candidate_types.end()) {
    return signalling::NetworkRoute::relay;
  }
  if (remote_address && signalling::isPrivateNetworkAddress(*remote_address)) {
    return network_type == "cellular" ? signalling::NetworkRoute::internet : signalling::NetworkRoute::local;
  }
  return signalling::NetworkRoute::internet;
}

}  // namespace kv::peer
