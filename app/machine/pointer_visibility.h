#pragma once

namespace kv::machine {

// The state of the host's own pointer hiding; the hiding itself is the host session's logic.
struct PointerVisibility {
  bool is_hidden = false;
  bool did_allow_background = false;
};

}  // namespace kv::machine
