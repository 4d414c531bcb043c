#pragma once

// One viewing session of the command-line viewer: pairs with a host from its invitation URL,
// prints what happens as one line per fact, keeps the decoded frames' figures, saves frames on
// request and sends input under the input lease.
//
// Printed lines (each through `print`, without a newline):
//   status: <the engine's status line>
//   authenticated: <session epoch>
//   geometry: <W>x<H> revision <N>
//   display: id=<display id> current_mode=<id> original_mode=<id> modes=<n> stream_scale=<scale>
//            supports_dynamic=<yes|no> dynamic=<W>x<H>:<size>:<screens>|none [dynamic_failed]
//            [dynamic_cancelled]       each display state the host sends
//   frame: <W>x<H>                    the first frame, and whenever the size changes
//   fps: <rate> frames: <total>       every report interval while frames arrive
//   latency: rtt_ms=<..> decode_ms=<..> jitter_buffer_ms=<..>   the figures the connection has
//   input: <what was sent>
//   saved: <path> <W>x<H>
//   disconnected
//   error: <what went wrong>
//
// Input: positions are pixels of the shared display as the host's geometry gives it. The lease
// is taken with a "lease" event and kept alive by one every `lease_renew_interval` seconds
// while the session lasts; input sent before the lease is held takes it first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_geometry.h"
#include "platform/run_loop.h"
#include "tools/viewer/viewer_link.h"
#include "tools/viewer/viewer_script.h"

namespace kv::viewer {

class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
 public:
  struct Options {
    // Nothing: local network first, then the relay; false: the relay only.
    std::optional<bool> lan_reachable;
    // Take the input lease as soon as input can flow, as a viewer in control does; without it
    // the host ends a session in which nobody takes control.
    bool take_control = true;
    double report_interval = 1.0;
    // The control channel is reliable and ordered (SCTP): a lost renewal holds back the ones
    // after it until it is sent again, by the retransmission timer (a second at the least,
    // doubled when that copy is lost too: past the host's two-second lease) or sooner, once three
    // later messages have reported the gap. Renewals five times a second let the second way
    // repair a loss within about half a second, so a lossy link (a few percent, as Wi-Fi has)
    // keeps the lease.
    double lease_renew_interval = 0.2;
  };

  static std::shared_ptr<ViewerSession> create(platform::RunLoop& loop, std::shared_ptr<ViewerLink> link,
                                               Options options, std::function<void(const std::string&)> print);
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // Raised once, on the loop, when the session is over: the host or the network ended it, or
  // stop() was called. True when a session had been authenticated.
  std::function<void(bool was_authenticated)> on_finished;
  // Anything that may let a waiting script command go on: a frame, the geometry, a state.
  std::function<void()> on_change;

  // Parses the URL and connects. False (with an "error:" line) when the URL or the invitation
  // is unusable; nothing is started then.
  bool start(std::string_view invitation_url);
  // Ends the session (if any) and finishes.
  void stop();

  // Input can be sent: connected, with the session's epoch and the host's geometry.
  bool canSendInput() const;
  bool holdsLease() const { return holds_lease_; }
  // Each does nothing (and returns false) unless canSendInput(); takes the lease first.
  bool takeLease();
  bool movePointer(int x, int y);
  bool click(int x, int y, std::int64_t button, std::int64_t click_count);
  bool pressKey(std::uint16_t key_code, std::uint64_t modifier_flags);
  bool typeText(const std::string& text);
  // Sends a display request; does nothing (and returns false) unless input can be sent and the
  // host has offered display control (sent its display state).
  bool requestDisplay(const core::DisplayRequest& request);

  // Saves the next decoded frame as PNG; `done` gets whether it was written.
  void saveNextFrame(const std::string& path, std::function<void(bool)> done);

  std::uint64_t framesDecoded() const { return frames_decoded_; }
  const std::optional<core::DisplayGeometry>& geometry() const { return geometry_; }
  const std::optional<peer::DecodedFrame>& latestFrame() const { return latest_frame_; }
  bool isFinished() const { return finished_; }

 private:
  ViewerSession(platform::RunLoop& loop, std::shared_ptr<ViewerLink> link, Options options,
                std::function<void(const std::string&)> print);

  void installEvents();
  void handleState(const std::string& line);
  void handleAuthenticated(const platform::Uuid& epoch);
  void handleGeometry(const core::DisplayGeometry& geometry);
  void handleDisplayState(const core::HostDisplayState& state);
  void handleFrame(const peer::DecodedFrame& frame);
  void handleDisconnect();
  void report();
  void renewLease();
  void maybeTakeControl();
  void finish();
  void changed();

  core::InputEvent event(core::InputKind kind);
  // The point of pixel (x, y) of the shared display; nothing (and an error line) outside it.
  std::optional<core::DesktopPoint> pointAt(int x, int y) const;
  void send(const core::InputEvent& event, const std::string& description);

  platform::RunLoop& loop_;
  std::shared_ptr<ViewerLink> link_;
  const Options options_;
  const std::function<void(const std::string&)> print_;

  bool started_ = false;
  bool finished_ = false;
  bool was_authenticated_ = false;
  std::optional<core::DisplayGeometry> geometry_;
  std::optional<peer::DecodedFrame> latest_frame_;
  std::uint64_t frames_decoded_ = 0;
  std::uint64_t frames_at_last_report_ = 0;
  double last_report_uptime_ = 0;
  int last_width_ = 0;
  int last_height_ = 0;
  bool holds_lease_ = false;
  bool host_controls_displays_ = false;
  std::uint64_t sequence_ = 0;
  struct PendingSave {
    std::string path;
    std::function<void(bool)> done;
  };
  std::vector<PendingSave> pending_saves_;
  platform::ScheduledTask report_task_;
  platform::ScheduledTask lease_task_;
};

}  // namespace kv::viewer
