#pragma once

#include <optional>

namespace kv::machine {

// Whether the system lets this process do the two things hosting needs: read the screen's
// pixels (capture) and post input events on the user's behalf (input). Asked on the main
// thread, at start-up and about once a second while hosting; each call answers for the system
// as it is now, never prompts the user and never waits on a busy system: what cannot change
// meanwhile is asked once and kept.
//
// Each answer is true (allowed), false (refused, or the system that grants it is gone) or
// nothing: the question could not be asked this time. Nothing is not a refusal; the caller keeps
// what it knew. The probe logs why it could not ask.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual std::optional<bool> canCaptureScreen() = 0;
  virtual std::optional<bool> canPostInput() = 0;
};

}  // namespace kv::machine
