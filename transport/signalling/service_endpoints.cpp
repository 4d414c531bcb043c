/*
 * Resolves the signalling URL, the extra CA file and the STUN servers from environment variables,
 * each cached in a function-local static on first call. A built-in default is used when a variable
 * is unset. The STUN text is split on commas and each entry is parsed into host and port, and one
 * bad entry discards the whole list.
 */
#include "transport/signalling/service_endpoints.h"

#include <charconv>
#include <cstdlib>

namespace kv::signalling {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so the default applies.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<StunServer> parseEntry(std::string_view entry) {
  std::string_view host;
  std::string_view port;
  if (entry.starts_with('[')) {
    const auto close = entry.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
  } else {
    const auto colon = entry.rfind(':');
    // An unbracketed entry with more than one colon is refused, so an IPv6 literal must be
    // bracketed, as in "[::1]:3478".
    if (colon == std::string_view::npos || entry.find(':') != colon) return std::nullopt;
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must consume the whole port, so "80x" and "+80" fail, as do 0 and anything above
  // 65535.
  if (host.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return StunServer{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace

std::optional<std::vector<StunServer>> parseStunServerList(std::string_view text) {
  std::vector<StunServer> servers;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    const auto server = parseEntry(entry);
    if (!server) return std::nullopt;
    servers.push_back(*server);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Empty text gives nothing rather than an empty list.
  if (servers.empty()) return std::nullopt;
  return servers;
}

const std::string& signalingBaseUrl() {
  static const std::string url = environment("KV_SIGNALING_BASE_URL").value_or(kDefaultSignalingBaseUrl);
  return url;
}

const std::optional<std::string>& serviceCaFile() {
  static const std::optional<std::string> file = environment("KV_SERVICE_CA_FILE");
  return file;
}

const std::vector<StunServer>& stunServers() {
  static const std::vector<StunServer> servers = [] {
    if (const auto text = environment("KV_STUN_SERVERS")) {
      // An unparsable list falls back to the defaults, the same as an unset variable.
      if (auto parsed = parseStunServerList(*text)) return *parsed;
    }
    return std::vector<StunServer>{{"stun.cloudflare.com", 3478}, {"stun.l.google.com", 19302}};
  }();
  return servers;
}

}  // namespace kv::signalling
