#pragma once

// One end's view of its own network, as the network check measures it, and the panel texts
// that describe it. Pure values: nothing here does I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/wire_json.h"

namespace kv::signalling {

// "Wi‑Fi" is always written with U+2011 NON-BREAKING HYPHEN so it never breaks across lines.
inline constexpr const char* kWiFi = "Wi\u2011Fi";

// How likely a direct (peer-to-peer) connection is from one end's point of view.
enum class DirectOutlook { good, strict, blocked, offline };

// The network check's result. It travels to the other end and to the account's devices in its
// JSON form, so texts outside the listed values may arrive; the labels and grades below treat
// an unknown interface as "other" and an unknown mapping as not "varies".
struct NetworkReport {
  std::string interface;       // "wifi", "cellular", "wired", "other", "offline"
  bool udp_reachable = false;  // a STUN server answered over IPv4, or a public IPv6 was seen
  bool has_public_ipv6 = false;
  std::string ipv4_mapping;           // "stable", "varies", "unknown"
  std::optional<std::string> device;  // "Mac" from this program; a viewer sends its own name

  struct Fact {
    std::string label;
    std::string value;
    bool is_limit = false;  // this fact is what limits direct connections
    bool operator==(const Fact&) const = default;
  };
  struct Verdict {
    std::string title;
    std::string detail;
    bool operator==(const Verdict&) const = default;
  };

  DirectOutlook outlook() const;
  // "Wi‑Fi", "Mobile data", "Wired", "Offline" or "Other network".
  std::string interface_label() const;
  // "Offline", "UDP blocked", "Strict network" or "Network OK".
  std::string status_label() const;
  Verdict verdict() const;
  // Always four rows: Connection, UDP, IPv6, NAT.
  std::vector<Fact> facts() const;

  // The noun used inside sentences: "Wi‑Fi network", "mobile data network", "wired network" or
  // "network".
  std::string network_noun() const;

  bool operator==(const NetworkReport&) const = default;

  core::Json toJson() const;
  // Needs the first four keys; values are taken as they come. Throws core::JsonError.
  static NetworkReport fromJson(const core::Json& json);
};

std::size_t hashValue(const NetworkReport& report);

}  // namespace kv::signalling

template <>
struct std::hash<kv::signalling::NetworkReport> {
  std::size_t operator()(const kv::signalling::NetworkReport& report) const noexcept {
    return kv::signalling::hashValue(report);
  }
};
