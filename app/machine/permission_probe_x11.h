#pragma once

#include <string>

#include "app/machine/permission_probe.h"

namespace kv::machine {

// X has no privacy permissions: what stands for them is whether the server lets us in and what
// it offers. Capture is allowed when the display can be opened and a pixel of its root window
// read back; input when the server has the XTEST extension. Each question opens a short-lived
// connection of its own, so a server that went away (or came back) is seen at the next call.
class PermissionProbeX11 : public PermissionProbe {
 public:
  // An empty name means the DISPLAY variable.
  explicit PermissionProbeX11(std::string display_name);

  bool canCaptureScreen() override;
  bool canPostInput() override;

 private:
  std::string display_name_;
};

}  // namespace kv::machine
