#pragma once

// Readable test names and failure messages for our values and table rows.

#include <ostream>

#include "transport/signalling/network_report.h"
#include "transport/signalling/stun_message.h"

namespace kv::signalling {

// Table rows print as their name.
template <typename Row>
  requires requires(const Row& row) {
    { row.name } -> std::convertible_to<const char*>;
  }
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

inline void PrintTo(const NetworkReport& report, std::ostream* out) {
  *out << core::encodeWire(report);
}

inline void PrintTo(const MappedAddress& address, std::ostream* out) { *out << address.host << " port " << address.port; }

}  // namespace kv::signalling
