/*
 * Decodes the relay room's JSON control message and turns its ice_servers list into servers the
 * media connection may use. readJoined decodes the text through the fromJson methods and rejects
 * undecodable JSON or any kind other than "joined". It then hands the result to usableIceServers,
 * which keeps entries by URL scheme.
 */
#include "transport/signalling/relay_control.h"

#include <algorithm>

namespace kv::signalling {

RelayControl::Server RelayControl::Server::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  return Server{reader.required<std::vector<std::string>>("urls"), reader.optional<std::string>("username"),
                reader.optional<std::string>("credential")};
}

RelayControl RelayControl::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  return RelayControl{reader.required<std::string>("kind"), reader.optional<std::vector<Server>>("ice_servers")};
}

std::vector<IceServer> usableIceServers(const RelayControl& control) {
  std::vector<IceServer> servers;
  // A "joined" message without ice_servers gives an empty list rather than nothing, so readJoined
  // still accepts it.
  if (!control.ice_servers) return servers;
  const auto& entries = *control.ice_servers;
  const std::size_t considered = std::min(entries.size(), kRelayServersConsidered);
  for (std::size_t i = 0; i < considered; ++i) {
    IceServer server;
    for (const auto& url : entries[i].urls) {
      if (url.starts_with("stun:") || url.starts_with("turn:") || url.starts_with("turns:")) server.urls.push_back(url);
    }
    if (server.urls.empty()) continue;
    server.username = entries[i].username;
    server.credential = entries[i].credential;
    servers.push_back(std::move(server));
  }
  return servers;
}

std::optional<std::vector<IceServer>> readJoined(std::string_view text) {
  try {
    const RelayControl control = core::decodeWire<RelayControl>(text);
    if (control.kind != "joined") return std::nullopt;
    return usableIceServers(control);
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace kv::signalling
