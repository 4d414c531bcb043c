#pragma once

#include "app/machine/cursor_source.h"

namespace kv::machine {

// A pointer for tests: whatever image and location the test sets.
class FakeCursorSource : public CursorSource {
 public:
  std::optional<CursorImage> currentCursor() override {
    ++cursor_reads;
    return cursor;
  }
  std::optional<core::DesktopPoint> pointerLocation() override { return location; }

  std::optional<CursorImage> cursor;
  std::optional<core::DesktopPoint> location;
  int cursor_reads = 0;
};

}  // namespace kv::machine
