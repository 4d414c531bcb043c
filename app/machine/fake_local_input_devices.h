#pragma once

#include "app/machine/local_input_blocker.h"

namespace kv::machine {

// Local input devices for tests: grabbing succeeds unless told otherwise.
class FakeLocalInputDevices : public LocalInputDevices {
 public:
  bool grab(EscapeHandler on_escape) override {
    if (!can_grab) return false;
    ++grabs;
    handler = std::move(on_escape);
    return true;
  }
  void release() override {
    ++releases;
    handler = nullptr;
  }
  bool isGrabbed() const { return handler != nullptr; }

  bool can_grab = true;
  int grabs = 0;
  int releases = 0;
  EscapeHandler handler;
};

}  // namespace kv::machine
