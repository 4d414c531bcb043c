#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "app/machine/in_use_status.h"
#include "app/machine/screen_overlay.h"

namespace kv::machine {

// An overlay for tests: keeps what it was asked to show.
class FakeScreenOverlay : public ScreenOverlay {
 public:
  InUseStatus& status() override { return status_; }
  void show(const std::string& name, std::set<std::uint32_t> uncovered_ids, bool animated) override {
    shown = true;
    viewer_name = name;
    uncovered = std::move(uncovered_ids);
    last_animated = animated;
    ++shows;
  }
  void showAwayHold(Date until) override {
    held_until = until;
    status_.held_until = until;
  }
  void clearAwayHold() override {
    held_until.reset();
    status_.held_until = std::nullopt;
  }
  void hide(bool animated) override {
    shown = false;
    uncovered.clear();
    held_until.reset();
    status_.held_until = std::nullopt;
    last_animated = animated;
    ++hides;
  }
  void uncover(std::uint32_t display_id) override { uncovered.insert(display_id); }

  bool shown = false;
  std::string viewer_name;
  std::set<std::uint32_t> uncovered;
  std::optional<Date> held_until;
  bool last_animated = false;
  int shows = 0;
  int hides = 0;

 private:
  InUseStatus status_;
};

}  // namespace kv::machine
