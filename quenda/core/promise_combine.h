#pragma once

// Operations over several promises (all, any, race), repeated attempts (retry) and the blocking
// wait (await).

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "quenda/core/promise.h"

namespace kv::quenda {

// One input of all / any / race: a promise, a plain value or an error.
template <typename T>
class PromiseInput {
 public:
  PromiseInput(Promise<T> promise) : content_(std::move(promise)) {}  // NOLINT: implicit by design
  PromiseInput(T value) : content_(std::move(value)) {}               // NOLINT: implicit by design
  PromiseInput(QNDError error) : content_(std::move(error)) {}        // NOLINT: implicit by design

  const Promise<T>* promise() const { return std::get_if<Promise<T>>(&content_); }
  const QNDError* error() const { return std::get_if<QNDError>(&content_); }
  // A promise as given, or a settled one made from the value or error.
  Promise<T> asPromise() const {
    if (const auto* p = promise()) return *p;
    if (const auto* e = error()) return Promise<T>::rejected(*e);
    return Promise<T>::resolved(std::get<T>(content_));
  }

 private:
  std::variant<Promise<T>, T, QNDError> content_;
};

// Fulfilled with every value in input order once the last input fulfils; rejected with the first
// rejection. Empty input fulfils at once with an empty list; an error among the inputs rejects at
// once, without waiting for the promises.
template <typename T>
Promise<std::vector<T>> all(platform::Executor& queue, const std::vector<PromiseInput<T>>& inputs) {
  using Out = std::vector<T>;
  if (inputs.empty()) return Promise<Out>::resolved(Out{});
  for (const auto& input : inputs) {
    if (const auto* error = input.error()) return Promise<Out>::rejected(*error);
  }
  auto result = Promise<Out>::pendingOn(queue);
  struct Shared {
    std::mutex mutex;
    std::vector<std::optional<T>> values;
    std::size_t remaining = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->values.resize(inputs.size());
  shared->remaining = inputs.size();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].asPromise().observe(
        queue,
        [result, shared, i](const T& value) {
          std::optional<Out> complete;
          {
            std::lock_guard lock(shared->mutex);
            shared->values[i] = value;
            if (--shared->remaining == 0) {
              complete.emplace();
              for (auto& v : shared->values) complete->push_back(std::move(*v));
            }
          }
          if (complete) result.fulfill(std::move(*complete));
        },
        [result](const QNDError& error) { result.reject(error); });
  }
  return result;
}
template <typename T>
Promise<std::vector<T>> all(const std::vector<PromiseInput<T>>& inputs) {
  return all(defaultPromiseQueue(), inputs);
}

// Once no input is pending: fulfilled with every outcome in input order when at least one input
// fulfilled, else rejected with the error of the input that settled last. Empty input fulfils at
// once with an empty list.
template <typename T>
Promise<std::vector<Result<T>>> any(platform::Executor& queue, const std::vector<PromiseInput<T>>& inputs) {
  using Out = std::vector<Result<T>>;
  if (inputs.empty()) return Promise<Out>::resolved(Out{});
  auto result = Promise<Out>::pendingOn(queue);
  struct Shared {
    std::mutex mutex;
    std::vector<std::optional<Result<T>>> outcomes;
    std::size_t remaining = 0;
    bool any_fulfilled = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->outcomes.resize(inputs.size());
  shared->remaining = inputs.size();
  auto settled = [result, shared](std::size_t index, Result<T> outcome) {
    std::optional<Out> combined;
    std::optional<QNDError> last_error;
    {
      std::lock_guard lock(shared->mutex);
      if (outcome.ok()) shared->any_fulfilled = true;
      const bool failed = !outcome.ok();
      if (failed) last_error = outcome.error();
      shared->outcomes[index] = std::move(outcome);
      if (--shared->remaining != 0) return;
      if (shared->any_fulfilled) {
        combined.emplace();
        for (auto& o : shared->outcomes) combined->push_back(std::move(*o));
        last_error.reset();
      }
    }
    if (combined) {
      result.fulfill(std::move(*combined));
    } else if (last_error) {
      result.reject(*last_error);
    }
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].asPromise().observe(
        queue, [settled, i](const T& value) { settled(i, Result<T>(value)); },
        [settled, i](const QNDError& error) { settled(i, Result<T>(error)); });
  }
  return result;
}
template <typename T>
Promise<std::vector<Result<T>>> any(const std::vector<PromiseInput<T>>& inputs) {
  return any(defaultPromiseQueue(), inputs);
}

