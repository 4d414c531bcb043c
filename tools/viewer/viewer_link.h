#pragma once

// What the viewer needs of the connection engine in the viewer role: connect from an
// invitation, report progress, the session epoch, the host's display geometry and the decoded
// frames, send input events, read the connection's figures, and end.
//
// Events are called on the main loop. on_disconnect comes before the status line that names
// the reason, as the engine reports them.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/desktop_geometry.h"
#include "core/display_request.h"
#include "core/host_display_state.h"
#include "core/input_event.h"
#include "core/pairing_invitation.h"
#include "platform/encoding.h"
#include "transport/peer/media_session.h"

namespace kv::viewer {

class ViewerLink {
 public:
  struct Events {
    std::function<void(const std::string&)> on_state;               // a status line
    std::function<void(const platform::Uuid&)> on_authenticated;     // the session's epoch
    std::function<void(const core::DisplayGeometry&)> on_geometry;   // the shared display
    std::function<void(const core::HostDisplayState&)> on_display_state;  // the host's displays
    std::function<void(const Bytes&)> on_wallpaper;                  // a display's desktop picture (JPEG)
    std::function<void(const peer::DecodedFrame&)> on_frame;         // newest decoded frame
    std::function<void()> on_disconnect;                             // a session ended
  };

  virtual ~ViewerLink() = default;

  virtual void setEvents(Events events) = 0;
  // Throws for an invitation that is expired or malformed, or when the identity is unavailable.
  virtual void connect(const core::PairingInvitation& invitation, std::optional<bool> lan_reachable) = 0;
  virtual void disconnect() = 0;
  // Sent only while connected and for the current epoch; dropped otherwise.
  virtual void sendInput(const core::InputEvent& event) = 0;
  // Asks the host to change its display (sent only once the host offered display control).
  virtual void requestDisplay(const core::DisplayRequest& request) = 0;
  // The control channel is up: input can flow.
  virtual bool isConnected() const = 0;
  virtual std::optional<platform::Uuid> sessionEpoch() const = 0;
  // The connection's figures (keys of transport/peer/statistics_summary.h), on the main loop.
  virtual void readStatistics(std::function<void(std::map<std::string, double>)> completion) = 0;
};

}  // namespace kv::viewer
