/*
 * Translates WebRTC-style ICE server URLs into GStreamer's URI form. A "stun:" URL loses its query
 * and keeps only a host part that passes the check. A "turn:" or "turns:" URL keeps its query, and
 * needs both a username and a credential, which are percent-encoded into the user part. URLs with
 * any other scheme are skipped.
 */
#include "transport/peer/media/ice_server_uris.h"

#include <string_view>

namespace kv::peer {

namespace {

// Unreserved characters pass unchanged, and each other byte becomes %XX in upper-case hex. For
// example "p w" gives "p%20w", and each byte of a multi-byte UTF-8 character is encoded
// separately.
std::string percentEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// "host:port" followed by nothing, or by "?query" for TURN; no spaces, no user part.
bool plausibleHostPart(std::string_view rest) {
  // A rest starting with "//" means the URL was already in URI form, and it is rejected.
  if (rest.empty() || rest.starts_with("//")) return false;
  for (const char c : rest) {
    // An '@' would add a second user part next to the one built here. Spaces, slashes and control
    // bytes are refused as well.
    if (c == ' ' || c == '@' || c == '/' || static_cast<unsigned char>(c) < 0x21) return false;
  }
  return true;
}

}  // namespace

GstIceServerUris gstIceServerUris(const std::vector<signalling::IceServer>& servers) {
  GstIceServerUris uris;
  for (const auto& server : servers) {
    for (const std::string_view url : server.urls) {
      if (url.starts_with("stun:")) {
        auto rest = url.substr(5);
        rest = rest.substr(0, rest.find('?'));
        if (plausibleHostPart(rest)) uris.stun.push_back("stun://" + std::string(rest));
        continue;
      }
      std::string_view scheme;
      if (url.starts_with("turn:")) {
        scheme = "turn";
      } else if (url.starts_with("turns:")) {
        scheme = "turns";
      } else {
        continue;
      }
      const auto rest = url.substr(scheme.size() + 1);
      // A TURN URL without both a username and a credential is dropped entirely.
      if (!plausibleHostPart(rest) || !server.username || !server.credential) continue;
      uris.turn.push_back(std::string(scheme) + "://" + percentEncoded(*server.username) + ":" +
                          percentEncoded(*server.credential) + "@" + std::string(rest));
    }
  }
  return uris;
}

}  // namespace kv::peer
