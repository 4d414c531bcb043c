#pragma once

// The exchange of network reports within one session. Each end sends its own report once: with
// the approval or its acknowledgement when it has one by then, else on its own as soon as it
// has, and then only to another end that has shown it takes reports. The other end's report is
// kept for the diagnosis.
//
// It keeps state and writes the packets; sealing and sending them is the owner's `send`, which
// throws when a packet did not go. One per session, on the main loop.

#include <functional>
#include <optional>
#include <utility>

#include "transport/signalling/signal_packet.h"

namespace kv::peer {

class NetworkExchange {
 public:
  using Send = std::function<void(const signalling::SignalPacket&)>;
  using Report = std::optional<signalling::NetworkReport>;

  explicit NetworkExchange(Send send) : send_(std::move(send)) {}

  // Sends `packet` (the approval or its acknowledgement) with `local` and the sign that this end
  // takes reports; throws what `send` throws.
  void sendWith(signalling::SignalPacket packet, const Report& local);
  // Takes in what a signal of the other end says of reports; true when it carried one.
  bool receive(const signalling::SignalPacket& packet);
  // Sends `local` on its own under `epoch` when it is due. One that does not go is logged and
  // offered again with the next report.
  void offer(const Report& local, const std::optional<platform::Uuid>& epoch);

  const Report& remote() const { return remote_; }
  bool peerTakesReports() const { return peer_takes_reports_; }
  bool sentOwn() const { return sent_; }

 private:
  Send send_;
  Report remote_;
  bool peer_takes_reports_ = false;
  bool sent_ = false;
};

}  // namespace kv::peer
