#include "tools/viewer/viewer_session.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "tools/viewer/frame_image.h"

namespace kv::viewer {
namespace {

std::string figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string figureMs(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds * 1000);
  return text;
}

}  // namespace

std::shared_ptr<ViewerSession> ViewerSession::create(platform::RunLoop& loop, std::shared_ptr<ViewerLink> link,
                                                     Options options, std::function<void(const std::string&)> print) {
  std::shared_ptr<ViewerSession> session(new ViewerSession(loop, std::move(link), options, std::move(print)));
  session->installEvents();
  return session;
}

ViewerSession::ViewerSession(platform::RunLoop& loop, std::shared_ptr<ViewerLink> link, Options options,
                             std::function<void(const std::string&)> print)
    : loop_(loop), link_(std::move(link)), options_(options), print_(std::move(print)) {}

ViewerSession::~ViewerSession() { link_->setEvents({}); }

void ViewerSession::installEvents() {
  const std::weak_ptr<ViewerSession> weak = weak_from_this();
  ViewerLink::Events events;
  events.on_state = [weak](const std::string& line) {
    if (const auto self = weak.lock()) self->handleState(line);
  };
  events.on_authenticated = [weak](const platform::Uuid& epoch) {
    if (const auto self = weak.lock()) self->handleAuthenticated(epoch);
  };
  events.on_geometry = [weak](const core::DisplayGeometry& geometry) {
    if (const auto self = weak.lock()) self->handleGeometry(geometry);
  };
  events.on_display_state = [weak](const core::HostDisplayState& state) {
    if (const auto self = weak.lock()) self->handleDisplayState(state);
  };
  events.on_wallpaper = [weak](const Bytes& jpeg) {
    if (const auto self = weak.lock()) self->print_("wallpaper: " + std::to_string(jpeg.size()) + " bytes");
  };
  events.on_frame = [weak](const peer::DecodedFrame& frame) {
    if (const auto self = weak.lock()) self->handleFrame(frame);
  };
  events.on_disconnect = [weak] {
    if (const auto self = weak.lock()) self->handleDisconnect();
  };
  link_->setEvents(std::move(events));
}

bool ViewerSession::start(std::string_view invitation_url) {
  if (started_ || finished_) return false;
  core::PairingInvitation invitation;
  try {
    invitation = core::PairingInvitation::fromURL(invitation_url);
  } catch (const std::exception&) {
    print_("error: not a pairing invitation URL");
    return false;
  }
  try {
    link_->connect(invitation, options_.lan_reachable);
  } catch (const core::PairingError& error) {
    print_(error.kind() == core::PairingError::expiredInvitation ? "error: the invitation has expired"
                                                                  : "error: the invitation is not valid");
    return false;
  } catch (const std::exception& error) {
    print_(std::string("error: cannot connect: ") + error.what());
    return false;
  }
  started_ = true;
  last_report_uptime_ = loop_.uptime();
  const std::weak_ptr<ViewerSession> weak = weak_from_this();
  report_task_ = loop_.schedule(options_.report_interval, [weak] {
    if (const auto self = weak.lock()) self->report();
  });
  return true;
}

void ViewerSession::stop() {
  if (finished_) return;
  // A session that exists reports its end through on_disconnect, which finishes us.
  link_->disconnect();
  finish();
}

void ViewerSession::handleState(const std::string& line) {
  print_("status: " + line);
  maybeTakeControl();
  changed();
}

void ViewerSession::handleAuthenticated(const platform::Uuid& epoch) {
  was_authenticated_ = true;
  print_("authenticated: " + epoch.text());
  changed();
}

void ViewerSession::handleGeometry(const core::DisplayGeometry& geometry) {
  const bool revised = !geometry_ || geometry_->revision != geometry.revision;
  geometry_ = geometry;
  print_("geometry: " + std::to_string(geometry.pixel_width) + "x" + std::to_string(geometry.pixel_height) +
         " revision " + std::to_string(geometry.revision));
  const auto number = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return std::string(text);
  };
  const core::DesktopRect& bounds = geometry.logical_bounds;
  print_("points: " + number(bounds.x) + "," + number(bounds.y) + " " + number(bounds.width) + "x" +
         number(bounds.height) + " scale " + number(geometry.scale));
  // A host that reconfigured its display drops the lease it had; renew it at once, so that
  // input sent right after is not refused until the next renewal.
  if (holds_lease_ && revised && canSendInput()) send(event(core::InputKind::lease), "");
  maybeTakeControl();
  changed();
}

