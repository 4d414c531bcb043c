#pragma once

#include <memory>
#include <string>

#include "app/machine/local_input_blocker.h"
#include "platform/run_loop.h"

namespace kv::machine {

// Local input devices on X11, taken with XInput2 device grabs on the root window. Core grabs
// would also swallow the host's own injected events; a device grab takes only that device.
//
// Taken: every slave device except the XTEST devices of the master pair that XTest injection
// (ours) goes through; that includes the XTEST devices of any other master, which stand for
// input of other origin. Devices plugged in while taken are taken too. Escape events of the
// taken devices are read on a thread of this object and posted to the run loop.
//
// Grabs end with the X connection, so a crashed host never leaves the user locked out. A
// device left floating (detached from its master) by an earlier run is reattached when this
// object is created.
class LocalInputDevicesX11 : public LocalInputDevices {
 public:
  // Nothing when the display cannot be reached or lacks XInput 2.2.
  static std::unique_ptr<LocalInputDevicesX11> open(const std::string& display_name, platform::RunLoop& loop);
  ~LocalInputDevicesX11() override;

  bool grab(EscapeHandler on_escape) override;
  void release() override;

 private:
  LocalInputDevicesX11(std::string display_name, platform::RunLoop& loop);
  struct Session;
  std::string display_name_;
  platform::RunLoop& loop_;
  std::unique_ptr<Session> session_;
};

}  // namespace kv::machine
