#pragma once

// A ViewerLink for tests: records what the viewer asks of it; the test raises the events.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/viewer/viewer_link.h"

namespace kv::viewer {

class FakeViewerLink final : public ViewerLink {
 public:
  void setEvents(Events value) override { events = std::move(value); }
  void connect(const core::PairingInvitation& invitation, std::optional<bool> lan_reachable) override {
    if (connect_error) throw std::runtime_error(*connect_error);
    connects.push_back({invitation, lan_reachable});
  }
  void disconnect() override {
    ++disconnects;
    const bool had_session = !connects.empty() && !ended;
    ended = true;
    connected = false;
    epoch.reset();
    if (had_session && events.on_disconnect) events.on_disconnect();
  }
  void sendInput(const core::InputEvent& event) override {
    if (connected && epoch && event.session_epoch == *epoch) sent.push_back(event);
  }
  void requestDisplay(const core::DisplayRequest& request) override {
    if (connected) display_requests.push_back(request);
  }
  bool isConnected() const override { return connected; }
  std::optional<platform::Uuid> sessionEpoch() const override { return epoch; }
  void readStatistics(std::function<void(std::map<std::string, double>)> completion) override {
    completion(statistics);
  }

  // Brings the session to the point where input flows: authenticated, connected, geometry sent.
  void bringUp(const core::DisplayGeometry& geometry) {
    epoch = platform::Uuid::random();
    if (events.on_authenticated) events.on_authenticated(*epoch);
    connected = true;
    if (events.on_state) events.on_state("Connected securely on local network");
    if (events.on_geometry) events.on_geometry(geometry);
  }

  struct Connect {
    core::PairingInvitation invitation;
    std::optional<bool> lan_reachable;
  };

  Events events;
  std::optional<std::string> connect_error;
  std::vector<Connect> connects;
  int disconnects = 0;
  bool ended = false;
  bool connected = false;
  std::optional<platform::Uuid> epoch;
  std::vector<core::InputEvent> sent;
  std::vector<core::DisplayRequest> display_requests;
  std::map<std::string, double> statistics;
};

}  // namespace kv::viewer
