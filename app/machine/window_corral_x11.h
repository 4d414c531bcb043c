#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/machine/window_corral.h"

namespace kv::machine {

class X11Connection;

// The desktop's windows on X11, through EWMH when a window manager runs: the managed windows
// of _NET_CLIENT_LIST, moved with _NET_MOVERESIZE_WINDOW and static gravity (so the client
// area, not the frame, lands where asked and save/restore does not drift by the decoration).
// Without a window manager: the mapped top-level windows, moved and resized directly.
//
// A window's application is known by _NET_WM_PID and by the class of WM_CLASS (its "bundle
// identifier"); its title is _NET_WM_NAME, else WM_NAME. Movable: not override-redirect, of
// window type normal or dialog (or none), not hidden (minimised) or full-screen, not ours.
// Positions and sizes are in points of the global desktop space (X11Monitor): a window on one
// of the application's own virtual displays moves and sizes in that display's points.
class CorralWindowSystemX11 : public CorralWindowSystem {
 public:
  // Nothing when the display cannot be opened.
  static std::unique_ptr<CorralWindowSystemX11> open(const std::string& display_name);
  ~CorralWindowSystemX11() override;

  bool isTrusted() override;
  std::vector<MovableWindow> movableWindows() override;
  std::optional<WindowState> windowState(std::uint64_t id) override;
  std::optional<CorralSize> setSize(std::uint64_t id, CorralSize size) override;
  std::optional<CorralPoint> setPosition(std::uint64_t id, CorralPoint position) override;

 private:
  explicit CorralWindowSystemX11(std::unique_ptr<X11Connection> connection);
  struct Impl;
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::machine
