#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/machine/window_corral.h"

namespace kv::machine {

// Other applications' windows for tests: whatever the test adds, moved and sized as asked
// (within a window's largest size, when it has one). Safe to call from the corral's threads.
class FakeCorralWindows : public CorralWindowSystem {
 public:
  struct Entry {
    MovableWindow window;
    bool minimized = false;
    bool fullscreen = false;
    std::optional<CorralSize> max_size;
  };

  std::uint64_t add(std::int32_t pid, std::optional<std::string> bundle, std::string title, CorralRect frame) {
    std::lock_guard guard(mutex_);
    const std::uint64_t id = next_id_++;
    order_.push_back(id);
    entries_[id].window = MovableWindow{id, pid, std::move(bundle), std::move(title), frame};
    return id;
  }
  // Only while nothing else calls the fake.
  Entry& at(std::uint64_t id) { return entries_.at(id); }
  CorralRect frame(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    return entries_.at(id).window.frame;
  }
  void close(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    entries_.erase(id);
    std::erase(order_, id);
  }

  std::atomic<bool> trusted = true;
  std::atomic<int> moves = 0;
  std::atomic<int> resizes = 0;

  bool isTrusted() override { return trusted; }
  std::vector<MovableWindow> movableWindows() override {
    std::lock_guard guard(mutex_);
    std::vector<MovableWindow> result;
    for (auto id : order_) {
      const Entry& e = entries_.at(id);
      if (!e.minimized && !e.fullscreen) result.push_back(e.window);
    }
    return result;
  }
  std::optional<WindowState> windowState(std::uint64_t id) override {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    const CorralRect& f = it->second.window.frame;
    return WindowState{{f.x, f.y}, CorralSize{f.width, f.height}, it->second.minimized, it->second.fullscreen};
  }
  std::optional<CorralSize> setSize(std::uint64_t id, CorralSize size) override {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    ++resizes;
    if (auto max = it->second.max_size) {
      size.width = std::min(size.width, max->width);
      size.height = std::min(size.height, max->height);
    }
    it->second.window.frame.width = size.width;
    it->second.window.frame.height = size.height;
    return size;
  }
  std::optional<CorralPoint> setPosition(std::uint64_t id, CorralPoint p) override {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    ++moves;
    it->second.window.frame.x = p.x;
    it->second.window.frame.y = p.y;
    return p;
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<std::uint64_t> order_;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace kv::machine
