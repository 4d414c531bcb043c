#pragma once

#include <atomic>
#include <mutex>

#include "platform/network_path.h"

namespace kv::platform {

// A path the test sets; current() returns the last status set and counts the reads.
class FakeNetworkPath : public NetworkPath {
 public:
  explicit FakeNetworkPath(NetworkPathStatus status = {}) : status_(std::move(status)) {}

  void set(NetworkPathStatus status) {
    std::lock_guard guard(mutex_);
    status_ = std::move(status);
  }
  NetworkPathStatus current() const override {
    ++reads_;
    std::lock_guard guard(mutex_);
    return status_;
  }
  int reads() const { return reads_; }

 private:
  mutable std::mutex mutex_;
  NetworkPathStatus status_;
  mutable std::atomic<int> reads_{0};
};

}  // namespace kv::platform
