#pragma once

#include <vector>

#include "app/machine/injected_event.h"

namespace kv::machine {

// Records what would have been posted.
class FakeEventPoster : public EventPoster {
 public:
  bool canPost() override { return allowed; }
  void post(const InjectedEvent& event) override { posted.push_back(event); }

  bool allowed = true;
  std::vector<InjectedEvent> posted;
};

}  // namespace kv::machine