void ViewerSession::handleDisplayState(const core::HostDisplayState& state) {
  std::string line = "display: id=" + std::to_string(state.display_id) +
                     " current_mode=" + std::to_string(state.current_mode_id) +
                     " original_mode=" + std::to_string(state.original_mode_id) +
                     " modes=" + std::to_string(state.modes.size()) + " stream_scale=" +
                     std::string(core::caseName(state.stream_scale)) +
                     " supports_dynamic=" + (state.supports_dynamic.value_or(false) ? "yes" : "no") + " dynamic=";
  if (state.dynamic) {
    line += std::to_string(state.dynamic->width) + "x" + std::to_string(state.dynamic->height) + ":" +
            std::string(core::caseName(state.dynamic->size)) + ":" + std::string(core::caseName(state.dynamic->screens));
  } else {
    line += "none";
  }
  if (state.dynamic_failed.value_or(false)) line += " dynamic_failed";
  if (state.dynamic_cancelled.value_or(false)) line += " dynamic_cancelled";
  print_(line);
  std::string displays = "displays:";
  for (const core::MacDisplay& display : state.displays) {
    displays += " " + std::to_string(display.id) + ":" + std::to_string(display.width) + "x" +
                std::to_string(display.height) + (display.is_main ? ":main" : "");
  }
  print_(displays);
  host_controls_displays_ = true;
  changed();
}

bool ViewerSession::requestDisplay(const core::DisplayRequest& request) {
  if (!canSendInput() || !host_controls_displays_) return false;
  link_->requestDisplay(request);
  print_("request: display " + std::string(core::caseName(request.action)));
  return true;
}

void ViewerSession::handleFrame(const peer::DecodedFrame& frame) {
  if (!frame.buffer || finished_) return;
  ++frames_decoded_;
  latest_frame_ = frame;
  const int width = frame.buffer->width();
  const int height = frame.buffer->height();
  if (width != last_width_ || height != last_height_) {
    last_width_ = width;
    last_height_ = height;
    print_("frame: " + std::to_string(width) + "x" + std::to_string(height));
  }
  auto saves = std::move(pending_saves_);
  pending_saves_.clear();
  for (auto& save : saves) {
    const bool written = saveFramePng(*frame.buffer, save.path);
    print_(written ? "saved: " + save.path + " " + std::to_string(width) + "x" + std::to_string(height)
                   : "error: could not write " + save.path);
    if (save.done) save.done(written);
  }
  changed();
}

void ViewerSession::handleDisconnect() {
  holds_lease_ = false;
  lease_task_.cancel();
  if (finished_) return;
  print_("disconnected");
  // The engine names the reason right after this; finish once it has been printed.
  const std::weak_ptr<ViewerSession> weak = weak_from_this();
  loop_.post([weak] {
    if (const auto self = weak.lock()) self->finish();
  });
}

void ViewerSession::finish() {
  if (finished_) return;
  finished_ = true;
  holds_lease_ = false;
  report_task_.cancel();
  lease_task_.cancel();
  for (auto& save : std::exchange(pending_saves_, {})) {
    if (save.done) save.done(false);
  }
  if (on_finished) on_finished(was_authenticated_);
}

void ViewerSession::changed() {
  if (on_change) on_change();
}

void ViewerSession::report() {
  if (finished_) return;
  const double now = loop_.uptime();
  const double elapsed = now - last_report_uptime_;
  const std::uint64_t frames = frames_decoded_ - frames_at_last_report_;
  if (frames > 0 && elapsed > 0) {
    print_("fps: " + figure(static_cast<double>(frames) / elapsed) + " frames: " + std::to_string(frames_decoded_));
  }
  last_report_uptime_ = now;
  frames_at_last_report_ = frames_decoded_;
  if (link_->isConnected()) {
    const std::weak_ptr<ViewerSession> weak = weak_from_this();
    link_->readStatistics([weak](std::map<std::string, double> figures) {
      const auto self = weak.lock();
      if (!self || self->finished_) return;
      std::string line;
      const auto add = [&](const std::string& name, double seconds) { line += " " + name + "=" + figureMs(seconds); };
      const auto value = [&](const char* key) -> std::optional<double> {
        const auto it = figures.find(key);
        return it == figures.end() ? std::nullopt : std::optional<double>(it->second);
      };
      if (const auto rtt = value("rtt_seconds")) add("rtt_ms", *rtt);
      const auto decoded = value("inbound_frames");
      if (const auto decode = value("inbound_decode_seconds"); decode && decoded && *decoded > 0) {
        add("decode_ms", *decode / *decoded);
      }
      const auto emitted = value("inbound_jitter_buffer_emitted");
      if (const auto held = value("inbound_jitter_buffer_seconds"); held && emitted && *emitted > 0) {
        add("jitter_buffer_ms", *held / *emitted);
      }
      if (!line.empty()) self->print_("latency:" + line);
    });
  }
  const std::weak_ptr<ViewerSession> weak = weak_from_this();
  report_task_ = loop_.schedule(options_.report_interval, [weak] {
    if (const auto self = weak.lock()) self->report();
  });
}

