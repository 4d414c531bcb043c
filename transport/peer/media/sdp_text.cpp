/*
 * Reads and rewrites SDP text one line at a time. Lines are split on '\n' and a trailing '\r' is
 * tolerated. The rewriting functions keep each line's own ending, so the output keeps the input's
 * style. A function that cannot apply its change returns the input unchanged rather than failing.
 * The video-specific readers and writers look only at the first "m=video" section; the ICE
 * credential functions work on whatever ufrag and pwd lines they meet.
 */
#include "transport/peer/media/sdp_text.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace kv::peer {

namespace {

// Lines without their "\r\n" or "\n" ending.
std::vector<std::string_view> linesOf(std::string_view text) {
  // A final line without an ending is kept. "a\nb" gives {"a", "b"}, while "a\n" gives only {"a"},
  // because the text is empty after the last newline.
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

// Nothing when the line does not start with the prefix; otherwise the rest of the line, which may
// be empty.
std::optional<std::string_view> valueAfter(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

// The "a=extmap:" entries of the first video section: identifier and URI.
std::vector<std::pair<int, std::string_view>> videoExtensions(std::string_view sdp) {
  std::vector<std::pair<int, std::string_view>> found;
  bool in_video = false;
  bool seen_video = false;
  for (const auto line : linesOf(sdp)) {
    if (line.starts_with("m=")) {
      // A second media section ends the search once the first video section has been read, so a
      // later video section is never read.
      if (seen_video) break;
      in_video = line.starts_with("m=video ");
      seen_video = in_video;
      continue;
    }
    const auto rest = in_video ? valueAfter(line, "a=extmap:") : std::nullopt;
    if (!rest) continue;
    const auto space = rest->find(' ');
    if (space == std::string_view::npos) continue;
    // The identifier ends at a '/' as well as at the space, so "3/sendrecv uri" yields 3.
    const auto id_text = rest->substr(0, std::min(space, rest->find('/')));
    int id = 0;
    const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (error != std::errc() || end != id_text.data() + id_text.size()) continue;
    std::string_view uri = rest->substr(space + 1);
    // Attributes after the URI are cut off.
    uri = uri.substr(0, uri.find(' '));
    found.emplace_back(id, uri);
  }
  return found;
}

}  // namespace

std::optional<int> firstVideoPayloadType(std::string_view sdp) {
  for (const auto line : linesOf(sdp)) {
    const auto rest = valueAfter(line, "m=video ");
    if (!rest) continue;
    // m=video <port> <proto> <fmt> ...
    std::string_view fields = *rest;
    // The "m=video " prefix is already gone, so two skips pass the port and the protocol. "9
    // UDP/TLS/RTP/SAVPF 96 97" leaves "96 97" and gives 96.
    for (int skip = 0; skip < 2; ++skip) {
      const auto space = fields.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      fields.remove_prefix(space + 1);
    }
    const auto token = fields.substr(0, fields.find(' '));
    int value = -1;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // Payload types are limited to 0–127. A malformed first format gives nothing rather than
    // trying the next one.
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
    // Scanning stops at a media line only once both values are known. A later line of the same
    // kind before that point replaces an earlier one.
    if (line.starts_with("m=")) {
      if (ufrag && pwd) break;
    }
    if (const auto value = valueAfter(line, "a=ice-ufrag:")) ufrag = std::string(*value);
    if (const auto value = valueAfter(line, "a=ice-pwd:")) pwd = std::string(*value);
  }
  if (!ufrag || !pwd) return std::nullopt;
  return IceCredentials{*ufrag, *pwd};
}

// Every ufrag and pwd line is rewritten, in every section, and each keeps its own ending. All
// other lines are copied byte for byte.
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
  // Index -1 stands for the session-level lines before the first "m=" line, so those are never
  // searched. Index 0 is the first media section.
  int index = -1;
  for (const auto line : linesOf(sdp)) {
    if (line.starts_with("m=")) ++index;
    if (index != mline_index) continue;
    if (const auto value = valueAfter(line, "a=mid:")) return std::string(*value);
  }
  return std::nullopt;
}

// For each H.264 payload type of the first video section that has no "apt=" repair yet, an rtx
// format is added. It takes the lowest number from 96 that the m-line does not list. For example,
// "m=video 9 UDP/TLS/RTP/SAVPF 96 97" with both types H.264 gains formats 98 and 99, with "apt=96"
// and "apt=97".
std::string addRetransmissionFormats(std::string_view sdp) {
  // Whole lines, endings kept.
  std::vector<std::string> lines;
  for (std::string_view rest = sdp; !rest.empty();) {
    const auto end = rest.find('\n');
    const auto size = end == std::string_view::npos ? rest.size() : end + 1;
    lines.emplace_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  const auto body = [](const std::string& line) {
    std::string_view view = line;
    while (!view.empty() && (view.back() == '\n' || view.back() == '\r')) view.remove_suffix(1);
    return view;
  };
  const auto number = [](std::string_view text) -> std::optional<int> {
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 127) return std::nullopt;
    return value;
  };

  std::size_t video = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (body(lines[i]).starts_with("m=video ")) {
      video = i;
      break;
    }
  }
  // No video section: nothing to add.
  if (video == lines.size()) return std::string(sdp);
  std::size_t section_end = video + 1;
  while (section_end < lines.size() && !body(lines[section_end]).starts_with("m=")) ++section_end;

