#pragma once

#include <cstdint>

namespace kv::platform {

// Tells deferred work (a callback, a timer, a reply) set up for an earlier round of its owner
// from work of the current round. The work notes current() when it is set up and, when it runs,
// does nothing unless isCurrent(noted); advance() ends the round, so every token noted before it
// reads stale from then on. A default-constructed token is never current.
//
// Threads: not synchronised by itself. Use it on its owner's thread, or under the lock that
// guards the state the rounds belong to; tokens are plain values any thread may carry.
class Generation {
 public:
  class Token {
   public:
    Token() = default;
    friend bool operator==(Token, Token) = default;

   private:
    friend class Generation;
    explicit Token(std::uint64_t round) : round_(round) {}
    std::uint64_t round_ = 0;
  };

  Token current() const { return Token(round_); }
  // Ends the current round; returns the token of the new one.
  Token advance() { return Token(++round_); }
  bool isCurrent(Token token) const { return token.round_ == round_; }

 private:
  std::uint64_t round_ = 1;
};

}  // namespace kv::platform