bool ViewerSession::canSendInput() const {
  return !finished_ && link_->isConnected() && link_->sessionEpoch().has_value() && geometry_.has_value() &&
         geometry_->pixel_width > 0 && geometry_->pixel_height > 0;
}

void ViewerSession::maybeTakeControl() {
  if (options_.take_control && !holds_lease_ && canSendInput()) takeLease();
}

core::InputEvent ViewerSession::event(core::InputKind kind) {
  core::InputEvent event;
  event.session_epoch = *link_->sessionEpoch();
  event.sequence = ++sequence_;
  event.geometry_revision = geometry_->revision;
  event.kind = kind;
  return event;
}

std::optional<core::DesktopPoint> ViewerSession::pointAt(int x, int y) const {
  // The centre of the pixel, so the host's mapping lands on exactly that pixel.
  const double width = static_cast<double>(geometry_->pixel_width);
  const double height = static_cast<double>(geometry_->pixel_height);
  if (x < 0 || y < 0 || x >= width || y >= height) {
    print_("error: " + std::to_string(x) + "," + std::to_string(y) + " is outside the shared display");
    return std::nullopt;
  }
  return core::DesktopPoint{(x + 0.5) / width, (y + 0.5) / height};
}

void ViewerSession::send(const core::InputEvent& event, const std::string& description) {
  link_->sendInput(event);
  if (!description.empty()) print_("input: " + description);
}

bool ViewerSession::takeLease() {
  if (!canSendInput()) return false;
  send(event(core::InputKind::lease), holds_lease_ ? "" : "lease");
  if (!holds_lease_) {
    holds_lease_ = true;
    const std::weak_ptr<ViewerSession> weak = weak_from_this();
    lease_task_ = loop_.schedule(options_.lease_renew_interval, [weak] {
      if (const auto self = weak.lock()) self->renewLease();
    });
  }
  return true;
}

void ViewerSession::renewLease() {
  if (!holds_lease_) return;
  if (!canSendInput()) {
    holds_lease_ = false;
    return;
  }
  send(event(core::InputKind::lease), "");
  const std::weak_ptr<ViewerSession> weak = weak_from_this();
  lease_task_ = loop_.schedule(options_.lease_renew_interval, [weak] {
    if (const auto self = weak.lock()) self->renewLease();
  });
}

bool ViewerSession::movePointer(int x, int y) {
  if (!canSendInput()) return false;
  const auto point = pointAt(x, y);
  if (!point) return false;
  if (!holds_lease_) takeLease();
  auto e = event(core::InputKind::pointer);
  e.position = point;
  send(e, "move " + std::to_string(x) + " " + std::to_string(y));
  return true;
}

bool ViewerSession::click(int x, int y, std::int64_t button, std::int64_t click_count) {
  if (!canSendInput()) return false;
  const auto point = pointAt(x, y);
  if (!point) return false;
  if (!holds_lease_) takeLease();
  auto e = event(core::InputKind::click);
  e.position = point;
  e.button = button;
  e.click_count = click_count;
  send(e, "click " + std::to_string(x) + " " + std::to_string(y) + " button " + std::to_string(button));
  return true;
}

bool ViewerSession::pressKey(std::uint16_t key_code, std::uint64_t modifier_flags) {
  if (!canSendInput()) return false;
  if (!holds_lease_) takeLease();
  auto down = event(core::InputKind::keyDown);
  down.key_code = key_code;
  down.modifier_flags = modifier_flags;
  send(down, "key " + std::to_string(key_code));
  auto up = event(core::InputKind::keyUp);
  up.key_code = key_code;
  up.modifier_flags = modifier_flags;
  send(up, "");
  return true;
}

bool ViewerSession::typeText(const std::string& text) {
  if (!canSendInput()) return false;
  if (!holds_lease_) takeLease();
  auto e = event(core::InputKind::text);
  e.text = text;
  send(e, "text " + text);
  return true;
}

void ViewerSession::saveNextFrame(const std::string& path, std::function<void(bool)> done) {
  if (finished_) {
    if (done) done(false);
    return;
  }
  pending_saves_.push_back(PendingSave{path, std::move(done)});
}

}  // namespace kv::viewer
