#pragma once

// VLPPromise: the asynchronous result of the reporting stack. A promise starts pending and is
// settled once, fulfilled with a value of type T or rejected with a QNDError. Work attached to
// a promise always runs on the executor given to the operation (the default queue when none is
// given), submitted asynchronously and never inside the call that settles the promise, so user
// callbacks never run under a promise's lock.
//
// Work given to then/recover/doWork/retry/reduce may return a plain value, a Result (an error
// rejects) or another promise (its outcome is adopted).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/executor.h"
#include "quenda/core/qnd_error.h"
#include "quenda/core/result.h"

namespace kv::quenda {

// Errors the promise library makes itself.
inline constexpr const char* kVLPPromiseErrorDomain = "com.velloran.VLPPromises.Error";
inline constexpr long kVLPPromiseErrorCodeTimedOut = 1;
inline constexpr long kVLPPromiseErrorCodeValidationFailure = 2;
// An await made on a thread that the awaited promise needs in order to settle: refused instead
// of blocking that thread for ever.
inline constexpr long kVLPPromiseErrorCodeAwaitWouldDeadlock = 3;

QNDError makePromiseError(long code);

// The executor used by every operation that is not given one. Replaceable (for instance by the
// host's main loop); the replacement must live for the process.
platform::Executor& defaultPromiseQueue();
void setDefaultPromiseQueue(platform::Executor& queue);

// True when every pending promise settled and every submitted callback ran within `seconds`.
bool waitForPromises(double seconds);

template <typename T>
class Promise;

namespace detail {

// The process-wide count of pending promises and of callbacks not yet run.
void promiseGroupEnter();
void promiseGroupLeave();

class GroupTicket {
 public:
  GroupTicket() { promiseGroupEnter(); }
  ~GroupTicket() { promiseGroupLeave(); }
  GroupTicket(const GroupTicket&) = delete;
  GroupTicket& operator=(const GroupTicket&) = delete;
};

// Submits `work` to `queue` as part of the group; a task the queue drops still leaves it.
inline void submit(platform::Executor& queue, std::function<void()> work) {
  auto ticket = std::make_shared<GroupTicket>();
  queue.post([ticket = std::move(ticket), work = std::move(work)] { work(); });
}

template <typename R>
struct PromiseValueOf {
  using type = R;
};
template <>
struct PromiseValueOf<void> {
  using type = Empty;
};
template <typename U>
struct PromiseValueOf<Result<U>> {
  using type = U;
};
template <typename U>
struct PromiseValueOf<Promise<U>> {
  using type = U;
};

template <typename R>
inline constexpr bool kIsPromise = false;
template <typename U>
inline constexpr bool kIsPromise<Promise<U>> = true;
template <typename R>
inline constexpr bool kIsResult = false;
template <typename U>
inline constexpr bool kIsResult<Result<U>> = true;

template <typename T>
struct PromiseState {
  std::mutex mutex;
  int state = 0;  // 0 pending, 1 fulfilled, 2 rejected
  std::optional<T> value;
  std::optional<QNDError> error;
  std::vector<std::function<void(const Result<T>&)>> observers;
  std::vector<std::shared_ptr<const void>> pending_objects;
  // IDs of the executors whose work this promise waits for; awaiting on one would never end.
  std::vector<std::uint64_t> settlers;
  bool in_group = false;

  ~PromiseState() {
    if (in_group && state == 0) promiseGroupLeave();
  }
};

}  // namespace detail

// The value type of the promise that work returning R produces.
template <typename R>
using PromiseValue = typename detail::PromiseValueOf<std::decay_t<R>>::type;

template <typename T>
class Promise {
  static_assert(!std::is_same_v<std::decay_t<T>, QNDError>, "reject a promise rather than fulfil it with an error");
  using State = detail::PromiseState<T>;

 public:
  using Value = T;

  // A pending promise; counted by waitForPromises until it settles or is destroyed.
  static Promise pending() {
    Promise promise(std::make_shared<State>());
    promise.state_->in_group = true;
    detail::promiseGroupEnter();
    return promise;
  }
  // An already settled promise (not counted).
  static Promise resolved(Result<T> resolution) {
    Promise promise(std::make_shared<State>());
    if (resolution.ok()) {
      promise.state_->state = 1;
      promise.state_->value = std::move(resolution).value();
    } else {
      promise.state_->state = 2;
      promise.state_->error = resolution.error();
    }
    return promise;
  }
  static Promise resolved(T value) { return resolved(Result<T>(std::move(value))); }
  static Promise rejected(QNDError error) { return resolved(Result<T>(std::move(error))); }

