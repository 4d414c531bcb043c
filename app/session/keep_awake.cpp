#include "app/session/keep_awake.h"

#include "app/machine/display_sleep_blocker.h"
#include "app/session/session_texts.h"

namespace kv::session {

KeepAwake::~KeepAwake() { setHeld(false); }

void KeepAwake::setHeld(bool held) {
  if (held == is_held_) return;
  if (!held) {
    blocker_.release(assertion_id_);
    is_held_ = false;
    return;
  }
  const auto id = blocker_.create(texts::kKeepAwakeReason);
  if (!id) return;  // refused: the next call that asks tries again
  assertion_id_ = *id;
  is_held_ = true;
}

}  // namespace kv::session
