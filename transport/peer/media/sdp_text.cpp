#include "transport/peer/media/sdp_text.h"

#include <charconv>
#include <vector>

namespace kv::peer {

namespace {

// Lines without their "\r\n" or "\n" ending.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string_view> valueAfter(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

}  // namespace

std::optional<int> firstVideoPayloadType(std::string_view sdp) {
  for (const auto line : linesOf(sdp)) {
    const auto rest = valueAfter(line, "m=video ");
    if (!rest) continue;
    // m=video <port> <proto> <fmt> ...
    std::string_view fields = *rest;
    for (int skip = 0; skip < 2; ++skip) {
      const auto space = fields.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      fields.remove_prefix(space + 1);
    }
    const auto token = fields.substr(0, fields.find(' '));
    int value = -1;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size() || value < 0 || value > 127) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

std::optional<IceCredentials> iceCredentials(std::string_view sdp) {
  std::optional<std::string> ufrag;
  std::optional<std::string> pwd;
  for (const auto line : linesOf(sdp)) {
    if (line.starts_with("m=")) {
      if (ufrag && pwd) break;
    }
    if (const auto value = valueAfter(line, "a=ice-ufrag:")) ufrag = std::string(*value);
    if (const auto value = valueAfter(line, "a=ice-pwd:")) pwd = std::string(*value);
  }
  if (!ufrag || !pwd) return std::nullopt;
  return IceCredentials{*ufrag, *pwd};
}

std::string replaceIceCredentials(std::string_view sdp, const IceCredentials& credentials) {
  std::string out;
  out.reserve(sdp.size() + 64);
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    const std::string_view raw = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    std::string_view body = raw;
    std::string_view ending;
    if (body.ends_with("\r\n")) {
      ending = "\r\n";
    } else if (body.ends_with('\n')) {
      ending = "\n";
    }
    body.remove_suffix(ending.size());
    if (body.starts_with("a=ice-ufrag:")) {
      out.append("a=ice-ufrag:").append(credentials.ufrag).append(ending);
    } else if (body.starts_with("a=ice-pwd:")) {
      out.append("a=ice-pwd:").append(credentials.pwd).append(ending);
    } else {
      out.append(raw);
    }
    sdp.remove_prefix(raw.size());
  }
  return out;
}

std::optional<std::string> mediaSectionMid(std::string_view sdp, int mline_index) {
  if (mline_index < 0) return std::nullopt;
  int index = -1;
  for (const auto line : linesOf(sdp)) {
    if (line.starts_with("m=")) ++index;
    if (index != mline_index) continue;
    if (const auto value = valueAfter(line, "a=mid:")) return std::string(*value);
  }
  return std::nullopt;
}

bool hasSha256Fingerprint(std::string_view sdp) { return sdp.find("a=fingerprint:sha-256 ") != std::string_view::npos; }

}  // namespace kv::peer
