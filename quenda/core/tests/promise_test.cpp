#include "quenda/core/promise.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/core/promise_combine.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/core/promise_wrap.h"
#include "platform/worker_queue.h"

namespace kv::quenda {
namespace {

using testing::Waiter;

// A queue whose timers fire at once, remembering the delays asked for: timed promise work runs
// in microseconds while its intervals are still checked.
class InstantTimerQueue : public platform::Executor {
 public:
  void post(Task task) override { queue_.post(std::move(task)); }
  void post_after(double seconds, Task task) override {
    {
      std::lock_guard lock(mutex_);
      delays_.push_back(seconds);
    }
    queue_.post(std::move(task));
  }
  bool isCurrent() const override { return queue_.isCurrent(); }
  std::uint64_t executorID() const override { return queue_.executorID(); }
  std::vector<double> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  platform::SerialQueue& queue() { return queue_; }

 private:
  platform::SerialQueue queue_{"test.instant-timer"};
  std::mutex mutex_;
  std::vector<double> delays_;
};

InstantTimerQueue& instantQueue() {
  static auto* queue = new InstantTimerQueue;
  return *queue;
}

QNDError testError(long code) { return QNDError("test", code); }

std::string describe(const QNDError& error) { return error.domain + "/" + std::to_string(error.code); }
std::string describe(const std::string& value) { return value; }
template <typename T>
std::string describe(const T& value);
template <typename T>
std::string describe(const std::optional<T>& value);
template <typename T>
std::string describe(const Result<T>& outcome);
template <typename T>
std::string describe(const std::vector<T>& values);

template <typename T>
std::string describe(const T& value) {
  return std::to_string(value);
}
template <typename T>
std::string describe(const std::optional<T>& value) {
  return value ? describe(*value) : "null";
}
template <typename T>
std::string describe(const Result<T>& outcome) {
  return outcome.ok() ? describe(outcome.value()) : describe(outcome.error());
}
template <typename T>
std::string describe(const std::vector<T>& values) {
  std::string text = "[";
  for (const auto& v : values) text += (text.size() > 1 ? "," : "") + describe(v);
  return text + "]";
}

template <typename T>
std::string outcomeOf(const Promise<T>& promise) {
  Result<T> outcome = await(promise);
  return (outcome.ok() ? "fulfilled " : "rejected ") + describe(outcome);
}

struct PromiseCase {
  const char* name;
  std::function<std::string()> run;
  const char* expected;
};

const PromiseCase kCases[] = {
    {"retry with the defaults calls the work twice, one second apart, and rejects with the last error",
     [] {
       auto calls = std::make_shared<std::atomic<int>>(0);
       auto promise = retry(instantQueue(), kVLPPromiseRetryDefaultAttemptsCount, kVLPPromiseRetryDefaultDelayInterval,
                            nullptr, [calls] { return Promise<int>::rejected(testError(++*calls)); });
       std::string outcome = outcomeOf(promise);
       return outcome + " after " + std::to_string(calls->load()) + " calls, delay " +
              std::to_string(instantQueue().delays().back());
     },
     "rejected test/2 after 2 calls, delay 1.000000"},
    {"retry whose condition says no calls the work once",
     [] {
       auto calls = std::make_shared<std::atomic<int>>(0);
       auto promise = retry(instantQueue(), 1, 1.0, [](int, const QNDError&) { return false; },
                            [calls]() -> Result<int> { return testError(++*calls); });
       return outcomeOf(promise) + " after " + std::to_string(calls->load()) + " calls";
     },
     "rejected test/1 after 1 calls"},
    {"retry that succeeds on the second attempt fulfils",
     [] {
       auto calls = std::make_shared<std::atomic<int>>(0);
       auto promise = retry(instantQueue(), 3, 0.5, nullptr, [calls]() -> Result<int> {
         if (++*calls < 2) return testError(7);
         return 42;
       });
       return outcomeOf(promise);
     },
     "fulfilled 42"},
    {"timeout of 0.1 s on a promise that never settles rejects with code 1",
     [] {
       auto never = Promise<int>::pending();
       auto promise = never.timeout(instantQueue(), 0.1);
       return outcomeOf(promise) + " after " + std::to_string(instantQueue().delays().back());
     },
     "rejected com.velloran.VLPPromises.Error/1 after 0.100000"},
    {"timeout passes a settled outcome on",
     [] { return outcomeOf(Promise<int>::resolved(3).timeout(instantQueue(), 5)); },
     "fulfilled 3"},
    {"validate with a predicate returning false rejects with code 2",
     [] { return outcomeOf(Promise<int>::resolved(5).validate(instantQueue(), [](const int&) { return false; })); },
     "rejected com.velloran.VLPPromises.Error/2"},
    {"validate with a predicate returning true passes the value",
     [] { return outcomeOf(Promise<int>::resolved(5).validate(instantQueue(), [](const int& v) { return v == 5; })); },
     "fulfilled 5"},
    {"reduce over 1, 2, 3 with a summing reducer from 0 gives 6",
     [] {
       return outcomeOf(Promise<int>::resolved(0).reduce(instantQueue(), std::vector<int>{1, 2, 3},
                                                         [](const int& sum, const int& item) { return sum + item; }));
     },
     "fulfilled 6"},
    {"reduce over no items is the source itself",
     [] {
       return outcomeOf(Promise<int>::resolved(9).reduce(instantQueue(), std::vector<int>{},
                                                         [](const int& sum, const int& item) { return sum + item; }));
     },
     "fulfilled 9"},
    {"any over a rejection and a fulfilment with nil fulfils with the error and null",
     [] {
       std::vector<PromiseInput<std::optional<int>>> inputs{Promise<std::optional<int>>::rejected(testError(4)),
                                                            Promise<std::optional<int>>::resolved(std::nullopt)};
       return outcomeOf(any(instantQueue(), inputs));
     },
     "fulfilled [test/4,null]"},
    {"any over rejections only rejects with the one settled last",
     [] {
       auto late = Promise<int>::pending();
       std::vector<PromiseInput<int>> inputs{Promise<int>::rejected(testError(1)), late};
       auto promise = any(instantQueue(), inputs);
       instantQueue().queue().post_after(0.01, [late] { late.reject(testError(2)); });
       return outcomeOf(promise);
     },
     "rejected test/2"},
    {"race whose first element is a plain value fulfils with it at once",
     [] {
       std::vector<PromiseInput<int>> inputs{7, Promise<int>::resolved(8)};
       auto promise = race(instantQueue(), inputs);
       return std::string(promise.isFulfilled() ? "at once, " : "later, ") + outcomeOf(promise);
     },
     "at once, fulfilled 7"},
    {"race over promises takes the first to settle",
     [] {
       auto never = Promise<int>::pending();
       std::vector<PromiseInput<int>> inputs{never, Promise<int>::resolved(8)};
       return outcomeOf(race(instantQueue(), inputs));
     },
     "fulfilled 8"},
    {"await returns the value of a promise settled on another thread",
     [] {
       auto promise = Promise<std::string>::pending();
       instantQueue().queue().post_after(0.01, [promise] { promise.fulfill(std::string("done")); });
       return outcomeOf(promise);
     },
     "fulfilled done"},
    {"await on the queue that must settle the promise is refused instead of blocking for ever",
     [] {
       Waiter<std::string> outcome;
       auto gate = Promise<int>::pending();
       auto chained = gate.then(instantQueue(), [](const int& v) { return v + 1; });
       instantQueue().queue().post([&] { outcome.set(describe(await(chained))); });
       std::string refused = outcome.wait().value_or("hung");
       gate.fulfill(1);
       return refused + ", later " + outcomeOf(chained);
     },
     "com.velloran.VLPPromises.Error/3, later fulfilled 2"},
    {"fulfilling twice keeps the first value and a later reject is ignored",
     [] {
       auto promise = Promise<int>::pending();
       promise.fulfill(1);
       promise.fulfill(2);
       promise.reject(testError(3));
       return outcomeOf(promise);
     },
     "fulfilled 1"},
    {"fulfilling with an error rejects",
     [] {
       auto promise = Promise<int>::pending();
       promise.fulfill(Result<int>(testError(5)));
       return outcomeOf(promise);
     },
     "rejected test/5"},
    {"a recovery that returns a value turns the chain into a fulfilment",
     [] {
       return outcomeOf(Promise<int>::rejected(testError(1)).recover(instantQueue(), [](const QNDError& e) {
         return static_cast<int>(e.code) + 10;
       }));
     },
     "fulfilled 11"},
    {"a then-step returning a promise adopts its outcome",
     [] {
       return outcomeOf(Promise<int>::resolved(2).then(instantQueue(), [](const int& v) {
         return Promise<std::string>::resolved(std::to_string(v * 2));
       }));
     },
     "fulfilled 4"},
    {"catch sees the error and the chain stays rejected",
     [] {
       auto seen = std::make_shared<std::atomic<long>>(0);
       auto promise = Promise<int>::rejected(testError(6)).catchError(instantQueue(), [seen](const QNDError& e) {
         *seen = e.code;
       });
       std::string outcome = outcomeOf(promise);
       return outcome + ", seen " + std::to_string(seen->load());
     },
     "rejected test/6, seen 6"},
    {"delay passes a fulfilment on after the interval",
     [] {
       auto promise = Promise<int>::resolved(1).delay(instantQueue(), 0.25);
       std::string outcome = outcomeOf(promise);
       return outcome + " after " + std::to_string(instantQueue().delays().back());
     },
     "fulfilled 1 after 0.250000"},
    {"all over an empty list fulfils at once with an empty list",
     [] {
       auto promise = all(instantQueue(), std::vector<PromiseInput<int>>{});
       return std::string(promise.isFulfilled() ? "at once, " : "later, ") + outcomeOf(promise);
     },
     "at once, fulfilled []"},
    {"all over a list holding an error rejects with it without waiting for the promises",
     [] {
       std::vector<PromiseInput<int>> inputs{Promise<int>::pending(), testError(9)};
       auto promise = all(instantQueue(), inputs);
       return std::string(promise.isRejected() ? "at once, " : "later, ") + outcomeOf(promise);
     },
     "at once, rejected test/9"},
    {"all fulfils with the values in input order",
     [] {
       auto late = Promise<int>::pending();
       std::vector<PromiseInput<int>> inputs{late, 2, Promise<int>::resolved(3)};
       auto promise = all(instantQueue(), inputs);
       late.fulfill(1);
       return outcomeOf(promise);
     },
     "fulfilled [1,2,3]"},
    {"always runs after a rejection and passes it on",
     [] {
       auto ran = std::make_shared<std::atomic<bool>>(false);
       auto promise = Promise<int>::rejected(testError(3)).always(instantQueue(), [ran] { *ran = true; });
       std::string outcome = outcomeOf(promise);
       return outcome + (ran->load() ? ", ran" : ", did not run");
     },
     "rejected test/3, ran"},
    {"do-work returning a promise adopts it",
     [] {
       return outcomeOf(Promise<int>::doWork(instantQueue(), [] { return Promise<int>::resolved(12); }));
     },
     "fulfilled 12"},
    {"async work fulfilling with an error rejects",
     [] {
       return outcomeOf(Promise<int>::async(instantQueue(), [](auto fulfill, auto) { fulfill(Result<int>(testError(13))); }));
     },
     "rejected test/13"},
    {"a wrapped completion with an error rejects",
     [] {
       auto promise = wrapObjectOrErrorCompletion<int>(
           instantQueue(), [](std::function<void(int, std::optional<QNDError>)> handler) { handler(0, testError(8)); });
       return outcomeOf(promise);
     },
     "rejected test/8"},
    {"a wrapped bool completion fulfils with the bool",
     [] {
       auto promise = wrapObjectCompletion<bool>(instantQueue(), [](std::function<void(bool)> handler) { handler(true); });
       return outcomeOf(promise);
     },
     "fulfilled 1"},
};

class PromiseCases : public ::testing::TestWithParam<PromiseCase> {};

TEST_P(PromiseCases, SettlesAsDescribed) { EXPECT_EQ(GetParam().run(), GetParam().expected) << GetParam().name; }

INSTANTIATE_TEST_SUITE_P(Table, PromiseCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PromiseCase>& row) { return "row" + std::to_string(row.index); });

TEST(Promise, CallbacksAreNeverRunInsideTheCallThatRegistersThem) {
  // Registered from a task of the very queue the callback goes to: an inline call would be seen
  // before the task ends.
  Waiter<std::string> order;
  instantQueue().queue().post([&] {
    auto log = std::make_shared<std::string>();
    auto settled = Promise<int>::resolved(1);
    auto next = settled.then(instantQueue(), [log](const int&) {
      *log += "callback";
      return 0;
    });
    *log += "registered;";
    next.observe(instantQueue(), [log, &order](const int&) { order.set(*log); }, nullptr);
  });
  EXPECT_EQ(order.wait(), std::optional<std::string>("registered;callback"));
}

TEST(Promise, WaitForPromisesSeesEveryPendingPromiseSettle) {
  auto promise = Promise<int>::pending();
  instantQueue().queue().post_after(0.02, [promise] { promise.fulfill(1); });
  EXPECT_TRUE(waitForPromises(10));
  EXPECT_TRUE(promise.isFulfilled());
}

TEST(Promise, DescribesItsState) {
  EXPECT_NE(Promise<int>::pending().description().find("> Pending"), std::string::npos);
  EXPECT_NE(Promise<int>::resolved(4).description().find("> Fulfilled: 4"), std::string::npos);
  EXPECT_NE(Promise<int>::rejected(testError(5)).description().find("> Rejected: Error Domain=test Code=5"),
            std::string::npos);
}

TEST(Promise, RaceOverNothingIsAProgrammingError) {
  EXPECT_THROW((void)race(instantQueue(), std::vector<PromiseInput<int>>{}), std::invalid_argument);
}

}  // namespace
}  // namespace kv::quenda
