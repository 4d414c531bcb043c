/*
 * Tracks whether this end's report has gone out and whether the other end takes reports. sendWith
 * attaches the report to approval traffic, receive learns the peer's capability and keeps its
 * report, and offer sends one on its own only once the peer is known to take them.
 */
#include "transport/peer/network_exchange.h"

#include <string>
#include <vector>

#include "platform/log.h"
#include "transport/signalling/feature_names.h"

namespace kv::peer {

using signalling::SignalPacket;

void NetworkExchange::sendWith(SignalPacket packet, const Report& local) {
  packet.network = local;
  packet.features = std::vector<std::string>{signalling::network_feature};
  send_(packet);
  // This is reached only after send_ returns, and it stays false when no report was attached, so
  // offer may still send one later.
  sent_ = local.has_value();
}

bool NetworkExchange::receive(const SignalPacket& packet) {
  if (signalling::hasFeature(packet.features, signalling::network_feature)) peer_takes_reports_ = true;
  if (!packet.network) return false;
  remote_ = packet.network;
  return true;
}

void NetworkExchange::offer(const Report& local, const std::optional<platform::Uuid>& epoch) {
  if (!local || !epoch || !peer_takes_reports_ || sent_) return;
  const SignalPacket network{.kind = SignalPacket::kind_network, .epoch = epoch, .network = local};
  sent_ = platform::succeedsOrLogs("peer", "network report not sent", [&] { send_(network); });
}

}  // namespace kv::peer
