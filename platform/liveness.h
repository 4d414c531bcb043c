#pragma once

#include <memory>
#include <utility>

namespace kv::platform {

// The liveness token of an object that hands out callbacks (timers, subscriptions, results
// posted back from other threads): each holds the token weakly and does nothing once the owner
// ended it, first thing in its destructor. Ending and checking belong on the owner's thread;
// the weak token may be carried by any.
class Liveness {
 public:
  using Token = std::weak_ptr<void>;

  Liveness() = default;
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;
  // From now on wrapped callbacks do nothing and tokens read as ended.
  void end() { token_.reset(); }

  // The weak half, for a callback that checks by itself with isAlive().
  Token token() const { return token_; }
  static bool isAlive(const Token& token) { return !token.expired(); }

  // `f` wrapped so that it runs only while the owner lives.
  template <typename F>
  auto whileAlive(F f) const {
    return [token = token(), f = std::move(f)](auto&&... args) mutable {
      if (isAlive(token)) f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<char> token_ = std::make_shared<char>();
};

}  // namespace kv::platform
