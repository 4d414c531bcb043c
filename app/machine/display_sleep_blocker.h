#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv::machine {

// Keeps the machine's display from blanking or sleeping for idleness while someone uses the
// machine from afar (no local input comes in meanwhile). Each create() takes one assertion;
// the display stays awake while at least one is held. Used on the main thread.
class DisplaySleepBlocker {
 public:
  virtual ~DisplaySleepBlocker() = default;
  // Takes an assertion described by `reason` (for logs and tools); its id, or nothing when
  // the system refuses (then nothing is held for this call). Never waits for the system: a
  // refusal it can only learn of later is logged where it is learnt.
  virtual std::optional<std::uint32_t> create(const std::string& reason) = 0;
  // Gives an assertion back. An id that is not held (already released, or never given) is
  // ignored.
  virtual void release(std::uint32_t id) = 0;
};

}  // namespace kv::machine
