#pragma once

#include <memory>
#include <string>

#include "app/machine/pointer_hider.h"

namespace kv::machine {

class X11Connection;

// The pointer hidden with XFixes on the root window, over every screen. The server shows it
// again by itself when this connection closes, so a host that ends in any way never leaves
// the pointer hidden.
class PointerHiderX11 : public PointerHider {
 public:
  // Nothing when the display cannot be reached or lacks XFIXES.
  static std::unique_ptr<PointerHiderX11> open(const std::string& display_name);
  ~PointerHiderX11() override;

  bool hide() override;
  void show() override;

 private:
  explicit PointerHiderX11(std::unique_ptr<X11Connection> connection);
  std::unique_ptr<X11Connection> connection_;
  bool hidden_ = false;
};

}  // namespace kv::machine
