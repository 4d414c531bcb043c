#pragma once

// Announcing and finding services on the local network (DNS-SD over multicast DNS). Everything
// here is used on the main thread, and every callback comes there. A callback may replace or
// clear itself (implementations call a copy).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::signalling {

struct ServiceAnnouncement {
  std::string name;  // the instance name; a clash on the network makes the system pick another
  std::string type;  // "_kestrelvane._tcp"
  std::map<std::string, std::string> txt;
  bool operator==(const ServiceAnnouncement&) const = default;
};

// A TCP listener on a free port, announced on the network under that port. Connections to it
// are refused at once: the announcement is all it is for. Destroying it withdraws the
// announcement and closes the port.
class PresenceListener {
 public:
  virtual ~PresenceListener() = default;

  // The announcement failed (the responder refused it or went away). At most once; the
  // listener stays as it is until its owner drops it.
  std::function<void()> on_failed;

  // Announces; until then nothing is visible on the network.
  virtual void start() = 0;
  virtual std::uint16_t port() const = 0;
};

struct BrowseResult {
  std::string name;
  // The TXT record, nothing when the result came without one. Keys without a value are left
  // out.
  std::optional<std::map<std::string, std::string>> txt;
  bool operator==(const BrowseResult&) const = default;
};

// Watches the network for services of one type.
class PresenceBrowser {
 public:
  virtual ~PresenceBrowser() = default;

  // The complete current set of results, whenever it changes.
  std::function<void(const std::vector<BrowseResult>&)> on_results;
  // Browsing stopped working. At most once.
  std::function<void()> on_failed;

  virtual void start() = 0;
};

class Presence {
 public:
  virtual ~Presence() = default;
  // Nothing when no listener can be opened.
  virtual std::unique_ptr<PresenceListener> listen(const ServiceAnnouncement& announcement) = 0;
  virtual std::unique_ptr<PresenceBrowser> browse(const std::string& type) = 0;
};

}  // namespace kv::signalling