  // Settling: only the first settlement counts; later ones are ignored.
  void fulfill(T value) const { settle(Result<T>(std::move(value))); }
  // An error given as the resolution rejects.
  void fulfill(Result<T> resolution) const { settle(std::move(resolution)); }
  void reject(QNDError error) const { settle(Result<T>(std::move(error))); }

  bool isPending() const { return stateCode() == 0; }
  bool isFulfilled() const { return stateCode() == 1; }
  bool isRejected() const { return stateCode() == 2; }
  std::optional<T> value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::optional<QNDError> error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }
  // The settled outcome, or nothing while pending.
  std::optional<Result<T>> resolution() const {
    std::lock_guard lock(state_->mutex);
    if (state_->state == 1) return Result<T>(*state_->value);
    if (state_->state == 2) return Result<T>(*state_->error);
    return std::nullopt;
  }

  // Keeps `object` alive until the promise settles; ignored once settled.
  void addPendingObject(std::shared_ptr<const void> object) const {
    if (!object) return;
    std::lock_guard lock(state_->mutex);
    if (state_->state == 0) state_->pending_objects.push_back(std::move(object));
  }

  // Calls `on_fulfill` or `on_reject` on `queue` once the promise is settled (at once, but still
  // submitted to the queue, when it already is).
  void observe(platform::Executor& queue, std::function<void(const T&)> on_fulfill,
               std::function<void(const QNDError&)> on_reject) const {
    platform::Executor* target = &queue;
    auto dispatch = [target, on_fulfill = std::move(on_fulfill),
                     on_reject = std::move(on_reject)](const Result<T>& resolution) {
      detail::submit(*target, [on_fulfill, on_reject, resolution] {
        if (resolution.ok()) {
          if (on_fulfill) on_fulfill(resolution.value());
        } else if (on_reject) {
          on_reject(resolution.error());
        }
      });
    };
    std::optional<Result<T>> settled;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->state == 0) {
        state_->observers.push_back(std::move(dispatch));
        return;
      }
      settled = state_->state == 1 ? Result<T>(*state_->value) : Result<T>(*state_->error);
    }
    dispatch(*settled);
  }

  // --- Chaining -----------------------------------------------------------------------------

  // On fulfilment, `work(value)` settles the result; a rejection passes through.
  template <typename F>
  auto then(platform::Executor& queue, F work) const -> Promise<PromiseValue<std::invoke_result_t<F&, const T&>>> {
    using U = PromiseValue<std::invoke_result_t<F&, const T&>>;
    return chain<U>(
        queue, [work = std::move(work)](platform::Executor& q, const T& value, const Promise<U>& next) mutable {
          resolveWith(q, next, [&] { return work(value); });
        },
        [](platform::Executor&, const QNDError& error, const Promise<U>& next) { next.reject(error); });
  }
  template <typename F>
  auto then(F work) const {
    return then(defaultPromiseQueue(), std::move(work));
  }

  // On rejection, `work(error)` runs and the result stays rejected with the same error.
  Promise catchError(platform::Executor& queue, std::function<void(const QNDError&)> work) const {
    return chain<T>(
        queue, [](platform::Executor&, const T& value, const Promise& next) { next.fulfill(value); },
        [work = std::move(work)](platform::Executor&, const QNDError& error, const Promise& next) {
          work(error);
          next.reject(error);
        });
  }
  Promise catchError(std::function<void(const QNDError&)> work) const {
    return catchError(defaultPromiseQueue(), std::move(work));
  }

  // On rejection, `work(error)` settles the result (a value turns it into a fulfilment).
  template <typename F>
  Promise recover(platform::Executor& queue, F work) const {
    static_assert(std::is_same_v<PromiseValue<std::invoke_result_t<F&, const QNDError&>>, T>,
                  "recovery must produce the promise's value type");
    return chain<T>(
        queue, [](platform::Executor&, const T& value, const Promise& next) { next.fulfill(value); },
        [work = std::move(work)](platform::Executor& q, const QNDError& error, const Promise& next) mutable {
          resolveWith(q, next, [&] { return work(error); });
        });
  }
  template <typename F>
  Promise recover(F work) const {
    return recover(defaultPromiseQueue(), std::move(work));
  }

  // `work()` runs after either outcome; the result settles like this promise.
  Promise always(platform::Executor& queue, std::function<void()> work) const {
    return chain<T>(
        queue,
        [work](platform::Executor&, const T& value, const Promise& next) {
          work();
          next.fulfill(value);
        },
        [work](platform::Executor&, const QNDError& error, const Promise& next) {
          work();
          next.reject(error);
        });
  }
  Promise always(std::function<void()> work) const { return always(defaultPromiseQueue(), std::move(work)); }

  // On fulfilment the predicate decides: true passes the value, false rejects with code 2.
  Promise validate(platform::Executor& queue, std::function<bool(const T&)> predicate) const {
    return chain<T>(
        queue,
        [predicate = std::move(predicate)](platform::Executor&, const T& value, const Promise& next) {
          if (predicate(value)) {
            next.fulfill(value);
          } else {
            next.reject(makePromiseError(kVLPPromiseErrorCodeValidationFailure));
          }
        },
        [](platform::Executor&, const QNDError& error, const Promise& next) { next.reject(error); });
  }
  Promise validate(std::function<bool(const T&)> predicate) const {
    return validate(defaultPromiseQueue(), std::move(predicate));
  }

  // Settles like this promise unless `seconds` pass first: then rejected with code 1. The timer
  // holds the result weakly, so a result nobody holds any more is not kept alive by it.
  Promise timeout(platform::Executor& queue, double seconds) const {
    Promise next = chain<T>(
        queue, [](platform::Executor&, const T& value, const Promise& n) { n.fulfill(value); },
        [](platform::Executor&, const QNDError& error, const Promise& n) { n.reject(error); });
    std::weak_ptr<State> weak = next.state_;
    queue.post_after(seconds, [weak] {
      if (auto alive = weak.lock()) Promise(std::move(alive)).reject(makePromiseError(kVLPPromiseErrorCodeTimedOut));
    });
    return next;
  }
  Promise timeout(double seconds) const { return timeout(defaultPromiseQueue(), seconds); }

  // A fulfilment is passed on `seconds` later; a rejection at once.
  Promise delay(platform::Executor& queue, double seconds) const {
    Promise next = pendingOn(queue);
    platform::Executor* q = &queue;
    observe(
        queue, [next, q, seconds](const T& value) { q->post_after(seconds, [next, value] { next.fulfill(value); }); },
        [next](const QNDError& error) { next.reject(error); });
    return next;
  }
  Promise delay(double seconds) const { return delay(defaultPromiseQueue(), seconds); }

  // For each item in order, a then-step calls `combine(partial, item)`; the result is the last
  // step's promise (this promise itself for no items).
  template <typename Item, typename F>
  Promise reduce(platform::Executor& queue, const std::vector<Item>& items, F combine) const {
    Promise current = *this;
    for (const Item& item : items) {
      current = current.then(queue, [combine, item](const T& partial) { return combine(partial, item); });
    }
    return current;
  }
  template <typename Item, typename F>
  Promise reduce(const std::vector<Item>& items, F combine) const {
    return reduce(defaultPromiseQueue(), items, std::move(combine));
  }

  // --- Starting work ------------------------------------------------------------------------

  // `work(fulfill, reject)` runs on the queue; fulfilling with a promise adopts its outcome.
  using FulfillFn = std::function<void(Result<T>)>;
  using AdoptFn = std::function<void(Promise<T>)>;
  using RejectFn = std::function<void(QNDError)>;
  static Promise async(platform::Executor& queue, std::function<void(FulfillFn, RejectFn)> work) {
    Promise next = pendingOn(queue);
    detail::submit(queue, [next, work = std::move(work)] {
      work([next](Result<T> resolution) { next.fulfill(std::move(resolution)); },
           [next](QNDError error) { next.reject(std::move(error)); });
    });
    return next;
  }
  static Promise async(std::function<void(FulfillFn, RejectFn)> work) {
    return async(defaultPromiseQueue(), std::move(work));
  }

  // `work()` runs on the queue; its value, error or promise settles the result.
  template <typename F>
  static Promise doWork(platform::Executor& queue, F work) {
    static_assert(std::is_same_v<PromiseValue<std::invoke_result_t<F&>>, T>, "work must produce the value type");
    Promise next = pendingOn(queue);
    platform::Executor* q = &queue;
    detail::submit(queue, [next, q, work = std::move(work)]() mutable { resolveWith(*q, next, [&] { return work(); }); });
    return next;
  }
  template <typename F>
  static Promise doWork(F work) {
    return doWork(defaultPromiseQueue(), std::move(work));
  }

  // The generic chain: `on_fulfill` / `on_reject` settle the new promise.
  template <typename U>
  Promise<U> chain(platform::Executor& queue, std::function<void(platform::Executor&, const T&, const Promise<U>&)> on_fulfill,
                   std::function<void(platform::Executor&, const QNDError&, const Promise<U>&)> on_reject) const {
    Promise<U> next = Promise<U>::pendingOn(queue);
    platform::Executor* q = &queue;
    observe(
        queue, [next, q, on_fulfill = std::move(on_fulfill)](const T& value) { on_fulfill(*q, value, next); },
        [next, q, on_reject = std::move(on_reject)](const QNDError& error) { on_reject(*q, error, next); });
    return next;
  }

  // IDs of the executors that settle this promise: the one its work runs on, and that of a
  // promise it adopted (used by await to refuse a deadlock).
  std::vector<std::uint64_t> settlers() const {
    std::lock_guard lock(state_->mutex);
    return state_->settlers;
  }

  // Resolves `next` from the outcome of `produce()`: a promise is adopted, a Result settles it,
  // anything else fulfils it (void fulfils with Empty).
  template <typename U, typename Producer>
  static void resolveWith(platform::Executor& queue, const Promise<U>& next, Producer&& produce) {
    using R = std::decay_t<std::invoke_result_t<Producer&>>;
    if constexpr (std::is_void_v<R>) {
      produce();
      next.fulfill(Empty{});
    } else if constexpr (detail::kIsPromise<R>) {
      R adopted = produce();
      next.inheritSettlers(adopted.settlers());
      adopted.observe(
          queue, [next](const U& value) { next.fulfill(value); }, [next](const QNDError& error) { next.reject(error); });
    } else if constexpr (detail::kIsResult<R>) {
      next.fulfill(produce());
    } else {
      next.fulfill(U(produce()));
    }
  }

  // A pending promise that `queue` will settle.
  static Promise pendingOn(platform::Executor& queue) {
    Promise promise = pending();
    if (const std::uint64_t id = queue.executorID()) promise.state_->settlers.push_back(id);
    return promise;
  }

  void inheritSettlers(const std::vector<std::uint64_t>& others) const {
    std::lock_guard lock(state_->mutex);
    for (const std::uint64_t id : others) {
      auto& mine = state_->settlers;
      if (id != 0 && std::find(mine.begin(), mine.end(), id) == mine.end()) mine.push_back(id);
    }
  }

  // "<VLPPromise 0x…> Pending", "… Fulfilled: <value>" (values that can be printed) or
  // "… Rejected: <error>".
  std::string description() const {
    std::ostringstream text;
    text << "<VLPPromise " << static_cast<const void*>(state_.get()) << "> ";
    std::lock_guard lock(state_->mutex);
    if (state_->state == 0) {
      text << "Pending";
    } else if (state_->state == 1) {
      text << "Fulfilled";
      if constexpr (requires(std::ostream& out, const T& v) { out << v; }) text << ": " << *state_->value;
    } else {
      text << "Rejected: " << *state_->error;
    }
    return text.str();
  }

  // The same for every handle of one promise (compare only; never dereference).
  const void* identity() const { return state_.get(); }

  // Two handles are equal when they refer to the same promise.
  friend bool operator==(const Promise& a, const Promise& b) { return a.state_ == b.state_; }

 private:
  template <typename>
  friend class Promise;

  explicit Promise(std::shared_ptr<State> state) : state_(std::move(state)) {}

  int stateCode() const {
    std::lock_guard lock(state_->mutex);
    return state_->state;
  }

  void settle(Result<T> resolution) const {
    std::vector<std::function<void(const Result<T>&)>> observers;
    std::vector<std::shared_ptr<const void>> released;
    bool leave_group = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->state != 0) return;
      if (resolution.ok()) {
        state_->state = 1;
        state_->value = resolution.value();
      } else {
        state_->state = 2;
        state_->error = resolution.error();
      }
      observers.swap(state_->observers);
      released.swap(state_->pending_objects);
      leave_group = state_->in_group;
      state_->in_group = false;
    }
    for (const auto& observer : observers) observer(resolution);
    if (leave_group) detail::promiseGroupLeave();
  }

  std::shared_ptr<State> state_;
};

}  // namespace kv::quenda