// The first input to settle decides; a plain value or error among the inputs decides at once.
// An empty input list is a programming error.
template <typename T>
Promise<T> race(platform::Executor& queue, const std::vector<PromiseInput<T>>& inputs) {
  if (inputs.empty()) throw std::invalid_argument("No promises to observe");
  for (const auto& input : inputs) {
    if (!input.promise()) return input.asPromise();
  }
  auto result = Promise<T>::pendingOn(queue);
  for (const auto& input : inputs) {
    input.promise()->observe(
        queue, [result](const T& value) { result.fulfill(value); },
        [result](const QNDError& error) { result.reject(error); });
  }
  return result;
}
template <typename T>
Promise<T> race(const std::vector<PromiseInput<T>>& inputs) {
  return race(defaultPromiseQueue(), inputs);
}

// Retry: calls `work()` (the first time on the caller's thread) and, while it fails with
// attempts left and `condition` (when given) agrees, calls it again `delay_seconds` later on the
// queue. `work` returns a value, a Result or a promise of T.
inline constexpr int kVLPPromiseRetryDefaultAttemptsCount = 1;
inline constexpr double kVLPPromiseRetryDefaultDelayInterval = 1.0;
using RetryCondition = std::function<bool(int attempts_left, const QNDError& error)>;

namespace detail {

template <typename T, typename F>
struct Retrier : std::enable_shared_from_this<Retrier<T, F>> {
  platform::Executor* queue = nullptr;
  double delay_seconds = 0;
  RetryCondition condition;
  F work;
  Promise<T> result = Promise<T>::pending();

  Retrier(platform::Executor& q, double delay, RetryCondition cond, F w)
      : queue(&q), delay_seconds(delay), condition(std::move(cond)), work(std::move(w)) {}

  void attempt(int attempts_left) {
    auto self = this->shared_from_this();
    auto handle = [self, attempts_left](const Result<T>& outcome) {
      if (outcome.ok()) {
        self->result.fulfill(outcome.value());
      } else if (attempts_left > 0 && (!self->condition || self->condition(attempts_left, outcome.error()))) {
        self->queue->post_after(self->delay_seconds, [self, attempts_left] { self->attempt(attempts_left - 1); });
      } else {
        self->result.reject(outcome.error());
      }
    };
    using R = std::decay_t<std::invoke_result_t<F&>>;
    if constexpr (kIsPromise<R>) {
      work().observe(
          *queue, [handle](const T& value) { handle(Result<T>(value)); },
          [handle](const QNDError& error) { handle(Result<T>(error)); });
    } else {
      handle(Result<T>(work()));
    }
  }
};

}  // namespace detail

template <typename F>
auto retry(platform::Executor& queue, int attempts, double delay_seconds, RetryCondition condition, F work)
    -> Promise<PromiseValue<std::invoke_result_t<F&>>> {
  using T = PromiseValue<std::invoke_result_t<F&>>;
  auto retrier = std::make_shared<detail::Retrier<T, F>>(queue, delay_seconds, std::move(condition), std::move(work));
  retrier->result.inheritSettlers({queue.executorID()});
  Promise<T> result = retrier->result;
  retrier->attempt(attempts);
  return result;
}
template <typename F>
auto retry(F work) {
  return retry(defaultPromiseQueue(), kVLPPromiseRetryDefaultAttemptsCount, kVLPPromiseRetryDefaultDelayInterval,
               nullptr, std::move(work));
}
template <typename F>
auto retry(int attempts, F work) {
  return retry(defaultPromiseQueue(), attempts, kVLPPromiseRetryDefaultDelayInterval, nullptr, std::move(work));
}

// The queue await delivers on; never one that promise work runs on.
platform::Executor& awaitQueue();

// Blocks the calling thread until `promise` settles and returns its outcome. Refused with
// code 3 (nothing blocks) when called on a thread that the promise needs in order to settle.
template <typename T>
Result<T> await(const Promise<T>& promise) {
  const std::uint64_t here = platform::currentExecutorID();
  for (const std::uint64_t settler : promise.settlers()) {
    if (here != 0 && settler == here) return Result<T>(makePromiseError(kVLPPromiseErrorCodeAwaitWouldDeadlock));
  }
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> outcome;
  };
  auto slot = std::make_shared<Slot>();
  auto store = [slot](Result<T> outcome) {
    std::lock_guard lock(slot->mutex);
    slot->outcome.emplace(std::move(outcome));
    slot->done.notify_all();
  };
  promise.observe(
      awaitQueue(), [store](const T& value) { store(Result<T>(value)); },
      [store](const QNDError& error) { store(Result<T>(error)); });
  std::unique_lock lock(slot->mutex);
  slot->done.wait(lock, [&] { return slot->outcome.has_value(); });
  return std::move(*slot->outcome);
}

}  // namespace kv::quenda