  std::vector<int> used;
  {
    std::string_view fields = body(lines[video]);
    // Here the "m=video" token is still part of the body, so three skips pass it, the port and the
    // protocol.
    for (int skip = 0; skip < 3 && !fields.empty(); ++skip) {
      const auto space = fields.find(' ');
      fields = space == std::string_view::npos ? std::string_view{} : fields.substr(space + 1);
    }
    while (!fields.empty()) {
      const auto space = fields.find(' ');
      if (const auto pt = number(fields.substr(0, space))) used.push_back(*pt);
      fields = space == std::string_view::npos ? std::string_view{} : fields.substr(space + 1);
    }
  }
  std::vector<int> h264;
  std::vector<int> repaired;
  for (std::size_t i = video + 1; i < section_end; ++i) {
    const std::string_view line = body(lines[i]);
    if (const auto rest = valueAfter(line, "a=rtpmap:")) {
      const auto space = rest->find(' ');
      const auto pt = number(rest->substr(0, space));
      if (pt && space != std::string_view::npos && rest->substr(space + 1).starts_with("H264/")) h264.push_back(*pt);
    } else if (const auto fmtp = valueAfter(line, "a=fmtp:")) {
      // The format's own number comes before the space. "100 apt=96" records 96 as already
      // repaired.
      const auto apt = fmtp->find(" apt=");
      if (apt != std::string_view::npos) {
        const auto value = fmtp->substr(apt + 5);
        if (const auto pt = number(value.substr(0, value.find(';')))) repaired.push_back(*pt);
      }
    }
  }
  const std::string ending = lines[video].ends_with("\r\n") ? "\r\n" : "\n";
  std::string formats;
  std::vector<std::string> added;
  for (const int pt : h264) {
    if (std::find(repaired.begin(), repaired.end(), pt) != repaired.end()) continue;
    int free = 96;
    while (free <= 127 && std::find(used.begin(), used.end(), free) != used.end()) ++free;
    // When 96–127 run out, the formats added so far are still written.
    if (free > 127) break;
    used.push_back(free);
    formats += " " + std::to_string(free);
    added.push_back("a=rtpmap:" + std::to_string(free) + " rtx/90000" + ending);
    added.push_back("a=fmtp:" + std::to_string(free) + " apt=" + std::to_string(pt) + ending);
  }
  if (added.empty()) return std::string(sdp);
  lines[video] = std::string(body(lines[video])) + formats + ending;
  // The new rtpmap and fmtp lines go at the end of the video section, just before the next "m="
  // line or at the end of the text.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), added.begin(), added.end());
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

std::string addHeaderExtension(std::string_view sdp, std::string_view uri, std::optional<int> id) {
  const auto extensions = videoExtensions(sdp);
  const auto taken = [&extensions](int candidate) {
    return std::any_of(extensions.begin(), extensions.end(), [candidate](const auto& e) { return e.first == candidate; });
  };
  int free = 1;
  if (id) {
    // A requested identifier that is out of 1–14 or already taken becomes 15. That fails the range
    // check below, so the text is left unchanged instead of falling back to another free
    // identifier.
    free = *id >= 1 && *id <= 14 && !taken(*id) ? *id : 15;
  } else {
    while (free <= 14 && taken(free)) ++free;
  }
  const bool mapped = std::any_of(extensions.begin(), extensions.end(), [uri](const auto& e) { return e.second == uri; });
  const auto video = sdp.find("m=video ");
  // Unchanged when the URI is already mapped or no identifier is free. It is also unchanged when
  // the first occurrence of "m=video " does not begin a line.
  if (mapped || free > 14 || (video != 0 && (video == std::string_view::npos || sdp[video - 1] != '\n'))) {
    return std::string(sdp);
  }
  // Right after the "m=video" line, in that line's ending.
  const auto end = sdp.find('\n', video);
  // A video line without any ending gets no extension.
  if (end == std::string_view::npos) return std::string(sdp);
  const std::string ending = end > video && sdp[end - 1] == '\r' ? "\r\n" : "\n";
  std::string out(sdp.substr(0, end + 1));
  out += "a=extmap:" + std::to_string(free) + " " + std::string(uri) + ending;
  out += sdp.substr(end + 1);
  return out;
}

std::optional<int> headerExtensionId(std::string_view sdp, std::string_view uri) {
  for (const auto& [id, mapped] : videoExtensions(sdp)) {
    // Only identifiers 1–14 are reported; a mapping outside that range reads as absent.
    if (mapped == uri && id >= 1 && id <= 14) return id;
  }
  return std::nullopt;
}

// A plain substring search: the attribute counts wherever it appears, in any section.
bool hasSha256Fingerprint(std::string_view sdp) { return sdp.find("a=fingerprint:sha-256 ") != std::string_view::npos; }

}  // namespace kv::peer
