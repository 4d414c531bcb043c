#pragma once

namespace kv::machine {

// Whether the system lets this process do the two things hosting needs: read the screen's
// pixels (capture) and post input events on the user's behalf (input). Asked on the main
// thread, at start-up and about once a second while hosting; each call asks the system afresh
// and never prompts the user. A probe that cannot reach the system answers false.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual bool canCaptureScreen() = 0;
  virtual bool canPostInput() = 0;
};

}  // namespace kv::machine
