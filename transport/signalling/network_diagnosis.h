#pragma once

// The verdict on direct connections from both ends' network reports, and the sentence that
// names the side at fault.

#include <optional>
#include <string>

#include "transport/signalling/network_report.h"

namespace kv::signalling {

struct NetworkDiagnosis {
  std::optional<NetworkReport> local;   // this end's report
  std::optional<NetworkReport> remote;  // the other end's report
  bool is_host = false;                 // true on the Mac

  // Nothing when it cannot be told yet (no local report, or only a good local one).
  std::optional<bool> direct_likely() const;
  // Which side keeps a direct connection from working and what to do; nothing when there is
  // nothing to say.
  std::optional<std::string> problem() const;

  bool operator==(const NetworkDiagnosis&) const = default;
};

}  // namespace kv::signalling
