#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/machine/x11_connection.h"

namespace kv::machine {

// Tells input that a client synthesised (ours, through XTest) from input a person typed or
// moved, by the XInput2 device an event came from: an event's `sourceid` is an XTEST device
// exactly when it was injected. X events carry no stamp of their own, so this stands in for
// the injected-event stamp on X11.
class InjectedInputRecognizerX11 {
 public:
  // Nothing when the display cannot be reached or lacks XInput 2.
  static std::unique_ptr<InjectedInputRecognizerX11> open(const std::string& display_name);

  // True when the device with this id is an XTEST device. Answers are remembered; call
  // forgetDevices() when the device hierarchy changes.
  bool isInjectedSource(int device_id);
  void forgetDevices() { known_.clear(); }

 private:
  explicit InjectedInputRecognizerX11(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
  bool lookUp(int device_id);

  std::unique_ptr<X11Connection> connection_;
  std::map<int, bool> known_;
};

}  // namespace kv::machine
