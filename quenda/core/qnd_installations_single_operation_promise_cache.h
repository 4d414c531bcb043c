#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "quenda/core/promise.h"

namespace kv::quenda {

// At most one operation in flight: a call while one is pending shares its promise; once it has
// settled the next call starts a new operation. The handler runs with the cache's lock held, so
// it must only start the work and return its promise.
template <typename T>
class QNDInstallationsSingleOperationPromiseCache {
 public:
  explicit QNDInstallationsSingleOperationPromiseCache(std::function<Promise<T>()> new_operation_handler)
      : handler_(std::move(new_operation_handler)) {
    if (!handler_) throw std::invalid_argument("`newOperationHandler` must not be `nil`.");
  }
  QNDInstallationsSingleOperationPromiseCache(const QNDInstallationsSingleOperationPromiseCache&) = delete;
  QNDInstallationsSingleOperationPromiseCache& operator=(const QNDInstallationsSingleOperationPromiseCache&) = delete;

  Promise<T> getExistingPendingOrCreateNewPromise() {
    std::lock_guard lock(slot_->mutex);
    // A settled promise whose clean-up has not run yet no longer counts as in flight.
    if (slot_->pending && slot_->pending->isPending()) return *slot_->pending;
    Promise<T> promise = handler_();
    slot_->pending = promise;
    std::weak_ptr<Slot> weak = slot_;
    // Identity only: holding the promise from its own observer would keep it alive for ever.
    const void* identity = promise.identity();
    auto clear = [weak, identity] {
      auto slot = weak.lock();
      if (!slot) return;
      std::lock_guard clear_lock(slot->mutex);
      if (slot->pending && slot->pending->identity() == identity) slot->pending.reset();
    };
    promise.observe(defaultPromiseQueue(), [clear](const T&) { clear(); }, [clear](const QNDError&) { clear(); });
    return promise;
  }

  std::optional<Promise<T>> getExistingPendingPromise() {
    std::lock_guard lock(slot_->mutex);
    if (slot_->pending && slot_->pending->isPending()) return slot_->pending;
    return std::nullopt;
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<Promise<T>> pending;
  };

  std::function<Promise<T>()> handler_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace kv::quenda
