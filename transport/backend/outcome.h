#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "platform/run_loop.h"

namespace kv::backend {

// The result of an asynchronous account or service call: a value, or the error the call
// failed with (a TransportError, an EmailCodeError, a NetworkError, ...). Errors travel as
// exception pointers so that a caller can tell them apart exactly as a throwing call would.
template <typename T>
class Outcome {
 public:
  static Outcome success(T value) { return Outcome(std::move(value)); }
  static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }
  template <typename E>
  static Outcome failure(E error) {
    return Outcome(std::make_exception_ptr(std::move(error)));
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  std::exception_ptr error() const { return ok() ? nullptr : std::get<std::exception_ptr>(state_); }

  // The error as a given exception type, when it is one.
  template <typename E>
  std::optional<E> errorAs() const {
    if (ok()) return std::nullopt;
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(state_));
    } catch (const E& e) {
      return e;
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  explicit Outcome(T value) : state_(std::move(value)) {}
  explicit Outcome(std::exception_ptr error) : state_(std::move(error)) {}

  std::variant<T, std::exception_ptr> state_;
};

struct Done {};

template <typename T>
using Completion = std::function<void(Outcome<T>)>;

// Hands an outcome to a completion from the loop, never from inside the call that failed.
template <typename T>
void completeLater(platform::RunLoop& loop, Completion<T> done, Outcome<T> outcome) {
  if (!done) return;
  loop.post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

}  // namespace kv::backend
