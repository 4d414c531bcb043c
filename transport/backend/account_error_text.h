#pragma once

// The sentence the user sees for a failed e-mail code, sign-in or deletion-code request.

#include <exception>
#include <string>

namespace kv::backend {

// EmailCodeError codes get their own sentences; a NetworkError (no answer at all) asks the
// user to check the connection; anything else reads "Sign-in failed. Try again.".
std::string accountErrorText(std::exception_ptr error);

}  // namespace kv::backend
