#pragma once

#include "app/machine/permission_probe.h"

namespace kv::machine {

// A probe whose answers the test sets (nothing: it could not ask), counting the questions.
class FakePermissionProbe : public PermissionProbe {
 public:
  std::optional<bool> canCaptureScreen() override {
    ++capture_calls;
    return capture;
  }
  std::optional<bool> canPostInput() override {
    ++input_calls;
    return input;
  }

  std::optional<bool> capture = false;
  std::optional<bool> input = false;
  int capture_calls = 0;
  int input_calls = 0;
};

}  // namespace kv::machine
