#pragma once

#include "app/machine/pointer_hider.h"

namespace kv::machine {

class FakePointerHider : public PointerHider {
 public:
  bool hide() override {
    ++hides;
    if (can_hide) hidden = true;
    return can_hide;
  }
  void show() override {
    ++shows;
    hidden = false;
  }

  bool can_hide = true;
  bool hidden = false;
  int hides = 0;
  int shows = 0;
};

}  // namespace kv::machine
