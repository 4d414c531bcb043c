#pragma once

#include "app/machine/permission_probe.h"

namespace kv::machine {

// A probe whose answers the test sets, counting the questions.
class FakePermissionProbe : public PermissionProbe {
 public:
  bool canCaptureScreen() override {
    ++capture_calls;
    return capture;
  }
  bool canPostInput() override {
    ++input_calls;
    return input;
  }

  bool capture = false;
  bool input = false;
  int capture_calls = 0;
  int input_calls = 0;
};

}  // namespace kv::machine
