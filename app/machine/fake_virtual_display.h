#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/machine/virtual_display.h"

namespace kv::machine {

// Virtual displays for tests. The factory keeps the state of the display it made last (shared,
// so a test still reads it after the session let the display go).
class FakeVirtualDisplayFactory : public VirtualDisplayFactory {
 public:
  struct State {
    bool alive = false;
    int width = 0;
    int height = 0;
    bool hidpi = true;  // whether the display reaches its 2x mode
    bool apply_succeeds = true;
    int placed = 0;
    std::vector<std::pair<int, int>> applied;
  };

  class Display : public VirtualDisplay {
   public:
    Display(std::uint32_t id, std::shared_ptr<State> state) : id_(id), state_(std::move(state)) { state_->alive = true; }
    ~Display() override { state_->alive = false; }
    std::uint32_t displayId() const override { return id_; }
    int width() const override { return state_->width; }
    int height() const override { return state_->height; }
    bool apply(int width, int height) override {
      state_->applied.emplace_back(width, height);
      if (!state_->apply_succeeds || width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) {
        return false;
      }
      state_->width = width;
      state_->height = height;
      return true;
    }
    bool isInHiDPIMode() override { return state_->hidpi; }
    bool selectHiDPIMode() override { return state_->hidpi; }
    void placeBesideMainDisplay() override { ++state_->placed; }

   private:
    std::uint32_t id_;
    std::shared_ptr<State> state_;
  };

  bool isSupported() override {
    ++support_checks;
    return supported;
  }
  std::unique_ptr<VirtualDisplay> create(const std::string& name, int width, int height) override {
    names.push_back(name);
    if (!can_create) return nullptr;
    last = std::make_shared<State>();
    last->hidpi = reaches_hidpi;
    auto display = std::make_unique<Display>(next_id++, last);
    if (!display->apply(width, height)) return nullptr;
    return display;
  }

  bool supported = true;
  bool can_create = true;
  bool reaches_hidpi = true;  // whether the next display made reaches its 2x mode
  int support_checks = 0;
  std::uint32_t next_id = 500;
  std::vector<std::string> names;
  std::shared_ptr<State> last;
};

}  // namespace kv::machine
