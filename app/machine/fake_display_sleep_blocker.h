#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/machine/display_sleep_blocker.h"

namespace kv::machine {

// A blocker that records assertions; `refuse_next` makes the next create() fail once.
class FakeDisplaySleepBlocker : public DisplaySleepBlocker {
 public:
  std::optional<std::uint32_t> create(const std::string& reason) override {
    ++create_calls;
    reasons.push_back(reason);
    if (refuse_next) {
      refuse_next = false;
      return std::nullopt;
    }
    const std::uint32_t id = next_id++;
    held.insert(id);
    return id;
  }
  void release(std::uint32_t id) override {
    ++release_calls;
    held.erase(id);
  }

  bool isHeld() const { return !held.empty(); }

  bool refuse_next = false;
  std::set<std::uint32_t> held;
  std::vector<std::string> reasons;
  int create_calls = 0;
  int release_calls = 0;
  std::uint32_t next_id = 1;
};

}  // namespace kv::machine
