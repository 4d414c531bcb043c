#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/machine/permission_probe.h"

namespace kv::machine {

class X11Connection;

// X has no privacy permissions: what stands for them is whether the server lets us in and what
// it offers. Capture is allowed when a pixel of the root window can be read back; input when
// the server has the XTEST extension.
//
// The questions go over one connection the probe opens when it is made and keeps: a new
// connection at every question would fail whenever the server's client table is full or its
// socket briefly cannot be reached, which says nothing about the permissions. While no
// connection can be opened the answers are nothing (logged once per spell); a server that goes
// away under the kept connection refuses both, and the next question connects afresh, so a
// server that comes back is seen.
//
// An extension stays or goes with the connection: XTEST is asked about once per connection
// (when it opens) and the input question then makes no round trip, so a busy server never
// holds up the thread that asks. A lost server is seen by what has arrived on the connection.
class PermissionProbeX11 : public PermissionProbe {
 public:
  // An empty name means the DISPLAY variable.
  explicit PermissionProbeX11(std::string display_name);
  ~PermissionProbeX11() override;

  std::optional<bool> canCaptureScreen() override;
  std::optional<bool> canPostInput() override;

 private:
  // The kept connection, opened again when there is none; null when that fails (logged).
  X11Connection* connection();
  // False, logged, when the server went away under the kept connection (which is then dropped).
  // `round_trip` asks the server; otherwise only what has arrived is read.
  bool serverStillThere(bool round_trip);

  std::string display_name_;
  std::unique_ptr<X11Connection> connection_;
  bool has_xtest_ = false;  // of connection_
  bool reported_cannot_connect_ = false;
};

}  // namespace kv::machine
