#pragma once

// Why a web sign-in flow or an account deletion stopped without a service error.

#include <exception>
#include <stdexcept>

namespace kv::backend {

class AccountFlowError : public std::runtime_error {
 public:
  enum class Kind {
    cancelled,          // the user closed the sign-in page; never shown
    could_not_open,     // the sign-in page could not be opened
    different_account,  // a re-authentication signed in to another account
  };

  explicit AccountFlowError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  static const char* describe(Kind kind) {
    switch (kind) {
      case Kind::cancelled: return "sign-in cancelled";
      case Kind::could_not_open: return "sign-in page could not be opened";
      case Kind::different_account: return "signed in to a different account";
    }
    return "account flow failed";
  }
  Kind kind_;
};

// True when `error` is an AccountFlowError of that kind.
inline bool isAccountFlowError(const std::exception_ptr& error, AccountFlowError::Kind kind) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const AccountFlowError& e) {
    return e.kind() == kind;
  } catch (...) {
    return false;
  }
}

}  // namespace kv::backend
