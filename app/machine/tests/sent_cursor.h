#pragma once

#include "app/machine/cursor_watcher.h"
#include "transport/signalling/remote_cursor.h"

namespace kv::machine::testing {

// The viewer's cursor message that the session makes of a sample.
inline signalling::RemoteCursor asSent(const CursorSample& s) {
  return {s.is_drawn_by_viewer, s.image, s.width, s.height, s.hotspot_x, s.hotspot_y, s.x, s.y};
}

}  // namespace kv::machine::testing
